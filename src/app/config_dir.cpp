/*
 * Finds the per-user configuration directory, names an application identifier after it, creates it
 * private and takes the process's claim on it. environment() alone reads the process's state;
 * choose() and application_id() depend only on the Environment handed in, and application_id
 * reruns choose without $XDG_CONFIG_HOME to recognise the usual directory. create() makes the
 * parents, then the directory with mode 0700. lock() opens the directory itself and returns a
 * move-only Lock whose destructor closes the descriptor, which lets the flock go.
 */
#include "config_dir.h"

#include <glib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace config_dir {

namespace {

std::optional<std::string> getenv_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Starts from the sysconf size hint, or 4096 when there is none, and doubles on ERANGE up to 1 MiB
// (4096, 8192, …, 1048576); any other error, a missing entry or a null pw_dir gives none.
std::optional<std::string> passwd_home() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? std::size_t(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// A usable base: present, not empty, valid UTF-8.
bool usable(const std::optional<std::string>& text) {
    return text && !text->empty() && g_utf8_validate(text->data(), gssize(text->size()), nullptr);
}

}  // namespace

Environment environment() {
    return Environment{getenv_text("XDG_CONFIG_HOME"), getenv_text("HOME"), passwd_home()};
}

std::filesystem::path choose(const Environment& env) {
    // For example, XDG_CONFIG_HOME="/x" gives /x/lumetra; unset, with HOME="/home/u", it gives
    // /home/u/.config/lumetra; with no usable base, base stays empty and the result is the
    // relative .config/lumetra.
    if (usable(env.xdg_config_home)) return std::filesystem::path(*env.xdg_config_home) / "lumetra";
    std::filesystem::path base;
    if (usable(env.home)) base = *env.home;
    else if (usable(env.passwd_home)) base = *env.passwd_home;
    return base / ".config" / "lumetra";
}

std::string application_id(const std::filesystem::path& dir, const Environment& env) {
    std::error_code ec;
    // Only an absolute usual directory is one place: a relative one (no
    // home known) names another directory in each working directory.
    const auto usual = choose(Environment{std::nullopt, env.home, env.passwd_home});
    // equivalent reports through ec and returns false when either path is missing, so a directory
    // not yet created falls through to the digest.
    if (usual.is_absolute() && std::filesystem::equivalent(dir, usual, ec)) return APPLICATION_ID;
    auto canonical = std::filesystem::canonical(dir, ec);
    // canonical needs an existing path; otherwise the absolute, lexically normalised form stands
    // in.
    if (ec) canonical = std::filesystem::absolute(dir, ec).lexically_normal();
    // 64 bits of the digest: a name for the directory, not a secret.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, canonical.c_str(), -1);
    // The first 16 hex characters of the SHA-256 hex digest, that is 64 bits.
    std::string id = std::string(APPLICATION_ID) + ".Profile_" + std::string(digest, 16);
    g_free(digest);
    return id;
}

Outcome<void> create(const std::filesystem::path& dir) {
    // A trailing separator names the same directory; mkdir wants it without.
    std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (::mkdir(target.c_str(), 0700) == 0) return {};
    const int error = errno;
    struct stat info {};
    // EEXIST alone could mean a file of that name; stat confirms it is a directory before it
    // counts as success.
    if (error == EEXIST && ::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(std::string(std::strerror(error)));
}

Lock::Lock(Lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), guarded_(std::exchange(other.guarded_, true)) {}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
}

std::expected<Lock, LockFailure> lock(const std::filesystem::path& dir, bool wait) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(LockFailure{false, std::strerror(errno)});
    // From here held owns the descriptor, so each early return closes it.
    Lock held(fd, true);
    // EINTR is retried; EWOULDBLOCK can only come without wait, from LOCK_NB.
    while (detail::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK) return std::unexpected(LockFailure{true, std::strerror(error)});
        // A file system without locks: the directory is used all the same.
        if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) {
            // The descriptor stays open, unlocked, with guarded() reporting false.
            held.guarded_ = false;
            return held;
        }
        return std::unexpected(LockFailure{false, std::strerror(error)});
    }
    return held;
}

}  // namespace config_dir
