// The root component's model: every value the window shows, the interface
// messages that change it, the background operations a message asks for, and
// the results those operations post back.
//
// The model lives on the interface thread alone. One input at a time, the
// component loop calls `Lumetra::handle` for a Message (and starts each
// returned PendingOp) or `Lumetra::apply` for an OpResult (and starts each
// returned PendingOp), then renders. Neither call blocks on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "address.h"
#include "bytes.h"
#include "compose_headers.h"
#include "local_files.h"
#include "ops.h"
#include "outcome.h"
#include "store.h"

namespace client {
class SenderNames;
}

// T is one of the alternatives of the variant V: the wrappers below take
// their alternatives implicitly and nothing else.
template <class T, class V>
struct is_alternative;
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
template <class T, class V>
concept Alternative = is_alternative<std::decay_t<T>, V>::value;

namespace handling {
// A visitor built from lambdas, one per alternative.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
}  // namespace handling

// The page shown. Mail and Settings are the pages with a sidebar of mail:
// `page >= Page::Mail` tests for either.
enum class Page : std::uint8_t { Onboard = 0, Signup = 1, Mail = 2, Settings = 3 };

// What mail still waits for before it can flow.
enum class Missing : std::uint8_t {
    Nothing = 0,
    Identity = 1,  // no seed: the first page creates or restores one
    Address = 2,   // a seed and no address bound to it: the sign-up form binds one
};

enum class OnboardStage : std::uint8_t {
    Start = 0,    // the choice between creating and restoring
    Created = 1,  // the new seed is shown
    Restore = 2,  // the seed entry
};

struct Onboard {
    std::string seed_text;  // the restore entry, as typed
    std::string created;    // base32 of the seed just created
    OnboardStage stage = OnboardStage::Start;
    bool operator==(const Onboard&) const = default;
};

struct Signup {
    std::string user, host, invite, key;  // the four entries, as typed
    bool from_onboarding = false;         // reached through onboarding in this run: Back is shown
    bool operator==(const Signup&) const = default;
};

// An open compose form.
struct Compose {
    std::string to, subject, body;
    std::vector<std::string> headers;  // the header lines exactly as typed, blank ones included
    std::optional<std::string> reply;  // id of the message answered
    // Reopened from a draft that may have been delivered already: the mark
    // goes back with it until the message is sent again or thrown away.
    bool maybe_delivered = false;
    // The id of the form's record in drafts: the draft it was opened from,
    // or the record its typing is first written to (Lumetra::draft_due).
    // The record stays in drafts (and drafts.txt) while the form is open,
    // rewritten with the form's edits and left out of the Drafts list,
    // until the form replaces it (stashed), its sending record does (sent)
    // or it goes with the form (Cancel). Another form taking this one's
    // place writes its last edits into it first, and it is listed again.
    std::optional<std::string> draft{};
    bool operator==(const Compose&) const = default;
};

// The one confirmation awaiting an answer; raising another replaces it.
struct Dialog {
    struct Delete {
        std::string id;
        bool kept = false;  // a copy is still on the server: "everywhere" is offered
        Folder folder = Folder::Inbox;
        bool operator==(const Delete&) const = default;
    };
    struct Rotate {
        bool operator==(const Rotate&) const = default;
    };
    struct Reply {
        std::string to, subject, reply;
        std::vector<std::string> headers;  // the answered message's field lines
        bool operator==(const Reply&) const = default;
    };
    using Variant = std::variant<Delete, Rotate, Reply>;
    Variant v;

    template <Alternative<Variant> T>
    Dialog(T d) : v(std::move(d)) {}
    bool operator==(const Dialog&) const = default;
};

// The 59 interface messages; `v.index()` is the message's number. Text
// payloads are the whole, untrimmed text of the control.
struct Message {
    struct OnboardCreate {};
    struct OnboardRestore {};
    struct OnboardBack {};
    struct OnboardSeedChanged { std::string text; };
    struct OnboardRestoreFromSeed {};
    struct OnboardSeedSaved {};
    struct SignupUserChanged { std::string text; };
    struct SignupHostChanged { std::string text; };
    struct SignupInviteChanged { std::string text; };
    struct SignupKeyChanged { std::string text; };
    struct SignupBack {};
    struct SignupLearnKey {};
    struct SignupRegister {};
    struct SignupRecall {};
    struct PinAccept {};
    struct PinDiscard {};
    struct GotoMail { Folder folder; };  // 16
    struct Goto { Page page; };
    struct MessageSelected { Folder folder; std::string id; };
    struct FetchPressed {};
    struct FetchCancelled {};
    struct FetchTick {};
    struct ComposePressed {};  // 22
    struct ComposeToChanged { std::string text; };
    struct ComposeSubjectChanged { std::string text; };
    struct ComposeBodyChanged { std::string text; };
    struct ComposeHeaderAdded {};
    struct ComposeHeaderChanged { std::size_t index; std::string text; };
    struct ComposeHeaderRemoved { std::size_t index; };
    struct ComposeClosed {};
    struct SendPressed {};
    struct ReplyPressed {};
    struct ReplyCancelled {};
    struct ReplyConfirmed { bool copy; };  // copy the answered message's fields
    struct DeletePressed {};               // 34
    struct DeleteConfirmed { bool everywhere; };
    struct DeleteCancelled {};
    struct AcceptPressed {};  // 37
    struct BlockPressed {};
    struct ContactSelected { std::string address; };
    struct OwnSelected {};
    struct ContactImportChanged { std::string text; };
    struct ContactImportPressed {};
    struct ContactWrite { std::string address; };
    struct ContactAccept { std::string address; std::string key; };  // key: base32
    struct ContactBlock { std::string address; };
    struct ContactUnblock { std::string address; };
    struct CopyExport {};
    struct SettingsLearnKey {};
    struct TimeoutChanged { std::string text; };
    struct RotatePressed {};  // 50
    struct RotateConfirmed {};
    struct RotateCancelled {};
    struct UnpinPressed { std::string server; };  // the server as the snapshot lists it
    struct ExportPressed {};
    struct ImportBodyChanged { std::string text; };
    struct ImportPressed {};  // 56
    // The open form's edits, a rewrite of drafts.txt or an append of
    // read.txt that failed, are due to be written (Lumetra::draft_due);
    // posted by the component's timer.
    struct DraftDue {};  // 57
    // The way back from the mail and settings pages while mail cannot flow
    // yet: to where the missing piece is set up (Lumetra::missing).
    struct SetUpPressed {};  // 58

    using Variant = std::variant<
        OnboardCreate, OnboardRestore, OnboardBack, OnboardSeedChanged, OnboardRestoreFromSeed, OnboardSeedSaved,
        SignupUserChanged, SignupHostChanged, SignupInviteChanged, SignupKeyChanged, SignupBack, SignupLearnKey,
        SignupRegister, SignupRecall, PinAccept, PinDiscard, GotoMail, Goto, MessageSelected, FetchPressed,
        FetchCancelled, FetchTick, ComposePressed, ComposeToChanged, ComposeSubjectChanged, ComposeBodyChanged,
        ComposeHeaderAdded, ComposeHeaderChanged, ComposeHeaderRemoved, ComposeClosed, SendPressed, ReplyPressed,
        ReplyCancelled, ReplyConfirmed, DeletePressed, DeleteConfirmed, DeleteCancelled, AcceptPressed,
        BlockPressed, ContactSelected, OwnSelected, ContactImportChanged, ContactImportPressed, ContactWrite,
        ContactAccept, ContactBlock, ContactUnblock, CopyExport, SettingsLearnKey, TimeoutChanged, RotatePressed,
        RotateConfirmed, RotateCancelled, UnpinPressed, ExportPressed, ImportBodyChanged, ImportPressed, DraftDue,
        SetUpPressed>;
    Variant v;

    template <Alternative<Variant> T>
    Message(T m) : v(std::move(m)) {}
};
static_assert(std::variant_size_v<Message::Variant> == 59);

// One background operation to start; `v.index()` is the kind's number. The
// runtime gives its task one more Store reference and, for the kinds that use
// them, copies of the model's seed and timeout taken when it is queued.
struct PendingOp {
    struct Snapshot { std::set<std::string> read; };  // a copy of the read marks
    struct Register {
        Address address;
        std::string key;                    // the typed server key, trimmed; empty pins nothing
        std::optional<std::string> invite;  // untrimmed; absent when empty
    };
    struct Recall {
        Address address;
        std::string key{};  // the typed server key, trimmed; empty pins nothing
    };
    struct LearnKey { Address address; };  // always with a 30-second timeout
    struct Pin { Address address; Key32 key; };
    struct Fetch { std::shared_ptr<std::atomic<bool>> stop; };
    struct Send {
        std::string to, subject, body;  // to and subject trimmed; an empty subject is sent as none
        std::vector<ops::Header> headers;
        std::optional<std::string> reply;
        // The draft that holds this message until the send's outcome is
        // known (Lumetra::outbox); the result carries it back
        // (OpResult::Generic::draft).
        std::string draft;
    };
    struct Delete { std::string id; bool everywhere; Folder folder; };
    // address: short form. over_another: the address's acceptance holds
    // another key, which this one replaces (the note says so).
    struct Accept { std::string address; Key32 key; bool over_another = false; };
    // key: the sender's, whose every acceptance is blocked too.
    struct Block { std::string address; std::optional<Key32> key; };
    struct ImportContact { std::string text; };  // trimmed
    struct Rotate {};
    struct Unpin { std::string server; };
    struct Export { std::filesystem::path dir; };
    struct ImportBackup { std::string text; };  // untrimmed

    using Variant = std::variant<Snapshot, Register, Recall, LearnKey, Pin, Fetch, Send, Delete, Accept, Block,
                                 ImportContact, Rotate, Unpin, Export, ImportBackup>;
    Variant v;

    template <Alternative<Variant> T>
    PendingOp(T op) : v(std::move(op)) {}

    // Whether the task needs the seed (and refuses to run without one).
    bool needs_seed() const;
    // Whether the task binds an address to the seed (Register, Recall).
    bool binds() const;
    // Whether the task changes what the user's own server holds for the
    // account (Register, Recall, Rotate, and Accept and Block, which upload
    // the accept tokens): a close waits for it as for a send.
    bool changes_account() const;
};
static_assert(std::variant_size_v<PendingOp::Variant> == 15);

// What one background operation posts back: its value or the failure text.
struct OpResult {
    struct SnapshotLoaded { Outcome<::Snapshot> value; };
    struct Generic {
        Outcome<std::string> value;        // the note line's text
        bool fetch = false;                // the Fetch operation's own result
        std::optional<std::string> draft;  // a Send's PendingOp::Send::draft
        bool binding = false;              // a Register's or Recall's own result
        bool account_change = false;       // the result of a PendingOp::changes_account kind
        // A Send's failure after its request went out: the recipient's
        // server may hold the message all the same.
        bool maybe_delivered = false;
    };
    // None when the server's key is pinned already.
    struct PinOffered { Outcome<std::optional<std::pair<Address, Key32>>> value; };
    struct Pinned { Outcome<void> value; };
    // (note "backup written to {}", backup text)
    struct Exported { Outcome<std::pair<std::string, std::string>> value; };

    using Variant = std::variant<SnapshotLoaded, Generic, PinOffered, Pinned, Exported>;
    Variant v;

    template <Alternative<Variant> T>
    OpResult(T r) : v(std::move(r)) {}

    // The Generic result of an operation, tagged with what the model needs
    // to know about its origin (a fetch's own result, a send's draft, a
    // registration or recall).
    static OpResult generic(const PendingOp& op, Outcome<std::string> value);
    // The failure of an operation of any kind, as the kind's own result: a
    // task that faults still posts this, so that busy states always clear.
    static OpResult failure(const PendingOp& op, std::string text);
};

// Cautions for a message whose send may have reached the recipient although
// it did not end well (ops::Draft::maybe_delivered): at start-up for a send
// that the end of the process cut short, after a send whose answer never
// came, and when such a draft is opened. No answer means no sent copy
// either, so Sent cannot tell.
inline constexpr std::string_view SENDS_CUT_SHORT =
    "A send was cut short when the program last ended; its message is back in Drafts. It may already have "
    "been delivered, and sending it again may deliver it twice.";
// After the failure text of a send that did not go out.
inline constexpr std::string_view SEND_REFUSED = "The message was not sent; it is back in Drafts.";
inline constexpr std::string_view SEND_UNANSWERED =
    "The message is back in Drafts. It may already have been delivered, and sending it again may deliver it "
    "twice.";
// After the failure text of a change of the account at its server
// (PendingOp::changes_account) whose request went out: the server may hold
// the change all the same (no answer came), or holds it and the store does
// not (it could not keep it). What the change was, then what brings the
// account level again.
inline constexpr std::string_view CHANGE_UNANSWERED =
    "The server may have taken the {} all the same; {} brings the account level.";
inline constexpr std::string_view CHANGE_NOT_KEPT =
    "The server took the {}, but it could not be kept here; {} brings the account level.";
// The drafts file held something that could not be read (a damaged byte, a
// record of a kind not known): before it is rewritten it is kept as it was.
inline constexpr std::string_view DRAFTS_SET_ASIDE =
    "Part of drafts.txt could not be read; the file as it was is kept as {}.";
inline constexpr std::string_view DRAFTS_NOT_SET_ASIDE =
    "part of drafts.txt could not be read, and it could not be kept aside ({}); it is left as it is";
inline constexpr std::string_view MAYBE_SENT =
    "This message may already have been delivered; sending it again may deliver it twice.";

// Replaceable sources of chance and time, so that tests can pin them.
struct Hooks {
    std::function<Key32()> new_seed;             // default: 32 random bytes of the system
    std::function<std::string()> new_draft_id;   // default: ops::draft_id
    std::function<std::int64_t()> now;           // default: store::now
    // The clock of the drafts' timer, which also tries failed appends of
    // the read marks again (Lumetra::draft_due); default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The open form is written into its record in drafts.txt this long after
// the last edit, and no later than DRAFT_LONGEST after the first one not
// yet written, however the typing goes on; a rewrite that failed is tried
// again every DRAFT_RETRY while it keeps failing, and so is an append of the
// read marks.
inline constexpr std::chrono::milliseconds DRAFT_QUIET{2000};
inline constexpr std::chrono::milliseconds DRAFT_LONGEST{10000};
inline constexpr std::chrono::milliseconds DRAFT_RETRY{5000};
// How long a closed window's process waits at most for a backup being
// written (local work with no timeout of its own, which a large store makes
// long), and what standard error says when the end of the process cuts one
// short.
inline constexpr std::chrono::seconds EXPORT_WAIT{60};
inline constexpr std::string_view EXPORT_CUT_SHORT =
    "The backup being written was not finished when Lumetra ended; no backup was written. Export it again.";
// Said once a rewrite that failed has been made good: in the failure's
// place, or after another note as a sentence of its own.
inline constexpr std::string_view DRAFTS_SAVED = "drafts saved";
inline constexpr std::string_view DRAFTS_SAVED_NOW = "The drafts are saved now.";
// The same for read marks whose append failed.
inline constexpr std::string_view READ_MARKS_SAVED = "read marks saved";
inline constexpr std::string_view READ_MARKS_SAVED_NOW = "The read marks are saved now.";
// What standard error says when read marks still waiting could not be
// written when the program ended either; {} the reason.
inline constexpr std::string_view READ_MARKS_LOST = "The read marks of this run were not saved ({}).";

struct Lumetra {
    // The first twenty fields, in their declared order.
    std::filesystem::path dir;  // the configuration directory
    Store store;
    ops::ReadMarks read;
    std::optional<std::string> note;
    std::optional<std::string> busy;  // "fetching" or "refreshing"
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::string timeout_text = "30";
    Onboard onboard;
    Signup signup;
    Lists lists;
    std::optional<std::pair<Folder, OpenedMsg>> opened;
    std::optional<std::string> selected_contact;
    std::optional<Compose> compose;
    std::vector<ops::Draft> drafts;
    std::optional<Snapshot> snapshot;
    std::optional<std::pair<Address, Key32>> offer;
    std::optional<std::string> exported;
    std::string import_text;
    std::string contact_import;
    std::optional<Dialog> dialog;

    std::uint64_t timeout = 30;
    Seed seed;
    bool note_is_error = false;
    bool own_selected = false;
    Page page = Page::Onboard;
    Folder folder = Folder::Inbox;
    // Set whenever a new compose is installed; the view copies the compose
    // into the form once and clears it, so a render never overwrites typing.
    bool compose_fresh = false;

    // A fetch is in flight: set when one starts, cleared by its own result.
    // While it is set no second fetch starts and other results neither stop
    // it nor end its busy state.
    bool fetching = false;
    // The messages whose send is running, each as the draft it came from:
    // kept in drafts.txt marked as sending (never shown), gone once the send
    // succeeds, back among the drafts when it fails, marked as possibly
    // delivered when its outcome is unknown. A draft still marked as sending
    // when its process ended comes back marked, with a caution.
    std::vector<ops::Draft> outbox;
    // The sends of this run that ended without the message being sent
    // (refused, or with no answer): a window hidden while they ran shows
    // itself again when this grows, so that no failure goes untold.
    std::size_t failed_sends = 0;
    // The longest network timeout of the sends running: how long a closed
    // window's process waits for them (close_wait).
    std::uint64_t send_timeout = 0;
    // Registrations and recalls running: while any is, the seed they bind is
    // not replaced (creating or restoring another identity is refused).
    std::size_t bindings_running = 0;
    // The operations running that change the account at its server
    // (PendingOp::changes_account): a closed window's process waits for them
    // as for the sends, so that one is never cut short in the normal course
    // and its note tells how it ended. Their longest network timeout counts
    // in close_wait; those of this run that failed show a hidden window
    // again, as a failed send does.
    std::size_t account_changes_running = 0;
    std::uint64_t account_change_timeout = 0;
    std::size_t failed_account_changes = 0;
    // Backups being written: a close waits for them too, so that one the
    // user asked for gets its name; one that fails meanwhile shows a hidden
    // window again.
    std::size_t exports_running = 0;
    std::size_t failed_exports = 0;

    // The address the store held bound to the seed at start-up; every
    // snapshot reads it afresh (own_address).
    std::optional<std::string> bound_at_start;

    // Text that CopyExport asks to put on the clipboard; the component loop
    // takes it (std::exchange with none) after each message.
    std::optional<std::string> copy_request;

    Hooks hooks;

    Lumetra(std::filesystem::path dir, Store store, Hooks hooks = {});

    // What start-up gives: the model, and the operations to start at once
    // (the first snapshot on the Mail page).
    struct Started;
    // Opens <dir>/lumetra.db and loads the seed, the account, the drafts and
    // the read marks. Fails only when the store cannot be opened, with
    // "cannot open {}: {}" (path, error) for standard error.
    static Outcome<Started> init(const std::filesystem::path& dir, Hooks hooks = {});

    // Applies one interface message; the operations to start (at most one).
    std::vector<PendingOp> handle(Message message);
    // Applies one operation result; the operations to start (the snapshot
    // refresh after a successful Generic result).
    std::vector<PendingOp> apply(OpResult result);

    // The rows of the current folder; the drafts newest first.
    std::vector<Row> rows() const;

    // The note line: a guidance note or an outcome (note_, as `note` is the
    // field), or a failure in the error style.
    void note_(std::string text);
    void fail(std::string text);

    // Shared model operations of the handlers.
    // Begins a fetch: without a busy state (and no fetch in flight), sets
    // "fetching", marks the fetch in flight and lowers the stop flag.
    bool start();
    // Begins a snapshot refresh: without a busy state and with a seed, sets
    // "refreshing" and gives the Snapshot to start. The stop flag belongs to
    // the fetch and is left alone.
    std::optional<PendingOp> refresh();
    std::optional<Address> signup_address() const;
    std::optional<Address> account_address() const;
    // The own address, the one decision that every place showing it reads
    // (the "you" card, the window's subtitle, the own view with its QR code
    // and copy button, the settings row): the address bound to the seed, as
    // the last snapshot read it, else as the start-up did. None while no
    // address is bound: nothing stands in for it.
    std::optional<std::string> own_address() const;
    // What mail still waits for, the one decision that the mail and
    // settings pages, the "you" card and SetUpPressed read: they say so and
    // lead back, without a seed to the first page, with a seed and no
    // address bound to it to the sign-up form, each found as it was left.
    Missing missing() const;
    bool unbound() const { return missing() == Missing::Address; }
    // Keeps the compose as a draft, as leaving the form does; the note
    // line's failure text when drafts.txt could not be written (the draft
    // is then kept for this run only).
    std::optional<std::string> stash_draft();
    // Closing the window: the compose is stashed when it can be written;
    // when it cannot, it stays open as it was (the drafts too) and the
    // failure is given, so that nothing typed goes without a word. With no
    // compose, a draft stashed earlier whose write failed is written now, or
    // the failure given.
    Outcome<void> stash_for_close();
    void open_draft(const std::string& id);
    // Cancel: the compose goes, and the draft it was opened from with it.
    void throw_away_compose();
    // When the component's timer is to post DraftDue: the open form's edits
    // that its record does not hold yet, DRAFT_QUIET after the last one
    // (DRAFT_LONGEST after the first at the latest), and a rewrite of
    // drafts.txt or an append of read.txt that failed, DRAFT_RETRY after
    // it; none while nothing waits.
    std::optional<std::chrono::steady_clock::time_point> draft_due() const;
    // Appends the read marks whose append failed (ops::write_read_marks),
    // telling as select_message does; the reason ("could not write
    // read.txt: ...") while they still wait. The end of the program tries
    // once more with it.
    Outcome<void> write_read_marks();
    std::chrono::steady_clock::time_point clock_now() const { return hooks.clock(); }
    // Whether the draft is the one open in the compose form (then not listed).
    bool draft_is_open(const ops::Draft& draft) const { return compose && compose->draft == draft.id; }
    // The number of drafts the Drafts list shows.
    std::size_t drafts_listed() const;
    // The record in drafts of the draft the form was opened from; end() when
    // it was not opened from one.
    std::vector<ops::Draft>::iterator record_of(const Compose& form);
    // Whether a send started in this run has not delivered its result yet.
    bool sends_running() const { return !outbox.empty(); }
    // Whether closing the window waits: a send, an operation that changes
    // the account or a backup being written is running.
    bool close_waits() const { return sends_running() || account_changes_running > 0 || exports_running > 0; }
    // The operations waited for at a close that ended without doing their
    // work, in this run: a window hidden meanwhile shows itself again when
    // this grows.
    std::size_t failures_at_close() const { return failed_sends + failed_account_changes + failed_exports; }
    // How long the process may wait, once its window has closed, for the
    // results of what close_waits for: past their network timeout, so that
    // an operation whose answer is late still learns its outcome.
    std::chrono::milliseconds close_wait() const;
    void select_message(Folder folder, const std::string& id);

  private:
    std::vector<PendingOp> handle_onboard(Message& message);
    std::vector<PendingOp> handle_mail(Message& message);
    std::vector<PendingOp> handle_compose(Message& message);
    std::vector<PendingOp> handle_settings(Message& message);
    // The one operation a handler queues; one that needs the seed is refused
    // with NO_IDENTITY while there is none.
    std::vector<PendingOp> queue(PendingOp op);
    // Who sent the opened message, the one decision that its row, its
    // detail view, Accept, Block and Reply share (client::SenderNames::sender):
    // the first contact that holds the signer's key, else the acceptance
    // that holds the key and its name, else the address that the message's
    // reply-to vouches for (it carries the signer's own key, names no
    // contact or accepted sender, and names the bound account only when the
    // key is one of the user's own; one that reads like the contact holding
    // the key, or like the user under one of the user's keys, names that
    // address or the user as stored). None when nobody is named.
    std::optional<std::string> sender_of(const OpenedMsg& message, const std::optional<Address>& reply_to) const;
    // The names of the moment: the contacts, the accepted senders and the
    // user, with the user's own identities (without a seed there are none);
    // none when the store cannot be read.
    std::optional<client::SenderNames> names_now() const;
    // The recipient that Reply writes for the message's reply-to, or the
    // note that says why it writes none.
    Outcome<std::string> reply_address(const OpenedMsg& answered) const;
    std::vector<PendingOp> send_compose();
    // An edit of the open form: a field takes the text when it differs.
    void edit(std::string& field, std::string text);
    void edited();
    // DraftDue: read marks that wait are appended when their retry is due;
    // when the drafts' turn is, the form's record takes its edits and
    // drafts.txt is rewritten.
    void writes_due();
    // When the open form's edits or a failed rewrite of drafts.txt are due.
    std::optional<std::chrono::steady_clock::time_point> drafts_turn() const;
    // Tells what an append of the read marks came to, after the note shown:
    // a failure once, when marks begin to wait (not was_behind), and they
    // are tried again DRAFT_RETRY later; the append that has written them
    // all says so, as write_kept does for the drafts.
    void tell_read_marks(bool was_behind, const Outcome<void>& written);
    // Where a failure told in these words begins in the note shown, when it
    // stands in a place of its own there (first, or after a sentence), so
    // that its success can take that place; npos otherwise.
    std::size_t told_failure_at(std::string_view words) const;
    // Adds the text after the note shown as a sentence of its own, the
    // note's style kept; the text alone when no note is shown.
    void add_sentence(std::string_view text);
    // Brings the open form's record in drafts in line with the form: made
    // at the first write (an id the form keeps, the time then), replaced
    // after (its time kept), gone while the form is blank. Whether it
    // changed.
    bool record_form();
    // Rewrites drafts.txt after the form's record changed (or a rewrite
    // that failed waits). A failure is told once and tried again (after
    // the note shown when keep_note, or a caution about the form); the
    // rewrite that makes it good says so.
    void write_kept(bool changed, bool keep_note = false);
    // Another form takes the open one's place (none is open after a
    // stash): edits not yet written go into the old form's record first,
    // as write_kept tells.
    void replace_compose(Compose next, bool keep_note = false);
    // A rewrite of drafts.txt that carried a change failed: it is tried
    // again DRAFT_RETRY from now.
    void behind();
    // What a rewrite of drafts.txt has to tell besides the operation's own
    // note: that it failed, or that the file it replaced could not be read
    // whole and was set aside first.
    struct DraftsNews {
        std::string text;
        bool failed = false;
        // A failure's reason alone ("could not write drafts.txt: ..."), and
        // the file set aside before it, for a note that tells it as the
        // reason of something else.
        std::string cause;
        std::string set_aside;
        static DraftsNews told(std::string text) {
            DraftsNews news;
            news.text = std::move(text);
            return news;
        }
    };
    // Rewrites drafts.txt whole from the drafts and the outbox (this process
    // alone writes the configuration directory), first setting aside a file
    // that the start-up could not read whole; a file that cannot be set
    // aside is left as it is and nothing is written. save_drafts shows the
    // news on the note line after the note there, a failure in its place
    // unless keep_note; write_drafts leaves that to its caller. save_drafts
    // gives the failure's text when the file could not be written.
    std::optional<std::string> save_drafts(bool keep_note = false);
    std::optional<DraftsNews> write_drafts();
    void tell(DraftsNews news, bool keep_note);
    std::optional<DraftsNews> settle_send(const std::string& draft, bool sent, bool maybe_delivered);
    // Loads drafts.txt at start-up, after removing what a rewrite cut short
    // left beside it: a send cut short comes back marked, and a file that
    // could not be read whole is set aside and rewritten from what was read.
    void load_drafts();
    // True, with the refusal on the note line, when the seed may not be
    // replaced now: an address is bound to it, or is being bound.
    bool seed_is_held();
    // Writes the seed to lumetra.key, keeping the seed the file held under a
    // name of its own once the new one is written (ops::replace_key); where
    // it went, none when nothing was replaced. A failure leaves the
    // directory as it was and gives the note line's text: what was not done
    // (not_done), the file and why, and where the former seed is.
    Outcome<std::optional<std::filesystem::path>> write_seed(const Key32& next, std::string_view not_done);
    std::string new_draft_id();
    std::int64_t now();
    void reread_lists();
    // Names the opened message's sender as its row in the lists names it.
    void name_opened_afresh();

    // What reread_lists built last, so that a fetch tick builds only the
    // folders whose messages, names or read marks changed.
    ops::ListsMemo lists_memo_;
    // drafts.txt held more than the start-up could read, and has not been
    // set aside yet: no rewrite may replace it until it is.
    bool unread_drafts_ = false;
    // A rewrite of drafts.txt that carried a change (a draft stashed, the
    // form's record, a draft thrown away or a send settled) failed, and no
    // rewrite has made it good yet; it is tried again at retry_at_.
    bool unsaved_draft_ = false;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    // When read marks waiting in read.unwritten are tried again.
    std::optional<std::chrono::steady_clock::time_point> read_retry_at_;
    // The first and the last edit of the open form that its record does not
    // hold yet.
    std::optional<std::chrono::steady_clock::time_point> typed_first_, typed_last_;
    // The open form as it was installed: one without a record is written
    // only once it differs (filling the form echoes its text back as edits).
    Compose installed_form_;
};

struct Lumetra::Started {
    Lumetra model;
    std::vector<PendingOp> ops;
};

// Whether the message is handled while a fetch or refresh runs (19 of 59).
bool handled_while_busy(const Message& message);

// Diagnostic text forms: the variant name, then any data in parentheses. The
// typed seed is never written out.
std::string to_string(Page page);
std::string to_string(Folder folder);
std::string to_string(const Message& message);
std::string to_string(const OpResult& result);
