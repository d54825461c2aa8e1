// Choosing and creating the configuration directory.
#include "config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gio/gio.h>

#include "temp_dir.h"

namespace {

using config_dir::Environment;

struct ChoiceCase {
    const char* name;
    Environment env;
    const char* expected;
};

TEST(ConfigDir, ChoosesFromTheEnvironmentThenThePasswordDatabase) {
    const std::string not_utf8 = "/h\xff";
    const ChoiceCase cases[] = {
        {"xdg wins", {"/x", "/h", "/p"}, "/x/lumetra"},
        {"empty xdg is unset", {"", "/h", "/p"}, "/h/.config/lumetra"},
        {"xdg not utf-8", {"/x\xfe", "/h", "/p"}, "/h/.config/lumetra"},
        {"home alone", {std::nullopt, "/h", std::nullopt}, "/h/.config/lumetra"},
        {"no home: password database", {std::nullopt, std::nullopt, "/p"}, "/p/.config/lumetra"},
        {"empty home: password database", {std::nullopt, "", "/p"}, "/p/.config/lumetra"},
        {"home not utf-8: password database", {std::nullopt, not_utf8, "/p"}, "/p/.config/lumetra"},
        {"nothing usable: relative", {std::nullopt, std::nullopt, std::nullopt}, ".config/lumetra"},
        {"empty password home: relative", {std::nullopt, "", ""}, ".config/lumetra"},
        {"utf-8 path kept", {"/tmp/caf\xc3\xa9", std::nullopt, std::nullopt}, "/tmp/caf\xc3\xa9/lumetra"},
    };
    for (const ChoiceCase& c : cases) EXPECT_EQ(config_dir::choose(c.env), std::filesystem::path(c.expected)) << c.name;
}

// One program instance per configuration directory on a session: the usual
// directory under the home keeps the program's identifier, however it is
// reached; any other directory has an identifier of its own, the same for
// every path that leads to it and valid as an application identifier.
TEST(ConfigDir, EachDirectoryHasItsOwnApplicationId) {
    TempDir tmp;
    const auto home = tmp.path() / "home";
    const auto usual = home / ".config" / "lumetra";
    const auto other = tmp.path() / "other" / "lumetra";
    ASSERT_TRUE(config_dir::create(usual));
    ASSERT_TRUE(config_dir::create(other));
    std::filesystem::create_directory_symlink(tmp.path() / "other", tmp.path() / "link");
    const Environment env{std::nullopt, home.string(), std::nullopt};
    const Environment by_passwd{std::nullopt, std::nullopt, home.string()};

    const std::string base = config_dir::APPLICATION_ID;
    EXPECT_EQ(config_dir::application_id(usual, env), base);
    EXPECT_EQ(config_dir::application_id(usual, by_passwd), base);
    EXPECT_EQ(config_dir::application_id(home / ".config" / "." / "lumetra", env), base);

    const std::string own = config_dir::application_id(other, env);
    EXPECT_NE(own, base);
    EXPECT_TRUE(own.starts_with(base + ".")) << own;
    EXPECT_TRUE(g_application_id_is_valid(own.c_str())) << own;
    EXPECT_EQ(config_dir::application_id(tmp.path() / "link" / "lumetra", env), own) << "the same directory";
    EXPECT_EQ(config_dir::application_id(other, Environment{}), own) << "whatever the home";
    EXPECT_NE(config_dir::application_id(usual, Environment{"/elsewhere", "/elsewhere", std::nullopt}), base)
        << "the usual directory of another home";
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ConfigDir, CreatesTheLastComponentPrivateAndTheParentsAsUsual) {
    TempDir tmp;
    const mode_t old_mask = ::umask(022);
    const auto dir = tmp.path() / "a" / "b" / "lumetra";
    ASSERT_TRUE(config_dir::create(dir).has_value());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0755u);
}

TEST(ConfigDir, LeavesAnExistingDirectoryAsItIs) {
    TempDir tmp;
    const auto dir = tmp.path() / "lumetra";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0751);
    std::ofstream(dir / "lumetra.key") << "kept";
    ASSERT_TRUE(config_dir::create(dir).has_value());
    ASSERT_TRUE(config_dir::create(tmp.path().string() + "/lumetra/").has_value());
    EXPECT_EQ(mode_of(dir), 0751u);
    EXPECT_TRUE(std::filesystem::exists(dir / "lumetra.key"));
}

TEST(ConfigDir, ReportsTheSystemErrorText) {
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    auto under_file = config_dir::create(tmp.path() / "file" / "lumetra");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), "Not a directory");
    auto is_file = config_dir::create(tmp.path() / "file");
    ASSERT_FALSE(is_file.has_value());
    EXPECT_EQ(is_file.error(), "File exists");
}

// A child process that takes the directory's lock and holds it until it is
// ended.
class ChildHoldingLock {
  public:
    explicit ChildHoldingLock(const std::filesystem::path& dir) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            auto lock = config_dir::lock(dir);
            const char byte = lock ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        char byte = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~ChildHoldingLock() { end(SIGKILL); }
    ChildHoldingLock(const ChildHoldingLock&) = delete;
    ChildHoldingLock& operator=(const ChildHoldingLock&) = delete;

    bool holds() const { return holds_; }
    // Returns once the child has ended of the signal.
    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// One process owns the directory: while one holds the lock, taking it again
// (from another process, or another open in this one) is refused as held;
// it is free again once its holder lets go, however that process ended.
TEST(ConfigDir, OneProcessHoldsTheLock) {
    TempDir tmp;
    {
        auto held = config_dir::lock(tmp.path());
        ASSERT_TRUE(held) << held.error().text;
        auto second = config_dir::lock(tmp.path());
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held);
        auto moved = std::move(*held);
        EXPECT_FALSE(config_dir::lock(tmp.path())) << "a moved lock is still held";
    }
    EXPECT_TRUE(config_dir::lock(tmp.path()));

    // A child that takes it and is killed: the lock goes with it.
    ChildHoldingLock child(tmp.path());
    ASSERT_TRUE(child.holds());
    auto refused = config_dir::lock(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().held);
    child.end(SIGKILL);
    EXPECT_TRUE(config_dir::lock(tmp.path()));

    // A directory that is not there is no lock, and not held either.
    auto missing = config_dir::lock(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().held);
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

// A start that knows the holder is ending waits for the lock and takes it
// once the holder (a child that ends when told) lets it go.
TEST(ConfigDir, AWaitingLockIsTakenOnceItsHolderEnds) {
    TempDir tmp;
    ChildHoldingLock child(tmp.path());
    ASSERT_TRUE(child.holds());
    std::optional<std::expected<config_dir::Lock, config_dir::LockFailure>> waited;
    std::thread waiter([&] { waited.emplace(config_dir::lock(tmp.path(), /*wait=*/true)); });
    child.end(SIGTERM);
    waiter.join();
    ASSERT_TRUE(waited && *waited) << (waited ? waited->error().text : "");
    EXPECT_FALSE(config_dir::lock(tmp.path())) << "the waited-for lock is not held";
}

// Every entry of a directory, with its kind, so that any change shows.
std::map<std::string, std::filesystem::file_type> entries_of(const std::filesystem::path& dir) {
    std::map<std::string, std::filesystem::file_type> found;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        found[e.path().filename().string()] = e.symlink_status().type();
    return found;
}

// No file in the directory decides who owns it. Removing every file while
// the lock is held frees nothing; a lumetra.lock of any kind (as an earlier
// version left it, or made unusable) neither keeps a first start out nor is
// touched; taking the lock creates nothing.
TEST(ConfigDir, NoFileInTheDirectoryDecides) {
    TempDir tmp;
    const auto dir = tmp.path();
    std::ofstream(dir / "lumetra.lock") << "";
    std::ofstream(dir / "drafts.txt") << "";
    auto held = config_dir::lock(dir);
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_TRUE(held->guarded());
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    auto second = config_dir::lock(dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_TRUE(entries_of(dir).empty());

    struct Case {
        const char* what;
        void (*plant)(const std::filesystem::path& path);
    };
    const Case cases[] = {
        {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a symbolic link to nowhere",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "nowhere", p); }},
        {"a read-only file of an earlier run",
         [](const std::filesystem::path& p) {
             std::ofstream(p) << "";
             ::chmod(p.c_str(), 0400);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir other;
        c.plant(other.path() / "lumetra.lock");
        const auto before = entries_of(other.path());
        {
            auto first = config_dir::lock(other.path());
            ASSERT_TRUE(first) << first.error().text;
            EXPECT_FALSE(config_dir::lock(other.path())) << "held all the same";
        }
        EXPECT_EQ(entries_of(other.path()), before);
    }
}

// Where the file system keeps no locks the directory is used all the same,
// unguarded; any other failure to take the lock is no lock, and a held one
// is refused as held.
TEST(ConfigDir, AFileSystemWithoutLocksIsUsedUnguarded) {
    static int failure = 0;
    struct Restore {
        ~Restore() { config_dir::detail::flock = ::flock; }
    } restore;
    config_dir::detail::flock = [](int, int) {
        errno = failure;
        return -1;
    };
    struct Case {
        int error;
        bool used;
        bool held;
    };
    const Case cases[] = {
        {ENOLCK, true, false}, {EOPNOTSUPP, true, false}, {ENOSYS, true, false},
        {EWOULDBLOCK, false, true}, {EIO, false, false},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        failure = c.error;
        auto taken = config_dir::lock(tmp.path());
        ASSERT_EQ(bool(taken), c.used);
        if (taken) {
            EXPECT_FALSE(taken->guarded());
            auto moved = std::move(*taken);
            EXPECT_FALSE(moved.guarded());
        } else {
            EXPECT_EQ(taken.error().held, c.held);
            EXPECT_EQ(taken.error().text, std::strerror(c.error));
        }
    }
}

}  // namespace
