// The per-user configuration directory: where it is and making it. It holds
// the seed, the drafts and the mail store, so it is created private.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/file.h>

#include "outcome.h"

namespace config_dir {

// What the choice depends on, as raw bytes; none when unset.
struct Environment {
    std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
    std::optional<std::string> home;             // $HOME
    std::optional<std::string> passwd_home;      // the user's home in the password database
};

// The process's environment and password-database entry.
Environment environment();

// lumetra under $XDG_CONFIG_HOME when that is non-empty valid UTF-8; else
// under <home>/.config, home being $HOME when it is non-empty valid UTF-8,
// else the password database's home directory under the same rule; else the
// relative .config/lumetra.
std::filesystem::path choose(const Environment& env);

// The application identifier of a run on the directory, so that each
// configuration directory has one instance on a session: a second start on
// the same directory reaches the first, one on another directory runs as a
// program of its own. The directory chosen without $XDG_CONFIG_HOME (under
// the home directory, as `choose` finds it) keeps the program's own
// identifier; any other adds an element named after a digest of its
// canonical path.
inline constexpr const char* APPLICATION_ID = "org.lumetra.Lumetra";
std::string application_id(const std::filesystem::path& dir, const Environment& env);

// Creates the missing parents as usual and the directory itself with mode
// 0700 (before the umask); an existing directory is left as it is. A failure
// gives the operating system's error text.
Outcome<void> create(const std::filesystem::path& dir);

// The claim of one process on the directory: an exclusive lock (flock) on
// the directory itself, held while the object lives. No file in the
// directory takes part, so removing or replacing any of them (a lumetra.lock
// left by an earlier version among them) neither frees the directory nor
// keeps its owner from starting. The system lets the lock go however the
// process ends, kill -9 included. Only its holder may open the store or
// write any file of the directory.
struct LockFailure {
    bool held = false;  // another process holds it; otherwise the lock could not be taken
    std::string text;   // the operating system's error text
};

class Lock {
  public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();

    // False where the directory's file system keeps no such lock: the
    // process runs all the same, with nothing to keep a second one out.
    bool guarded() const { return guarded_; }

  private:
    friend std::expected<Lock, LockFailure> lock(const std::filesystem::path& dir, bool wait);
    Lock(int fd, bool guarded) : fd_(fd), guarded_(guarded) {}
    int fd_ = -1;
    bool guarded_ = true;
};

// Takes the lock; with `wait`, once its holder lets it go (for a holder
// known to be ending), otherwise not at all while it is held. Creates and
// writes nothing.
std::expected<Lock, LockFailure> lock(const std::filesystem::path& dir, bool wait = false);

namespace detail {
// The flock the lock is taken with; tests stand in a file system without locks.
inline int (*flock)(int fd, int operation) = ::flock;
}  // namespace detail

}  // namespace config_dir
