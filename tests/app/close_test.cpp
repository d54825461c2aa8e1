// Closing while background work runs: the program (close_while_busy, run as
// a process of its own) returns from main during the first snapshot of a
// store of thousands of messages, and during a fetch of thousands from the
// stand-in server, several times each. Every run must end, with status 0 and
// nothing on standard error: under the sanitizers, a process-wide object
// destroyed under a task that still uses it would be reported there (or
// would leave the exit hanging on its lock). And a close during a rotation
// whose answer is slow waits for it, so that the store follows the server;
// a second registration pressed while the first waits for its answer sends
// nothing.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <span>

#include <fmt/format.h>

#include "account.h"
#include "background.h"
#include "client.h"
#include "crypto.h"
#include "gate.h"
#include "mail_server.h"
#include "message.h"
#include "runtime.h"
#include "store.h"
#include "temp_dir.h"
#include "turn.h"

#ifndef CLOSE_WHILE_BUSY
#error "CLOSE_WHILE_BUSY names the helper program"
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MESSAGES = 3000;
constexpr int RUNS = 4;

struct HelperRun {
    int status = -1;
    std::string errors;
};

// How long one run may take before it counts as hung (a process-wide lock
// destroyed under a task has been seen to hang the exit): it is killed then,
// and "timeout" ends with status 124.
constexpr const char* RUN_LIMIT_SECONDS = "240";

HelperRun run_helper(const char* mode, const fs::path& dir) {
    const std::string program = CLOSE_WHILE_BUSY, where = dir.string();
    const char* argv[] = {"timeout", "--kill-after=10", RUN_LIMIT_SECONDS, program.c_str(), mode, where.c_str(),
                          nullptr};
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    HelperRun run;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &err, &wait_status, &error)) {
        run.errors = error ? error->message : "cannot start the helper";
        g_clear_error(&error);
        return run;
    }
    run.errors = err ? err : "";
    g_free(err);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

// One identity with thousands of messages sealed to it, a store of them, and
// the same messages waiting for it at the stand-in server.
class CloseWhileBusy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new Shared;
        ASSERT_TRUE(shared_->server.start());
        crypto::random_bytes(shared_->seed);
        auto me = Account::new_(shared_->seed, 0);
        ASSERT_TRUE(me);
        Key32 other_seed{};
        crypto::random_bytes(other_seed);
        auto them = Account::new_(other_seed, 0);
        ASSERT_TRUE(them);
        const Key32 my_key = me->me().public_key();
        for (std::size_t i = 0; i < MESSAGES; ++i) {
            auto envelope = message::seal(them->me(), my_key, as_bytes("message " + std::to_string(i)),
                                          1'700'000'000 + i, true);
            ASSERT_TRUE(envelope);
            shared_->envelopes.push_back(std::move(*envelope));
        }
        auto address = Address::parse(fmt::format("me@127.0.0.1:{}", shared_->server.port()));
        ASSERT_TRUE(address);
        shared_->server.add_user("me", my_key);

        // Snapshot: bound, with the messages stored.
        {
            Store store = configured(shared_->stored.path(), *address);
            std::vector<Incoming> page;
            for (const Bytes& envelope : shared_->envelopes)
                page.push_back(Incoming{client::message_id(envelope), envelope, 1'700'000'000, 0, false, {}});
            ASSERT_TRUE(store.store_page(page, std::nullopt));
        }
        // Fetch: bound, the server's key pinned, nothing stored yet.
        {
            Store store = configured(shared_->empty.path(), *address);
            ASSERT_TRUE(store.pin_server("127.0.0.1", shared_->server.port(), shared_->server.static_key()));
        }
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // A configuration directory with the seed and a store bound to the address.
    static Store configured(const fs::path& dir, const Address& address) {
        std::ofstream(dir / "lumetra.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(shared_->seed.data()), 32);
        auto store = Store::open((dir / "lumetra.db").string());
        EXPECT_TRUE(store);
        EXPECT_TRUE(store->set_account(address));
        return std::move(*store);
    }

    // A fresh copy of a prepared directory, for one run.
    static void copy_into(const fs::path& from, const fs::path& to) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // Tops the server's mailbox up to every message again (each fetch
    // deletes what it stored).
    static void refill_mailbox() {
        std::set<Key32> waiting;
        if (auto user = shared_->server.user("me"))
            for (const auto& item : user->mailbox) waiting.insert(item.id);
        for (const Bytes& envelope : shared_->envelopes)
            if (!waiting.contains(client::message_id(envelope))) shared_->server.deliver("me", envelope);
    }

    struct Shared {
        MailServer server;
        Key32 seed{};
        std::vector<Bytes> envelopes;
        TempDir stored, empty;
    };
    static inline Shared* shared_ = nullptr;
};

TEST_F(CloseWhileBusy, DuringTheFirstSnapshot) {
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(i);
        TempDir dir;
        copy_into(shared_->stored.path(), dir.path());
        const HelperRun run = run_helper("snapshot", dir.path());
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
    }
}

TEST_F(CloseWhileBusy, DuringAFetchOfThousands) {
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(i);
        refill_mailbox();
        TempDir dir;
        copy_into(shared_->empty.path(), dir.path());
        const HelperRun run = run_helper("fetch", dir.path());
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
    }
}

struct NoWindow final : runtime::Display {
    void render(Lumetra&, const runtime::Sender&) override {}
    void copy_to_clipboard(const std::string&) override {}
};

// Opens a gate from the main loop that a close turns while it waits (an
// answer let go only once the close is under way).
class OpenedWhileClosing {
  public:
    explicit OpenedWhileClosing(Gate& gate) : gate_(&gate) {
        source_ = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<OpenedWhileClosing*>(data);
                self->source_ = 0;
                self->gate_->open();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    ~OpenedWhileClosing() {
        if (source_) g_source_remove(source_);
    }
    OpenedWhileClosing(const OpenedWhileClosing&) = delete;
    OpenedWhileClosing& operator=(const OpenedWhileClosing&) = delete;

  private:
    Gate* gate_;
    guint source_ = 0;
};

// The stand-in server holding back every REGISTER at a gate until the test
// opens it, and a configuration directory with a seed and the server's key
// pinned.
class HeldRegister : public ::testing::Test {
  protected:
    void SetUp() override {
        server.on_request([&](const MailServer::Request& request) {
            if (request.opcode == MailServer::REGISTER) answer.wait();
        });
        ASSERT_TRUE(server.start());
        crypto::random_bytes(seed);
        std::ofstream(dir.path() / "lumetra.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), 32);
        auto store = Store::open((dir.path() / "lumetra.db").string());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->pin_server("127.0.0.1", server.port(), server.static_key()));
    }
    // However the test ends, the server's thread is let go before the server.
    void TearDown() override { answer.open(); }

    // Binds "me" to identity 0 of the seed, at the server and in the store.
    void bind() {
        auto store = Store::open((dir.path() / "lumetra.db").string());
        ASSERT_TRUE(store);
        auto address = Address::parse(fmt::format("me@127.0.0.1:{}", server.port()));
        ASSERT_TRUE(address);
        ASSERT_TRUE(store->set_account(*address));
        server.add_user("me", Account::new_(seed, 0)->me().public_key());
    }

    Gate answer;
    MailServer server;
    Key32 seed{};
    TempDir dir;
};

// The window closes while the server holds back its answer to a rotation:
// the close waits for it (the server answers only once the close is under
// way), so that when it has ended the store holds the index the server moved
// to, as the note said. Cut short, the account would be left on a key the
// server no longer takes.
TEST_F(HeldRegister, ACloseDuringARotationWaitsForItsAnswer) {
    bind();
    auto started = Lumetra::init(dir.path());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->model.page, Page::Mail);
    const Store store = started->model.store;
    NoWindow window;
    runtime::Component component;
    component.start(std::move(started->model), window, std::move(started->ops));
    ASSERT_TRUE(component.sender().post(Message::RotatePressed{}));
    ASSERT_TRUE(component.sender().post(Message::RotateConfirmed{}));
    ASSERT_TRUE(test_wait::turn_until([&] { return answer.reached(); }, std::chrono::seconds(60)))
        << "the rotation never reached the server";
    EXPECT_TRUE(component.model()->close_waits());

    OpenedWhileClosing opener(answer);
    component.shutdown();
    answer.open();
    EXPECT_EQ(store.rotations().value_or(0), 1u) << "the close did not wait for the rotation";
    const auto user = server.user("me");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->key, Account::new_(seed, 1)->me().public_key());
}

// A second Register pressed while the first waits for the server's answer
// is refused on the note line: one REGISTER reaches the server, and the
// first one's answer binds the account.
TEST_F(HeldRegister, ASecondRegisterMakesNoSecondRequest) {
    auto started = Lumetra::init(dir.path());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->model.page, Page::Signup);
    const Store store = started->model.store;
    NoWindow window;
    runtime::Component component;
    component.start(std::move(started->model), window, std::move(started->ops));
    const runtime::Sender sender = component.sender();
    ASSERT_TRUE(sender.post(Message::SignupUserChanged{"me"}));
    ASSERT_TRUE(sender.post(Message::SignupHostChanged{fmt::format("127.0.0.1:{}", server.port())}));
    ASSERT_TRUE(sender.post(Message::SignupRegister{}));
    ASSERT_TRUE(test_wait::turn_until([&] { return answer.reached(); }, std::chrono::seconds(60)))
        << "the registration never reached the server";

    ASSERT_TRUE(sender.post(Message::SignupRegister{}));
    const std::optional<std::string> refused = "the account is being changed at its server; wait for the outcome";
    EXPECT_TRUE(test_wait::turn_until([&] { return component.model()->note == refused; }, std::chrono::seconds(60)))
        << component.model()->note.value_or("no note");

    answer.open();
    EXPECT_TRUE(test_wait::turn_until([&] { return !component.model()->close_waits(); }, std::chrono::seconds(60)));
    EXPECT_EQ(component.model()->note, "registered");
    component.shutdown();
    EXPECT_EQ(server.requests(MailServer::REGISTER).size(), 1u);
    ASSERT_TRUE(store.account().value_or(std::nullopt));
    EXPECT_EQ(store.account().value()->user, "me");
}

// A backup being written when the window closes (or a signal comes) is
// waited for as a send is, so that it gets its name; when the wait runs out
// first, standard error says that no backup was written. The export is held
// at a gate until the close is under way.
class HeldExport : public ::testing::Test {
  protected:
    void SetUp() override {
        background::before_export = [this] { gate.wait(); };
        Key32 seed{};
        crypto::random_bytes(seed);
        std::ofstream(dir.path() / "lumetra.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), 32);
        auto store = Store::open((dir.path() / "lumetra.db").string());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_account(*Address::parse("me@127.0.0.1:1")));
    }
    void TearDown() override {
        gate.open();
        background::before_export = nullptr;
    }

    // The names in the directory that a backup is given, and every other
    // name of a backup's (its temporary file).
    std::pair<std::vector<std::string>, std::vector<std::string>> backups() const {
        std::vector<std::string> named, other;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("lumetra-backup-") && name.ends_with(".gpliv")) named.push_back(name);
            else if (name.find("backup") != std::string::npos) other.push_back(name);
        }
        return {named, other};
    }

    // Starts the program's component on the directory and presses Export:
    // the export is held at the gate, and the close waits for it.
    void export_held(runtime::Component& component, NoWindow& window) {
        auto started = Lumetra::init(dir.path());
        ASSERT_TRUE(started);
        component.start(std::move(started->model), window, std::move(started->ops));
        ASSERT_TRUE(component.sender().post(Message::ExportPressed{}));
        ASSERT_TRUE(test_wait::turn_until([&] { return gate.reached(); }, std::chrono::seconds(60)))
            << "the export never started";
        EXPECT_TRUE(component.model()->close_waits());
    }

    Gate gate;
    TempDir dir;
};

TEST_F(HeldExport, ACloseWaitsForTheBackupToHaveItsName) {
    NoWindow window;
    runtime::Component component;
    export_held(component, window);
    OpenedWhileClosing opener(gate);
    testing::internal::CaptureStderr();
    component.shutdown();
    const std::string told = testing::internal::GetCapturedStderr();
    const auto [named, other] = backups();
    EXPECT_EQ(named.size(), 1u) << "the close did not wait for the backup";
    EXPECT_TRUE(other.empty()) << other.front();
    EXPECT_EQ(told, "");
}

TEST_F(HeldExport, ABackupCutShortByTheEndIsToldOnStandardError) {
    NoWindow window;
    runtime::Component component;
    export_held(component, window);
    testing::internal::CaptureStderr();
    component.shutdown(std::chrono::milliseconds(0));  // the wait has run out
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, std::string(EXPORT_CUT_SHORT) + "\n");
    EXPECT_TRUE(backups().first.empty());
    // The task goes on alone (the process would end here): let it finish
    // before the directory goes.
    gate.open();
    EXPECT_TRUE(test_wait::turn_until([&] { return backups().first.size() == 1; }, std::chrono::seconds(60)));
}

}  // namespace
