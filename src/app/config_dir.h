// The per-user configuration directory: where it is and making it. It holds
// the seed, the drafts and the mail store, so it is created private.
#pragma once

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

}  // namespace config_dir
