// One whole run without a window: the model is driven by messages through
// the component framework (with a display that only records), against the
// stand-in server, with its real files in a temporary directory: onboarding,
// registration, a send refused for want of its record in drafts.txt, sending
// to oneself, fetching, opening, deleting, and copying an exported backup.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "background.h"
#include "crypto.h"
#include "mail_server.h"
#include "model.h"
#include "runtime.h"
#include "turn.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class RecordingDisplay final : public runtime::Display {
  public:
    void render(Lumetra&, const runtime::Sender&) override { ++renders; }
    void copy_to_clipboard(const std::string& text) override { clipboard = text; }

    int renders = 0;
    std::optional<std::string> clipboard;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto started = Lumetra::init(dir.path());
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->model.page, Page::Onboard);
        EXPECT_TRUE(started->ops.empty());
        component.start(std::move(started->model), display, std::move(started->ops));
        EXPECT_EQ(display.renders, 1) << "the first page shows before any input";
    }

    Lumetra& model() { return *component.model(); }

    // Posts one message; the update runs later, on the main loop.
    void post(Message message) { ASSERT_TRUE(component.sender().post(std::move(message))); }

    // Turns the main loop until the model satisfies `done`.
    template <class F>
    bool until(F done, std::chrono::seconds limit = 30s) {
        return test_wait::turn_until([&] { return done(model()); }, limit);
    }
    // Until every queued input is handled (no operation is awaited).
    void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // Until the note shows a text that starts with `prefix` and no fetch or
    // refresh is running any more.
    ::testing::AssertionResult settles_with(const std::string& prefix) {
        bool ok = until([&](const Lumetra& m) { return !m.busy && m.note && m.note->starts_with(prefix); });
        if (ok && !model().note_is_error) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "note: " << model().note.value_or("(none)")
                                             << (model().note_is_error ? " (error)" : "");
    }

    TempDir dir;
    MailServer server;
    runtime::Component component;
    RecordingDisplay display;
};

TEST_F(EndToEnd, OnboardRegisterSendFetchOpenDelete) {
    // Onboarding: a new identity, written to the key file at once.
    post(Message::OnboardCreate{});
    post(Message::OnboardSeedSaved{});
    drain();
    ASSERT_EQ(model().page, Page::Signup);
    ASSERT_TRUE(model().seed);
    const std::string key_file = read_file(dir.path() / "lumetra.key");
    ASSERT_EQ(key_file.size(), 32u);
    EXPECT_EQ(std::memcmp(key_file.data(), model().seed->data(), 32), 0);

    // Registration, pinning the server key typed in.
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    const std::string me = "me@" + host;
    post(Message::SignupUserChanged{"me"});
    post(Message::SignupHostChanged{host});
    post(Message::SignupKeyChanged{" " + crypto::b32(server.static_key()) + " "});
    post(Message::SignupRegister{});
    ASSERT_TRUE(settles_with("registered"));
    EXPECT_EQ(model().page, Page::Signup) << "the page stays until the user leaves it";
    ASSERT_TRUE(server.user("me"));
    ASSERT_TRUE(model().snapshot);
    EXPECT_EQ(model().snapshot->who.address, me);
    ASSERT_EQ(model().snapshot->pins.size(), 1u);
    EXPECT_EQ(model().snapshot->pins[0].key, server.static_key());

    post(Message::GotoMail{Folder::Inbox});
    ASSERT_TRUE(until([](const Lumetra& m) { return m.page == Page::Mail && !m.busy; }));

    // A message to oneself.
    post(Message::ComposePressed{});
    post(Message::ComposeToChanged{me});
    post(Message::ComposeSubjectChanged{"note to self"});
    post(Message::ComposeBodyChanged{"remember the milk"});
    drain();

    // A send that cannot be written down first does not start: no
    // connection reaches the server, the form stays as it is, and the note
    // says why. A directory in drafts.txt's place makes the rewrite fail.
    const auto drafts_file = dir.path() / "drafts.txt";
    ASSERT_TRUE(std::filesystem::create_directory(drafts_file));
    const Compose typed = *model().compose;
    const unsigned connections = server.connections();
    post(Message::SendPressed{});
    drain();
    EXPECT_EQ(model().compose, typed);
    EXPECT_FALSE(model().sends_running());
    EXPECT_TRUE(model().note_is_error);
    EXPECT_TRUE(model().note &&
                model().note->starts_with("message not sent: the draft could not be saved (could not write drafts.txt: "))
        << model().note.value_or("");
    EXPECT_EQ(server.connections(), connections);
    std::filesystem::remove(drafts_file);

    post(Message::SendPressed{});
    ASSERT_TRUE(settles_with("sent to \u2068" + me + "\u2069"));
    EXPECT_FALSE(model().compose);
    ASSERT_EQ(model().lists[std::size_t(Folder::Sent)].size(), 1u);
    EXPECT_EQ(model().lists[std::size_t(Folder::Sent)][0].subject, "note to self");
    EXPECT_TRUE(model().drafts.empty()) << "a sent message leaves no draft";
    ASSERT_EQ(server.user("me")->mailbox.size(), 1u) << "the refused send never went";

    // Fetching it: the ticker runs while the fetch does.
    post(Message::FetchPressed{});
    drain();
    EXPECT_EQ(model().busy, "fetching");
    ASSERT_TRUE(settles_with("1 fetched, 1 stored"));
    EXPECT_TRUE(server.user("me")->mailbox.empty()) << "stored mail is deleted on the server";
    // From an address never accepted, it lands among the requests.
    Folder folder = Folder::Inbox;
    std::string id;
    for (Folder f : {Folder::Inbox, Folder::Requests})
        for (const Row& row : model().lists[std::size_t(f)])
            if (row.subject == "note to self") folder = f, id = row.id;
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(model().lists[std::size_t(folder)][0].unread);

    // Opening it marks it read, in the model and in read.txt.
    post(Message::GotoMail{folder});
    ASSERT_TRUE(until([&](const Lumetra& m) { return m.folder == folder && !m.busy; }));
    post(Message::MessageSelected{folder, id});
    drain();
    ASSERT_TRUE(model().opened);
    EXPECT_EQ(model().opened->second.body, "remember the milk");
    EXPECT_EQ(model().opened->second.subject, "note to self");
    EXPECT_TRUE(model().read.ids.contains(id));
    EXPECT_EQ(read_file(dir.path() / "read.txt"), id + "\n");

    // Deleting it here.
    post(Message::DeletePressed{});
    drain();
    ASSERT_TRUE(model().dialog);
    post(Message::DeleteConfirmed{false});
    ASSERT_TRUE(settles_with("deleted"));
    for (const Row& row : model().lists[std::size_t(folder)]) EXPECT_NE(row.id, id);

    // An exported backup goes to the clipboard on request.
    post(Message::ExportPressed{});
    ASSERT_TRUE(until([](const Lumetra& m) { return m.exported.has_value(); }));
    ASSERT_TRUE(model().note && model().note->starts_with("backup written to " + dir.path().string()));
    post(Message::CopyExport{});
    drain();
    EXPECT_EQ(display.clipboard, model().exported);

    // A fresh start from the same directory finds the account: the Mail
    // page and a first snapshot.
    auto again = Lumetra::init(dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->model.page, Page::Mail);
    EXPECT_EQ(again->model.seed, model().seed);
    EXPECT_EQ(again->ops.size(), 1u);
    EXPECT_TRUE(again->model.read.ids.contains(id));

    EXPECT_GT(display.renders, 20);
}

}  // namespace
