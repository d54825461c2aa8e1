// The per-user configuration directory: where it is and making it. It holds
// the seed, the drafts and the mail store, so it is created private.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

// Creates the missing parents as usual and the directory itself with mode
// 0700 (before the umask); an existing directory is left as it is. A failure
// gives the operating system's error text.
Outcome<void> create(const std::filesystem::path& dir);

// The claim of one process on the directory: an exclusive lock (flock) on
// <dir>/lumetra.lock, held while the object lives. The system lets it go
// however the process ends, kill -9 included. Only its holder may open the
// store or write any file of the directory.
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

  private:
    friend std::expected<Lock, LockFailure> lock(const std::filesystem::path& dir);
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Takes the lock without waiting for it; the lock file is created when
// missing (0600) and never written.
std::expected<Lock, LockFailure> lock(const std::filesystem::path& dir);

}  // namespace config_dir
