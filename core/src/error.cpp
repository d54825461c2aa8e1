/*
 * Turns operating-system errors and server status bytes into the library's Error alternatives, and
 * renders every alternative as the one line of text the user sees. from_errno sorts an errno into
 * a Kind that callers use to decide on retries. expect_ok hands a non-zero status to status_error,
 * which picks the Status<N> alternative for that byte. Error::fmt visits the variant: status
 * alternatives look up their name in STATUS_NAMES by their N, and hosts and addresses pass through
 * server_text and text::isolated.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crypto.h"
#include "text.h"

// ETIMEDOUT and EAGAIN both become TimedOut; an errno not listed stays Other but still keeps its
// code and the system's text.
IoError IoError::from_errno(int err) {
    Kind kind = Kind::Other;
    switch (err) {
    case ENOENT: kind = Kind::NotFound; break;
    case ECONNREFUSED: kind = Kind::ConnectionRefused; break;
    case ECONNRESET: kind = Kind::ConnectionReset; break;
    case ECONNABORTED: kind = Kind::ConnectionAborted; break;
    case ENOTCONN: kind = Kind::NotConnected; break;
    case EPIPE: kind = Kind::BrokenPipe; break;
    case ETIMEDOUT:
    case EAGAIN: kind = Kind::TimedOut; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    default: break;
    }
    // A socket time-out surfaces as EAGAIN, whose system text says nothing useful.
    if (err == EAGAIN) return {kind, err, "operation timed out"};
    // strerror_r, not strerror: this runs on worker threads. The GNU form
    // returns the text, in the buffer or in static storage.
    char buf[256];
    return {kind, err, ::strerror_r(err, buf, sizeof buf)};
}

// from_errno never yields UnexpectedEof, so that kind counts here only when it was built with
// IoError::make.
bool IoError::dropped_by_peer() const {
    switch (kind) {
    case Kind::ConnectionReset:
    case Kind::ConnectionAborted:
    case Kind::NotConnected:
    case Kind::BrokenPipe:
    case Kind::UnexpectedEof: return true;
    default: return false;
    }
}

// With host "a.b", port 1961 gives "a.b" and port 2000 gives "a.b:2000".
std::string server_text(std::string_view host, std::uint16_t port) {
    if (port == DEFAULT_PORT) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

namespace {

// Indexed by the N of Status<N>, so entry 0 belongs to status byte 1; there must be exactly one
// name for each of the ten Status alternatives.
constexpr const char* STATUS_NAMES[10] = {
    "malformed (1)",    "bad version (2)",  "unknown user (3)",  "auth required (4)",
    "auth failed (5)",  "quota exceeded (6)", "too large (7)",   "rate limited (8)",
    "not permitted (9)", "internal error (10)",
};

// is_status matches any Status<N>, and status_number recovers N from the alternative's type so
// that fmt can index STATUS_NAMES.
template <class>
inline constexpr bool is_status = false;
template <int N>
inline constexpr bool is_status<Error::Status<N>> = true;

template <int N>
constexpr int status_number(const Error::Status<N>*) { return N; }

template <std::size_t I = 0>
Error status_error(std::size_t index, std::string context, std::uint8_t code) {
    if constexpr (I < 10) {
        if (index == I) return Error(Error::Status<int(I)>{std::move(context), code});
        return status_error<I + 1>(index, std::move(context), code);
    } else {
        return Error(Error::UnknownStatus{std::move(context), code});
    }
}

}  // namespace

// A server's host or a contact's address comes from outside: each is
// isolated (text::isolated), so that its letters cannot reorder the line.
std::string Error::fmt() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (is_status<T>) {
                // For example, context "send" with status 7 gives "send failed: too large (7)".
                return fmt::format("{} failed: {}", e.context, STATUS_NAMES[status_number(&e)]);
            } else if constexpr (std::is_same_v<T, UnknownStatus>) {
                return fmt::format("{} failed: unknown status {}", e.context, e.code);
            } else if constexpr (std::is_same_v<T, NoPinnedKey>) {
                return fmt::format("no pinned key for {}", text::isolated(server_text(e.host, e.port)));
            } else if constexpr (std::is_same_v<T, KeyMismatch>) {
                return fmt::format(
                    "{} presented a different key than the one pinned\n  pinned:    {}\n  presented: {}",
                    text::isolated(server_text(e.host, e.port)), crypto::b32(e.pinned), crypto::b32(e.presented));
            } else if constexpr (std::is_same_v<T, NoChain>) {
                return fmt::format(
                    "{} presents a different key with no valid rotation chain.\n  known:   {}\n  offered: {}",
                    text::isolated(e.address), crypto::b32(e.known), crypto::b32(e.offered));
            } else if constexpr (std::is_same_v<T, NotRegistered>) {
                return "not registered; this store has no account (registering or restoring creates one)";
            } else if constexpr (std::is_same_v<T, RotationLimit>) {
                return fmt::format("rotation index {} exceeds the chain limit of {}", e.index, ROTATION_LIMIT);
            } else if constexpr (std::is_same_v<T, SchemaVersion>) {
                return fmt::format("store schema version {} is not this build's {}", e.found, e.expected);
            } else if constexpr (std::is_same_v<T, Unreachable>) {
                return fmt::format("cannot reach {}:{}: {}", text::isolated(e.host), e.port, e.source.text);
            } else if constexpr (std::is_same_v<T, HandshakeRefused>) {
                return fmt::format(
                    "{}:{} refused the connection mid-handshake after {} attempt(s) ({})\n"
                    "  possibly rate limited; a limiter drops connections without a reply, so a dying server looks the same",
                    text::isolated(e.host), e.port, e.attempts, e.source.text);
            } else if constexpr (std::is_same_v<T, Storage>) {
                return "storage error: " + e.text;
            } else if constexpr (std::is_same_v<T, Noise>) {
                return "noise error: " + e.text;
            } else if constexpr (std::is_same_v<T, Io>) {
                return e.text;
            } else {
                // The final branch asserts that it is Message, so a new alternative added without
                // its own branch fails to compile rather than being shown as Message.
                static_assert(std::is_same_v<T, Message>);
                return e.text;
            }
        },
        value_);
}

Result<void> expect_ok(std::uint8_t status, std::string_view context) {
    if (status == 0) return {};
    // Status 0 has already returned, so status - 1 cannot wrap around. Bytes from 11 to 255 give
    // indices 10 to 254 and become UnknownStatus with the raw byte, so 200 is shown as "unknown
    // status 200".
    return std::unexpected(status_error(std::size_t(status) - 1, std::string(context), status));
}
