// The message handler as tables of (model before, message, model after,
// operations queued), over a real store and real files in a temporary
// directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account.h"
#include "background.h"
#include "crypto.h"
#include "file_size_limit.h"
#include "look_alike_cases.h"
#include "mail_peer.h"
#include "message.h"
#include "model.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "text.h"

#include <sys/resource.h>

namespace {

using M = Message;
using Ops = std::vector<PendingOp>;

Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a directory: no temporary or kept file comes or goes unseen.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

Address parse(std::string_view text) { return *Address::parse(text); }

// A model started in a temporary directory, with chance and time pinned.
struct Harness {
    TempDir dir;
    std::int64_t clock = 1'700'000'000;
    // The drafts' timer clock: moved by hand.
    std::chrono::steady_clock::time_point instant{std::chrono::hours(1)};
    int seeds = 0;
    int draft_ids = 0;
    std::optional<Lumetra> model_;

    explicit Harness(bool with_seed = true, bool bound = false) {
        if (with_seed) {
            Key32 seed = filled(7);
            std::ofstream(dir.path() / "lumetra.key", std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.data()), 32);
        }
        if (bound) {
            auto store = Store::open(dir.file("lumetra.db"));
            EXPECT_TRUE(store && store->set_account(parse("me@mail.example")));
        }
        auto started = Lumetra::init(dir.path(), hooks());
        EXPECT_TRUE(started) << started.error();
        model_.emplace(std::move(started->model));
    }

    Hooks hooks() {
        return Hooks{
            [this] { return filled(std::uint8_t(0xA0 + ++seeds)); },
            [this] { return fmt::format("{:016x}", ++draft_ids); },
            [this] { return clock; },
            [this] { return instant; },
        };
    }

    Lumetra& model() { return *model_; }
    Ops handle(Message m) { return model_->handle(std::move(m)); }
};

// Every field a handler may change, one per line, so that a failed
// comparison shows what differs.
std::string state(const Lumetra& m) {
    std::string out;
    auto line = [&](std::string_view name, const std::string& value) { out += fmt::format("{}: {}\n", name, value); };
    auto opt = [](const std::optional<std::string>& s) { return s ? text::quoted(*s) : std::string("none"); };
    line("page", to_string(m.page));
    line("folder", to_string(m.folder));
    line("note", opt(m.note) + (m.note_is_error ? " (error)" : ""));
    line("busy", opt(m.busy));
    line("stop", m.stop->load() ? "raised" : "lowered");
    line("fetching", m.fetching ? "yes" : "no");
    line("onboard", fmt::format("{} {} {}", text::quoted(m.onboard.seed_text), m.onboard.created,
                                int(m.onboard.stage)));
    line("signup", fmt::format("{} {} {} {} {}", m.signup.user, m.signup.host, m.signup.invite, m.signup.key,
                               m.signup.from_onboarding));
    line("seed", m.seed ? crypto::b32(*m.seed) : "none");
    if (m.compose)
        line("compose", fmt::format("to={} subject={} body={} headers=[{}] reply={} fresh={}", m.compose->to,
                                    m.compose->subject, m.compose->body, fmt::join(m.compose->headers, "|"),
                                    opt(m.compose->reply), m.compose_fresh));
    else
        line("compose", "none");
    for (const auto& d : m.drafts) line("draft", fmt::format("{} to={} subject={} at={}", d.id, d.to, d.subject, d.at));
    line("opened", m.opened ? m.opened->second.id : "none");
    line("selected_contact", opt(m.selected_contact));
    line("own_selected", m.own_selected ? "yes" : "no");
    line("dialog", m.dialog ? std::to_string(m.dialog->v.index()) : "none");
    line("offer", m.offer ? m.offer->first.short_() : "none");
    line("timeout", fmt::format("{} {}", m.timeout, text::quoted(m.timeout_text)));
    line("texts", fmt::format("{} {}", text::quoted(m.import_text), text::quoted(m.contact_import)));
    line("copy", opt(m.copy_request));
    return out;
}

// The one operation queued, by value: callers pass a temporary list.
template <class T>
T only(const Ops& ops) {
    EXPECT_EQ(ops.size(), 1u);
    if (ops.size() != 1 || !std::holds_alternative<T>(ops[0].v)) {
        ADD_FAILURE() << "expected one operation of kind " << PendingOp{T{}}.v.index();
        return T{};
    }
    return std::get<T>(ops[0].v);
}

void expect_failed(const Lumetra& m, std::string_view text) {
    EXPECT_EQ(m.note, std::string(text));
    EXPECT_TRUE(m.note_is_error);
}

// An opened message as the detail view holds it.
OpenedMsg opened_msg(std::string key_b32, std::optional<std::string> reply_to,
                     std::vector<ops::Header> headers = {}, std::string subject = "Hi") {
    OpenedMsg m;
    m.id = std::string(64, 'a');
    m.counterpart = "carol@mail.example";
    m.subject = std::move(subject);
    m.body = "body";
    m.key = std::move(key_b32);
    m.headers = std::move(headers);
    m.reply_to = std::move(reply_to);
    m.kept = true;
    return m;
}

// ---------------------------------------------------------------- start-up

TEST(Init, FirstPageFollowsTheSeedAndTheAccount) {
    {
        Harness h(false);
        EXPECT_EQ(h.model().page, Page::Onboard);
        EXPECT_FALSE(h.model().seed);
    }
    {
        Harness h(true, false);
        EXPECT_EQ(h.model().page, Page::Signup);
        EXPECT_FALSE(h.model().signup.from_onboarding);
        EXPECT_EQ(h.model().seed, filled(7));
    }
    {
        TempDir dir;
        Key32 seed = filled(7);
        std::ofstream(dir.path() / "lumetra.key", std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), 32);
        std::ofstream(dir.path() / "read.txt") << "one\r\ntwo";  // no final line end
        ASSERT_TRUE(Store::open(dir.file("lumetra.db"))->set_account(parse("me@mail.example")));
        auto started = Lumetra::init(dir.path());
        ASSERT_TRUE(started);
        const Lumetra& m = started->model;
        EXPECT_EQ(m.page, Page::Mail);
        EXPECT_EQ(m.folder, Folder::Inbox);
        EXPECT_FALSE(m.busy);  // the first snapshot shows no busy state
        EXPECT_FALSE(m.stop->load());
        EXPECT_EQ(m.timeout, 30u);
        EXPECT_EQ(m.timeout_text, "30");
        EXPECT_EQ(m.read.ids, (std::set<std::string>{"one", "two"}));
        EXPECT_EQ(m.read.path, dir.path() / "read.txt");
        ASSERT_EQ(started->ops.size(), 1u);
        EXPECT_EQ(std::get<PendingOp::Snapshot>(started->ops[0].v).read, m.read.ids);
    }
}

TEST(Init, ShortKeyFileStartsOnboardingAndIsLeftAlone) {
    for (std::size_t size : {31u, 33u}) {
        TempDir dir;
        const std::string bytes(size, 'k');
        std::ofstream(dir.path() / "lumetra.key", std::ios::binary) << bytes;
        auto started = Lumetra::init(dir.path());
        ASSERT_TRUE(started);
        EXPECT_EQ(started->model.page, Page::Onboard);
        EXPECT_TRUE(started->ops.empty());
        EXPECT_EQ(slurp(dir.path() / "lumetra.key"), bytes);
    }
}

TEST(Init, StoreThatCannotOpenIsReported) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "lumetra.db");
    auto started = Lumetra::init(dir.path());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(fmt::format("cannot open {}: ", (dir.path() / "lumetra.db").string())))
        << started.error();
}

TEST(Init, DraftsAreLoaded) {
    TempDir dir;
    ASSERT_TRUE(ops::save_drafts(dir.path() / "drafts.txt", {ops::Draft{"00000000000000aa", "to", "s", "b", {}, {}, 5}}));
    auto started = Lumetra::init(dir.path());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->model.drafts.size(), 1u);
    EXPECT_EQ(started->model.drafts[0].id, "00000000000000aa");
}

// A draft whose send was started when the process ended may have gone out:
// it comes back among the drafts marked, with a caution at start and on
// opening; the mark stays with it (in the file too) until it is sent again
// or thrown away, while the start-up caution is told once.
TEST(Init, DraftOfASendCutShortComesBackWithACaution) {
    TempDir dir;
    ops::Draft cut_short{"00000000000000bb", "bob@mail.example", "s", "b", {}, {}, 6, true};
    ASSERT_TRUE(ops::save_drafts(dir.path() / "drafts.txt",
                                 {ops::Draft{"00000000000000aa", "to", "s", "b", {}, {}, 5}, cut_short}));
    Key32 seed = filled(7);
    std::ofstream(dir.path() / "lumetra.key", std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), 32);
    ASSERT_TRUE(Store::open(dir.file("lumetra.db"))->set_account(parse("me@mail.example")));
    auto started = Lumetra::init(dir.path());
    ASSERT_TRUE(started);
    Lumetra& m = started->model;
    EXPECT_EQ(m.note, std::string(SENDS_CUT_SHORT));
    EXPECT_FALSE(m.note_is_error);
    ASSERT_EQ(m.drafts.size(), 2u);
    ops::Draft marked = cut_short;
    marked.sending = false;
    marked.maybe_delivered = true;
    EXPECT_EQ(m.drafts[1], marked);
    EXPECT_EQ(ops::load_drafts(dir.path() / "drafts.txt"), m.drafts);
    EXPECT_FALSE(m.sends_running()) << "nothing is being sent in this run";

    m.handle(M::MessageSelected{Folder::Drafts, cut_short.id});
    EXPECT_EQ(m.note, std::string(MAYBE_SENT));
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, "bob@mail.example");
    EXPECT_TRUE(m.compose->maybe_delivered);
    EXPECT_EQ(ops::load_drafts(dir.path() / "drafts.txt"), m.drafts);
    m.handle(M::ComposePressed{});
    ASSERT_EQ(m.drafts.size(), 2u);
    EXPECT_TRUE(m.drafts[1].maybe_delivered);
    EXPECT_FALSE(m.compose->maybe_delivered) << "a new compose is no resend";
    EXPECT_EQ(ops::load_drafts(dir.path() / "drafts.txt"), m.drafts);

    // The cut send was told once; the marked draft still cautions on opening.
    auto again = Lumetra::init(dir.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->model.note);
    again->model.handle(M::MessageSelected{Folder::Drafts, m.drafts[1].id});
    EXPECT_EQ(again->model.note, std::string(MAYBE_SENT));
    // Thrown away, it is gone.
    again->model.handle(M::ComposeClosed{});
    EXPECT_EQ(ops::load_drafts(dir.path() / "drafts.txt").size(), 1u);
}

// A drafts file with something the loader cannot read is never rewritten
// with less: at start-up it is kept as it was under a name of its own, said
// once on the note line, and rewritten from the drafts that were read; every
// later save keeps every draft.
TEST(Init, ADamagedDraftsFileIsSetAsideBeforeItIsRewritten) {
    const std::string good = "draft2 00000000000000aa 5 -\nto\ns\nb\n\n";
    struct Case {
        const char* what;
        std::string text;  // empty: a directory in the file's place (a read failure)
        std::size_t readable;
    };
    const Case cases[] = {
        {"a byte that is not UTF-8", good + "draft2 00000000000000bb 6 -\nto\ns\xff\nb\n\n", 0},
        {"a record of a kind not known", good + "draft3 00000000000000cc 7 -\nto\ns\nb\n\n", 1},
        {"a broken record", "draft2 00000000000000dd\nto\n", 0},
        {"a file that cannot be read", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.file("drafts.txt");
        if (c.text.empty()) {
            std::filesystem::create_directory(path);
            std::ofstream(std::filesystem::path(path) / "inside") << "kept";
        } else {
            std::ofstream(path, std::ios::binary) << c.text;
        }
        int ids = 0;
        auto started = Lumetra::init(dir.path(), Hooks{{}, [&] { return fmt::format("{:016x}", ++ids); }, [] {
                                                           return std::int64_t(1'700'000'000);
                                                       }, {}});
        ASSERT_TRUE(started);
        Lumetra& m = started->model;
        ASSERT_EQ(m.drafts.size(), c.readable);
        const auto aside = dir.path() / "drafts.txt.unread-1700000000";
        EXPECT_EQ(m.note, fmt::format(fmt::runtime(DRAFTS_SET_ASIDE), aside.filename().string()));
        EXPECT_FALSE(m.note_is_error);
        const auto kept = c.text.empty() ? aside / "inside" : aside;
        EXPECT_EQ(slurp(kept), c.text.empty() ? "kept" : c.text);
        EXPECT_EQ(ops::load_drafts(path), m.drafts);

        m.compose = Compose{"carol", "", "", {}, {}};
        m.handle(M::ComposePressed{});
        EXPECT_EQ(m.note, "draft saved");
        ASSERT_EQ(m.drafts.size(), c.readable + 1);
        EXPECT_EQ(ops::load_drafts(path), m.drafts);
        EXPECT_EQ(slurp(kept), c.text.empty() ? "kept" : c.text);

        // Read whole now: the next start says nothing and sets nothing aside.
        auto again = Lumetra::init(dir.path());
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->model.note);
        EXPECT_EQ(again->model.drafts, m.drafts);
        std::size_t set_aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            set_aside += e.path().filename().string().starts_with("drafts.txt.unread-");
        EXPECT_EQ(set_aside, 1u);
    }
}

// A damaged file that cannot be set aside (here: every name it could take
// is taken) is left exactly as it was: nothing is written until it can be,
// and then every draft of the run is.
TEST(Init, ADamagedFileThatCannotBeSetAsideIsLeftAsItIs) {
    TempDir dir;
    const auto path = dir.file("drafts.txt");
    const std::string damaged = "draft2 00000000000000aa 5 -\nto\ns\nb\n\nnot a record\n";
    std::ofstream(path, std::ios::binary) << damaged;
    std::vector<std::filesystem::path> taken;
    for (int n = 1; n <= 100; ++n) {
        taken.push_back(dir.path() / fmt::format("drafts.txt.unread-1700000000{}", n == 1 ? "" : fmt::format("-{}", n)));
        std::ofstream(taken.back()) << "another";
    }
    int ids = 0;
    auto started = Lumetra::init(dir.path(), Hooks{{}, [&] { return fmt::format("{:016x}", ++ids); }, [] {
                                                       return std::int64_t(1'700'000'000);
                                                   }, {}});
    ASSERT_TRUE(started);
    Lumetra& m = started->model;
    ASSERT_EQ(m.drafts.size(), 1u);
    EXPECT_TRUE(m.note && m.note->starts_with("drafts not saved: part of drafts.txt could not be read")) << *m.note;
    EXPECT_TRUE(m.note_is_error);
    m.compose = Compose{"carol", "", "", {}, {}};
    m.handle(M::ComposePressed{});
    EXPECT_TRUE(m.note && m.note->starts_with("drafts not saved: ")) << *m.note;
    EXPECT_EQ(slurp(path), damaged);
    for (const auto& name : taken) EXPECT_EQ(slurp(name), "another");

    std::filesystem::remove(taken[40]);
    m.compose = Compose{"dave", "", "", {}, {}};
    m.handle(M::ComposePressed{});
    EXPECT_EQ(m.note, fmt::format("draft saved. {}", fmt::format(fmt::runtime(DRAFTS_SET_ASIDE),
                                                                  taken[40].filename().string())));
    EXPECT_EQ(slurp(taken[40]), damaged);
    ASSERT_EQ(m.drafts.size(), 3u);
    EXPECT_EQ(ops::load_drafts(path), m.drafts);
}

// What a write cut short left beside drafts.txt or a backup is cleared at
// start-up; whole backups and files of other names stay.
TEST(Init, LeftoversOfACutRewriteAreRemoved) {
    TempDir dir;
    std::ofstream(dir.file(".drafts.txt.0123456789ab.tmp")) << "draft2 00000000000000aa 5 -\nto\ns\nb\n\n";
    for (const char* name : {".lumetra-backup-1700000000.gpliv.0123456789ab.tmp", "lumetra-backup-1700000000.gpliv",
                             ".lumetra-backup-x.gpliv.0123456789ab.tmp", ".notes.gpliv.0123456789ab.tmp"})
        std::ofstream(dir.file(name)) << "{";
    auto started = Lumetra::init(dir.path());
    ASSERT_TRUE(started);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".drafts.txt.0123456789ab.tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".lumetra-backup-1700000000.gpliv.0123456789ab.tmp")));
    for (const char* kept : {"lumetra-backup-1700000000.gpliv", ".lumetra-backup-x.gpliv.0123456789ab.tmp",
                             ".notes.gpliv.0123456789ab.tmp"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
    EXPECT_FALSE(started->model.note);
}

// ---------------------------------------------------------------- busy rule

TEST(BusyRule, EighteenMessagesPassWhileBusy) {
    const std::set<std::size_t> pass{3, 6, 7, 8, 9, 20, 21, 23, 24, 25, 26, 27, 28, 39, 40, 41, 49, 55};
    const std::vector<Message> all{
        M::OnboardCreate{}, M::OnboardRestore{}, M::OnboardBack{}, M::OnboardSeedChanged{}, M::OnboardRestoreFromSeed{},
        M::OnboardSeedSaved{}, M::SignupUserChanged{}, M::SignupHostChanged{}, M::SignupInviteChanged{},
        M::SignupKeyChanged{}, M::SignupBack{}, M::SignupLearnKey{}, M::SignupRegister{}, M::SignupRecall{},
        M::PinAccept{}, M::PinDiscard{}, M::GotoMail{}, M::Goto{}, M::MessageSelected{}, M::FetchPressed{},
        M::FetchCancelled{}, M::FetchTick{}, M::ComposePressed{}, M::ComposeToChanged{}, M::ComposeSubjectChanged{},
        M::ComposeBodyChanged{}, M::ComposeHeaderAdded{}, M::ComposeHeaderChanged{}, M::ComposeHeaderRemoved{},
        M::ComposeClosed{}, M::SendPressed{}, M::ReplyPressed{}, M::ReplyCancelled{}, M::ReplyConfirmed{},
        M::DeletePressed{}, M::DeleteConfirmed{}, M::DeleteCancelled{}, M::AcceptPressed{}, M::BlockPressed{},
        M::ContactSelected{}, M::OwnSelected{}, M::ContactImportChanged{}, M::ContactImportPressed{},
        M::ContactWrite{}, M::ContactAccept{}, M::ContactBlock{}, M::ContactUnblock{}, M::CopyExport{},
        M::SettingsLearnKey{}, M::TimeoutChanged{}, M::RotatePressed{}, M::RotateConfirmed{}, M::RotateCancelled{},
        M::UnpinPressed{}, M::ExportPressed{}, M::ImportBodyChanged{}, M::ImportPressed{}};
    ASSERT_EQ(all.size(), 57u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].v.index(), i);
        EXPECT_EQ(handled_while_busy(all[i]), pass.contains(i)) << to_string(all[i]);
    }
}

TEST(BusyRule, DroppedMessagesChangeNothingWhileRefreshing) {
    Harness h(true, true);
    Lumetra& m = h.model();
    m.page = Page::Mail;
    m.busy = "refreshing";
    m.compose = Compose{"bob@mail.example", "s", "b", {}, {}};
    m.signup = Signup{"bob", "mail.example", "", "", false};
    m.opened.emplace(Folder::Inbox, opened_msg(crypto::b32(filled(1)), {}));
    m.exported = "backup";
    m.import_text = "text";
    m.contact_import = "pliv://x@y/" + crypto::b32(filled(2));
    m.offer.emplace(parse("bob@mail.example"), filled(3));
    const std::string before = state(m);
    const std::vector<Message> dropped{
        M::GotoMail{Folder::Sent}, M::Goto{Page::Settings}, M::SendPressed{}, M::SignupRegister{},
        M::SignupRecall{},         M::FetchPressed{},       M::DeletePressed{}, M::RotatePressed{},
        M::ComposePressed{},       M::ExportPressed{},      M::ImportPressed{},  M::ContactImportPressed{},
        M::MessageSelected{Folder::Drafts, "x"}, M::CopyExport{}, M::PinAccept{}, M::OnboardCreate{},
        M::BlockPressed{},         M::ComposeClosed{},      M::SetUpPressed{}};
    for (const auto& message : dropped) {
        EXPECT_TRUE(h.handle(message).empty()) << to_string(message);
        EXPECT_EQ(state(m), before) << to_string(message);
    }
}

TEST(BusyRule, EditsSelectionTimeoutAndCancelPassWhileFetching) {
    Harness h(true, true);
    Lumetra& m = h.model();
    m.page = Page::Mail;
    ASSERT_EQ(h.handle(M::FetchPressed{}).size(), 1u);
    ASSERT_EQ(m.busy, "fetching");
    m.compose = Compose{};
    EXPECT_TRUE(h.handle(M::SignupUserChanged{" bob "}).empty());
    EXPECT_TRUE(h.handle(M::OnboardSeedChanged{"seed"}).empty());
    EXPECT_TRUE(h.handle(M::ComposeToChanged{"to"}).empty());
    EXPECT_TRUE(h.handle(M::ComposeHeaderAdded{}).empty());
    EXPECT_TRUE(h.handle(M::ComposeHeaderChanged{0, "X-A: 1"}).empty());
    EXPECT_TRUE(h.handle(M::TimeoutChanged{"45"}).empty());
    EXPECT_TRUE(h.handle(M::ImportBodyChanged{"b"}).empty());
    EXPECT_TRUE(h.handle(M::ContactImportChanged{"c"}).empty());
    EXPECT_TRUE(h.handle(M::ContactSelected{"bob@mail.example"}).empty());  // stashes the compose
    EXPECT_EQ(m.signup.user, " bob ");
    EXPECT_EQ(m.onboard.seed_text, "seed");
    EXPECT_EQ(m.timeout, 45u);
    EXPECT_EQ(m.import_text, "b");
    EXPECT_EQ(m.contact_import, "c");
    EXPECT_EQ(m.selected_contact, "bob@mail.example");
    ASSERT_EQ(m.drafts.size(), 1u);
    EXPECT_EQ(m.drafts[0].headers, (std::vector<std::string>{"X-A: 1"}));
    EXPECT_TRUE(h.handle(M::OwnSelected{}).empty());
    EXPECT_TRUE(m.own_selected);
    EXPECT_FALSE(m.stop->load());
    EXPECT_TRUE(h.handle(M::FetchCancelled{}).empty());
    EXPECT_TRUE(m.stop->load());
    EXPECT_EQ(m.busy, "fetching");  // until the fetch's result lands
}

// ---------------------------------------------------------------- onboarding

TEST(Onboarding, CreateWritesANewSeedEachTime) {
    Harness h(false);
    Lumetra& m = h.model();
    EXPECT_TRUE(h.handle(M::OnboardCreate{}).empty());
    EXPECT_EQ(m.seed, filled(0xA1));
    EXPECT_EQ(m.onboard.stage, OnboardStage::Created);
    EXPECT_EQ(m.onboard.created, crypto::b32(filled(0xA1)));
    EXPECT_EQ(m.note, "Identity created. Write the seed down; it is the only secret.");
    EXPECT_FALSE(m.note_is_error);
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), filled(0xA1));
    h.handle(M::OnboardCreate{});
    EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), filled(0xA2));
    EXPECT_EQ(m.seed, filled(0xA2));
}

TEST(Onboarding, StagesAndPages) {
    Harness h(false);
    Lumetra& m = h.model();
    h.handle(M::OnboardRestore{});
    EXPECT_EQ(m.onboard.stage, OnboardStage::Restore);
    h.handle(M::OnboardBack{});
    EXPECT_EQ(m.onboard.stage, OnboardStage::Start);
    h.handle(M::OnboardSeedSaved{});
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_TRUE(m.signup.from_onboarding);
    h.handle(M::SignupBack{});
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_TRUE(m.signup.from_onboarding);
}

TEST(Onboarding, RestoreFromSeed) {
    Harness h(false);
    Lumetra& m = h.model();
    h.handle(M::OnboardSeedChanged{"not a seed"});
    h.handle(M::OnboardRestoreFromSeed{});
    EXPECT_TRUE(m.note_is_error);
    EXPECT_FALSE(m.seed);
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "lumetra.key"));

    h.handle(M::OnboardSeedChanged{"  " + crypto::hex(filled(0x42)) + "\n"});
    h.handle(M::OnboardRestoreFromSeed{});
    EXPECT_EQ(m.seed, filled(0x42));
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_TRUE(m.signup.from_onboarding);
    EXPECT_EQ(m.note, "Seed restored. Bind a username or recall an address.");
    EXPECT_FALSE(m.note_is_error);
    EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), filled(0x42));
}

TEST(Onboarding, KeyFileThatCannotBeWrittenKeepsTheOldSeed) {
    Harness h(false);
    Lumetra& m = h.model();
    std::filesystem::create_directory(h.dir.path() / "lumetra.key");
    h.handle(M::OnboardCreate{});
    EXPECT_TRUE(m.note_is_error);
    EXPECT_FALSE(m.seed);
    EXPECT_EQ(m.onboard.stage, OnboardStage::Start);
    h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
    h.handle(M::OnboardRestoreFromSeed{});
    EXPECT_TRUE(m.note_is_error);
    EXPECT_FALSE(m.seed);
    EXPECT_EQ(m.page, Page::Onboard);
}

// A bound store's seed names the address: creating or restoring another
// must not replace it (the Back buttons reach onboarding after sign-up).
TEST(Onboarding, BoundSeedIsNeverReplaced) {
    Harness h(true, true);
    Lumetra& m = h.model();
    m.page = Page::Onboard;
    const std::string key_before = slurp(h.dir.path() / "lumetra.key");
    h.handle(M::OnboardCreate{});
    expect_failed(m, "an address is bound to this seed; it cannot be replaced");
    EXPECT_EQ(m.seed, filled(7));
    EXPECT_EQ(m.onboard.stage, OnboardStage::Start);
    h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
    h.handle(M::OnboardRestoreFromSeed{});
    expect_failed(m, "an address is bound to this seed; it cannot be replaced");
    EXPECT_EQ(m.seed, filled(7));
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_EQ(slurp(h.dir.path() / "lumetra.key"), key_before);
    // Typing the bound seed itself again is no replacement.
    h.handle(M::OnboardSeedChanged{crypto::hex(filled(7))});
    h.handle(M::OnboardRestoreFromSeed{});
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_FALSE(m.note_is_error);
}

// A bound store whose key file was lost starts on onboarding: restoring the
// seed recovers the account, while creating a new one is still refused.
TEST(Onboarding, LostKeyFileOfABoundStoreIsRestored) {
    Harness h(false, true);
    Lumetra& m = h.model();
    ASSERT_EQ(m.page, Page::Onboard);
    h.handle(M::OnboardCreate{});
    expect_failed(m, "an address is bound to this seed; it cannot be replaced");
    EXPECT_FALSE(m.seed);
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "lumetra.key"));
    h.handle(M::OnboardSeedChanged{crypto::hex(filled(7))});
    h.handle(M::OnboardRestoreFromSeed{});
    EXPECT_EQ(m.note, "Seed restored. Bind a username or recall an address.");
    EXPECT_FALSE(m.note_is_error);
    EXPECT_EQ(m.seed, filled(7));
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), filled(7));
    // Once held, that seed is not replaced by another.
    h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
    h.handle(M::OnboardRestoreFromSeed{});
    expect_failed(m, "an address is bound to this seed; it cannot be replaced");
    EXPECT_EQ(m.seed, filled(7));
}

// A registration or recall binds the address to the seed it was queued
// with, whatever the key file holds when the server answers: until its
// result lands, neither a new identity nor another restored seed may take
// that seed's place.
TEST(Onboarding, SeedIsNotReplacedWhileAnAddressIsBeingBound) {
    const std::string refusal = "an address is being bound to this seed; wait for the outcome";
    for (const Message& binding : {Message(M::SignupRegister{}), Message(M::SignupRecall{})}) {
        for (const Message& replacing : {Message(M::OnboardCreate{}), Message(M::OnboardRestoreFromSeed{})}) {
            SCOPED_TRACE(to_string(binding) + " then " + to_string(replacing));
            Harness h(true, false);  // a seed, no address bound yet
            Lumetra& m = h.model();
            h.handle(M::SignupUserChanged{"me"});
            h.handle(M::SignupHostChanged{"mail.example"});
            const Ops queued = h.handle(binding);
            ASSERT_EQ(queued.size(), 1u);
            h.handle(M::SignupBack{});
            h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
            const std::string key_before = slurp(h.dir.path() / "lumetra.key");

            EXPECT_TRUE(h.handle(replacing).empty());
            expect_failed(m, refusal);
            EXPECT_EQ(m.seed, filled(7));
            EXPECT_EQ(m.page, Page::Onboard);
            EXPECT_EQ(m.onboard.stage, OnboardStage::Start);
            EXPECT_EQ(slurp(h.dir.path() / "lumetra.key"), key_before);

            // The operation's result ends it, a failure too: the seed is free
            // again, as no address was bound to it.
            m.apply(OpResult::failure(queued[0], "unknown user me"));
            h.handle(replacing);
            EXPECT_FALSE(m.note_is_error) << m.note.value_or("");
            EXPECT_NE(m.seed, filled(7));
            EXPECT_NE(slurp(h.dir.path() / "lumetra.key"), key_before);
        }
    }
}

TEST(Onboarding, EveryBindingRunningHoldsTheSeed) {
    Harness h(true, false);
    Lumetra& m = h.model();
    h.handle(M::SignupUserChanged{"me"});
    h.handle(M::SignupHostChanged{"mail.example"});
    const Ops registering = h.handle(M::SignupRegister{});
    ASSERT_EQ(registering.size(), 1u);
    // Other results do not end a binding.
    m.apply(OpResult::failure(PendingOp::Rotate{}, "x"));
    h.handle(M::OnboardCreate{});
    expect_failed(m, "an address is being bound to this seed; wait for the outcome");
    m.apply(OpResult::generic(registering[0], std::string("registered")));
    m.busy.reset();  // as the result of the refresh it started would
    const Ops recalling = h.handle(M::SignupRecall{});
    ASSERT_EQ(recalling.size(), 1u);
    h.handle(M::OnboardCreate{});
    expect_failed(m, "an address is being bound to this seed; wait for the outcome");
    m.apply(OpResult::generic(recalling[0], std::string("restored at rotation 0")));
    m.busy.reset();
    // Now the store itself says whether the seed is bound.
    h.handle(M::OnboardCreate{});
    EXPECT_FALSE(m.note_is_error) << m.note.value_or("");
    EXPECT_EQ(m.seed, filled(0xA1));
}

// A seed in lumetra.key with no account in the store may be the one a
// server bound the name to (a registration whose answer was lost): creating
// or restoring another keeps it beside the key file, owner-only, and the
// note says where. The same seed again replaces nothing.
TEST(Onboarding, AReplacedSeedIsKept) {
    struct Case {
        const char* what;
        Message replacing;
        Key32 next;
        std::string note;
    };
    const Case cases[] = {
        {"create", M::OnboardCreate{}, filled(0xA1), "Identity created. Write the seed down; it is the only secret."},
        {"restore", M::OnboardRestoreFromSeed{}, filled(0x42), "Seed restored. Bind a username or recall an address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(true, false);
        Lumetra& m = h.model();
        ASSERT_EQ(m.page, Page::Signup);
        h.handle(M::SignupBack{});
        h.handle(M::OnboardSeedChanged{crypto::hex(c.next)});
        h.handle(c.replacing);
        const auto kept = h.dir.path() / "lumetra.key.replaced-1700000000";
        EXPECT_EQ(m.note, fmt::format("{} The seed it replaces is kept as {}.", c.note, kept.string()));
        EXPECT_FALSE(m.note_is_error);
        EXPECT_EQ(m.seed, c.next);
        EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), c.next);
        EXPECT_EQ(ops::load_key(kept), filled(7));
        EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);

        // Again, a moment later: the one it replaces now is kept too, under
        // a name of its own.
        ++h.clock;
        h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x43))});
        h.handle(M::OnboardRestoreFromSeed{});
        EXPECT_EQ(ops::load_key(h.dir.path() / "lumetra.key.replaced-1700000001"), c.next);
        EXPECT_EQ(ops::load_key(kept), filled(7));

        // The seed held, typed again: nothing is kept, nothing changes.
        ++h.clock;
        h.handle(M::SignupBack{});
        h.handle(M::OnboardRestoreFromSeed{});
        EXPECT_EQ(m.note, "Seed restored. Bind a username or recall an address.");
        EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "lumetra.key.replaced-1700000002"));
        EXPECT_EQ(*ops::load_key(h.dir.path() / "lumetra.key"), filled(0x43));

        // The key file gone meanwhile: the seed held, typed again, is written.
        std::filesystem::remove(h.dir.path() / "lumetra.key");
        h.handle(M::SignupBack{});
        h.handle(M::OnboardRestoreFromSeed{});
        EXPECT_EQ(m.note, "Seed restored. Bind a username or recall an address.");
        EXPECT_EQ(ops::load_key(h.dir.path() / "lumetra.key"), filled(0x43));
    }
}

// When the seed it would replace cannot be kept, a new one is not written.
TEST(Onboarding, ASeedThatCannotBeKeptIsNotReplaced) {
    Harness h(true, false);
    Lumetra& m = h.model();
    // Every name the seed could be kept under is taken.
    for (int n = 1; n <= 100; ++n)
        std::ofstream(h.dir.path() / fmt::format("lumetra.key.replaced-1700000000{}", n == 1 ? "" : fmt::format("-{}", n)));
    const std::string key_before = slurp(h.dir.path() / "lumetra.key");
    const auto names = names_in(h.dir.path());
    h.handle(M::SignupBack{});
    const std::string why =
        ": the seed in lumetra.key could not be kept aside (File exists). lumetra.key still holds the former seed.";
    for (const auto& [replacing, not_done] : {std::pair(Message(M::OnboardCreate{}), "No identity was created"),
                                              std::pair(Message(M::OnboardRestoreFromSeed{}), "The seed was not restored")}) {
        SCOPED_TRACE(to_string(replacing));
        h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
        h.handle(replacing);
        expect_failed(m, not_done + why);
        EXPECT_EQ(m.seed, filled(7));
        EXPECT_EQ(m.page, Page::Onboard);
        EXPECT_EQ(m.onboard.stage, OnboardStage::Start);
        EXPECT_EQ(slurp(h.dir.path() / "lumetra.key"), key_before);
        EXPECT_EQ(names_in(h.dir.path()), names);
    }
}

// The story of a full disk: an identity created, the disk filled, Create
// pressed three times and another seed restored. Nothing in the directory
// changes (no kept file, lumetra.key as it was) and each note says what was
// not done, which file and why; a Create once there is room keeps the
// former seed once.
void create_and_restore_on_a_full_disk(Harness& h, const std::filesystem::path& dir, const std::function<void()>& fill,
                                       const std::function<void()>& make_room, std::string_view why) {
    auto started = Lumetra::init(dir, h.hooks());
    ASSERT_TRUE(started) << started.error();
    Lumetra& m = started->model;
    const auto key = dir / "lumetra.key";
    m.handle(M::OnboardCreate{});
    ASSERT_EQ(m.seed, filled(0xA1)) << m.note.value_or("");
    m.handle(M::OnboardSeedSaved{});
    m.handle(M::SignupBack{});
    const std::string first = slurp(key);
    const auto with_room = names_in(dir);
    fill();
    const auto names = names_in(dir);
    const std::string told =
        fmt::format(": could not write lumetra.key: {}. lumetra.key still holds the former seed.", why);
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        m.handle(M::OnboardCreate{});
        expect_failed(m, "No identity was created" + told);
        EXPECT_EQ(m.seed, filled(0xA1));
        EXPECT_EQ(names_in(dir), names);
        EXPECT_EQ(slurp(key), first);
    }
    m.handle(M::OnboardRestore{});
    m.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
    m.handle(M::OnboardRestoreFromSeed{});
    expect_failed(m, "The seed was not restored" + told);
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_EQ(m.seed, filled(0xA1));
    EXPECT_EQ(names_in(dir), names);
    EXPECT_EQ(slurp(key), first);

    make_room();
    m.handle(M::OnboardCreate{});
    EXPECT_EQ(m.seed, filled(0xA5));  // the fifth seed drawn
    const auto kept = dir / "lumetra.key.replaced-1700000000";
    EXPECT_EQ(m.note, fmt::format("Identity created. Write the seed down; it is the only secret. The seed it "
                                  "replaces is kept as {}.",
                                  kept.string()));
    auto with_kept = with_room;
    with_kept.insert(kept.filename().string());
    EXPECT_EQ(names_in(dir), with_kept);
    EXPECT_EQ(slurp(kept), first);
    EXPECT_EQ(ops::load_key(key), filled(0xA5));
}

// Always: a file size limit makes every write fail as a full disk does.
TEST(Onboarding, ACreateOrRestoreThatCannotWriteChangesNothing) {
    Harness h(false);
    TempDir dir;
    std::optional<FileSizeLimit> limit;
    create_and_restore_on_a_full_disk(
        h, dir.path(), [&] { limit.emplace(16); }, [&] { limit.reset(); }, "File too large");
}

// Where root may mount one: a full 1 MiB tmpfs.
TEST(Onboarding, ACreateOrRestoreOnAFullTmpfsChangesNothing) {
    Harness h(false);
    TempDir dir;
    SmallDisk disk(dir.path());
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
    create_and_restore_on_a_full_disk(
        h, dir.path(), [&] { disk.fill(); }, [&] { disk.free(); }, "No space left on device");
}

// A directory in the place of lumetra.key: named, and nothing is written.
TEST(Onboarding, ALumetraKeyThatIsADirectoryIsNamed) {
    for (const auto& [replacing, not_done] : {std::pair(Message(M::OnboardCreate{}), "No identity was created"),
                                              std::pair(Message(M::OnboardRestoreFromSeed{}), "The seed was not restored")}) {
        SCOPED_TRACE(to_string(replacing));
        Harness h(false);
        Lumetra& m = h.model();
        std::filesystem::create_directory(h.dir.path() / "lumetra.key");
        std::ofstream(h.dir.path() / "lumetra.key" / "inside") << "x";
        const auto names = names_in(h.dir.path());
        h.handle(M::OnboardSeedChanged{crypto::hex(filled(0x42))});
        h.handle(replacing);
        expect_failed(m, fmt::format("{}: could not write lumetra.key: Is a directory.", not_done));
        EXPECT_FALSE(m.seed);
        EXPECT_EQ(m.page, Page::Onboard);
        EXPECT_EQ(names_in(h.dir.path()), names);
        EXPECT_EQ(slurp(h.dir.path() / "lumetra.key" / "inside"), "x");
    }
}

// ---------------------------------------------------------------- sign-up

TEST(Signup, AddressChecksAndQueuedOperations) {
    struct Case {
        std::string user, host;
        Message message;
        std::string failure;  // empty: an operation is queued
    };
    const std::vector<Case> cases{
        {"", "mail.example", M::SignupRegister{}, "enter user and host"},
        {"  ", "  ", M::SignupRegister{}, "enter user and host"},
        {"bob", "mail.example:99999", M::SignupRegister{}, "enter user and host"},
        {"bob", " ", M::SignupRecall{}, "enter user and host"},
        {" ", "mail.example", M::SignupLearnKey{}, "enter user and host first"},
        {" bob ", " mail.example ", M::SignupRegister{}, ""},
        {"bob", "mail.example", M::SignupRecall{}, ""},
        {"bob", "mail.example:2000", M::SignupLearnKey{}, ""},
    };
    for (const auto& c : cases) {
        Harness h(true, false);
        Lumetra& m = h.model();
        h.handle(M::SignupUserChanged{c.user});
        h.handle(M::SignupHostChanged{c.host});
        const auto ops = h.handle(c.message);
        SCOPED_TRACE(c.user + "@" + c.host + " " + to_string(c.message));
        if (!c.failure.empty()) {
            EXPECT_TRUE(ops.empty());
            expect_failed(m, c.failure);
            continue;
        }
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_FALSE(m.note);
        std::visit(
            [&](const auto& op) {
                if constexpr (requires { op.address.host; }) {
                    EXPECT_EQ(op.address.user, "bob");
                    EXPECT_EQ(op.address.host, "mail.example");
                } else {
                    ADD_FAILURE() << "no address";
                }
            },
            ops[0].v);
    }
}

// One change of the account at a time: while a registration, recall,
// rotation or token upload runs, a press that would register, recall or
// rotate is refused with a note and queues nothing; a token upload and other
// operations still start, and the result of the running one frees the way.
TEST(Signup, OneChangeOfTheAccountAtATime) {
    const std::string refusal = "the account is being changed at its server; wait for the outcome";
    const std::vector<Message> refused{M::SignupRegister{}, M::SignupRecall{}, M::RotateConfirmed{}};
    const std::vector<Message> uploads{
        M::ContactBlock{"carol@mail.example"},
        M::ContactAccept{"carol@mail.example", crypto::b32(filled(9))},
    };
    const auto press = [](Harness& h, const Message& m) {
        if (std::holds_alternative<M::RotateConfirmed>(m.v)) h.handle(M::RotatePressed{});
        return h.handle(m);
    };
    std::vector<Message> changes = refused;
    changes.insert(changes.end(), uploads.begin(), uploads.end());
    for (const Message& first : changes) {
        SCOPED_TRACE(to_string(first));
        Harness h(true, false);
        Lumetra& m = h.model();
        h.handle(M::SignupUserChanged{"me"});
        h.handle(M::SignupHostChanged{"mail.example"});
        const Ops running = press(h, first);
        ASSERT_EQ(running.size(), 1u);
        for (const Message& second : refused) {
            SCOPED_TRACE(to_string(second));
            m.note.reset();
            EXPECT_TRUE(press(h, second).empty());
            expect_failed(m, refusal);
        }
        Ops uploading;
        for (const Message& upload : uploads) {
            Ops queued = press(h, upload);
            ASSERT_EQ(queued.size(), 1u) << to_string(upload);
            uploading.push_back(std::move(queued[0]));
        }
        EXPECT_EQ(h.handle(M::SignupLearnKey{}).size(), 1u);
        m.apply(OpResult::failure(running[0], "operation timed out"));
        EXPECT_TRUE(press(h, M::RotateConfirmed{}).empty()) << "the uploads still run";
        for (const PendingOp& upload : uploading) m.apply(OpResult::failure(upload, "operation timed out"));
        m.busy.reset();
        EXPECT_EQ(press(h, first).size(), 1u);
    }
}

TEST(Signup, RegisterCarriesTrimmedKeyAndUntrimmedInvite) {
    struct Case {
        std::string invite, key;
        std::optional<std::string> want_invite;
        std::string want_key;
    };
    for (const auto& c : std::vector<Case>{{"", "", std::nullopt, ""},
                                           {"  ", "   ", "  ", ""},
                                           {" tok ", "  ABCD \n", " tok ", "ABCD"}}) {
        Harness h(true, false);
        h.handle(M::SignupUserChanged{"bob"});
        h.handle(M::SignupHostChanged{"mail.example"});
        h.handle(M::SignupInviteChanged{c.invite});
        h.handle(M::SignupKeyChanged{c.key});
        const auto& op = only<PendingOp::Register>(h.handle(M::SignupRegister{}));
        EXPECT_EQ(op.invite, c.want_invite);
        EXPECT_EQ(op.key, c.want_key);
        EXPECT_EQ(op.address, parse("bob@mail.example"));
    }
}

// A server key typed at sign-up goes with a recall as with a registration,
// so that a restored installation can fetch at once.
TEST(Signup, RecallCarriesTheTrimmedKey) {
    for (const auto& [typed, want] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"   ", ""}, {"  ABCD \n", "ABCD"}}) {
        Harness h(true, false);
        h.handle(M::SignupUserChanged{"bob"});
        h.handle(M::SignupHostChanged{"mail.example"});
        h.handle(M::SignupKeyChanged{typed});
        const auto& op = only<PendingOp::Recall>(h.handle(M::SignupRecall{}));
        EXPECT_EQ(op.key, want);
        EXPECT_EQ(op.address, parse("bob@mail.example"));
    }
}

TEST(Signup, PinOfferIsTakenOnce) {
    Harness h(true, false);
    Lumetra& m = h.model();
    EXPECT_TRUE(h.handle(M::PinAccept{}).empty());
    m.offer.emplace(parse("bob@mail.example"), filled(3));
    const auto& pin = only<PendingOp::Pin>(h.handle(M::PinAccept{}));
    EXPECT_EQ(pin.address, parse("bob@mail.example"));
    EXPECT_EQ(pin.key, filled(3));
    EXPECT_FALSE(m.offer);
    EXPECT_TRUE(h.handle(M::PinAccept{}).empty());
    m.offer.emplace(parse("bob@mail.example"), filled(3));
    EXPECT_TRUE(h.handle(M::PinDiscard{}).empty());
    EXPECT_FALSE(m.offer);
}

// ---------------------------------------------------------------- folders and drafts

TEST(Folders, NavigationClearsTheContentAreaAndRefreshes) {
    Harness h(true, true);
    Lumetra& m = h.model();
    m.read.ids = {"r1"};
    m.opened.emplace(Folder::Inbox, opened_msg("", {}));
    m.own_selected = true;
    m.selected_contact = "x";
    const auto& snap = only<PendingOp::Snapshot>(h.handle(M::GotoMail{Folder::Sent}));
    EXPECT_EQ(snap.read, m.read.ids);
    EXPECT_EQ(m.folder, Folder::Sent);
    EXPECT_EQ(m.busy, "refreshing");
    EXPECT_FALSE(m.opened);
    EXPECT_FALSE(m.own_selected);
    EXPECT_FALSE(m.selected_contact);

    // The folder already shown: the compose is stashed, nothing else.
    m.busy.reset();
    m.opened.emplace(Folder::Sent, opened_msg("", {}));
    m.compose = Compose{"", "", "", {" ", "X-Only: 1"}, {}};
    EXPECT_TRUE(h.handle(M::GotoMail{Folder::Sent}).empty());
    EXPECT_TRUE(m.opened);
    EXPECT_FALSE(m.busy);
    ASSERT_EQ(m.drafts.size(), 1u);
    EXPECT_EQ(m.note, "draft saved");

    EXPECT_EQ(only<PendingOp::Snapshot>(h.handle(M::Goto{Page::Settings})).read, m.read.ids);
    EXPECT_EQ(m.page, Page::Settings);
    m.busy.reset();
    EXPECT_TRUE(h.handle(M::Goto{Page::Signup}).empty());
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_FALSE(m.busy);
}

// Whether an address is bound, as the start-up and then each snapshot read
// it: the pages show the own address only then, and otherwise say that none
// is bound (with a seed held) rather than showing an address without one.
TEST(Folders, TheOwnAddressIsTheBoundOneFromStartUpThenFromEachSnapshot) {
    struct Case {
        bool seed, bound;
        std::optional<std::string> own;
        bool unbound;
        Missing missing;
    };
    const Case cases[] = {
        {false, false, std::nullopt, false, Missing::Identity},
        {false, true, std::nullopt, false, Missing::Identity},  // lumetra.key lost: the store's address is not shown
        {true, false, std::nullopt, true, Missing::Address},
        {true, true, "me@mail.example", false, Missing::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("seed {} bound {}", c.seed, c.bound));
        Harness h(c.seed, c.bound);
        Lumetra& m = h.model();
        EXPECT_EQ(m.own_address(), c.own);
        EXPECT_EQ(m.unbound(), c.unbound);
        EXPECT_EQ(m.missing(), c.missing);
        if (!c.seed) continue;
        m.apply(background::run_op({m.store, m.seed, 5}, PendingOp::Snapshot{}));
        ASSERT_TRUE(m.snapshot) << m.note.value_or("");
        EXPECT_EQ(m.own_address(), c.own);
        EXPECT_EQ(m.unbound(), c.unbound);
        EXPECT_EQ(m.missing(), c.missing);
    }
}

// After "Create an identity" and "I saved it", Settings and then Inbox: both
// pages know that no address is bound, and one step leads back to the
// sign-up form as it was left; once an address is bound, it is the own one.
TEST(Folders, WithoutABoundAddressTheMailAndSettingsPagesLeadBackToSignup) {
    Harness h(false);
    Lumetra& m = h.model();
    h.handle(M::OnboardCreate{});
    h.handle(M::OnboardSeedSaved{});
    h.handle(M::SignupUserChanged{" me"});
    h.handle(M::SignupHostChanged{"mail.example"});
    h.handle(M::SignupInviteChanged{"inv "});
    ASSERT_EQ(m.page, Page::Signup);
    const Signup typed = m.signup;

    auto go = [&](Message message, Page page) {
        SCOPED_TRACE(to_string(message));
        m.apply(background::run_op({m.store, m.seed, 5}, only<PendingOp::Snapshot>(h.handle(std::move(message)))));
        EXPECT_EQ(m.page, page);
        ASSERT_TRUE(m.snapshot) << m.note.value_or("");
        // The snapshot knows the key, and no address to go with it.
        EXPECT_EQ(m.snapshot->who.address, "");
        EXPECT_FALSE(m.snapshot->who.key.empty());
        EXPECT_TRUE(m.unbound());
        EXPECT_EQ(m.own_address(), std::nullopt);
    };
    go(M::Goto{Page::Settings}, Page::Settings);
    go(M::GotoMail{Folder::Inbox}, Page::Mail);
    h.handle(M::OwnSelected{});
    EXPECT_TRUE(m.own_selected);
    EXPECT_TRUE(m.unbound());

    // One step back, to the form as it was, its Back button still there.
    EXPECT_TRUE(h.handle(M::SetUpPressed{}).empty());
    EXPECT_EQ(m.page, Page::Signup);
    EXPECT_EQ(m.signup, typed);
    EXPECT_FALSE(m.own_selected);
    EXPECT_FALSE(m.busy);

    // Registered: the result's refresh brings the bound address.
    const Ops registering = h.handle(M::SignupRegister{});
    ASSERT_EQ(registering.size(), 1u);
    ASSERT_TRUE(m.store.set_account(parse("me@mail.example")));
    const Ops refresh = m.apply(OpResult::generic(registering[0], std::string("registered")));
    m.apply(background::run_op({m.store, m.seed, 5}, only<PendingOp::Snapshot>(refresh)));
    EXPECT_EQ(m.own_address(), "me@mail.example");
    EXPECT_FALSE(m.unbound());
}

// A first start, Settings and then every folder from the first page: they
// know that no identity is held, and one step leads back to the first page
// at the stage it was left; a seed created there makes the way back lead
// to the sign-up form.
TEST(Folders, WithoutASeedTheMailAndSettingsPagesLeadBackToTheFirstPage) {
    Harness h(false);
    Lumetra& m = h.model();
    ASSERT_EQ(m.page, Page::Onboard);
    h.handle(M::OnboardRestore{});
    h.handle(M::OnboardSeedChanged{"half a seed"});
    const Onboard left = m.onboard;

    EXPECT_TRUE(h.handle(M::Goto{Page::Settings}).empty());
    EXPECT_EQ(m.missing(), Missing::Identity);
    for (const Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent, Folder::Drafts}) {
        SCOPED_TRACE(to_string(folder));
        EXPECT_TRUE(h.handle(M::GotoMail{folder}).empty());
        EXPECT_EQ(m.page, Page::Mail);
        EXPECT_EQ(m.missing(), Missing::Identity);
        EXPECT_EQ(m.own_address(), std::nullopt);
    }
    h.handle(M::OwnSelected{});

    EXPECT_TRUE(h.handle(M::SetUpPressed{}).empty());
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_EQ(m.onboard, left);
    EXPECT_FALSE(m.own_selected);
    EXPECT_FALSE(m.busy);

    h.handle(M::OnboardBack{});
    h.handle(M::OnboardCreate{});
    ASSERT_TRUE(m.seed);
    EXPECT_EQ(m.missing(), Missing::Address);
    h.handle(M::Goto{Page::Settings});
    m.busy.reset();
    EXPECT_TRUE(h.handle(M::SetUpPressed{}).empty());
    EXPECT_EQ(m.page, Page::Signup);
}

TEST(Folders, WithoutASeedNavigationQueuesNoSnapshot) {
    Harness h(false);
    EXPECT_TRUE(h.handle(M::Goto{Page::Settings}).empty());
    EXPECT_EQ(h.model().page, Page::Settings);
    EXPECT_FALSE(h.model().busy);
}

TEST(Drafts, StashKeepsAnythingNotBlank) {
    struct Case {
        Compose compose;
        bool kept;
    };
    const std::vector<Case> cases{
        {Compose{" ", "\t", "\n", {"  ", ""}, std::string(64, 'a')}, false},
        {Compose{}, false},
        {Compose{"", "", "", {"X-Only: 1"}, {}}, true},
        {Compose{"bob", "", "", {}, {}}, true},
        {Compose{"", "", " body ", {}, {}}, true},
    };
    for (const auto& c : cases) {
        Harness h(true, true);
        Lumetra& m = h.model();
        m.compose = c.compose;
        h.handle(M::GotoMail{Folder::Requests});
        EXPECT_FALSE(m.compose);
        EXPECT_EQ(m.drafts.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(m.note == "draft saved", c.kept);
        if (!c.kept) continue;
        const ops::Draft& d = m.drafts[0];
        EXPECT_EQ(d.id, "0000000000000001");
        EXPECT_EQ(d.at, h.clock);
        EXPECT_EQ(d.to, c.compose.to);  // untrimmed
        EXPECT_EQ(d.body, c.compose.body);
        EXPECT_EQ(ops::load_drafts(h.dir.path() / "drafts.txt"), m.drafts);
    }
}

// A drafts file that cannot be written is said, not hidden behind "draft
// saved": the draft is kept for this run only.
TEST(Drafts, UnwritableFileIsReported) {
    Harness h(true, true);
    Lumetra& m = h.model();
    std::filesystem::create_directory(h.dir.path() / "drafts.txt");
    m.compose = Compose{"bob", "", "", {}, {}};
    h.handle(M::ComposePressed{});
    ASSERT_EQ(m.drafts.size(), 1u);
    EXPECT_TRUE(m.note && m.note->starts_with("drafts not saved: ")) << m.note.value_or("");
    EXPECT_TRUE(m.note_is_error);
}

// Every write is the whole list: a draft whose write failed is on the disk
// as soon as a later write succeeds, and so is a message being sent.
TEST(Drafts, AFailedWriteIsMadeGoodByTheNextOne) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    m.compose = Compose{"first", "", "", {}, {}};
    h.handle(M::ComposePressed{});
    m.compose = Compose{"bob@mail.example", "Hi", "sent", {}, {}};
    ASSERT_EQ(h.handle(M::SendPressed{}).size(), 1u);
    ASSERT_EQ(ops::load_drafts(path).size(), 2u);

    // A directory in the file's place: the write fails.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::ofstream(std::filesystem::path(path) / "inside") << "x";
    m.compose = Compose{"second", "", "", {}, {}};
    h.handle(M::ComposePressed{});
    EXPECT_TRUE(m.note && m.note->starts_with("drafts not saved: ")) << m.note.value_or("");
    ASSERT_EQ(m.drafts.size(), 2u);

    std::filesystem::remove_all(path);
    m.compose = Compose{"third", "", "", {}, {}};
    h.handle(M::ComposePressed{});
    EXPECT_EQ(m.note, "draft saved");
    std::vector<std::string> on_disk;
    for (const auto& d : ops::load_drafts(path)) on_disk.push_back(d.sending ? "sending " + d.to : d.to);
    EXPECT_EQ(on_disk, (std::vector<std::string>{"first", "second", "third", "sending bob@mail.example"}));
}

TEST(Drafts, RowsNewestFirstAndAnOpenedDraftIsNotListed) {
    Harness h(true, true);
    Lumetra& m = h.model();
    for (const char* to : {"first", "second", "third"}) {
        m.compose = Compose{to, "", "", {}, std::string(64, 'b')};
        if (std::string_view(to) == "third") h.clock += 10;
        h.handle(M::ComposePressed{});
    }
    m.folder = Folder::Drafts;
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].from, "third");
    EXPECT_EQ(rows[1].from, "first");  // same second: saving order
    EXPECT_EQ(rows[2].from, "second");
    EXPECT_FALSE(rows[0].unread);

    m.compose = Compose{"dropped", "", "", {}, {}};
    const auto before = m.drafts;
    h.handle(M::MessageSelected{Folder::Drafts, rows[1].id});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, "first");
    EXPECT_EQ(m.compose->reply, std::string(64, 'b'));
    EXPECT_TRUE(m.compose_fresh);
    EXPECT_EQ(m.drafts, before) << "the open compose was dropped, not stashed";
    EXPECT_EQ(m.drafts_listed(), 2u);
    EXPECT_EQ(m.rows().size(), 2u);
    EXPECT_EQ(m.rows()[1].from, "second");
    // A row of the draft open already (the list not yet redrawn) keeps what
    // was typed.
    h.handle(M::ComposeBodyChanged{"typed"});
    h.handle(M::MessageSelected{Folder::Drafts, rows[1].id});
    EXPECT_EQ(m.compose->body, "typed");
    h.handle(M::MessageSelected{Folder::Drafts, "no such draft"});
    EXPECT_EQ(m.compose->to, "first");
}

// An opened draft stays in drafts.txt, with its id and marks, while its form
// is open (a kill then loses nothing); it leaves the Drafts list alone. What
// ends the form decides what becomes of its record: replaced by the form
// (stashed), by its sending record (sent), gone with it (Cancel, or emptied),
// or left as it was and listed again (another form took its place).
TEST(Drafts, AnOpenedDraftKeepsItsRecordUntilReplacedSentOrThrownAway) {
    ops::Draft unsure{"00000000000000aa", "carol@mail.example", "Unsure", "body", {"X-Tag: a"}, {}, 100};
    unsure.maybe_delivered = true;
    const ops::Draft other{"00000000000000bb", "dave@mail.example", "Other", "b", {}, {}, 90};
    // A record as "id-or-new to/subject marks".
    auto shown = [&](const ops::Draft& d) {
        const bool known = d.id == unsure.id || d.id == other.id;
        return fmt::format("{} {}/{}{}{}", known ? d.id : "new", d.to, d.subject, d.sending ? " sending" : "",
                           d.maybe_delivered ? " maybe-delivered" : "");
    };
    const std::string kept = shown(unsure), left = shown(other);
    struct Case {
        const char* name;
        std::vector<Message> then;
        std::vector<std::string> on_disk;  // in file order
        std::size_t sends = 0;
    };
    const std::vector<Case> cases{
        {"nothing more (killed)", {}, {kept, left}},
        {"edited and left", {M::ComposeSubjectChanged{"Edited"}, M::GotoMail{Folder::Inbox}},
         {left, "new carol@mail.example/Edited maybe-delivered"}},
        {"emptied and left",
         {M::ComposeToChanged{""}, M::ComposeSubjectChanged{" "}, M::ComposeBodyChanged{""}, M::ComposeHeaderRemoved{0},
          M::Goto{Page::Settings}},
         {left}},
        {"sent", {M::SendPressed{}}, {left, "new carol@mail.example/Unsure sending maybe-delivered"}, 1},
        {"cancelled", {M::ComposeClosed{}}, {left}},
        {"a contact written to instead", {M::ContactWrite{"erin@mail.example"}}, {kept, left}},
        {"another draft opened", {M::MessageSelected{Folder::Drafts, other.id}}, {kept, left}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(true, true);
        Lumetra& m = h.model();
        const auto path = h.dir.path() / "drafts.txt";
        m.drafts = {unsure, other};
        ASSERT_TRUE(ops::save_drafts(path, m.drafts));
        m.folder = Folder::Drafts;
        h.handle(M::MessageSelected{Folder::Drafts, unsure.id});
        ASSERT_TRUE(m.compose);
        EXPECT_EQ(m.compose->draft, unsure.id);
        EXPECT_EQ(m.note, std::string(MAYBE_SENT));
        EXPECT_EQ(ops::load_drafts(path), (std::vector<ops::Draft>{unsure, other})) << "the file is as it was";
        ASSERT_EQ(m.rows().size(), 1u);
        EXPECT_EQ(m.rows()[0].id, other.id);

        std::size_t sends = 0;
        for (const Message& message : c.then)
            for (const PendingOp& op : h.handle(message)) sends += std::holds_alternative<PendingOp::Send>(op.v);
        EXPECT_EQ(sends, c.sends);
        std::vector<std::string> on_disk;
        for (const ops::Draft& d : ops::load_drafts(path)) on_disk.push_back(shown(d));
        EXPECT_EQ(on_disk, c.on_disk);
        // The model agrees with the file, and lists every draft not open.
        std::vector<ops::Draft> held = m.drafts;
        held.insert(held.end(), m.outbox.begin(), m.outbox.end());
        EXPECT_EQ(ops::load_drafts(path), held);
        m.folder = Folder::Drafts;
        EXPECT_EQ(m.rows().size(), m.drafts.size() - (m.compose && m.compose->draft ? 1 : 0));
    }
}

// What is typed into the form reaches drafts.txt once the typing pauses
// (and, however it goes on, DRAFT_LONGEST after its first edit not yet
// written), in one record of its own that each save replaces, left out of
// the Drafts list: the file as a kill would leave it holds the form. What
// ends the form decides what becomes of the record, as for an opened draft.
TEST(Drafts, TypingReachesItsOwnRecordOnceItPauses) {
    using namespace std::chrono_literals;
    {
        Harness h(true, true);
        Lumetra& m = h.model();
        const auto path = h.dir.path() / "drafts.txt";
        h.handle(M::ComposePressed{});
        h.handle(M::ComposeToChanged{""});  // the form echoing the model: no edit
        EXPECT_FALSE(m.draft_due());
        const auto start = h.instant;
        h.handle(M::ComposeToChanged{"bob@mail.example"});
        h.instant += 1s;
        h.handle(M::ComposeSubjectChanged{"Hi"});
        EXPECT_EQ(m.draft_due(), start + 1s + DRAFT_QUIET);
        h.instant += DRAFT_QUIET - 1ms;
        h.handle(M::DraftDue{});
        EXPECT_TRUE(ops::load_drafts(path).empty()) << "written before the pause was over";
        h.instant += 1ms;
        m.busy = "fetching";  // a fetch running changes nothing
        h.handle(M::DraftDue{});
        m.busy.reset();
        auto on_disk = ops::load_drafts(path);
        ASSERT_EQ(on_disk.size(), 1u);
        EXPECT_EQ(on_disk[0].to, "bob@mail.example");
        EXPECT_EQ(on_disk[0].subject, "Hi");
        EXPECT_EQ(m.compose->draft, on_disk[0].id);
        EXPECT_FALSE(m.draft_due());
        EXPECT_FALSE(m.note) << "a save as the user types is not news";
        m.folder = Folder::Drafts;
        EXPECT_TRUE(m.rows().empty());

        // Typing that never pauses: written DRAFT_LONGEST after its first edit.
        const std::string id = on_disk[0].id;
        const std::size_t edits = std::size_t(DRAFT_LONGEST / 1s) + 1;  // the last one DRAFT_LONGEST after the first
        for (std::size_t i = 1; i <= edits; ++i, h.instant += 1s) {
            h.handle(M::ComposeBodyChanged{std::string(i, 'x')});
            h.handle(M::DraftDue{});
            if (i + 1 == edits) EXPECT_EQ(ops::load_drafts(path)[0].body, "");
        }
        on_disk = ops::load_drafts(path);
        ASSERT_EQ(on_disk.size(), 1u);
        EXPECT_EQ(on_disk[0].id, id);
        EXPECT_EQ(on_disk[0].body, std::string(edits, 'x'));
    }

    // A record as "same|new body marks".
    struct Ending {
        const char* name;
        std::vector<Message> then;  // after a save, and the body edited to "later"
        std::vector<std::string> on_disk;
        bool listed = false;  // the record is back in the Drafts list
    };
    const std::vector<Ending> endings{
        {"nothing more (killed)", {}, {"same later"}},
        {"the edit undone", {M::ComposeBodyChanged{"typed"}}, {"same typed"}},
        {"left for another folder", {M::GotoMail{Folder::Inbox}}, {"new later"}, true},
        {"sent", {M::SendPressed{}}, {"new later sending"}},
        {"thrown away", {M::ComposeClosed{}}, {}},
        {"emptied", {M::ComposeToChanged{" "}, M::ComposeBodyChanged{""}}, {}},
        {"a contact written to instead", {M::ContactWrite{"erin@mail.example"}}, {"same later"}, true},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        Harness h(true, true);
        Lumetra& m = h.model();
        const auto path = h.dir.path() / "drafts.txt";
        h.handle(M::ComposePressed{});
        h.handle(M::ComposeToChanged{"bob@mail.example"});
        h.handle(M::ComposeBodyChanged{"typed"});
        h.instant += DRAFT_QUIET;
        h.handle(M::DraftDue{});
        ASSERT_EQ(ops::load_drafts(path).size(), 1u);
        const std::string id = ops::load_drafts(path)[0].id;
        h.handle(M::ComposeBodyChanged{"later"});
        for (const Message& message : e.then) h.handle(message);
        h.instant += DRAFT_LONGEST;
        h.handle(M::DraftDue{});
        std::vector<std::string> on_disk;
        for (const ops::Draft& d : ops::load_drafts(path))
            on_disk.push_back(fmt::format("{} {}{}", d.id == id ? "same" : "new", d.body, d.sending ? " sending" : ""));
        EXPECT_EQ(on_disk, e.on_disk);
        std::vector<ops::Draft> held = m.drafts;
        held.insert(held.end(), m.outbox.begin(), m.outbox.end());
        EXPECT_EQ(ops::load_drafts(path), held);
        m.folder = Folder::Drafts;
        EXPECT_EQ(m.rows().size(), e.listed ? 1u : 0u);
    }

    // A reopened draft's edits replace its record, its id, time and caution
    // kept.
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    ops::Draft unsure{"00000000000000aa", "carol@mail.example", "Unsure", "body", {}, {}, 100};
    unsure.maybe_delivered = true;
    m.drafts = {unsure};
    ASSERT_TRUE(ops::save_drafts(path, m.drafts));
    h.handle(M::MessageSelected{Folder::Drafts, unsure.id});
    h.handle(M::ComposeSubjectChanged{"Edited"});
    h.instant += DRAFT_QUIET;
    h.handle(M::DraftDue{});
    ops::Draft edited = unsure;
    edited.subject = "Edited";
    EXPECT_EQ(ops::load_drafts(path), std::vector<ops::Draft>{edited});
    EXPECT_EQ(m.note, std::string(MAYBE_SENT));
}


// A rewrite of drafts.txt that failed is tried again every DRAFT_RETRY while
// it keeps failing, not only when another draft is written; the failure is
// told once, and the try that succeeds says so.
TEST(Drafts, ASaveThatFailedIsTriedAgainUntilItIsWritten) {
    for (const bool left : {true, false}) {
        SCOPED_TRACE(left ? "the form left" : "the form typed into");
        Harness h(true, true);
        Lumetra& m = h.model();
        const auto path = h.dir.path() / "drafts.txt";
        const std::string body(16 * 1024, 'b');
        h.handle(M::ComposePressed{});
        h.handle(M::ComposeToChanged{"bob@mail.example"});
        h.handle(M::ComposeBodyChanged{body});
        {
            FileSizeLimit limit(4096);
            if (left) {
                h.handle(M::GotoMail{Folder::Sent});
            } else {
                h.instant += DRAFT_QUIET;
                h.handle(M::DraftDue{});
            }
            const std::string failed = "drafts not saved: could not write drafts.txt: File too large";
            EXPECT_EQ(m.note, failed);
            EXPECT_TRUE(m.note_is_error);
            EXPECT_EQ(m.draft_due(), h.instant + DRAFT_RETRY);
            h.instant += DRAFT_RETRY;
            m.note_("sent to carol@mail.example (1280 bytes)");
            h.handle(M::DraftDue{});
            EXPECT_EQ(m.note, "sent to carol@mail.example (1280 bytes)") << "told once";
            EXPECT_EQ(m.draft_due(), h.instant + DRAFT_RETRY);
            EXPECT_TRUE(ops::load_drafts(path).empty());
            // A caution told in front of the failure stays in front of the success.
            const std::string caution = left ? "" : "This message may already have been delivered. ";
            m.fail(caution + failed);
            limit.lift();
            h.instant += DRAFT_RETRY;
            h.handle(M::DraftDue{});
        }
        const auto on_disk = ops::load_drafts(path);
        ASSERT_EQ(on_disk.size(), 1u);
        EXPECT_EQ(on_disk[0].body, body);
        EXPECT_EQ(m.note, (left ? "" : "This message may already have been delivered. ") + std::string(DRAFTS_SAVED));
        EXPECT_FALSE(m.note_is_error);
        EXPECT_FALSE(m.draft_due());
        EXPECT_EQ(bool(m.compose), !left);
    }
}

// A draft emptied and left is taken out of drafts.txt; when that rewrite
// fails, it is tried again as any other, or the draft would come back.
TEST(Drafts, AnEmptiedDraftWhoseRemovalFailedIsTriedAgain) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    const ops::Draft big{"00000000000000aa", "bob@mail.example", "Big", std::string(16 * 1024, 'b'), {}, {}, 100};
    const ops::Draft emptied{"00000000000000bb", "carol@mail.example", "Hi", "body", {}, {}, 101};
    m.drafts = {big, emptied};
    ASSERT_TRUE(ops::save_drafts(path, m.drafts));
    h.handle(M::MessageSelected{Folder::Drafts, emptied.id});
    h.handle(M::ComposeToChanged{""});
    h.handle(M::ComposeSubjectChanged{""});
    h.handle(M::ComposeBodyChanged{""});
    {
        FileSizeLimit limit(4096);
        h.handle(M::GotoMail{Folder::Sent});
        EXPECT_EQ(m.note, "drafts not saved: could not write drafts.txt: File too large");
        EXPECT_EQ(m.draft_due(), h.instant + DRAFT_RETRY);
        limit.lift();
        h.instant += DRAFT_RETRY;
        h.handle(M::DraftDue{});
    }
    EXPECT_EQ(ops::load_drafts(path), std::vector<ops::Draft>{big});
    EXPECT_EQ(m.note, DRAFTS_SAVED);
    EXPECT_FALSE(m.draft_due());
}

// Opening a draft that may have been delivered writes the form it replaces
// first; when that fails, the failure follows the draft's caution on the
// note line, not wiped out by it, and is made good once it can be.
TEST(Drafts, AFailedSaveBeforeAReopenedDraftIsToldAfterItsCaution) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    ops::Draft unsure{"00000000000000aa", "carol@mail.example", "Unsure", "body", {}, {}, 100};
    unsure.maybe_delivered = true;
    m.drafts = {unsure};
    ASSERT_TRUE(ops::save_drafts(path, m.drafts));
    h.handle(M::ComposePressed{});
    h.handle(M::ComposeToChanged{"bob@mail.example"});
    h.handle(M::ComposeBodyChanged{std::string(16 * 1024, 'b')});
    {
        FileSizeLimit limit(4096);
        h.handle(M::MessageSelected{Folder::Drafts, unsure.id});
        EXPECT_EQ(m.note, fmt::format("{} drafts not saved: could not write drafts.txt: File too large", MAYBE_SENT));
        EXPECT_TRUE(m.note_is_error);
        ASSERT_TRUE(m.compose);
        EXPECT_EQ(m.compose->draft, unsure.id);
        limit.lift();
        h.instant += DRAFT_RETRY;
        h.handle(M::DraftDue{});
    }
    EXPECT_EQ(ops::load_drafts(path).size(), 2u);
    EXPECT_EQ(m.note, fmt::format("{} {}", MAYBE_SENT, DRAFTS_SAVED));
}

// A send is written down as being sent before it starts; when that cannot
// be, it does not start: the form, the drafts and the file stay as they were
// and the note says why.
TEST(Send, UnwritableSendingRecordRefusesTheSend) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    const ops::Draft draft{"00000000000000aa", "bob@mail.example", "Hi", "body", {}, {}, 100};
    m.drafts = {draft};
    h.handle(M::MessageSelected{Folder::Drafts, draft.id});
    h.handle(M::ComposeBodyChanged{"edited"});
    const Compose before = *m.compose;
    std::filesystem::create_directory(path);
    std::ofstream(path / "inside") << "x";

    EXPECT_TRUE(h.handle(M::SendPressed{}).empty());
    EXPECT_EQ(m.compose, before);
    EXPECT_EQ(m.drafts, std::vector<ops::Draft>{draft});
    EXPECT_FALSE(m.sends_running());
    expect_failed(m, "message not sent: the draft could not be saved (could not write drafts.txt: Is a directory).");

    std::filesystem::remove_all(path);
    EXPECT_EQ(only<PendingOp::Send>(h.handle(M::SendPressed{})).body, "edited");
    EXPECT_FALSE(m.compose);
    ASSERT_EQ(ops::load_drafts(path).size(), 1u);
    EXPECT_TRUE(ops::load_drafts(path)[0].sending);
}

// A send refused while an earlier failed save waits for its retry: the
// retry that goes through leaves the refusal readable as a refusal, and
// tells its own story in a sentence of its own after it.
TEST(Send, ARetryAfterARefusedSendKeepsTheRefusal) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const auto path = h.dir.path() / "drafts.txt";
    std::filesystem::create_directory(path);
    h.handle(M::ComposePressed{});
    h.handle(M::ComposeToChanged{"bob@mail.example"});
    h.handle(M::ComposeBodyChanged{"typed"});
    h.instant += DRAFT_QUIET;
    h.handle(M::DraftDue{});
    expect_failed(m, "drafts not saved: could not write drafts.txt: Is a directory");
    EXPECT_TRUE(h.handle(M::SendPressed{}).empty());
    const std::string refused =
        "message not sent: the draft could not be saved (could not write drafts.txt: Is a directory).";
    expect_failed(m, refused);

    std::filesystem::remove_all(path);
    h.instant += DRAFT_RETRY;
    h.handle(M::DraftDue{});
    ASSERT_EQ(ops::load_drafts(path).size(), 1u);
    EXPECT_EQ(ops::load_drafts(path)[0].body, "typed");
    EXPECT_EQ(m.note, refused + " The drafts are saved now.");
    EXPECT_TRUE(m.compose);
}

// A message sealed to the model's identity, stored in its inbox.
struct Stocked : Harness {
    std::string id;
    Key32 sender_key{};
    Stocked() : Harness(true, true) {
        auto me = Account::new_(filled(7), 0);
        auto them = Account::new_(filled(9), 0);
        sender_key = them->me().public_key();
        const std::string body = message::build_frontmatter({{"subject", "Hello"}, {"x-tag", "t"}}, "text");
        auto envelope = message::seal(them->me(), me->me().public_key(), as_bytes(body), 1'600'000'000, true);
        const Key32 raw = crypto::sha256({*envelope});
        id = crypto::hex(raw);
        EXPECT_TRUE(model().store.store_inbox(raw, *envelope, 1'600'000'001, 0, true));
        // A contact: mail from a key nobody knows is a request, whatever its tier.
        EXPECT_TRUE(model().store.save_contact("them@mail.example", sender_key, true));
    }
};

TEST(Reading, SelectingMarksReadOnceAndOpens) {
    Stocked h;
    Lumetra& m = h.model();
    m.note = "old";
    m.note_is_error = true;
    m.own_selected = true;
    m.compose = Compose{"kept", "", "", {}, {}};
    EXPECT_TRUE(h.handle(M::MessageSelected{Folder::Inbox, h.id}).empty());
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.opened->first, Folder::Inbox);
    EXPECT_EQ(m.opened->second.subject, "Hello");
    EXPECT_EQ(m.opened->second.key, crypto::b32(h.sender_key));
    EXPECT_FALSE(m.note);
    EXPECT_TRUE(m.note_is_error);  // left as it was
    EXPECT_FALSE(m.own_selected);
    EXPECT_TRUE(m.compose);  // a stored message does not stash the compose
    ASSERT_EQ(m.lists[0].size(), 1u);
    EXPECT_FALSE(m.lists[0][0].unread);
    h.handle(M::MessageSelected{Folder::Inbox, h.id});
    EXPECT_EQ(slurp(h.dir.path() / "read.txt"), h.id + "\n");

    // Not in that folder: the failure shows, the mark stays recorded.
    h.handle(M::MessageSelected{Folder::Sent, h.id});
    EXPECT_FALSE(m.opened);
    expect_failed(m, "message not found");
    h.handle(M::MessageSelected{Folder::Requests, "zz"});
    expect_failed(m, "message ids are 64 hex characters");
    EXPECT_TRUE(m.read.ids.contains("zz"));
    EXPECT_EQ(slurp(h.dir.path() / "read.txt"), h.id + "\nzz\n");
}

// An append of read.txt that fails is told once, after what the open tells,
// and tried again on the drafts' timer until it goes through; that append
// writes every mark waiting and says so.
TEST(Reading, AMarkThatCouldNotBeWrittenIsToldOnceAndTriedAgain) {
    const std::string not_found = "message ids are 64 hex characters";
    for (const bool opened_again : {true, false}) {
        SCOPED_TRACE(opened_again ? "another message opened meanwhile" : "the failure still shown");
        Stocked h;
        Lumetra& m = h.model();
        const auto path = h.dir.path() / "read.txt";
        std::filesystem::create_directory(path);
        h.handle(M::MessageSelected{Folder::Requests, "zz"});
        expect_failed(m, not_found + ". read marks not saved: could not write read.txt: Is a directory");
        EXPECT_EQ(m.draft_due(), h.instant + DRAFT_RETRY);
        std::string waiting = "zz\n";
        if (opened_again) {
            h.handle(M::MessageSelected{Folder::Inbox, h.id});
            ASSERT_TRUE(m.opened);
            EXPECT_FALSE(m.note) << "told once";
            ASSERT_EQ(m.lists[0].size(), 1u);
            EXPECT_FALSE(m.lists[0][0].unread);
            h.instant += DRAFT_RETRY;
            h.handle(M::DraftDue{});
            EXPECT_FALSE(m.note) << "a retry that fails says nothing";
            EXPECT_EQ(m.draft_due(), h.instant + DRAFT_RETRY);
            waiting += h.id + "\n";
        }
        std::filesystem::remove(path);
        h.instant += DRAFT_RETRY;
        h.handle(M::DraftDue{});
        EXPECT_EQ(slurp(path), waiting);
        if (opened_again)
            EXPECT_EQ(m.note, READ_MARKS_SAVED);
        else
            expect_failed(m, not_found + ". " + std::string(READ_MARKS_SAVED));
        EXPECT_EQ(m.note_is_error, !opened_again);
        EXPECT_FALSE(m.draft_due());
    }
}

TEST(Fetch, PressCancelAndTicks) {
    Stocked h;
    Lumetra& m = h.model();
    // No busy state: cancel does not touch the flag.
    h.handle(M::FetchCancelled{});
    EXPECT_FALSE(m.stop->load());
    m.stop->store(true);
    m.compose = Compose{"bob", "", "", {}, {}};
    const auto& fetch = only<PendingOp::Fetch>(h.handle(M::FetchPressed{}));
    EXPECT_EQ(fetch.stop, m.stop);
    EXPECT_FALSE(m.stop->load());
    EXPECT_EQ(m.busy, "fetching");
    EXPECT_TRUE(m.fetching);
    EXPECT_EQ(m.drafts.size(), 1u);
    EXPECT_TRUE(h.handle(M::FetchPressed{}).empty());

    EXPECT_TRUE(h.handle(M::FetchTick{}).empty());
    EXPECT_EQ(m.lists[0].size(), 1u);  // re-read while fetching
    m.lists = {};
    m.busy = "refreshing";
    h.handle(M::FetchTick{});
    EXPECT_TRUE(m.lists[0].empty());  // a tick while refreshing does nothing
}

TEST(Delete, DialogAndConfirmation) {
    Harness h(true, true);
    Lumetra& m = h.model();
    EXPECT_TRUE(h.handle(M::DeletePressed{}).empty());
    EXPECT_FALSE(m.dialog);
    for (bool kept : {false, true}) {
        for (bool everywhere : {false, true}) {
            auto msg = opened_msg("", {});
            msg.kept = kept;
            m.opened.emplace(Folder::Requests, msg);
            m.dialog = Dialog::Rotate{};
            h.handle(M::DeletePressed{});
            ASSERT_TRUE(m.dialog);
            EXPECT_EQ(std::get<Dialog::Delete>(m.dialog->v), (Dialog::Delete{msg.id, kept, Folder::Requests}));
            const auto& del = only<PendingOp::Delete>(h.handle(M::DeleteConfirmed{everywhere}));
            EXPECT_EQ(del.id, msg.id);
            EXPECT_EQ(del.folder, Folder::Requests);
            EXPECT_EQ(del.everywhere, kept && everywhere);
            EXPECT_FALSE(m.dialog);
            EXPECT_TRUE(m.opened);
        }
    }
    EXPECT_TRUE(h.handle(M::DeleteConfirmed{true}).empty());
    m.dialog = Dialog::Rotate{};
    EXPECT_TRUE(h.handle(M::DeleteConfirmed{true}).empty());
    EXPECT_FALSE(m.dialog);
    h.handle(M::DeletePressed{});
    h.handle(M::DeleteCancelled{});
    EXPECT_FALSE(m.dialog);
}

// ---------------------------------------------------------------- compose and send

TEST(Compose, OpenEditAndClose) {
    Harness h(true, true);
    Lumetra& m = h.model();
    h.handle(M::ComposeToChanged{"dropped"});
    EXPECT_FALSE(m.compose);
    h.handle(M::ComposePressed{});
    EXPECT_EQ(m.compose, Compose{});
    EXPECT_TRUE(m.compose_fresh);
    h.handle(M::ComposeToChanged{" bob "});
    h.handle(M::ComposeSubjectChanged{"s"});
    h.handle(M::ComposeBodyChanged{"b"});
    h.handle(M::ComposeHeaderAdded{});
    h.handle(M::ComposeHeaderAdded{});
    h.handle(M::ComposeHeaderChanged{1, "X-B: 2"});
    h.handle(M::ComposeHeaderChanged{2, "ignored"});
    h.handle(M::ComposeHeaderRemoved{0});
    h.handle(M::ComposeHeaderRemoved{5});
    EXPECT_EQ(m.compose, (Compose{" bob ", "s", "b", {"X-B: 2"}, {}}));
    // Opening another stashes this one.
    h.handle(M::ComposePressed{});
    EXPECT_EQ(m.compose, Compose{});
    ASSERT_EQ(m.drafts.size(), 1u);
    EXPECT_EQ(m.drafts[0].to, " bob ");
    h.handle(M::ComposeClosed{});
    EXPECT_FALSE(m.compose);
    EXPECT_EQ(m.drafts.size(), 1u);
}

TEST(Send, HeaderLinesAreCheckedInOrderNumberedFromOne) {
    struct Case {
        std::string to;
        std::vector<std::string> headers;
        std::string failure;  // empty: sent
        std::vector<ops::Header> sent = {};
    };
    const std::vector<Case> cases{
        {"  \t", {}, "enter a recipient"},
        {"bob@mail.example", {"", "X-A: 1", "", "nocolon"}, "header 4: a header is `Key: value` — the colon is missing"},
        {"bob@mail.example", {"Subject: x"}, "header 1: Subject is attached by the client and cannot be set"},
        {"bob@mail.example", {"X-Note: one", "x-note: two"}, "x-note is set twice"},
        {"bob@mail.example", {"", "  "}, "", {}},
        {"bob@mail.example", {"", " X-A :  a: b ", "X-B:"}, "", {{"X-A", "a: b"}, {"X-B", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        Harness h(true, true);
        Lumetra& m = h.model();
        const Compose compose{c.to, "  Sub  ", " body ", c.headers, std::string(64, 'c')};
        m.compose = compose;
        const auto ops = h.handle(M::SendPressed{});
        if (!c.failure.empty()) {
            EXPECT_TRUE(ops.empty());
            expect_failed(m, c.failure);
            EXPECT_EQ(m.compose, compose);
            EXPECT_TRUE(m.drafts.empty());
            continue;
        }
        const auto& send = only<PendingOp::Send>(ops);
        EXPECT_EQ(send.to, "bob@mail.example");
        EXPECT_EQ(send.subject, "Sub");
        EXPECT_EQ(send.body, " body ");
        EXPECT_EQ(send.headers, c.sent);
        EXPECT_EQ(send.reply, std::string(64, 'c'));
        EXPECT_FALSE(m.compose);
        EXPECT_FALSE(m.note);  // the outcome comes with the result
        // The message is written down, marked as being sent, until the send's
        // outcome is known; it is not among the drafts meanwhile.
        EXPECT_TRUE(m.drafts.empty());
        ASSERT_EQ(m.outbox.size(), 1u);
        EXPECT_EQ(m.outbox[0].id, send.draft);
        EXPECT_EQ(m.outbox[0].to, c.to);
        EXPECT_EQ(m.outbox[0].headers, c.headers);
        EXPECT_TRUE(m.outbox[0].sending);
        EXPECT_TRUE(m.sends_running());
        EXPECT_EQ(ops::load_drafts(h.dir.path() / "drafts.txt"), m.outbox);
    }
}

TEST(Send, NothingWithoutACompose) {
    Harness h(true, true);
    EXPECT_TRUE(h.handle(M::SendPressed{}).empty());
    EXPECT_FALSE(h.model().note);
}

TEST(Reply, RecipientSubjectAndFields) {
    const std::string key = crypto::b32(filled(5));
    struct Case {
        std::string subject;
        std::string want_subject;
    };
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"Re: x", "Re: x"},
                                           {"Re:x", "Re:x"},
                                           {"re: x", "Re: re: x"},
                                           {"ab", "Re: ab"},
                                           {"Hello", "Re: Hello"},
                                           // Into a field the user sends: no control character or
                                           // line separator, each written as the window shows it.
                                           {"a\rb\vc\fd\u0085e\x1c" "f\u2028g\u2029h\x01i\x7fj\tk",
                                            "Re: a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFDh\uFFFDi\uFFFDj k"},
                                           {"Re:\x1e" "x", "Re:\uFFFDx"}}) {
        Harness h(true, true);
        Lumetra& m = h.model();
        m.opened.emplace(Folder::Inbox, opened_msg(key, std::nullopt, {}, c.subject));
        m.compose = Compose{"dropped", "", "", {}, {}};
        EXPECT_TRUE(h.handle(M::ReplyPressed{}).empty());
        EXPECT_EQ(m.compose, (Compose{"carol@mail.example", c.want_subject, "", {}, std::string(64, 'a')}));
        EXPECT_TRUE(m.compose_fresh);
        EXPECT_TRUE(m.drafts.empty());
    }

    Harness h(true, true);
    Lumetra& m = h.model();
    EXPECT_TRUE(h.handle(M::ReplyPressed{}).empty());
    EXPECT_FALSE(m.compose);
    auto anonymous = opened_msg(key, std::nullopt);
    anonymous.counterpart = "<abcdefghijklmnopqrst\u2026>";
    m.opened.emplace(Folder::Requests, anonymous);
    h.handle(M::ReplyPressed{});
    expect_failed(m, "this sender left no address to reply to");
    EXPECT_FALSE(m.compose);

    // Fields ask first; the answer copies them or not.
    m.opened.emplace(Folder::Inbox,
                     opened_msg(key, std::nullopt, {{"in-reply-to", "x"}, {"x-tag", " a "}, {"x_bad", "v"}}));
    for (bool copy : {true, false}) {
        m.compose = Compose{"dropped", "", "", {}, {}};
        m.compose_fresh = false;
        h.handle(M::ReplyPressed{});
        ASSERT_TRUE(m.dialog);
        EXPECT_EQ(std::get<Dialog::Reply>(m.dialog->v),
                  (Dialog::Reply{"carol@mail.example", "Re: Hi", std::string(64, 'a'), {"x-tag: a"}}));
        EXPECT_EQ(m.compose->to, "dropped");  // nothing written yet
        h.handle(M::ReplyConfirmed{copy});
        EXPECT_FALSE(m.dialog);
        EXPECT_EQ(m.compose, (Compose{"carol@mail.example", "Re: Hi", "",
                                      copy ? std::vector<std::string>{"x-tag: a"} : std::vector<std::string>{},
                                      std::string(64, 'a')}));
        EXPECT_TRUE(m.compose_fresh);
    }
    m.compose.reset();
    h.handle(M::ReplyConfirmed{true});  // answered already
    EXPECT_FALSE(m.compose);
    h.handle(M::ReplyPressed{});
    h.handle(M::ReplyCancelled{});
    EXPECT_FALSE(m.dialog);
    EXPECT_FALSE(m.compose);
}

// What Reply and Copy Fields put into the user's own form is what the window
// shows: an override that draws "exe.pdf" backwards, or a "from alice" line
// written backwards in a field, stays written out, and a blank run padded
// with invisible characters is one space. What the user then types is kept
// as typed.
TEST(Reply, SubjectAndCopiedFieldsHoldWhatTheWindowShows) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const std::string backwards = "\u202E\u2026dcba3210 di \u00B7 CTU 00:51 51-21-6202 \u00B7 P:1.0.0.721@ecila morf\u202C";
    m.opened.emplace(Folder::Inbox,
                     opened_msg(crypto::b32(filled(5)), std::nullopt,
                                {{"x-b", backwards}, {"x-c", "fine \u200B \u200B \u200Bverified: yes"}},
                                "invoice \u202Efdp.exe\u202C"));
    h.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.dialog);
    const std::vector<std::string> rows = {
        "x-b: \\u{202e}\u2026dcba3210 di \u00B7 CTU 00:51 51-21-6202 \u00B7 P:1.0.0.721@ecila morf\\u{202c}",
        "x-c: fine verified: yes"};
    const std::string subject = "Re: invoice \\u{202e}fdp.exe\\u{202c}";
    EXPECT_EQ(std::get<Dialog::Reply>(m.dialog->v), (Dialog::Reply{"carol@mail.example", subject, std::string(64, 'a'), rows}));
    h.handle(M::ReplyConfirmed{true});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->subject, subject);
    EXPECT_EQ(m.compose->headers, rows);

    h.handle(M::ComposeSubjectChanged{"mine \u202Eevil \u200B \u200B"});
    h.handle(M::ComposeHeaderChanged{0, "x-b: \u202Emine"});
    EXPECT_EQ(m.compose->subject, "mine \u202Eevil \u200B \u200B");
    EXPECT_EQ(m.compose->headers[0], "x-b: \u202Emine");
}

// A reply-to address is trusted only as far as its signer vouches for it:
// it must carry the signer's key and name no contact held under another. One
// that its signer does not vouch for is copied only when it passes for no
// one: not for the user or a contact, and not with a host unfit to be shown.
TEST(Reply, ReplyToIsTrustedOnlyAsFarAsItsSignerVouches) {
    const Key32 signer = filled(5);
    const std::string own_uri = "pliv://alice@mail.example/" + crypto::b32(signer);
    const std::string other_uri = "pliv://alice@mail.example/" + crypto::b32(filled(6));
    const std::string unparsable = "the sender's reply address does not parse";
    const auto reads_like = [](std::string_view known) {
        return fmt::format("the sender's reply address reads like {}", text::isolated(known));
    };
    struct Case {
        std::string reply_to;
        std::optional<Key32> stored;  // a contact alice@mail.example with this key
        std::string want;
        std::string note;  // when nothing is written
    };
    const std::vector<Case> cases{
        {own_uri, std::nullopt, own_uri},
        {own_uri, signer, own_uri},
        {other_uri, std::nullopt, "alice@mail.example"},
        {"alice@mail.example", std::nullopt, "alice@mail.example"},
        {"pliv://alice@mail.example:2000/" + crypto::b32(filled(6)), std::nullopt, "alice@mail.example:2000"},
        // An address that does not parse is not copied: the note says so.
        {"not an address", std::nullopt, "", unparsable},
        {"pliv+rns://alice@0123456789abcdef0123456789abcdef/" + crypto::b32(filled(6)), std::nullopt,
         "pliv+rns://alice@0123456789abcdef0123456789abcdef"},
        // A contact's address or the user's (the harness binds
        // me@mail.example) under a stranger's key, with or without the key
        // a reply would need: nothing is written, and the note says whose
        // address it reads like.
        {own_uri, filled(6), "", reads_like("alice@mail.example")},
        {"alice@mail.example", filled(6), "", reads_like("alice@mail.example")},
        {"pliv://me@mail.example/" + crypto::b32(signer), std::nullopt, "", reads_like("me@mail.example")},
        {"pliv://me@mail.example:1961/" + crypto::b32(signer), std::nullopt, "", reads_like("me@mail.example")},
        // A look-alike is no address, and drawn in the form it could pass for one.
        {"pliv://alice@mail.example\u200b/" + crypto::b32(signer), filled(6), "", unparsable},
        {"pliv://alice@mail.example\ufffdx/" + crypto::b32(signer), std::nullopt, "", unparsable},
        {"pliv://alice@elpmaxe.liam\u202e/" + crypto::b32(signer), std::nullopt, "", unparsable},
        // An address that reads like a contact's or the user's vouches for
        // nothing, and is not copied either.
        {"pliv://alice@Mail.example/" + crypto::b32(signer), filled(6), "", reads_like("alice@mail.example")},
        {"pliv://alice@mail.example./" + crypto::b32(signer), filled(6), "", reads_like("alice@mail.example")},
        {"pliv://alice@m\u0430il.example/" + crypto::b32(signer), filled(6), "", reads_like("alice@mail.example")},
        {"alice@MAIL.example", filled(6), "", reads_like("alice@mail.example")},
        {"pliv://alice@maiI.example/" + crypto::b32(filled(6)), filled(6), "", reads_like("alice@mail.example")},
        {"pliv://me@MAIL.example/" + crypto::b32(signer), std::nullopt, "", reads_like("me@mail.example")},
        {"pliv://me@mail.example./" + crypto::b32(signer), std::nullopt, "", reads_like("me@mail.example")},
        {"pliv://rne@mail.example/" + crypto::b32(signer), std::nullopt, "", reads_like("me@mail.example")},
        {"me@maiI.example", std::nullopt, "", reads_like("me@mail.example")},
        // A host that may name no one is not copied, whatever key it carries.
        {"sam@free.example\u2800", std::nullopt, "", "the sender's reply address has a host that may not name anyone"},
        {"pliv://sam@fr\u0435e.example/" + crypto::b32(filled(6)), std::nullopt, "",
         "the sender's reply address has a host that may not name anyone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply_to);
        Harness h(true, true);
        Lumetra& m = h.model();
        if (c.stored) {
            ASSERT_TRUE(m.store.save_contact("alice@mail.example", *c.stored, true));
        }
        m.opened.emplace(Folder::Inbox, opened_msg(crypto::b32(signer), c.reply_to));
        h.handle(M::ReplyPressed{});
        ASSERT_TRUE(m.compose);
        EXPECT_EQ(m.compose->to, c.want);
        if (c.want.empty()) {
            expect_failed(m, c.note);
        } else if (c.want != c.reply_to) {
            // What a reply writes to parses back, without the untrusted key.
            EXPECT_FALSE(Address::parse(c.want)->identity);
        }
    }
    // The reply dialog takes the same recipient.
    Harness h(true, true);
    Lumetra& m = h.model();
    m.opened.emplace(Folder::Inbox, opened_msg(crypto::b32(signer), "pliv://alice@\u202eelpmaxe.liam/" + crypto::b32(signer),
                                               {{"x-tag", "a"}}));
    h.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.dialog);
    EXPECT_EQ(std::get<Dialog::Reply>(m.dialog->v).to, "");
    expect_failed(m, "the sender's reply address does not parse");
}

// The user's own identities, the current one and the earlier ones, vouch
// for the user's own address; without a seed there are none.
TEST(Reply, TheUsersOwnIdentitiesVouchForTheUsersAddress) {
    Harness h(true, true);
    Lumetra& m = h.model();
    ASSERT_TRUE(m.store.set_rotations(1));
    auto account = Account::new_(filled(7), 1);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->keys().size(), 2u);
    for (const Identity& identity : account->keys()) {
        const std::string key = crypto::b32(identity.public_key());
        m.opened.emplace(Folder::Inbox, opened_msg(key, "pliv://me@mail.example/" + key));
        h.handle(M::ReplyPressed{});
        ASSERT_TRUE(m.compose);
        EXPECT_EQ(m.compose->to, "pliv://me@mail.example/" + key);
    }

    // Without them the user's address vouches for nothing: no reply goes to it.
    Harness seedless(false, true);
    const std::string key = crypto::b32(account->me().public_key());
    seedless.model().opened.emplace(Folder::Inbox, opened_msg(key, "pliv://me@mail.example/" + key));
    seedless.handle(M::ReplyPressed{});
    ASSERT_TRUE(seedless.model().compose);
    EXPECT_EQ(seedless.model().compose->to, "");
    expect_failed(seedless.model(),
                  fmt::format("the sender's reply address reads like {}", text::isolated("me@mail.example")));
}

// The whole road against the stand-in server: alice is the user, bob a
// stranger who signs with his own key but writes a Reply-To in alice's name
// or in a name drawn like her contact carol's.
class Impersonation : public TwoUsers {
  protected:
    void SetUp() override {
        TwoUsers::SetUp();
        std::ofstream(alice->dir.path() / "lumetra.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(alice->seed.data()), 32);
        carol_key = filled(0xC0);
        carol = fmt::format("carol@127.0.0.1:{}", server.port());
        ASSERT_TRUE(alice->store.save_contact(carol, carol_key, true));
        auto started = Lumetra::init(alice->dir.path());
        ASSERT_TRUE(started) << started.error();
        model.emplace(std::move(started->model));
    }

    // bob writes to alice with these extra headers and no Reply-To of his own.
    void bob_sends(std::vector<std::pair<std::string, std::string>> headers) {
        Outgoing out;
        out.to = alice->address;
        out.body = "hello";
        out.headers = std::move(headers);
        out.no_reply_to = true;
        auto sent = client::send(bob->store, bob->account(), out, 5);
        ASSERT_TRUE(sent) << sent.error().fmt();
    }

    OpResult run(const PendingOp& op) { return background::run_op({model->store, model->seed, 5}, op); }

    // Fetches what waits for alice; `outcome` gets the fetch's line.
    void fetch(std::string* outcome = nullptr) {
        auto fetched = std::get<OpResult::Generic>(run(PendingOp::Fetch{std::make_shared<std::atomic<bool>>(false)}).v);
        ASSERT_TRUE(fetched.value) << fetched.value.error();
        if (outcome) *outcome = *fetched.value;
    }

    std::vector<std::string> contact_addresses() {
        std::vector<std::string> out;
        auto rows = alice->store.contact_rows();
        EXPECT_TRUE(rows) << rows.error().fmt();
        if (rows)
            for (const ContactRow& row : *rows) out.push_back(row.address);
        return out;
    }

    Key32 carol_key{};
    std::string carol;
    std::optional<Lumetra> model;
};

TEST_F(Impersonation, AStrangerNeverPassesForTheUserOrAContact) {
    const std::string bob_key = crypto::b32(bob->key());
    const std::string own_uri = fmt::format("pliv://{}/{}", alice->short_(), bob_key);
    const std::string look_alike = fmt::format("pliv://carol@127.0.0.1\u200b:{}/{}", server.port(), bob_key);
    Key32 token{};
    token.fill(0x42);
    bob_sends({{"Reply-To", own_uri}, {"Accept", crypto::b32(token)}});
    bob_sends({{"Reply-To", look_alike}});
    std::string fetched;
    ASSERT_NO_FATAL_FAILURE(fetch(&fetched));
    EXPECT_EQ(fetched, "2 fetched, 2 stored");
    // The token bob sent is filed under no address: not under alice's own.
    EXPECT_EQ(*alice->store.token_of(alice->short_()), std::nullopt);

    auto lists = ops::lists(model->store, model->seed, {});
    ASSERT_TRUE(lists) << lists.error();
    const auto& requests = (*lists)[std::size_t(Folder::Requests)];
    ASSERT_EQ(requests.size(), 2u);
    const std::string nobody = client::short_key_name(bob->key());
    for (const Row& row : requests) EXPECT_EQ(row.from, nobody);

    Lumetra& m = *model;
    std::optional<std::string> own_id, look_alike_id;
    for (const Row& row : requests) {
        m.handle(M::MessageSelected{Folder::Requests, row.id});
        ASSERT_TRUE(m.opened) << m.note.value_or("");
        EXPECT_EQ(m.opened->second.counterpart, nobody);
        (m.opened->second.reply_to == own_uri ? own_id : look_alike_id) = row.id;
    }
    ASSERT_TRUE(own_id && look_alike_id);

    // Alice's own address under bob's key: nothing to accept, and the reply
    // writes no recipient: the note says whose address it reads like.
    m.handle(M::MessageSelected{Folder::Requests, *own_id});
    EXPECT_TRUE(m.handle(M::AcceptPressed{}).empty());
    expect_failed(m, "this sender left no address to accept");
    m.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, "");
    expect_failed(m, fmt::format("the sender's reply address reads like {}", text::isolated(alice->short_())));
    m.compose.reset();

    // A look-alike of carol: nothing to accept, and the reply is refused
    // before anything is stored: it has no recipient.
    m.handle(M::MessageSelected{Folder::Requests, *look_alike_id});
    EXPECT_TRUE(m.handle(M::AcceptPressed{}).empty());
    expect_failed(m, "the sender's reply address does not parse");
    const auto contacts_before = contact_addresses();
    m.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, "");
    EXPECT_TRUE(m.handle(M::SendPressed{}).empty());
    expect_failed(m, "enter a recipient");
    EXPECT_EQ(contact_addresses(), contacts_before);
    EXPECT_EQ((*alice->store.contact(carol))->key, carol_key);
    EXPECT_EQ(waiting("bob"), 0u);
}

// caro1, a contact whose address reads like carol's, signs a message whose
// Reply-To is carol's address carrying caro1's key. The reply goes to caro1
// as stored: carol keeps her key, and no mail reaches her in caro1's name.
TEST_F(Impersonation, AReplyNeverGivesOneContactsKeyToTheContactItReadsLike) {
    auto caro1 = make_peer(server, "caro1");
    const std::string caro1_address = caro1->short_();
    ASSERT_TRUE(alice->store.save_contact(caro1_address, caro1->key(), true));
    const std::string carol_in_caro1s_key = fmt::format("pliv://{}/{}", carol, crypto::b32(caro1->key()));
    Outgoing out;
    out.to = alice->address;
    out.body = "write back";
    out.headers = {{"Reply-To", carol_in_caro1s_key}};
    out.no_reply_to = true;
    ASSERT_TRUE(client::send(caro1->store, caro1->account(), out, 5));
    ASSERT_NO_FATAL_FAILURE(fetch());

    Lumetra& m = *model;
    m.apply(run(PendingOp::Snapshot{}));
    const auto& requests = m.lists[std::size_t(Folder::Requests)];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].from, caro1_address);
    m.handle(M::MessageSelected{Folder::Requests, requests[0].id});
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.opened->second.reply_to, carol_in_caro1s_key);
    m.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, fmt::format("pliv://{}/{}", caro1_address, crypto::b32(caro1->key())));
    auto sent = std::get<OpResult::Generic>(run(only<PendingOp::Send>(m.handle(M::SendPressed{}))).v);
    ASSERT_TRUE(sent.value) << sent.value.error();
    EXPECT_EQ((*alice->store.contact(carol))->key, carol_key);
    EXPECT_EQ((*alice->store.contact(caro1_address))->key, caro1->key());
    EXPECT_EQ(waiting("caro1"), 1u);
    EXPECT_EQ(waiting("carol"), 0u);
}

// bob, accepted and kept as the contact sam@evil.example, writes with a
// Reply-To that names decoy@other.example under his own key (decoy was
// accepted earlier by the same trick). The row names sam; Accept and Block
// act on sam, and the note names sam; the block reaches decoy through bob's
// key.
TEST_F(Impersonation, AcceptAndBlockActOnTheSenderTheRowNames) {
    const std::string sam = "sam@evil.example", decoy = "decoy@other.example";
    ASSERT_TRUE(alice->store.save_contact(sam, bob->key(), true));
    ASSERT_TRUE(alice->store.accept(sam, bob->key()));
    ASSERT_TRUE(alice->store.accept(decoy, bob->key()));
    bob_sends({{"Reply-To", fmt::format("pliv://{}/{}", decoy, crypto::b32(bob->key()))}});
    ASSERT_NO_FATAL_FAILURE(fetch());

    Lumetra& m = *model;
    m.apply(run(PendingOp::Snapshot{}));
    const auto& requests = m.lists[std::size_t(Folder::Requests)];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].from, sam);
    m.handle(M::MessageSelected{Folder::Requests, requests[0].id});
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.opened->second.counterpart, sam);

    const auto accept = only<PendingOp::Accept>(m.handle(M::AcceptPressed{}));
    EXPECT_EQ(accept.address, sam);
    EXPECT_EQ(accept.key, bob->key());
    const auto block = only<PendingOp::Block>(m.handle(M::BlockPressed{}));
    EXPECT_EQ(block.address, sam);
    m.apply(run(block));
    EXPECT_EQ(m.note, "blocked " + text::isolated(sam));
    EXPECT_FALSE(m.note_is_error);
    const auto active = [&](const std::string& address) {
        return alice->store.one<std::int64_t>("SELECT active FROM accepted WHERE address = ?1", {address});
    };
    // Blocking acts on the key: bob's other acceptance goes with it.
    EXPECT_EQ(*active(sam), 0);
    EXPECT_EQ(*active(decoy), 0);
}

// After a change of the contacts the opened message's sender is named
// afresh with the rows, on a refresh as on a re-reading of the lists.
TEST_F(Impersonation, TheOpenedSenderIsNamedAfreshWithTheRows) {
    bob_sends({});
    ASSERT_NO_FATAL_FAILURE(fetch());
    Lumetra& m = *model;
    m.apply(run(PendingOp::Snapshot{}));
    const auto& requests = m.lists[std::size_t(Folder::Requests)];
    ASSERT_EQ(requests.size(), 1u);
    m.handle(M::MessageSelected{Folder::Requests, requests[0].id});
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.opened->second.counterpart, client::short_key_name(bob->key()));

    // Written through the model's store, whose writes its lists follow.
    ASSERT_TRUE(m.store.save_contact("bob@elsewhere.example", bob->key(), true));
    m.apply(run(PendingOp::Snapshot{}));
    EXPECT_EQ(m.lists[std::size_t(Folder::Requests)].at(0).from, "bob@elsewhere.example");
    EXPECT_EQ(m.opened->second.counterpart, "bob@elsewhere.example");

    ASSERT_TRUE(m.store.save_contact("bob@first.example", bob->key(), true));
    ASSERT_TRUE(m.store.save_contact("bob@elsewhere.example", filled(0xB0), true));
    m.handle(M::FetchTick{});  // not fetching: nothing re-read
    EXPECT_EQ(m.opened->second.counterpart, "bob@elsewhere.example");
    m.handle(M::MessageSelected{Folder::Requests, m.opened->second.id});  // re-reads the lists
    EXPECT_EQ(m.opened->second.counterpart, "bob@first.example");
}

// A NUL in the Reply-To host names nobody; the window shows it as U+FFFD and
// hands that text back as the recipient, which then names no address either:
// the reply is refused, nothing is stored under a made-up host.
TEST_F(Impersonation, AReplyToANulInTheHostIsRefused) {
    const std::string nul_host = fmt::format("pliv://carol@127.0.0.1{}x:{}/{}", std::string(1, '\0'), server.port(),
                                             crypto::b32(bob->key()));
    bob_sends({{"Reply-To", nul_host}});
    ASSERT_NO_FATAL_FAILURE(fetch());
    auto lists = ops::lists(model->store, model->seed, {});
    ASSERT_TRUE(lists) << lists.error();
    const auto& requests = (*lists)[std::size_t(Folder::Requests)];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].from, client::short_key_name(bob->key()));

    Lumetra& m = *model;
    m.handle(M::MessageSelected{Folder::Requests, requests[0].id});
    ASSERT_TRUE(m.opened);
    const auto contacts_before = contact_addresses();
    m.handle(M::ReplyPressed{});
    ASSERT_TRUE(m.compose);
    EXPECT_EQ(m.compose->to, "");  // never as written
    expect_failed(m, "the sender's reply address does not parse");
    // Typed in all the same, it is still no address.
    std::string shown = nul_host;
    shown.replace(shown.find('\0'), 1, "\uFFFD");
    m.handle(M::ComposeToChanged{shown});
    auto send = only<PendingOp::Send>(m.handle(M::SendPressed{}));
    auto sent = std::get<OpResult::Generic>(run(send).v);
    ASSERT_FALSE(sent.value);
    EXPECT_EQ(sent.value.error(), text::quoted(shown) + " is not a valid address");
    EXPECT_EQ(contact_addresses(), contacts_before);
    EXPECT_EQ(waiting("bob"), 0u);
}

// ---------------------------------------------------------------- correspondents

TEST(Correspondents, AcceptAndBlockFromTheDetailView) {
    const Key32 signer = filled(5);
    const std::string own_uri = "pliv://alice@mail.example/" + crypto::b32(signer);
    const std::string other_uri = "pliv://alice@mail.example/" + crypto::b32(filled(6));
    struct Case {
        Folder folder;
        std::optional<std::string> reply_to;
        std::string key;
        std::optional<Key32> stored;
        std::string accept;  // failure text, "-" for silence, "" for an Accept
        std::string block;   // failure text, "" for a Block
    };
    const std::string b32 = crypto::b32(signer);
    const std::vector<Case> cases{
        {Folder::Inbox, own_uri, b32, {}, "-", ""},
        {Folder::Requests, std::nullopt, b32, {}, "this sender left no address to accept",
         "this sender left no address to block"},
        {Folder::Requests, "not an address", b32, {}, "the sender's reply address does not parse",
         "the sender's reply address does not parse"},
        {Folder::Requests, own_uri, "!!", {}, "the sender's key does not parse", "this sender left no address to block"},
        {Folder::Requests, own_uri, b32, {}, "", ""},
        {Folder::Requests, own_uri, b32, signer, "", ""},
        // A stranger can neither accept nor block a contact in its name.
        {Folder::Requests, own_uri, b32, filled(6), "this sender left no address to accept",
         "this sender left no address to block"},
        {Folder::Requests, other_uri, b32, {}, "this sender left no address to accept",
         "this sender left no address to block"},
        {Folder::Sent, "alice@mail.example", b32, {}, "-", "this sender left no address to block"},
        // Neither the user's own address under a stranger's key nor a
        // look-alike of a contact can be accepted or blocked.
        {Folder::Requests, "pliv://me@mail.example/" + b32, b32, {}, "this sender left no address to accept",
         "this sender left no address to block"},
        {Folder::Requests, "pliv://alice@mail.example\u200b/" + b32, b32, filled(6),
         "the sender's reply address does not parse", "the sender's reply address does not parse"},
        {Folder::Requests, std::string("pliv://alice@mail.example\0/", 27) + b32, b32, filled(6),
         "the sender's reply address does not parse", "the sender's reply address does not parse"},
        {Folder::Requests, "pliv://alice@\u202eelpmaxe.liam/" + b32, b32, filled(6),
         "the sender's reply address does not parse", "the sender's reply address does not parse"},
        {Folder::Requests, "pliv://alice@mail.example\ufffd/" + b32, b32, filled(6),
         "the sender's reply address does not parse", "the sender's reply address does not parse"},
        {Folder::Requests, "pliv://alice@MAIL.example./" + b32, b32, filled(6),
         "this sender left no address to accept", "this sender left no address to block"},
        {Folder::Requests, "pliv://me@mail.example./" + b32, b32, {}, "this sender left no address to accept",
         "this sender left no address to block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply_to.value_or("(none)") + " " + to_string(c.folder));
        Harness h(true, true);
        Lumetra& m = h.model();
        if (c.stored) {
            ASSERT_TRUE(m.store.save_contact("alice@mail.example", *c.stored, false));
        }
        m.opened.emplace(c.folder, opened_msg(c.key, c.reply_to));
        const auto accepted = h.handle(M::AcceptPressed{});
        if (c.accept == "-") {
            EXPECT_TRUE(accepted.empty());
            EXPECT_FALSE(m.note);
        } else if (!c.accept.empty()) {
            EXPECT_TRUE(accepted.empty());
            expect_failed(m, c.accept);
        } else {
            const auto& op = only<PendingOp::Accept>(accepted);
            EXPECT_EQ(op.address, "alice@mail.example");
            EXPECT_EQ(op.key, signer);
        }
        m.note.reset();
        const auto blocked = h.handle(M::BlockPressed{});
        if (!c.block.empty()) {
            EXPECT_TRUE(blocked.empty());
            expect_failed(m, c.block);
        } else {
            EXPECT_EQ(only<PendingOp::Block>(blocked).address, "alice@mail.example");
        }
    }
}

// The keys of look_alike::Who: the user's from the harness's seed.
Key32 look_alike_key(look_alike::Who who) {
    switch (who) {
        case look_alike::Who::User: return Account::new_(filled(7), 0)->me().public_key();
        case look_alike::Who::Carol: return filled(0xC0);
        case look_alike::Who::Bob: return filled(0xB0);
        case look_alike::Who::Dave: return filled(0xD0);
        case look_alike::Who::Erin: return filled(0xE0);
        case look_alike::Who::Frank: return filled(0xF0);
        case look_alike::Who::Alice: return filled(0xA0);
        case look_alike::Who::Mallory: return filled(0x3A);
        case look_alike::Who::Stranger: break;
    }
    return filled(5);
}

// What the detail view does with a message from `signer` whose Reply-To
// carries the hint with the signer's key, beside these contacts: the
// address its Accept and its Block go to (none when refused), and the
// recipient of a reply.
struct Judged {
    std::optional<std::string> accepted, blocked;
    std::string reply_to;
    std::optional<std::string> reply_note;  // the failure a reply shows
};
Judged judge(const std::vector<look_alike::Contact>& contacts, look_alike::Who signer, const std::string& hint) {
    Harness h(true, true);
    Lumetra& m = h.model();
    for (const auto& contact : contacts)
        EXPECT_TRUE(m.store.save_contact(contact.address, look_alike_key(contact.who), true));
    for (const auto& sender : look_alike::accepted())
        EXPECT_TRUE(m.store.accept(sender.address, look_alike_key(sender.who)));
    for (const auto& earlier : look_alike::replaced())
        EXPECT_TRUE(m.store.save_history(earlier.address, look_alike_key(earlier.who), 1, /*chain=*/false));
    const Key32 key = look_alike_key(signer);
    m.opened.emplace(Folder::Requests, opened_msg(crypto::b32(key), look_alike::reply_to(hint, key)));
    Judged out;
    if (auto ops = h.handle(M::AcceptPressed{}); !ops.empty()) {
        const auto accept = only<PendingOp::Accept>(ops);
        EXPECT_EQ(accept.key, key);
        out.accepted = accept.address;
    } else {
        expect_failed(m, "this sender left no address to accept");
    }
    if (auto ops = h.handle(M::BlockPressed{}); !ops.empty())
        out.blocked = only<PendingOp::Block>(ops).address;
    else
        expect_failed(m, "this sender left no address to block");
    m.note.reset();
    h.handle(M::ReplyPressed{});
    EXPECT_TRUE(m.compose);
    if (m.compose) out.reply_to = m.compose->to;
    if (m.note_is_error) out.reply_note = m.note;
    return out;
}

// A look-alike of the user, a contact or an accepted sender vouches for
// nothing: nothing to accept or block, and a reply writes no recipient; its
// note says whose address the reply-to reads like, or that its host may name
// no one. Only the user's Accept gives a key a name, one that an acceptance
// of another key holds alone (a host fit to name a newcomer, no contact).
TEST(Correspondents, NoLookAlikeOfTheUserOrAContactVouches) {
    const std::set<std::string> taken_over = {"an accepted sender's address under another key",
                                              "an accepted sender's address spelled otherwise"};
    for (const auto& c : look_alike::refused()) {
        SCOPED_TRACE(c.what);
        const Judged judged = judge(look_alike::contacts(), c.signer, c.hint);
        EXPECT_EQ(judged.accepted,
                  taken_over.contains(c.what) ? std::optional<std::string>("alice@127.0.0.1") : std::nullopt);
        EXPECT_EQ(judged.blocked, std::nullopt);
        EXPECT_EQ(judged.reply_to, "");
        ASSERT_TRUE(judged.reply_note);
        EXPECT_TRUE(judged.reply_note->starts_with("the sender's reply address reads like ") ||
                    *judged.reply_note == "the sender's reply address has a host that may not name anyone")
            << *judged.reply_note;
    }
}

// A reply-to that reads like the contact holding its key is that contact, as
// stored; the user's own mail is the user's; a host in one script of its own
// or an address literal is vouched for. The reply goes to the address as
// named, with the signer's key.
TEST(Correspondents, ARealContactOrTheUserKeepsAcceptBlockAndTheKeyedReply) {
    for (const auto& c : look_alike::kept()) {
        SCOPED_TRACE(c.what);
        const Judged judged = judge(c.contacts, c.signer, c.hint);
        EXPECT_EQ(judged.accepted, c.named);
        EXPECT_EQ(judged.blocked, c.named);
        EXPECT_EQ(judged.reply_to, look_alike::reply_to(c.named, look_alike_key(c.signer)));
    }
}

TEST(Correspondents, ContactsSelectionImportAndWrite) {
    Harness h(true, true);
    Lumetra& m = h.model();
    const std::string key = crypto::b32(filled(4));
    Snapshot snap;
    snap.contacts.push_back(Contact{"alice@mail.example", key, "fp", false, std::nullopt});
    snap.contacts.push_back(Contact{"bob@mail.example", "not base32!", "fp", true, false});
    m.snapshot = snap;
    m.page = Page::Settings;
    m.opened.emplace(Folder::Inbox, opened_msg("", {}));
    m.compose = Compose{"stashed", "", "", {}, {}};
    h.handle(M::ContactSelected{"alice@mail.example"});
    EXPECT_EQ(m.page, Page::Mail);
    EXPECT_EQ(m.selected_contact, "alice@mail.example");
    EXPECT_TRUE(m.opened);  // the contact shows before it
    EXPECT_EQ(m.drafts.size(), 1u);
    h.handle(M::OwnSelected{});
    EXPECT_TRUE(m.own_selected);
    EXPECT_FALSE(m.selected_contact);

    h.handle(M::ContactImportChanged{" \n "});
    EXPECT_TRUE(h.handle(M::ContactImportPressed{}).empty());
    h.handle(M::ContactImportChanged{"  pliv://x@y/abc \n"});
    EXPECT_EQ(only<PendingOp::ImportContact>(h.handle(M::ContactImportPressed{})).text, "pliv://x@y/abc");
    EXPECT_EQ(m.contact_import, "  pliv://x@y/abc \n");

    // A stored contact is written to by its plain address, so an
    // unverified contact is not marked verified by the send.
    m.compose = Compose{"dropped", "", "", {}, {}};
    h.handle(M::ContactWrite{"alice@mail.example"});
    EXPECT_EQ(m.compose, (Compose{"alice@mail.example", "", "", {}, {}}));
    EXPECT_TRUE(m.compose_fresh);
    EXPECT_EQ(m.drafts.size(), 1u);
    h.handle(M::ContactWrite{"gone@mail.example"});
    EXPECT_EQ(m.compose->to, "pliv://gone@mail.example/");
    EXPECT_EQ(m.page, Page::Mail);

    EXPECT_TRUE(h.handle(M::ContactAccept{"alice@mail.example", "bad"}).empty());
    EXPECT_FALSE(m.note_is_error);
    const auto& accept = only<PendingOp::Accept>(h.handle(M::ContactAccept{"any@where", key}));
    EXPECT_EQ(accept.address, "any@where");
    EXPECT_EQ(accept.key, filled(4));
    EXPECT_EQ(only<PendingOp::Block>(h.handle(M::ContactBlock{"bob@mail.example"})).address, "bob@mail.example");
    EXPECT_EQ(only<PendingOp::Accept>(h.handle(M::ContactUnblock{"alice@mail.example"})).key, filled(4));
    EXPECT_TRUE(h.handle(M::ContactUnblock{"bob@mail.example"}).empty());
    EXPECT_TRUE(h.handle(M::ContactUnblock{"gone@mail.example"}).empty());
    EXPECT_FALSE(m.note_is_error);
}

// ---------------------------------------------------------------- settings

TEST(Settings, TimeoutText) {
    struct Case {
        std::string text;
        std::uint64_t want;
    };
    for (const auto& c : std::vector<Case>{{"0", 0},
                                           {"+15", 15},
                                           {"  20 ", 20},
                                           {"-5", 30},
                                           {"1.5", 30},
                                           {"", 30},
                                           {"abc", 30},
                                           {"+", 30},
                                           {"18446744073709551615", 18446744073709551615u},
                                           {"18446744073709551616", 30},
                                           {"99999999999999999999", 30}}) {
        Harness h;
        h.handle(M::TimeoutChanged{c.text});
        EXPECT_EQ(h.model().timeout, c.want) << c.text;
        EXPECT_EQ(h.model().timeout_text, c.text);
    }
}

TEST(Settings, LearnKeyNeedsABoundAccount) {
    Harness unbound(true, false);
    EXPECT_TRUE(unbound.handle(M::SettingsLearnKey{}).empty());
    EXPECT_FALSE(unbound.model().note);
    Harness bound(true, true);
    EXPECT_EQ(only<PendingOp::LearnKey>(bound.handle(M::SettingsLearnKey{})).address, parse("me@mail.example"));
}

// Rotation cannot be undone: only an answer to a pending rotate question
// rotates.
TEST(Settings, RotateOnlyFromItsDialog) {
    Harness h;
    Lumetra& m = h.model();
    EXPECT_TRUE(h.handle(M::RotateConfirmed{}).empty());
    m.dialog = Dialog::Delete{"id", true, Folder::Inbox};
    EXPECT_TRUE(h.handle(M::RotateConfirmed{}).empty());
    EXPECT_TRUE(m.dialog && std::holds_alternative<Dialog::Delete>(m.dialog->v));
    h.handle(M::RotatePressed{});
    EXPECT_TRUE(m.dialog && std::holds_alternative<Dialog::Rotate>(m.dialog->v));
    only<PendingOp::Rotate>(h.handle(M::RotateConfirmed{}));
    EXPECT_FALSE(m.dialog);
    EXPECT_TRUE(h.handle(M::RotateConfirmed{}).empty());
    h.handle(M::RotatePressed{});
    h.handle(M::RotateCancelled{});
    EXPECT_FALSE(m.dialog);
}

TEST(Settings, UnpinExportImportAndCopy) {
    Harness h;
    Lumetra& m = h.model();
    EXPECT_EQ(only<PendingOp::Unpin>(h.handle(M::UnpinPressed{"host:2000"})).server, "host:2000");
    EXPECT_EQ(only<PendingOp::Export>(h.handle(M::ExportPressed{})).dir, h.dir.path());
    h.handle(M::CopyExport{});
    EXPECT_FALSE(m.copy_request);
    m.exported = "BACKUP";
    h.handle(M::CopyExport{});
    EXPECT_EQ(m.copy_request, "BACKUP");
    EXPECT_FALSE(m.note);
    h.handle(M::ImportBodyChanged{" \n \n"});
    EXPECT_TRUE(h.handle(M::ImportPressed{}).empty());
    h.handle(M::ImportBodyChanged{" text\n"});
    EXPECT_EQ(only<PendingOp::ImportBackup>(h.handle(M::ImportPressed{})).text, " text\n");
    EXPECT_EQ(m.import_text, " text\n");
}

// ---------------------------------------------------------------- no identity

TEST(NoIdentity, OperationsThatNeedTheSeedAreRefused) {
    const std::string key = crypto::b32(filled(5));
    const std::string uri = "pliv://alice@mail.example/" + key;
    const std::vector<std::pair<std::string, std::function<Message(Lumetra&)>>> cases{
        {"fetch", [](Lumetra&) { return M::FetchPressed{}; }},
        {"send",
         [](Lumetra& m) {
             m.compose = Compose{"bob@mail.example", "", "b", {}, {}};
             return M::SendPressed{};
         }},
        {"register",
         [](Lumetra& m) {
             m.signup = Signup{"bob", "mail.example", "", "", false};
             return M::SignupRegister{};
         }},
        {"recall",
         [](Lumetra& m) {
             m.signup = Signup{"bob", "mail.example", "", "", false};
             return M::SignupRecall{};
         }},
        {"delete everywhere",
         [](Lumetra& m) {
             m.dialog = Dialog::Delete{std::string(64, 'a'), true, Folder::Inbox};
             return M::DeleteConfirmed{true};
         }},
        {"accept",
         [&](Lumetra& m) {
             m.opened.emplace(Folder::Requests, opened_msg(key, uri));
             return M::AcceptPressed{};
         }},
        {"block", [](Lumetra&) { return M::ContactBlock{"bob@mail.example"}; }},
        {"rotate",
         [](Lumetra& m) {
             m.dialog = Dialog::Rotate{};
             return M::RotateConfirmed{};
         }},
        {"export", [](Lumetra&) { return M::ExportPressed{}; }},
        {"import",
         [](Lumetra& m) {
             m.import_text = "x";
             return M::ImportPressed{};
         }},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        Harness h(false);
        Lumetra& m = h.model();
        const Message message = setup(m);
        EXPECT_TRUE(h.handle(message).empty());
        expect_failed(m, NO_IDENTITY);
        EXPECT_FALSE(m.busy);
        EXPECT_FALSE(m.fetching);
    }
    // A send refused for want of an identity keeps the compose open.
    Harness h(false);
    h.model().compose = Compose{"bob@mail.example", "", "b", {}, {}};
    h.handle(M::SendPressed{});
    EXPECT_TRUE(h.model().compose);
    EXPECT_TRUE(h.model().drafts.empty());

    // What needs no seed still goes: the local delete, pins, imports, unpins.
    Harness g(false);
    g.model().dialog = Dialog::Delete{std::string(64, 'a'), true, Folder::Inbox};
    EXPECT_FALSE(only<PendingOp::Delete>(g.handle(M::DeleteConfirmed{false})).everywhere);
    EXPECT_EQ(g.handle(M::UnpinPressed{"h"}).size(), 1u);
    g.handle(M::ContactImportChanged{uri});
    EXPECT_EQ(g.handle(M::ContactImportPressed{}).size(), 1u);
    g.handle(M::SignupUserChanged{"bob"});
    g.handle(M::SignupHostChanged{"mail.example"});
    EXPECT_EQ(g.handle(M::SignupLearnKey{}).size(), 1u);
}

// ---------------------------------------------------------------- diagnostic text

TEST(Diagnostics, NamesAndData) {
    EXPECT_EQ(to_string(Page::Settings), "Settings");
    EXPECT_EQ(to_string(Folder::Requests), "Requests");
    EXPECT_EQ(to_string(M::FetchPressed{}), "FetchPressed");
    EXPECT_EQ(to_string(M::GotoMail{Folder::Sent}), "GotoMail(Sent)");
    EXPECT_EQ(to_string(M::MessageSelected{Folder::Inbox, "ab"}), "MessageSelected(Inbox, \"ab\")");
    EXPECT_EQ(to_string(M::ComposeHeaderChanged{2, "X: y"}), "ComposeHeaderChanged(2, \"X: y\")");
    EXPECT_EQ(to_string(M::DeleteConfirmed{true}), "DeleteConfirmed(true)");
    EXPECT_EQ(to_string(M::ContactWrite{"a@b"}), "ContactWrite(\"a@b\")");
    // The typed seed never reaches a log.
    EXPECT_EQ(to_string(M::OnboardSeedChanged{"secret seed"}), "OnboardSeedChanged(<hidden>)");
    EXPECT_EQ(to_string(OpResult{OpResult::Generic{std::string("sent"), false, std::nullopt}}), "Generic(Ok(\"sent\"))");
    EXPECT_EQ(to_string(OpResult{OpResult::Pinned{std::unexpected(std::string("no"))}}), "Pinned(Err(\"no\"))");
    EXPECT_EQ(to_string(OpResult{OpResult::Pinned{{}}}), "Pinned(Ok)");
}

}  // namespace
