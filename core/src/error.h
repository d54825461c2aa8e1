// The core library's one error type. Every fallible call returns
// std::expected<T, Error>; nothing is reported by exceptions. An Error owns
// its data and its display text (Error::fmt) is what the user is shown.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

// An operating-system I/O failure: the kind decides retries, the text is what
// the user sees.
struct IoError {
    enum class Kind {
        Other,
        NotFound,
        ConnectionRefused,
        ConnectionReset,
        ConnectionAborted,
        NotConnected,
        BrokenPipe,
        TimedOut,
        UnexpectedEof,
        InvalidInput,
    };
    Kind kind = Kind::Other;
    int os_code = 0;  // errno, 0 when the failure did not come from the system
    std::string text;

    static IoError from_errno(int err);
    static IoError make(Kind kind, std::string text) { return {kind, 0, std::move(text)}; }
    // True when the peer dropped the connection (reset, aborted, not
    // connected, broken pipe or an early end of stream).
    bool dropped_by_peer() const;
};

// A failure of the SQLite layer, with SQLite's own text.
struct StorageError {
    int code = 0;
    std::string text;
};

// A failure of the Noise implementation.
struct NoiseError {
    std::string text;
};

class Error {
  public:
    // Server statuses 1 to 10, in status order.
    template <int N>
    struct Status {
        std::string context;
        std::uint8_t code = 0;
    };
    using Malformed = Status<0>;
    using BadVersion = Status<1>;
    using UnknownUser = Status<2>;
    using AuthRequired = Status<3>;
    using AuthFailed = Status<4>;
    using QuotaExceeded = Status<5>;
    using TooLarge = Status<6>;
    using RateLimited = Status<7>;
    using NotPermitted = Status<8>;
    using InternalError = Status<9>;
    struct UnknownStatus {
        std::string context;
        std::uint8_t code = 0;
    };
    struct NoPinnedKey {
        std::string host;
        std::uint16_t port = 0;
    };
    struct KeyMismatch {
        std::string host;
        std::uint16_t port = 0;
        std::array<std::uint8_t, 32> pinned{};
        std::array<std::uint8_t, 32> presented{};
    };
    struct NoChain {
        std::string address;
        std::array<std::uint8_t, 32> known{};
        std::array<std::uint8_t, 32> offered{};
    };
    struct NotRegistered {};
    struct RotationLimit {
        std::uint32_t index = 0;
    };
    struct SchemaVersion {
        std::int32_t found = 0;
        std::int32_t expected = 2;
    };
    struct Unreachable {
        std::string host;
        std::uint16_t port = 0;
        IoError source;
    };
    struct HandshakeRefused {
        std::string host;
        std::uint16_t port = 0;
        unsigned attempts = 0;
        IoError source;
    };
    using Storage = StorageError;
    using Noise = NoiseError;
    using Io = IoError;
    struct Message {
        std::string text;
    };

    // The order of the alternatives is part of the contract: expect_ok maps
    // status s to alternative s - 1.
    using Variant = std::variant<Malformed, BadVersion, UnknownUser, AuthRequired, AuthFailed,
                                 QuotaExceeded, TooLarge, RateLimited, NotPermitted, InternalError,
                                 UnknownStatus, NoPinnedKey, KeyMismatch, NoChain, NotRegistered,
                                 RotationLimit, SchemaVersion, Unreachable, HandshakeRefused,
                                 Storage, Noise, Io, Message>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    Error(T&& alternative) : value_(std::forward<T>(alternative)) {}

    static Error msg(std::string text) { return Error(Message{std::move(text)}); }

    const Variant& value() const { return value_; }
    std::size_t index() const { return value_.index(); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value_); }

    // The display text, the one message the user sees.
    std::string fmt() const;

  private:
    Variant value_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_msg(std::string text) { return fail(Error::msg(std::move(text))); }

// A fault of the environment or of the program, not a failure the user can
// act on: the clock set before 1970, a broken invariant. It is raised, not
// returned, and ends the operation that met it; the application's task
// boundary catches it (on the interface thread it ends the process). Its
// text is what() and is fixed by the place that raises it.
class Fault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The one way an error is passed up: evaluates a std::expected (a Result, or
// the socket layer's expected<T, IoError>) and either yields its value or
// returns its error, unchanged, from the enclosing function.
//   auto session = TRY(client::connect(store, address, true, timeout));
//   TRY(store.set_cursor(0, Key32{}));
// A GNU statement expression, which g++ and clang both accept.
#define TRY(...)                                                                   \
    ({                                                                             \
        auto&& try_result_ = (__VA_ARGS__);                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                            \
    })

// The one place where a server's status byte becomes an Error: 0 is success,
// 1 to 10 the matching status alternative, anything else UnknownStatus.
Result<void> expect_ok(std::uint8_t status, std::string_view context);

// The default mail server port.
inline constexpr std::uint16_t DEFAULT_PORT = 1961;

// A server named by its host alone on the default port, else "host:port". It
// keys the pinned server keys and names servers in error texts.
std::string server_text(std::string_view host, std::uint16_t port);

// The highest rotation index: an account has at most 17 identities (0 to 16).
inline constexpr std::uint32_t ROTATION_LIMIT = 16;
