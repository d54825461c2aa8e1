// Applying operation results: (model before, result, model after,
// operations started), over a real store in a temporary directory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "model.h"
#include "temp_dir.h"

namespace {

using M = Message;
using R = OpResult;

Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

Address parse(std::string_view text) { return *Address::parse(text); }

std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

R ok_text(std::string text) { return R::Generic{std::move(text), false, std::nullopt}; }
R failed_text(std::string text) { return R::Generic{err(std::move(text)), false, std::nullopt}; }

struct Harness {
    TempDir dir;
    int draft_ids = 0;
    // The drafts' timer clock: moved by hand.
    std::chrono::steady_clock::time_point instant{std::chrono::hours(1)};
    std::optional<Lumetra> model_;

    Harness() {
        auto store = Store::open(dir.file("lumetra.db"));
        EXPECT_TRUE(store);
        Hooks hooks;
        hooks.new_draft_id = [this] { return fmt::format("{:016x}", ++draft_ids); };
        hooks.now = [] { return std::int64_t(1'700'000'000); };
        hooks.clock = [this] { return instant; };
        model_.emplace(dir.path(), std::move(*store), std::move(hooks));
        model_->seed = filled(7);
        model_->page = Page::Mail;
        model_->read.ids = {"r"};
    }
    Lumetra& model() { return *model_; }
};

Snapshot snapshot_with(std::string inbox_id) {
    Snapshot s;
    s.lists[0].push_back(Row{std::move(inbox_id), "a@b", "s", 1, true});
    s.contacts.push_back(Contact{"a@b", "k", "f", true, true});
    return s;
}

TEST(Apply, EveryResultClearsBusyAndRaisesTheFlag) {
    const std::vector<R> results{
        R::SnapshotLoaded{snapshot_with("x")}, R::SnapshotLoaded{err("e")}, ok_text("t"), failed_text("e"),
        R::PinOffered{std::nullopt},           R::PinOffered{err("e")},     R::Pinned{{}},  R::Pinned{err("e")},
        R::Exported{std::pair<std::string, std::string>("n", "b")},         R::Exported{err("e")},
    };
    for (const auto& r : results) {
        Harness h;
        Lumetra& m = h.model();
        m.busy = "refreshing";
        m.stop->store(false);
        const auto next = m.apply(r);
        SCOPED_TRACE(to_string(r));
        EXPECT_TRUE(m.stop->load());
        // Only a successful Generic result starts something: its refresh.
        const bool generic_ok = r.v.index() == 1 && std::get<R::Generic>(r.v).value.has_value();
        EXPECT_EQ(next.size(), generic_ok ? 1u : 0u);
        EXPECT_EQ(m.busy, generic_ok ? std::optional<std::string>("refreshing") : std::nullopt);
    }
}

TEST(Apply, Snapshot) {
    Harness h;
    Lumetra& m = h.model();
    m.note = "kept";
    EXPECT_TRUE(m.apply(R::SnapshotLoaded{snapshot_with("first")}).empty());
    ASSERT_EQ(m.lists[0].size(), 1u);
    EXPECT_EQ(m.lists[0][0].id, "first");
    ASSERT_TRUE(m.snapshot);
    EXPECT_EQ(m.snapshot->contacts.size(), 1u);
    EXPECT_EQ(m.note, "kept");
    EXPECT_FALSE(m.note_is_error);
    // A failed snapshot keeps the old lists and snapshot.
    m.apply(R::SnapshotLoaded{err("database is locked")});
    EXPECT_EQ(m.lists[0][0].id, "first");
    EXPECT_TRUE(m.snapshot);
    EXPECT_EQ(m.note, "database is locked");
    EXPECT_TRUE(m.note_is_error);
}

TEST(Apply, GenericNotesAndRefreshes) {
    Harness h;
    Lumetra& m = h.model();
    m.stop->store(true);
    const auto next = m.apply(ok_text("registered"));
    EXPECT_EQ(m.note, "registered");
    EXPECT_FALSE(m.note_is_error);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::get<PendingOp::Snapshot>(next[0].v).read, m.read.ids);
    EXPECT_EQ(m.busy, "refreshing");

    EXPECT_TRUE(m.apply(failed_text("server unreachable")).empty());
    EXPECT_EQ(m.note, "server unreachable");
    EXPECT_TRUE(m.note_is_error);
    EXPECT_FALSE(m.busy);

    // Without a seed there is nothing to refresh.
    m.seed.reset();
    EXPECT_TRUE(m.apply(ok_text("imported x (verified)")).empty());
    EXPECT_EQ(m.note, "imported x (verified)");
    EXPECT_FALSE(m.busy);
}

TEST(Apply, PinOfferPinnedAndExported) {
    Harness h;
    Lumetra& m = h.model();
    m.apply(R::PinOffered{std::optional(std::pair(parse("me@mail.example"), filled(1)))});
    ASSERT_TRUE(m.offer);
    EXPECT_EQ(m.offer->second, filled(1));
    EXPECT_EQ(m.note, "The server presented this key. Pin it only if the fingerprint matches what the operator "
                      "published.");
    m.apply(R::PinOffered{std::optional(std::pair(parse("me@mail.example"), filled(2)))});
    EXPECT_EQ(m.offer->second, filled(2));
    // Already pinned: the earlier offer stays on screen.
    m.apply(R::PinOffered{std::nullopt});
    EXPECT_EQ(m.offer->second, filled(2));
    EXPECT_EQ(m.note, "This server's key is already pinned.");
    EXPECT_FALSE(m.note_is_error);
    m.apply(R::PinOffered{err("timed out")});
    EXPECT_EQ(m.note, "timed out");
    EXPECT_TRUE(m.note_is_error);

    EXPECT_TRUE(m.apply(R::Pinned{{}}).empty());
    EXPECT_EQ(m.note, "server key pinned");
    EXPECT_FALSE(m.note_is_error);
    m.apply(R::Pinned{err("storage")});
    EXPECT_TRUE(m.note_is_error);

    m.apply(R::Exported{std::pair<std::string, std::string>("backup written to /d/f", "TEXT")});
    EXPECT_EQ(m.exported, "TEXT");
    EXPECT_EQ(m.note, "backup written to /d/f");
    m.apply(R::Exported{err("/d/f: Permission denied")});
    EXPECT_EQ(m.exported, "TEXT");
    EXPECT_EQ(m.note, "/d/f: Permission denied");
    EXPECT_TRUE(m.note_is_error);
}

// A failed send keeps what was written: the message is back among the
// drafts, an ordinary one again; a sent one leaves the drafts file for good.
TEST(Apply, SentMessageLeavesDraftsOnlyOnSuccess) {
    Harness h;
    Lumetra& m = h.model();
    const std::filesystem::path file = h.dir.path() / "drafts.txt";
    m.drafts.push_back(ops::Draft{"00000000000000ff", "older", "", "", {}, {}, 1});
    ASSERT_TRUE(ops::save_drafts(file, m.drafts));  // as stashing it left the file
    auto send_compose = [&] {
        m.compose = Compose{"bob@mail.example", "Hi", "text", {}, {}};
        auto ops = m.handle(M::SendPressed{});
        EXPECT_EQ(ops.size(), 1u);
        return ops.empty() ? PendingOp(PendingOp::Rotate{}) : std::move(ops[0]);
    };
    const PendingOp failing = send_compose();
    const auto& send = std::get<PendingOp::Send>(failing.v);
    ASSERT_EQ(m.drafts.size(), 1u);
    ASSERT_EQ(m.outbox.size(), 1u);

    m.apply(R::generic(failing, err("unknown user bob")));
    EXPECT_EQ(m.note, fmt::format("unknown user bob. {}", SEND_REFUSED));
    EXPECT_EQ(m.failed_sends, 1u) << "a window hidden meanwhile shows itself again";
    EXPECT_TRUE(m.note_is_error);
    EXPECT_FALSE(m.sends_running());
    ASSERT_EQ(m.drafts.size(), 2u);
    EXPECT_EQ(m.drafts[1].id, send.draft);
    EXPECT_EQ(m.drafts[1].body, "text");
    EXPECT_FALSE(m.drafts[1].sending);
    EXPECT_EQ(ops::load_drafts(file), m.drafts);

    // Two sends at once; their results land in any order.
    m.busy.reset();
    const PendingOp first = send_compose(), second = send_compose();
    ASSERT_EQ(m.outbox.size(), 2u);
    std::vector<ops::Draft> on_disk = m.drafts;
    on_disk.insert(on_disk.end(), m.outbox.begin(), m.outbox.end());
    EXPECT_EQ(ops::load_drafts(file), on_disk);
    m.apply(R::generic(second, std::string("sent to bob@mail.example (1280 bytes)")));
    EXPECT_EQ(m.note, "sent to bob@mail.example (1280 bytes)");
    EXPECT_FALSE(m.note_is_error);
    ASSERT_EQ(m.outbox.size(), 1u);
    EXPECT_EQ(m.outbox[0].id, std::get<PendingOp::Send>(first.v).draft);
    m.apply(R::generic(first, std::string("sent to bob@mail.example (1280 bytes)")));
    EXPECT_FALSE(m.sends_running());
    EXPECT_EQ(m.failed_sends, 1u);
    EXPECT_EQ(m.drafts.size(), 2u);
    EXPECT_EQ(ops::load_drafts(file), m.drafts);
}

// Rotating, registering, recalling and uploading the accept tokens change
// the account at its server: a close waits for each, as for a send, past the
// longest network timeout among them, until its result lands; one that
// fails shows a window hidden meanwhile again, as a failed send does.
TEST(Apply, ACloseWaitsForChangesOfTheAccount) {
    Harness h;
    Lumetra& m = h.model();
    EXPECT_FALSE(m.close_waits());
    m.timeout = 600;
    m.handle(M::RotatePressed{});
    const auto rotate = m.handle(M::RotateConfirmed{});
    ASSERT_EQ(rotate.size(), 1u);
    m.timeout = 30;
    const auto block = m.handle(M::ContactBlock{"carol@mail.example"});
    ASSERT_EQ(block.size(), 1u);
    EXPECT_TRUE(m.close_waits());
    EXPECT_GT(m.close_wait(), std::chrono::seconds(600)) << "the rotation's timeout counts";

    m.apply(R::generic(block[0], std::string("carol@mail.example was not blocked")));
    EXPECT_TRUE(m.close_waits()) << "the rotation still runs";
    EXPECT_EQ(m.failures_at_close(), 0u);
    m.apply(R::generic(rotate[0], err("rotating: not permitted (9)")));
    EXPECT_FALSE(m.close_waits());
    EXPECT_EQ(m.failures_at_close(), 1u);
    EXPECT_EQ(m.note, "rotating: not permitted (9)");
    EXPECT_TRUE(m.note_is_error);
    EXPECT_EQ(m.close_wait(), Lumetra(h.dir.path(), m.store).close_wait()) << "no timeout left over";

    // Results of other kinds, failed ones too, count for nothing here.
    m.apply(R::generic(PendingOp::Fetch{}, err("server unreachable")));
    m.apply(failed_text("unknown user bob"));
    EXPECT_FALSE(m.close_waits());
    EXPECT_EQ(m.failures_at_close(), 1u);
}

// When the drafts file cannot be rewritten after a send, that failure is
// told together with the send's own line, not in its place nor hidden by
// it; a sent message still brings the Sent folder up to date.
TEST(Apply, DraftsFileThatCannotBeRewrittenIsToldWithTheSendsLine) {
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "not sent");
        Harness h;
        Lumetra& m = h.model();
        m.compose = Compose{"bob@mail.example", "Hi", "text", {}, {}};
        const auto ops = m.handle(M::SendPressed{});
        ASSERT_EQ(ops.size(), 1u);
        const std::filesystem::path file = h.dir.path() / "drafts.txt";
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        const std::string line = sent ? "sent to bob@mail.example (1280 bytes)" : "unknown user bob";
        const auto next = m.apply(sent ? R::generic(ops[0], line) : R::generic(ops[0], err(line)));
        ASSERT_TRUE(m.note);
        const std::string told = sent ? line + "." : fmt::format("{}. {}", line, SEND_REFUSED);
        EXPECT_EQ(m.note, told + " drafts not saved: could not write drafts.txt: Is a directory");
        EXPECT_TRUE(m.note_is_error);
        EXPECT_EQ(next.size(), sent ? 1u : 0u);
        EXPECT_FALSE(m.sends_running());
        EXPECT_EQ(m.drafts.size(), sent ? 0u : 1u);
        // The rewrite that makes it good takes the failure's place, a
        // sentence of its own; the send's own line stays.
        std::filesystem::remove(file);
        h.instant += DRAFT_RETRY;
        m.handle(M::DraftDue{});
        EXPECT_EQ(m.note, told + " drafts saved");
        EXPECT_EQ(ops::load_drafts(file).size(), sent ? 0u : 1u);
    }
}

TEST(Apply, ResultsOfEachKindForAFailedTask) {
    const PendingOp kinds[] = {PendingOp::Snapshot{}, PendingOp::LearnKey{}, PendingOp::Pin{},
                               PendingOp::Export{},   PendingOp::Fetch{},    PendingOp::Rotate{}};
    const std::size_t want[] = {0, 2, 3, 4, 1, 1};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const R r = R::failure(kinds[i], "internal error");
        EXPECT_EQ(r.v.index(), want[i]);
    }
    EXPECT_TRUE(std::get<R::Generic>(R::failure(PendingOp::Fetch{}, "x").v).fetch);
    PendingOp::Send send{};
    send.draft = "d";
    EXPECT_EQ(std::get<R::Generic>(R::failure(send, "x").v).draft, "d");
}

// A fetch stops when the user cancels it or its own result lands; other
// results neither stop it nor let a second fetch start beside it.
TEST(Apply, OtherResultsLeaveARunningFetchAlone) {
    Harness h;
    Lumetra& m = h.model();
    const auto fetch_ops = m.handle(M::FetchPressed{});
    ASSERT_EQ(fetch_ops.size(), 1u);
    ASSERT_FALSE(m.stop->load());

    // The start-up snapshot and a pin land during the fetch.
    EXPECT_TRUE(m.apply(R::SnapshotLoaded{snapshot_with("x")}).empty());
    EXPECT_TRUE(m.apply(R::Pinned{{}}).empty());
    EXPECT_FALSE(m.stop->load());
    EXPECT_EQ(m.busy, "fetching");
    EXPECT_TRUE(m.handle(M::FetchPressed{}).empty());

    // A send's success still refreshes; the fetch keeps its busy state.
    const auto next = m.apply(ok_text("sent to x"));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<PendingOp::Snapshot>(next[0].v));
    EXPECT_EQ(m.busy, "fetching");
    EXPECT_FALSE(m.stop->load());

    // A cancel is not undone by a later refresh.
    m.handle(M::FetchCancelled{});
    EXPECT_TRUE(m.stop->load());
    m.apply(ok_text("deleted"));
    EXPECT_TRUE(m.stop->load());
    EXPECT_TRUE(m.fetching);

    // The fetch's own result ends it.
    const auto after = m.apply(R::generic(fetch_ops[0], std::string("3 fetched, 3 stored (cancelled)")));
    EXPECT_FALSE(m.fetching);
    EXPECT_TRUE(m.stop->load());
    EXPECT_EQ(m.note, "3 fetched, 3 stored (cancelled)");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(m.busy, "refreshing");
    m.apply(R::SnapshotLoaded{snapshot_with("x")});
    EXPECT_FALSE(m.busy);
    EXPECT_EQ(m.handle(M::FetchPressed{}).size(), 1u);
}

TEST(Apply, FailedFetchEndsIt) {
    Harness h;
    Lumetra& m = h.model();
    const auto ops = m.handle(M::FetchPressed{});
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(m.apply(R::failure(ops[0], "no pinned key for mail.example")).empty());
    EXPECT_FALSE(m.fetching);
    EXPECT_FALSE(m.busy);
    EXPECT_TRUE(m.stop->load());
    EXPECT_TRUE(m.note_is_error);
}

}  // namespace
