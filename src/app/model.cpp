// The model's shared operations: the note line, the busy state, drafts,
// opening a message, the rows of a folder, and the dispatch of messages with
// the busy rule.
#include "model.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "client.h"
#include "crypto.h"
#include "text.h"

namespace {

constexpr std::string_view FETCHING = "fetching";
constexpr std::string_view REFRESHING = "refreshing";
constexpr std::string_view ACCOUNT_CHANGING = "the account is being changed at its server; wait for the outcome";
// How a failed rewrite of drafts.txt begins on the note line, where the
// rewrite that makes it good looks for it.
constexpr std::string_view DRAFTS_NOT_SAVED = "drafts not saved";
constexpr std::string_view DRAFTS_NOT_WRITTEN = "could not write drafts.txt: {}";
// The same for an append of read.txt.
constexpr std::string_view READ_MARKS_NOT_SAVED = "read marks not saved";
constexpr std::string_view READ_MARKS_NOT_WRITTEN = "could not write read.txt: {}";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// The same message in both forms, whatever their records and marks.
bool same_text(const Compose& a, const Compose& b) {
    return std::tie(a.to, a.subject, a.body, a.headers, a.reply) ==
           std::tie(b.to, b.subject, b.body, b.headers, b.reply);
}

// Nothing typed that a draft would keep (the reply id plays no part).
bool blank_form(const Compose& c) {
    return blank(c.to) && blank(c.subject) && blank(c.body) &&
           std::ranges::all_of(c.headers, [](const std::string& h) { return blank(h); });
}

// The position of T among the alternatives of V.
template <class T, class V>
struct index_of;
template <class T, class... A>
struct index_of<T, std::variant<A...>> {
    static constexpr std::size_t value = [] {
        constexpr std::array<bool, sizeof...(A)> same{std::is_same_v<T, A>...};
        for (std::size_t i = 0; i < same.size(); ++i)
            if (same[i]) return i;
        return same.size();
    }();
};
template <class T>
constexpr std::size_t message_number = index_of<T, Message::Variant>::value;

using handling::overloaded;

}  // namespace

Lumetra::Lumetra(std::filesystem::path dir_, Store store_, Hooks hooks_)
    : dir(std::move(dir_)), store(std::move(store_)), hooks(std::move(hooks_)) {
    read.path = dir / "read.txt";
    if (!hooks.new_seed) hooks.new_seed = [] {
            Key32 seed{};
            crypto::random_bytes(seed);
            return seed;
        };
    if (!hooks.new_draft_id) hooks.new_draft_id = [] { return ops::draft_id(); };
    if (!hooks.now) hooks.now = [] { return store::now(); };
    if (!hooks.clock) hooks.clock = [] { return std::chrono::steady_clock::now(); };
}

std::string Lumetra::new_draft_id() { return hooks.new_draft_id(); }
std::int64_t Lumetra::now() { return hooks.now(); }

void Lumetra::note_(std::string text) {
    note = std::move(text);
    note_is_error = false;
}

void Lumetra::fail(std::string text) {
    note = std::move(text);
    note_is_error = true;
}

bool Lumetra::start() {
    if (busy || fetching) return false;
    busy = std::string(FETCHING);
    fetching = true;
    stop->store(false);
    return true;
}

std::optional<PendingOp> Lumetra::refresh() {
    if (busy) return std::nullopt;
    // Without a seed a snapshot cannot open anything: nothing to refresh.
    if (!seed) return std::nullopt;
    // The stop flag belongs to the fetch and its ticker: a refresh leaves it
    // alone, so it neither undoes a cancel nor keeps a finished fetch's
    // ticker running.
    busy = std::string(REFRESHING);
    return PendingOp{PendingOp::Snapshot{read.ids}};
}

std::optional<Address> Lumetra::signup_address() const {
    const auto user = text::trim(signup.user);
    const auto host = text::trim(signup.host);
    if (user.empty() || host.empty()) return std::nullopt;
    auto parsed = Address::parse(fmt::format("{}@{}", user, host));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<Address> Lumetra::account_address() const {
    auto account = store.account();
    if (!account) return std::nullopt;
    return std::move(*account);
}

std::optional<std::string> Lumetra::own_address() const {
    // A snapshot is the later reading: a registration or recall is followed
    // by one.
    const std::string& address = snapshot ? snapshot->who.address : bound_at_start.value_or("");
    if (address.empty()) return std::nullopt;
    return address;
}

Missing Lumetra::missing() const {
    if (!seed) return Missing::Identity;
    return own_address() ? Missing::Nothing : Missing::Address;
}

std::optional<Lumetra::DraftsNews> Lumetra::write_drafts() {
    const auto path = dir / "drafts.txt";
    std::optional<std::string> set_aside;
    if (unread_drafts_) {
        // Never replaced with less than it held: what could not be read is
        // kept under a name of its own first, or nothing is written.
        auto kept = ops::set_aside(path, now());
        if (!kept) {
            std::string cause = fmt::format(fmt::runtime(DRAFTS_NOT_SET_ASIDE), kept.error());
            DraftsNews news = DraftsNews::told(fmt::format("{}: {}", DRAFTS_NOT_SAVED, cause));
            news.failed = true;
            news.cause = std::move(cause);
            return news;
        }
        unread_drafts_ = false;
        if (!kept->empty()) set_aside = fmt::format(fmt::runtime(DRAFTS_SET_ASIDE), kept->filename().string());
    }
    // The whole list, the messages being sent with it: a rewrite that failed
    // is made good by the next one that succeeds.
    std::vector<ops::Draft> all = drafts;
    all.insert(all.end(), outbox.begin(), outbox.end());
    if (auto saved = ops::save_drafts(path, all); !saved) {
        std::string cause = fmt::format(fmt::runtime(DRAFTS_NOT_WRITTEN), saved.error());
        std::string text = fmt::format("{}: {}", DRAFTS_NOT_SAVED, cause);
        if (set_aside) text = fmt::format("{} {}", *set_aside, text);
        DraftsNews news = DraftsNews::told(std::move(text));
        news.failed = true;
        news.cause = std::move(cause);
        news.set_aside = set_aside.value_or("");
        return news;
    }
    unsaved_draft_ = false;
    retry_at_.reset();
    if (set_aside) return DraftsNews::told(std::move(*set_aside));
    return std::nullopt;
}

std::optional<std::string> Lumetra::save_drafts(bool keep_note) {
    auto news = write_drafts();
    if (!news) return std::nullopt;
    std::optional<std::string> failure;
    if (news->failed) failure = news->text;
    tell(std::move(*news), keep_note);
    return failure;
}

void Lumetra::tell(DraftsNews news, bool keep_note) {
    // The news follows the note already shown; a failure takes its place
    // unless that note must stay (a caution).
    std::string text = std::move(news.text);
    if (note && (!news.failed || keep_note))
        text = fmt::format("{}{} {}", *note, note->ends_with('.') ? "" : ".", text);
    if (news.failed)
        fail(std::move(text));
    else
        note_(std::move(text));
}

std::chrono::milliseconds Lumetra::close_wait() const {
    // Beyond the timeout: an operation whose request is out waits that long
    // for its answer, then its result still has to land.
    constexpr std::chrono::seconds MARGIN{10};
    const std::chrono::milliseconds network =
        std::chrono::seconds(std::max(send_timeout, account_change_timeout)) + MARGIN;
    return exports_running > 0 ? std::max(network, std::chrono::milliseconds(EXPORT_WAIT)) : network;
}

std::optional<std::string> Lumetra::stash_draft() {
    if (!compose) return std::nullopt;
    Compose c = std::move(*compose);
    compose.reset();
    typed_first_.reset();
    typed_last_.reset();
    // The form's record (the draft it was opened from, or what its typing
    // was written to) is replaced in the same rewrite: the message is never
    // on the disk twice, nor missing.
    const auto own = record_of(c);
    const bool had_record = own != drafts.end();
    if (had_record) drafts.erase(own);
    if (blank_form(c)) {
        // Emptied: its draft goes too.
        if (!had_record) return std::nullopt;
    } else {
        ops::Draft draft{new_draft_id(), std::move(c.to), std::move(c.subject), std::move(c.body),
                         std::move(c.headers), std::move(c.reply), now()};
        draft.maybe_delivered = c.maybe_delivered;
        drafts.push_back(std::move(draft));
        note_("draft saved");
    }
    auto failed = save_drafts();
    if (failed) behind();
    return failed;
}

void Lumetra::behind() {
    unsaved_draft_ = true;
    retry_at_ = hooks.clock() + DRAFT_RETRY;
}

void Lumetra::edit(std::string& field, std::string text) {
    // The form filled from the model echoes its own text back: no edit.
    if (field == text) return;
    field = std::move(text);
    edited();
}

void Lumetra::edited() {
    if (!compose) return;
    const auto at = hooks.clock();
    if (!typed_first_) typed_first_ = at;
    typed_last_ = at;
}

std::optional<std::chrono::steady_clock::time_point> Lumetra::drafts_turn() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (compose && typed_first_) due = std::min(*typed_last_ + DRAFT_QUIET, *typed_first_ + DRAFT_LONGEST);
    if (unsaved_draft_ && retry_at_) due = due ? std::min(*due, *retry_at_) : *retry_at_;
    return due;
}

std::optional<std::chrono::steady_clock::time_point> Lumetra::draft_due() const {
    auto due = drafts_turn();
    if (read_retry_at_) due = due ? std::min(*due, *read_retry_at_) : *read_retry_at_;
    return due;
}

void Lumetra::writes_due() {
    const auto at = hooks.clock();
    if (read_retry_at_ && at >= *read_retry_at_) (void)write_read_marks();
    const auto due = drafts_turn();
    // Early, or nothing waits any more: the timer is armed afresh.
    if (!due || at < *due) return;
    typed_first_.reset();
    typed_last_.reset();
    write_kept(record_form());
}

bool Lumetra::record_form() {
    if (!compose) return false;
    Compose& c = *compose;
    const auto own = record_of(c);
    if (blank_form(c)) {
        // Nothing to keep; the id stays with the form for its next record.
        if (own == drafts.end()) return false;
        drafts.erase(own);
        return true;
    }
    if (!c.draft && same_text(c, installed_form_)) return false;
    if (!c.draft) c.draft = new_draft_id();
    ops::Draft record{*c.draft, c.to, c.subject, c.body, c.headers, c.reply, own == drafts.end() ? now() : own->at};
    record.maybe_delivered = c.maybe_delivered;
    if (own == drafts.end()) {
        drafts.push_back(std::move(record));
        return true;
    }
    if (*own == record) return false;
    *own = std::move(record);
    return true;
}

void Lumetra::write_kept(bool changed, bool keep_note) {
    const bool was_behind = unsaved_draft_;
    if (!changed && !was_behind) return;
    auto news = write_drafts();
    if (news && news->failed) {
        behind();
        // Told once; the tries after it leave the note line alone. A
        // caution about the open form stays in front of it.
        if (!was_behind) tell(std::move(*news), keep_note || (compose && compose->maybe_delivered));
        return;
    }
    if (!was_behind) {
        if (news) tell(std::move(*news), false);
        return;
    }
    // The failure this success makes good gives way to it; a caution told
    // in front of the failure, a sentence of its own, stays. Any other note
    // (a refused send that gave the failure as its reason) stays whole, a
    // failure still a failure, and the success follows it as a sentence of
    // its own.
    const std::size_t failure = told_failure_at(DRAFTS_NOT_SAVED);
    const bool in_place = failure != std::string::npos;
    std::string text(in_place || !note ? DRAFTS_SAVED : DRAFTS_SAVED_NOW);
    if (news) text = fmt::format("{} {}", news->text, text);
    // A send that failed told before the failure stays a failure.
    const std::string_view head = in_place ? std::string_view(*note).substr(0, failure) : std::string_view();
    const bool head_failed = head.ends_with(fmt::format("{} ", SEND_REFUSED)) ||
                             head.ends_with(fmt::format("{} ", SEND_UNANSWERED));
    if (in_place && head_failed)
        fail(note->substr(0, failure) + text);
    else if (in_place)
        note_(note->substr(0, failure) + text);
    else
        add_sentence(text);
}

std::size_t Lumetra::told_failure_at(std::string_view words) const {
    const std::size_t at = note && note_is_error ? note->rfind(words) : std::string::npos;
    if (at == std::string::npos || at == 0 || note->substr(0, at).ends_with(". ")) return at;
    return std::string::npos;
}

void Lumetra::add_sentence(std::string_view text) {
    if (!note) return note_(std::string(text));
    std::string joined = fmt::format("{}{} {}", *note, note->ends_with('.') ? "" : ".", text);
    if (note_is_error)
        fail(std::move(joined));
    else
        note_(std::move(joined));
}

Outcome<void> Lumetra::write_read_marks() {
    const bool was_behind = !read.unwritten.empty();
    auto written = ops::write_read_marks(read);
    tell_read_marks(was_behind, written);
    if (!written) return std::unexpected(fmt::format(fmt::runtime(READ_MARKS_NOT_WRITTEN), written.error()));
    return {};
}

void Lumetra::tell_read_marks(bool was_behind, const Outcome<void>& written) {
    if (!written) {
        read_retry_at_ = hooks.clock() + DRAFT_RETRY;
        if (was_behind) return;  // told when they began to wait
        DraftsNews news = DraftsNews::told(fmt::format(
            "{}: {}", READ_MARKS_NOT_SAVED, fmt::format(fmt::runtime(READ_MARKS_NOT_WRITTEN), written.error())));
        news.failed = true;
        tell(std::move(news), /*keep_note=*/true);
        return;
    }
    if (!read.unwritten.empty()) return;  // not tried: the id was not new
    read_retry_at_.reset();
    if (!was_behind) return;
    // In the failure's place while it is shown (after an open that failed,
    // a failure still); else after the note, as for the drafts.
    const std::size_t failure = told_failure_at(READ_MARKS_NOT_SAVED);
    const bool in_place = failure != std::string::npos;
    if (in_place && failure == 0)
        note_(std::string(READ_MARKS_SAVED));
    else if (in_place)
        fail(note->substr(0, failure) + std::string(READ_MARKS_SAVED));
    else
        add_sentence(note ? READ_MARKS_SAVED_NOW : READ_MARKS_SAVED);
}

void Lumetra::replace_compose(Compose next, bool keep_note) {
    if (typed_first_) {
        typed_first_.reset();
        typed_last_.reset();
        write_kept(record_form(), keep_note);
    }
    installed_form_ = next;
    compose = std::move(next);
    compose_fresh = true;
}

Outcome<void> Lumetra::stash_for_close() {
    if (!compose) {
        // A draft left earlier that could not be written is only in memory:
        // one more try, and a failure is the caller's to ask about.
        if (!unsaved_draft_) return {};
        if (auto failed = save_drafts()) return std::unexpected(std::move(*failed));
        return {};
    }
    Compose open = *compose;
    std::vector<ops::Draft> listed = drafts;
    const bool unsaved = unsaved_draft_;
    const auto retry = retry_at_, first = typed_first_, last = typed_last_;
    auto failed = stash_draft();
    if (!failed) return {};
    // Unwritten, the form stays as it was (and the file holds what it held),
    // its edits still due.
    compose = std::move(open);
    drafts = std::move(listed);
    unsaved_draft_ = unsaved;
    retry_at_ = retry;
    typed_first_ = first;
    typed_last_ = last;
    return std::unexpected(std::move(*failed));
}

void Lumetra::throw_away_compose() {
    auto c = std::exchange(compose, std::nullopt);
    if (!c) return;
    typed_first_.reset();
    typed_last_.reset();
    const auto own = record_of(*c);
    if (own == drafts.end()) return;
    drafts.erase(own);
    if (save_drafts()) behind();
}

void Lumetra::open_draft(const std::string& id) {
    const auto it = std::ranges::find(drafts, id, &ops::Draft::id);
    // Open already (a row clicked before the list caught up): the form keeps
    // what was typed into it.
    if (it == drafts.end() || draft_is_open(*it)) return;
    // The record stays where it is, in the file too, until the form replaces
    // it, sends it or throws it away; a form open before goes, its last edits
    // written into its own record, which is listed again.
    const ops::Draft& draft = *it;
    // A send of it may have gone out.
    const bool maybe_delivered = draft.maybe_delivered || draft.sending;
    Compose opened_form{draft.to, draft.subject, draft.body, draft.headers, draft.reply, maybe_delivered, draft.id};
    // The caution first: what writing the form it replaces tells (a
    // failure above all) follows it rather than being wiped out by it.
    if (maybe_delivered) note_(std::string(MAYBE_SENT));
    replace_compose(std::move(opened_form), maybe_delivered);
}

std::vector<ops::Draft>::iterator Lumetra::record_of(const Compose& form) {
    return form.draft ? std::ranges::find(drafts, *form.draft, &ops::Draft::id) : drafts.end();
}

std::size_t Lumetra::drafts_listed() const {
    return std::size_t(std::ranges::count_if(drafts, [&](const ops::Draft& d) { return !draft_is_open(d); }));
}

void Lumetra::reread_lists() {
    // Fails as ops::lists would, leaving the lists as they were.
    (void)ops::reread_lists(store, seed, read.ids, lists_memo_, lists);
    name_opened_afresh();
}

void Lumetra::name_opened_afresh() {
    // The lists name every sender afresh from the contacts; the opened
    // message follows, so that its "from" line and its row never disagree
    // after a change of the contacts. Sent mail names its recipient as sent.
    // A received message moves between the Inbox and the Requests as its
    // signer becomes known or unknown: the detail view and its actions
    // follow the folder its row is listed in.
    if (!opened || (opened->first != Folder::Inbox && opened->first != Folder::Requests)) return;
    for (const Folder listed : {opened->first, opened->first == Folder::Inbox ? Folder::Requests : Folder::Inbox}) {
        const auto& rows = lists[std::size_t(listed)];
        const auto row = std::ranges::find(rows, opened->second.id, &Row::id);
        if (row == rows.end()) continue;
        opened->first = listed;
        opened->second.counterpart = row->from;
        return;
    }
}

void Lumetra::select_message(Folder folder_, const std::string& id) {
    folder = folder_;
    opened.reset();
    // The mark is kept whether or not the message opens; what its append
    // has to tell follows what the open tells.
    const bool was_behind = !read.unwritten.empty();
    const auto marked = ops::mark_read(read, id);
    auto message = ops::open(store, seed, id, folder_);
    if (!message) {
        fail(std::move(message.error()));
    } else {
        opened.emplace(folder_, std::move(*message));
        note.reset();
        reread_lists();
    }
    tell_read_marks(was_behind, marked.written);
}

std::vector<Row> Lumetra::rows() const {
    if (folder != Folder::Drafts) {
        const auto i = static_cast<std::size_t>(folder);
        return i < lists.size() ? lists[i] : std::vector<Row>{};
    }
    std::vector<Row> out;
    out.reserve(drafts.size());
    for (const auto& d : drafts)
        if (!draft_is_open(d)) out.push_back(Row{d.id, d.to, d.subject, d.at, false, d.maybe_delivered});
    std::ranges::stable_sort(out, std::ranges::greater{}, &Row::at);
    return out;
}

std::optional<client::SenderNames> Lumetra::names_now() const {
    std::vector<Key32> own;
    if (auto account = ops::account_of(store, seed))
        for (const Identity& identity : account->keys()) own.push_back(identity.public_key());
    auto names = client::SenderNames::read(store, std::move(own));
    if (!names) return std::nullopt;
    return std::move(*names);
}

std::optional<std::string> Lumetra::sender_of(const OpenedMsg& message,
                                              const std::optional<Address>& reply_to) const {
    auto signer = crypto::unb32(message.key);
    if (!signer || signer->size() != 32) return std::nullopt;
    auto names = names_now();
    if (!names) return std::nullopt;
    return names->sender(to_key(*signer), reply_to);
}

bool handled_while_busy(const Message& message) {
    return std::visit(overloaded{
                          [](const Message::OnboardSeedChanged&) { return true; },
                          [](const Message::SignupUserChanged&) { return true; },
                          [](const Message::SignupHostChanged&) { return true; },
                          [](const Message::SignupInviteChanged&) { return true; },
                          [](const Message::SignupKeyChanged&) { return true; },
                          [](const Message::FetchCancelled&) { return true; },
                          [](const Message::FetchTick&) { return true; },
                          [](const Message::ComposeToChanged&) { return true; },
                          [](const Message::ComposeSubjectChanged&) { return true; },
                          [](const Message::ComposeBodyChanged&) { return true; },
                          [](const Message::ComposeHeaderAdded&) { return true; },
                          [](const Message::ComposeHeaderChanged&) { return true; },
                          [](const Message::ComposeHeaderRemoved&) { return true; },
                          [](const Message::ContactSelected&) { return true; },
                          [](const Message::OwnSelected&) { return true; },
                          [](const Message::ContactImportChanged&) { return true; },
                          [](const Message::TimeoutChanged&) { return true; },
                          [](const Message::ImportBodyChanged&) { return true; },
                          [](const Message::DraftDue&) { return true; },
                          [](const auto&) { return false; },
                      },
                      message.v);
}

std::vector<PendingOp> Lumetra::handle(Message message) {
    if (busy && !handled_while_busy(message)) return {};
    if (std::holds_alternative<Message::DraftDue>(message.v)) {
        writes_due();
        return {};
    }
    const auto i = message.v.index();
    if (i <= message_number<Message::PinDiscard>) return handle_onboard(message);
    if (i <= message_number<Message::FetchTick>) return handle_mail(message);
    if (i <= message_number<Message::ReplyConfirmed>) return handle_compose(message);
    if (i <= message_number<Message::DeleteCancelled>) return handle_mail(message);
    if (std::holds_alternative<Message::SetUpPressed>(message.v)) return handle_mail(message);
    return handle_settings(message);
}

std::vector<PendingOp> Lumetra::queue(PendingOp op) {
    if (op.needs_seed() && !seed) {
        fail(std::string(NO_IDENTITY));
        return {};
    }
    // A registration, recall or rotation waits for every change of the
    // account before it: two at once race at the server (two REGISTERs for
    // one name, two rotations from one index writing the stored index
    // backwards). An upload of the accept tokens still goes: the next AUTH
    // sends the whole set again, and one that meets a rotation catches up.
    const bool binds_or_rotates = op.binds() || std::holds_alternative<PendingOp::Rotate>(op.v);
    if (binds_or_rotates && account_changes_running > 0) {
        fail(std::string(ACCOUNT_CHANGING));
        return {};
    }
    if (op.binds()) ++bindings_running;
    if (std::holds_alternative<PendingOp::Export>(op.v)) ++exports_running;
    if (op.changes_account()) {
        ++account_changes_running;
        account_change_timeout = std::max(account_change_timeout, timeout);
    }
    std::vector<PendingOp> out;
    out.push_back(std::move(op));
    return out;
}

bool PendingOp::needs_seed() const {
    return std::visit(overloaded{
                          [](const LearnKey&) { return false; },
                          [](const Pin&) { return false; },
                          [](const ImportContact&) { return false; },
                          [](const Unpin&) { return false; },
                          // Deleting the local copy alone needs no identity.
                          [](const Delete& d) { return d.everywhere; },
                          [](const auto&) { return true; },
                      },
                      v);
}

bool PendingOp::binds() const { return std::holds_alternative<Register>(v) || std::holds_alternative<Recall>(v); }

bool PendingOp::changes_account() const {
    return binds() || std::holds_alternative<Rotate>(v) || std::holds_alternative<Accept>(v) ||
           std::holds_alternative<Block>(v);
}

OpResult OpResult::generic(const PendingOp& op, Outcome<std::string> value) {
    Generic g{std::move(value), false, std::nullopt};
    g.fetch = std::holds_alternative<PendingOp::Fetch>(op.v);
    g.binding = op.binds();
    g.account_change = op.changes_account();
    if (const auto* send = std::get_if<PendingOp::Send>(&op.v)) g.draft = send->draft;
    return g;
}

OpResult OpResult::failure(const PendingOp& op, std::string text) {
    auto error = std::unexpected(std::move(text));
    // A send whose task faulted may have been anywhere: its outcome is unknown.
    if (std::holds_alternative<PendingOp::Send>(op.v)) {
        OpResult result = generic(op, error);
        std::get<Generic>(result.v).maybe_delivered = true;
        return result;
    }
    return std::visit(overloaded{
                          [&](const PendingOp::Snapshot&) -> OpResult { return SnapshotLoaded{error}; },
                          [&](const PendingOp::LearnKey&) -> OpResult { return PinOffered{error}; },
                          [&](const PendingOp::Pin&) -> OpResult { return Pinned{error}; },
                          [&](const PendingOp::Export&) -> OpResult { return Exported{error}; },
                          [&](const auto&) -> OpResult { return generic(op, error); },
                      },
                      op.v);
}

// Diagnostic text forms.

std::string to_string(Page page) {
    static constexpr std::array<std::string_view, 4> names{"Onboard", "Signup", "Mail", "Settings"};
    return std::string(names.at(static_cast<std::size_t>(page)));
}

std::string to_string(Folder folder) {
    static constexpr std::array<std::string_view, 4> names{"Inbox", "Requests", "Sent", "Drafts"};
    return std::string(names.at(static_cast<std::size_t>(folder)));
}

namespace {

constexpr std::array<std::string_view, 59> MESSAGE_NAMES{
    "OnboardCreate",        "OnboardRestore",       "OnboardBack",           "OnboardSeedChanged",
    "OnboardRestoreFromSeed", "OnboardSeedSaved",   "SignupUserChanged",     "SignupHostChanged",
    "SignupInviteChanged",  "SignupKeyChanged",     "SignupBack",            "SignupLearnKey",
    "SignupRegister",       "SignupRecall",         "PinAccept",             "PinDiscard",
    "GotoMail",             "Goto",                 "MessageSelected",       "FetchPressed",
    "FetchCancelled",       "FetchTick",            "ComposePressed",        "ComposeToChanged",
    "ComposeSubjectChanged", "ComposeBodyChanged",  "ComposeHeaderAdded",    "ComposeHeaderChanged",
    "ComposeHeaderRemoved", "ComposeClosed",        "SendPressed",           "ReplyPressed",
    "ReplyCancelled",       "ReplyConfirmed",       "DeletePressed",         "DeleteConfirmed",
    "DeleteCancelled",      "AcceptPressed",        "BlockPressed",          "ContactSelected",
    "OwnSelected",          "ContactImportChanged", "ContactImportPressed",  "ContactWrite",
    "ContactAccept",        "ContactBlock",         "ContactUnblock",        "CopyExport",
    "SettingsLearnKey",     "TimeoutChanged",       "RotatePressed",         "RotateConfirmed",
    "RotateCancelled",      "UnpinPressed",         "ExportPressed",         "ImportBodyChanged",
    "ImportPressed",        "DraftDue",             "SetUpPressed",
};

std::string q(std::string_view s) { return text::quoted(s); }
std::string b(bool v) { return v ? "true" : "false"; }

template <class T>
std::string outcome(const Outcome<T>& o, const auto& show) {
    if (!o) return fmt::format("Err({})", q(o.error()));
    if constexpr (std::is_void_v<T>)
        return "Ok";
    else
        return fmt::format("Ok({})", show(*o));
}

}  // namespace

std::string to_string(const Message& message) {
    using M = Message;
    const std::string data = std::visit(
        overloaded{
            // The typed seed is the user's whole identity: never written out.
            [](const M::OnboardSeedChanged&) { return std::string("<hidden>"); },
            [](const M::GotoMail& m) { return to_string(m.folder); },
            [](const M::Goto& m) { return to_string(m.page); },
            [](const M::MessageSelected& m) { return fmt::format("{}, {}", to_string(m.folder), q(m.id)); },
            [](const M::ComposeHeaderChanged& m) { return fmt::format("{}, {}", m.index, q(m.text)); },
            [](const M::ComposeHeaderRemoved& m) { return fmt::format("{}", m.index); },
            [](const M::ReplyConfirmed& m) { return b(m.copy); },
            [](const M::DeleteConfirmed& m) { return b(m.everywhere); },
            [](const M::ContactAccept& m) { return fmt::format("{}, {}", q(m.address), q(m.key)); },
            [](const M::UnpinPressed& m) { return q(m.server); },
            [](const auto& m) {
                if constexpr (requires { m.text; })
                    return q(m.text);
                else if constexpr (requires { m.address; })
                    return q(m.address);
                else
                    return std::string();
            },
        },
        message.v);
    const auto name = MESSAGE_NAMES.at(message.v.index());
    return data.empty() ? std::string(name) : fmt::format("{}({})", name, data);
}

std::string to_string(const OpResult& result) {
    return std::visit(
        overloaded{
            [](const OpResult::SnapshotLoaded& r) {
                return fmt::format("SnapshotLoaded({})", outcome(r.value, [](const Snapshot& s) {
                                       return fmt::format("{} inbox, {} requests, {} sent, {} contacts, {} pins",
                                                          s.lists[0].size(), s.lists[1].size(), s.lists[2].size(),
                                                          s.contacts.size(), s.pins.size());
                                   }));
            },
            [](const OpResult::Generic& r) {
                return fmt::format("Generic({})", outcome(r.value, [](const std::string& s) { return q(s); }));
            },
            [](const OpResult::PinOffered& r) {
                return fmt::format("PinOffered({})",
                                   outcome(r.value, [](const std::optional<std::pair<Address, Key32>>& o) {
                                       return o ? fmt::format("{}, {}", q(o->first.short_()), crypto::b32(o->second))
                                                : std::string("none");
                                   }));
            },
            [](const OpResult::Pinned& r) { return fmt::format("Pinned({})", outcome(r.value, 0)); },
            [](const OpResult::Exported& r) {
                return fmt::format("Exported({})", outcome(r.value, [](const std::pair<std::string, std::string>& e) {
                                       return fmt::format("{}, {} bytes", q(e.first), e.second.size());
                                   }));
            },
        },
        result.v);
}
