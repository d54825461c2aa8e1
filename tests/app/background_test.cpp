// The background operations against the stand-in server: each kind's task,
// its exact result text, and the one result that a faulting task still
// posts.
#include "background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "crypto.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "temp_dir.h"

namespace {

// A name as a note line shows it: between U+2068 and U+2069, so that its
// direction cannot reorder the rest of the line.
std::string named(const std::string& text) { return "\u2068" + text + "\u2069"; }

using namespace std::chrono_literals;

// The note text of a Generic result, or its failure text after "error: ".
std::string generic_text(const OpResult& result) {
    // Looks only at the Generic alternative. Any other kind returns a fixed text that no expected
    // note equals, so a wrong kind shows up as a failed comparison instead of a bad variant
    // access.
    auto* generic = std::get_if<OpResult::Generic>(&result.v);
    if (!generic) return "not a Generic result";
    // A success gives its note as it is. A failure gets the "error: " prefix, so each test
    // compares both outcomes as a single string.
    return generic->value ? *generic->value : "error: " + generic->value.error();
}

// Each helper runs the operation on the test thread through background::run_op. No task is
// spawned, so every result is ready when the call returns.
class Background : public TwoUsers {
  protected:
    // Passing with_seed = false puts an empty Seed in the captures. That is how the tests below
    // reach the refusals that expect NO_IDENTITY.
    background::Captures of(const Peer& peer, bool with_seed = true) const {
        return {peer.store, with_seed ? Seed(peer.seed) : Seed(), 5};
    }
    // The operation is taken by value and handed to run_op as it is, so a caller can build it
    // inline.
    OpResult run(const Peer& peer, PendingOp op, bool with_seed = true) const {
        return background::run_op(of(peer, with_seed), op);
    }
    std::string note(const Peer& peer, PendingOp op, bool with_seed = true) const {
        return generic_text(run(peer, std::move(op), with_seed));
    }
    Address address_of(const std::string& user) const {
        return *Address::parse(fmt::format("{}@127.0.0.1:{}", user, server.port()));
    }
    // The host:port text without a user, the form that Unpin takes and that the "no pinned key"
    // error names.
    std::string server_text() const { return fmt::format("127.0.0.1:{}", server.port()); }
};

// The typed key is the server's static key in base32. The test checks both effects: the pin in
// carol's store and the key in the server's user record.
TEST_F(Background, RegisterPinsTheTypedKeyFirst) {
    auto carol = make_peer(server, "carol", false, false);
    EXPECT_EQ(note(*carol, PendingOp::Register{carol->address, crypto::b32(server.static_key()), std::nullopt}),
              "registered");
    EXPECT_EQ(carol->store.server_pin("127.0.0.1", server.port()).value(), server.static_key());
    ASSERT_TRUE(server.user("carol"));
    EXPECT_EQ(server.user("carol")->key, carol->key());
}

// The connection count is taken before the refusals, so the check further down proves that none of
// them reached the server.
TEST_F(Background, RegisterRefusals) {
    auto dave = make_peer(server, "dave", false, false);
    const unsigned connections = server.connections();
    // A key text that does not parse: nothing pinned, no server contacted.
    std::string text = note(*dave, PendingOp::Register{dave->address, "not a key", std::nullopt});
    // Only the prefix is asserted here; the exact parse message is left open.
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    EXPECT_FALSE(dave->store.server_pin("127.0.0.1", server.port()).value());
    // A text too short for a key gets this fixed length message.
    EXPECT_EQ(note(*dave, PendingOp::Register{dave->address, "AAAA", std::nullopt}),
              "error: keys are 32 bytes of base32");
    // No identity: refused before anything is pinned.
    EXPECT_EQ(note(*dave, PendingOp::Register{dave->address, crypto::b32(server.static_key()), std::nullopt},
                   false),
              "error: " + std::string(NO_IDENTITY));
    // After the empty-seed refusal, the store still has no pin for the server.
    EXPECT_FALSE(dave->store.server_pin("127.0.0.1", server.port()).value());
    EXPECT_EQ(server.connections(), connections);

    // A refused registration keeps the pin it stored first.
    server.require_invite("letmein");
    // With invites required, a wrong invite is refused by the server. By then the pin has already
    // been written, as the next check shows.
    text = note(*dave, PendingOp::Register{dave->address, crypto::b32(server.static_key()), "wrong"});
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    EXPECT_EQ(dave->store.server_pin("127.0.0.1", server.port()).value(), server.static_key());
    // An empty key text does not disturb the pin kept from the refused attempt, and the right
    // invite then registers.
    EXPECT_EQ(note(*dave, PendingOp::Register{dave->address, "", "letmein"}), "registered");
}

// fresh holds only alice's address and seed, plus a pin added by hand. Alice has not rotated, so
// the recall finds her key at rotation 0.
TEST_F(Background, RecallFindsTheRotation) {
    Peer fresh(alice->address);
    fresh.seed = alice->seed;
    ASSERT_TRUE(fresh.store.pin_server("127.0.0.1", server.port(), server.static_key()));
    EXPECT_EQ(note(fresh, PendingOp::Recall{alice->address}, false), "error: " + std::string(NO_IDENTITY));
    EXPECT_EQ(note(fresh, PendingOp::Recall{alice->address}), "restored at rotation 0");
    EXPECT_EQ((*fresh.store.account())->short_(), alice->short_());

    // Another seed: the core's display text.
    Peer stranger(alice->address);
    // stranger keeps whatever seed its constructor gives rather than alice's. The message names 16
    // rotations as how far the search looks.
    EXPECT_EQ(note(stranger, PendingOp::Recall{alice->address}),
              "error: the key bound to " + alice->short_() + " is not derived from this master within 16 rotations");
}

// On a new machine the seed alone is restored: a recall pins the server key
// typed at sign-up first, exactly as a registration does, so that the
// recalled address fetches at once. Without a typed key nothing is pinned
// and the fetch has no pin to go by; a wrong key fails as it would for a
// registration.
TEST_F(Background, RecallPinsTheTypedKeySoTheAddressFetchesAtOnce) {
    // Bob sends to alice first. A fetch that works later therefore finds exactly one message, "1
    // fetched, 1 stored".
    const std::string sent = note(*bob, PendingOp::Send{alice->short_(), "", "for the new machine", {}, std::nullopt, ""});
    ASSERT_TRUE(sent.starts_with("sent to ")) << sent;
    // Random bytes used as a typed key that does not match the server's key.
    Key32 stranger{};
    crypto::random_bytes(stranger);
    // Each call gives a separate Peer with its own store and alice's seed. Pins made in one
    // scenario cannot leak into another.
    const auto on_new_machine = [&] {
        auto fresh = std::make_unique<Peer>(alice->address);
        fresh->seed = alice->seed;
        return fresh;
    };
    // One stop flag serves both fetches and is never raised.
    const auto fetch = std::make_shared<std::atomic<bool>>(false);

    auto bare = on_new_machine();
    // An empty key text still recalls the identity but pins nothing. The fetch that follows has no
    // pin to go by.
    EXPECT_EQ(note(*bare, PendingOp::Recall{alice->address, ""}), "restored at rotation 0");
    EXPECT_FALSE(bare->store.server_pin("127.0.0.1", server.port()).value());
    EXPECT_EQ(note(*bare, PendingOp::Fetch{fetch}), "error: no pinned key for \u2068" + server_text() + "\u2069");

    auto wrong = on_new_machine();
    auto registering = on_new_machine();
    // The wrong key is checked against a registration on a second fresh peer. The two failures
    // must read the same, and neither store holds a pin the other left.
    const std::string recalled = note(*wrong, PendingOp::Recall{alice->address, crypto::b32(stranger)});
    EXPECT_TRUE(recalled.starts_with("error: ")) << recalled;
    EXPECT_EQ(recalled, note(*registering, PendingOp::Register{alice->address, crypto::b32(stranger), std::nullopt}));
    EXPECT_EQ(note(*wrong, PendingOp::Recall{alice->address, "AAAA"}), "error: keys are 32 bytes of base32");

    auto typed = on_new_machine();
    // Spaces after the key text are accepted.
    EXPECT_EQ(note(*typed, PendingOp::Recall{alice->address, crypto::b32(server.static_key()) + "  "}),
              "restored at rotation 0");
    EXPECT_EQ(typed->store.server_pin("127.0.0.1", server.port()).value(), server.static_key());
    // The typed pin lets the recalled address fetch at once; it collects bob's message.
    EXPECT_EQ(note(*typed, PendingOp::Fetch{fetch}), "1 fetched, 1 stored");
}

// erin runs without a seed, so learning a key needs no identity. The offer pairs the address with
// the key the server presented.
TEST_F(Background, LearnKeyOffersThePresentedKeyUnlessOneIsPinned) {
    auto erin = make_peer(server, "erin", false, false);
    OpResult offered = run(*erin, PendingOp::LearnKey{erin->address}, false);
    auto* offer = std::get_if<OpResult::PinOffered>(&offered.v);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->value) << offer->value.error();
    ASSERT_TRUE(*offer->value);
    EXPECT_EQ((*offer->value)->first, erin->address);
    EXPECT_EQ((*offer->value)->second, server.static_key());
    EXPECT_FALSE(erin->store.server_pin("127.0.0.1", server.port()).value()) << "learning stores nothing";

    // Alice is already pinned, so the offer's outcome succeeds but carries an empty optional.
    OpResult pinned = run(*alice, PendingOp::LearnKey{alice->address});
    offer = std::get_if<OpResult::PinOffered>(&pinned.v);
    ASSERT_TRUE(offer && offer->value);
    EXPECT_FALSE(*offer->value);
}

TEST_F(Background, PinStoresTheKey) {
    auto erin = make_peer(server, "erin", false, false);
    // Pinning also runs with an empty seed and stores exactly the given key.
    OpResult result = run(*erin, PendingOp::Pin{erin->address, server.static_key()}, false);
    auto* pinned = std::get_if<OpResult::Pinned>(&result.v);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->value) << pinned->value.error();
    EXPECT_EQ(erin->store.server_pin("127.0.0.1", server.port()).value(), server.static_key());
}

TEST_F(Background, SendFetchDeleteWithTheirNotes) {
    // waiting counts the envelopes the server holds for a user. After one send, bob has exactly
    // one.
    std::string sent = note(*alice, PendingOp::Send{bob->short_(), "", "hello bob", {}, std::nullopt, ""});
    EXPECT_TRUE(sent.starts_with("sent to " + named(bob->short_()) + " (")) << sent;
    ASSERT_EQ(waiting("bob"), 1u);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The fetch empties bob's queue on the server.
    EXPECT_EQ(note(*bob, PendingOp::Fetch{stop}), "1 fetched, 1 stored");
    EXPECT_EQ(waiting("bob"), 0u);
    // A raised flag cancels before the first page.
    stop->store(true);
    EXPECT_EQ(note(*bob, PendingOp::Fetch{stop}), "0 fetched, 0 stored (cancelled)");

    // A first message from a sender bob never accepted waits in Requests.
    auto requests = bob->store.mail("requests").value();
    ASSERT_EQ(requests.size(), 1u);
    // Delete takes the message id as hex text, not raw bytes.
    std::string id = crypto::hex(requests[0].id);
    EXPECT_EQ(note(*bob, PendingOp::Delete{id, false, Folder::Requests}), "deleted");
    EXPECT_TRUE(bob->store.mail("requests").value().empty());

    // Without an identity the seed-bound operations refuse.
    const std::string refusal = "error: " + std::string(NO_IDENTITY);
    EXPECT_EQ(note(*alice, PendingOp::Send{bob->short_(), "s", "b", {}, std::nullopt, ""}, false), refusal);
    EXPECT_EQ(note(*bob, PendingOp::Fetch{stop}, false), refusal);
    // Bob's queue is still empty, so the refused send never reached the server.
    EXPECT_EQ(waiting("bob"), 0u);
}

TEST_F(Background, SendCarriesItsDraftAndFetchIsMarked) {
    // The last field of Send is the draft id. The Generic result carries it back so that applying
    // the result can find its draft.
    OpResult sent = run(*alice, PendingOp::Send{bob->short_(), "subject", "body", {}, std::nullopt, "00112233"});
    auto* generic = std::get_if<OpResult::Generic>(&sent.v);
    ASSERT_TRUE(generic && generic->value) << generic_text(sent);
    EXPECT_EQ(generic->draft, "00112233");
    // The fetch flag is set only for a fetch's own result, never for a send's.
    EXPECT_FALSE(generic->fetch);

    OpResult fetched = run(*bob, PendingOp::Fetch{std::make_shared<std::atomic<bool>>(false)});
    generic = std::get_if<OpResult::Generic>(&fetched.v);
    ASSERT_TRUE(generic);
    EXPECT_TRUE(generic->fetch);
}

// A send whose answer never came may have been delivered: its draft comes
// back marked, with the caution, here and after a restart, and keeps the mark
// through a resend that the server refuses. A send refused before anything
// was delivered comes back an ordinary draft; one that goes leaves no draft.
TEST_F(Background, AnUnansweredSendComesBackMarkedAsPossiblyDelivered) {
    const std::filesystem::path dir = alice->dir.path(), file = dir / "drafts.txt";
    // The model shares alice's store and directory, so its drafts file is the drafts.txt checked
    // below.
    Lumetra m(dir, alice->store);
    m.seed = alice->seed;
    // Either reopens a stored draft through the Drafts selection or writes a new message, then
    // presses send. The one operation runs synchronously with the given timeout and its result is
    // applied.
    auto send = [&](std::optional<ops::Draft> from, std::uint64_t timeout) {
        if (from)
            m.handle(Message::MessageSelected{Folder::Drafts, from->id});
        else
            m.compose = Compose{bob->short_(), "Hi", "text", {}, {}};
        auto ops = m.handle(Message::SendPressed{});
        EXPECT_EQ(ops.size(), 1u);
        if (ops.empty()) return;
        m.apply(background::run_op({alice->store, alice->seed, timeout}, ops[0]));
        m.busy.reset();  // the refresh a sent message starts is not run here
    };
    struct Step {
        const char* name;
        std::optional<MailServer::Reply> reply;  // to the SEND
        bool from_draft;                         // a resend of the draft left by the step before
        bool marked;                             // the draft that comes back is marked
        std::size_t delivered;                   // envelopes bob's server then holds
    };
    // The order matters. Each resend takes the last draft the step before left, and delivered
    // counts envelopes across all the steps together.
    const std::vector<Step> steps{
        {"refused", MailServer::Reply::with_status(MailServer::NOT_PERMITTED), false, false, 0},
        {"answer withheld", MailServer::Reply::withhold(), false, true, 1},
        {"resend refused", MailServer::Reply::with_status(MailServer::NOT_PERMITTED), true, true, 1},
        {"resend goes", std::nullopt, true, false, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The scripted reply answers the next SEND. A step without one lets the server handle the
        // send normally.
        if (step.reply) server.script(*step.reply, MailServer::SEND);
        std::optional<ops::Draft> from;
        if (step.from_draft && !m.drafts.empty()) from = m.drafts.back();
        const std::size_t before = m.drafts.size();
        // A one-second timeout makes the withheld answer end the send quickly, with its outcome
        // unknown.
        send(from, 1);
        EXPECT_EQ(waiting("bob"), step.delivered);
        EXPECT_FALSE(m.sends_running());
        // After every result, the file holds exactly the drafts in memory.
        EXPECT_EQ(ops::load_drafts(file), m.drafts);
        if (!step.reply) {
            // A send that goes removes the draft it was resent from.
            EXPECT_EQ(m.drafts.size(), before - 1);
            continue;
        }
        // A resend reuses its own draft, so the count stays the same. A new message adds one
        // draft.
        ASSERT_EQ(m.drafts.size(), from ? before : before + 1);
        const ops::Draft back = m.drafts.back();
        EXPECT_EQ(back.body, "text");
        EXPECT_EQ(back.maybe_delivered, step.marked);
        EXPECT_FALSE(back.sending);
        EXPECT_TRUE(m.note_is_error);
        // The note ends with the unanswered-send caution exactly when the draft comes back marked.
        EXPECT_EQ(m.note->ends_with(SEND_UNANSWERED), step.marked) << *m.note;

        // After a restart, the same.
        auto restarted = Lumetra::init(dir);
        ASSERT_TRUE(restarted);
        EXPECT_EQ(restarted->model.drafts, m.drafts);
        restarted->model.handle(Message::MessageSelected{Folder::Drafts, back.id});
        // Selecting the draft after the restart shows MAYBE_SENT only for a marked one.
        EXPECT_EQ(restarted->model.note == std::string(MAYBE_SENT), step.marked);
        ASSERT_TRUE(ops::save_drafts(file, m.drafts));  // as it was before the opening
    }
}

TEST_F(Background, ContactOperationsNotes) {
    const Key32 alice_key = alice->key();
    // Blocking a sender bob never accepted changes nothing, and the note says so. After the
    // accept, the same block succeeds.
    EXPECT_EQ(note(*bob, PendingOp::Block{alice->short_()}), named(alice->short_()) + " was not blocked");
    EXPECT_EQ(note(*bob, PendingOp::Accept{alice->short_(), alice_key}), "accepted " + named(alice->short_()));
    EXPECT_EQ(note(*bob, PendingOp::Block{alice->short_()}), "blocked " + named(alice->short_()));

    const std::string uri = alice->address.uri(alice_key);
    // The link carries alice's key with her address, so the import is reported as verified.
    EXPECT_EQ(note(*bob, PendingOp::ImportContact{uri}), "imported " + named(alice->short_()) + " (verified)");
    auto contact = bob->store.contact(alice->short_()).value();
    ASSERT_TRUE(contact);
}

TEST_F(Background, RotateShowsTheIndexAndTheKeyPrefix) {
    // Alice starts at index 0, so one rotation moves her to index 1.
    std::string text = note(*alice, PendingOp::Rotate{});
    const std::string key = crypto::b32(alice->key());  // the key after the rotation
    // The note shows only the first 12 base32 characters of the new key, then an ellipsis.
    EXPECT_EQ(text, "rotated to index 1; new key " + key.substr(0, 12) + "\u2026");
}

TEST_F(Background, UnpinNamesTheServer) {
    EXPECT_EQ(note(*alice, PendingOp::Unpin{server_text()}), "unpinned " + named(server_text()));
    EXPECT_FALSE(alice->store.server_pin("127.0.0.1", server.port()).value());
    // A second unpin fails, since no pin is left.
    EXPECT_TRUE(note(*alice, PendingOp::Unpin{server_text()}).starts_with("error: "));
}

TEST_F(Background, ExportWritesTheFileAndImportReadsItBack) {
    OpResult result = run(*alice, PendingOp::Export{alice->dir.path()});
    auto* exported = std::get_if<OpResult::Exported>(&result.v);
    ASSERT_TRUE(exported);
    ASSERT_TRUE(exported->value) << exported->value.error();
    // The note holds the written path. The backup text itself comes back as the pair's second
    // member.
    const auto& [note_text, backup] = *exported->value;
    ASSERT_TRUE(note_text.starts_with("backup written to " + alice->dir.path().string() + "/lumetra-backup-"))
        << note_text;
    // The file name is recovered by cutting the fixed prefix off the note.
    EXPECT_TRUE(std::filesystem::exists(note_text.substr(std::string("backup written to ").size())));
    EXPECT_FALSE(backup.empty());

    // The same seed restores it elsewhere; another seed cannot.
    Peer twin(alice->address);
    twin.seed = alice->seed;
    // twin shares only alice's address and seed, yet importing the backup brings back her server
    // pin.
    std::string summary = note(twin, PendingOp::ImportBackup{backup});
    EXPECT_FALSE(summary.starts_with("error: ")) << summary;
    EXPECT_TRUE(twin.store.server_pin("127.0.0.1", server.port()).value());
    // Bob's seed cannot read alice's backup.
    EXPECT_TRUE(note(*bob, PendingOp::ImportBackup{backup}).starts_with("error: "));

    // No identity: no backup.
    OpResult refused = run(*alice, PendingOp::Export{alice->dir.path()}, false);
    exported = std::get_if<OpResult::Exported>(&refused.v);
    ASSERT_TRUE(exported);
    // Exported carries the raw error text without the "error: " prefix, so it equals NO_IDENTITY
    // exactly.
    EXPECT_EQ(exported->value.error(), NO_IDENTITY);
}

TEST_F(Background, SnapshotListsTheMailboxesAndTheOwnIdentity) {
    ASSERT_TRUE(note(*alice, PendingOp::Send{bob->short_(), "hi", "b", {}, std::nullopt, ""}).starts_with("sent"));
    OpResult result = run(*alice, PendingOp::Snapshot{{}});
    auto* loaded = std::get_if<OpResult::SnapshotLoaded>(&result.v);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->value) << loaded->value.error();
    EXPECT_EQ(loaded->value->who.address, alice->short_());
    // The message alice just sent appears as the one entry of the third list.
    ASSERT_EQ(loaded->value->lists[2].size(), 1u);
    EXPECT_EQ(loaded->value->lists[2][0].subject, "hi");
}

// Collects what a component receives, turning the default main context.
struct Inbox {
    // Results reach the handler through the component, which the default GLib main context drives.
    // Nothing arrives unless a loop iterates that context.
    runtime::Component component;
    std::vector<OpResult> results;
    Inbox() {
        component.start([this](runtime::Input input) {
            if (auto* result = std::get_if<OpResult>(&input)) results.push_back(std::move(*result));
        });
    }
    // Polls the context without blocking until count results arrive or the limit passes. It then
    // keeps polling 100 ms more, so a duplicate result would raise the size and fail the checks.
    void wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (results.size() < count && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
        // Anything further would arrive soon after.
        auto settle = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < settle)
            g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    }
};

TEST(BackgroundTask, AFaultingTaskStillPostsOneFailureOfItsKind) {
    Inbox inbox;
    ::testing::internal::CaptureStderr();
    // A std::exception's text is appended after "internal error: ". The thrown int below has no
    // text and yields "internal error" alone.
    background::spawn_task(PendingOp::Fetch{std::make_shared<std::atomic<bool>>(false)}, inbox.component.sender(),
                           [](const PendingOp&) -> OpResult { throw std::runtime_error("store lock poisoned"); });
    background::spawn_task(PendingOp::Snapshot{{}}, inbox.component.sender(),
                           [](const PendingOp&) -> OpResult { throw 42; });
    inbox.wait_for(2);
    // Each fault's text goes to standard error, one line each.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(stderr_text.find("store lock poisoned\n"), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find("internal error\n"), std::string::npos) << stderr_text;
    ASSERT_EQ(inbox.results.size(), 2u);
    int generic = 0, snapshot = 0;
    for (const OpResult& result : inbox.results) {
        if (auto* g = std::get_if<OpResult::Generic>(&result.v)) {
            ++generic;
            ASSERT_FALSE(g->value);
            EXPECT_EQ(g->value.error(), "internal error: store lock poisoned");
            // The failure posted for a faulting task keeps its kind: Generic with the fetch flag
            // for a fetch, SnapshotLoaded for a snapshot.
            EXPECT_TRUE(g->fetch) << "the fetch's own failure ends its busy state";
            EXPECT_FALSE(g->maybe_delivered);
        } else if (auto* s = std::get_if<OpResult::SnapshotLoaded>(&result.v)) {
            ++snapshot;
            ASSERT_FALSE(s->value);
            EXPECT_EQ(s->value.error(), "internal error");
        }
    }
    EXPECT_EQ(generic, 1);
    EXPECT_EQ(snapshot, 1);
    // A send whose task faulted may have gone anywhere: its outcome is unknown.
    const OpResult send = OpResult::failure(PendingOp::Send{"bob@mail.example", "", "b", {}, {}, "00"}, "x");
    EXPECT_TRUE(std::get<OpResult::Generic>(send.v).maybe_delivered);
}

TEST(BackgroundTask, AResultAfterShutdownIsDroppedQuietly) {
    // ran is captured by reference and gate by shared copy. Both outlive the inner scope, where
    // the Inbox and its component are destroyed.
    std::atomic<bool> ran{false};
    auto gate = std::make_shared<std::atomic<bool>>(false);
    {
        Inbox inbox;
        // The task waits on the gate, so it can only post after the component is gone. The test
        // passes if that late post does not crash and the task finishes.
        background::spawn_task(PendingOp::Rotate{}, inbox.component.sender(), [&ran, gate](const PendingOp&) {
            while (!gate->load()) std::this_thread::sleep_for(1ms);
            ran = true;
            return OpResult(OpResult::Generic{Outcome<std::string>("late"), false, std::nullopt});
        });
    }
    gate->store(true);
    // Gives the released task up to about two seconds to set ran.
    for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran);
}

TEST_F(Background, SpawnOpPostsOneResultAndTheFetchTicks) {
    // The model lives in its own temporary directory but uses bob's store and seed.
    auto dir = std::make_unique<TempDir>();
    Lumetra model(dir->path(), bob->store);
    model.seed = bob->seed;
    model.timeout = 30;  // the server holds the fetch back until a tick was handled
    runtime::Component component;
    std::vector<std::string> seen;
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // The handler records each result's note and each FetchTick as "tick". Other messages are
    // ignored.
    component.start([&](runtime::Input input) {
        if (auto* result = std::get_if<OpResult>(&input)) {
            seen.push_back(generic_text(*result));
        } else if (std::holds_alternative<Message::FetchTick>(std::get<Message>(input).v)) {
            seen.push_back("tick");
            ++*ticks;
        }
    });
    // The server answers the fetch only once a tick has been handled.
    server.on_request([ticks](const MailServer::Request& request) {
        if (request.opcode != MailServer::FETCH) return;
        for (auto give_up = std::chrono::steady_clock::now() + 60s;
             *ticks == 0 && std::chrono::steady_clock::now() < give_up;)
            std::this_thread::sleep_for(1ms);
    });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    view::spawn_op(model, PendingOp::Fetch{stop}, component.sender());
    auto until = std::chrono::steady_clock::now() + 90s;
    // Bob has nothing waiting, so the fetch's result reads "0 fetched, 0 stored".
    auto done = [&] { return std::find(seen.begin(), seen.end(), "0 fetched, 0 stored") != seen.end(); };
    while (!done() && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    stop->store(true);  // as applying the result does
    ASSERT_TRUE(done()) << ::testing::PrintToString(seen);
    EXPECT_GE(std::count(seen.begin(), seen.end(), "tick"), 1);
    // Exactly one entry is not a tick, so spawn_op posted a single result for the fetch.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& s) { return s != "tick"; }), 1);
}

}  // namespace
