// The Noise-over-TCP transport: a TCP connection to the mail server, secured
// by a Noise_NX handshake in which the server proves its static key, carrying
// request and response frames in length-prefixed Noise messages.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "error.h"
#include "noise.h"
#include "transport.h"

namespace tcp {

inline constexpr std::string_view PROLOGUE = "plivmail/1";
// A request body must stay below this; a response frame length may reach it.
inline constexpr std::size_t MAX_FRAME = 1u << 20;
inline constexpr unsigned ATTEMPTS = 3;

// An owned socket descriptor, closed on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Shuts both directions down; a failure is ignored.
    void shutdown() const;

  private:
    int fd_ = -1;
};

using IoResult = std::expected<void, IoError>;

// The moment by which a whole exchange must be done. Every read and write
// below that is given one waits with poll on the time left, however the
// bytes trickle in, and fails with TimedOut ("operation timed out") once it
// has passed; without one they block.
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Reads exactly out.size() bytes; an early end of stream is UnexpectedEof.
IoResult read_exact(int fd, std::span<std::uint8_t> out, Deadline deadline = std::nullopt);
// Writes all bytes; a peer that went away is an error, never a signal.
IoResult write_all(int fd, ByteView data, Deadline deadline = std::nullopt);
// Reads the two-byte big-endian length in front of every Noise message.
std::expected<std::uint16_t, IoError> read_u16_len(int fd, Deadline deadline = std::nullopt);
// One Noise message on the wire: its u16 length, then its bytes.
std::expected<Bytes, IoError> read_message(int fd, Deadline deadline = std::nullopt);
IoResult write_message(int fd, ByteView message, Deadline deadline = std::nullopt);
// Cuts plaintext into pieces of at most `piece` bytes and sends each as one
// encrypted Noise transport message.
Result<void> write_pieces(int fd, noise::TransportState& noise, ByteView plaintext,
                          std::size_t piece = noise::MAX_PLAINTEXT, Deadline deadline = std::nullopt);

}  // namespace tcp

class TcpTransport final : public Transport {
  public:
    // Resolves the host, then connects and runs the handshake within one
    // deadline of `timeout` seconds per attempt, retrying up to three times
    // when the server drops the handshake. Each request then has a deadline
    // of its own, `timeout` seconds for sending it and reading its response.
    // The pin is only recorded as given; the caller compares it with
    // bind().server_key.
    static Result<TcpTransport> connect(std::string_view host, std::uint16_t port, std::optional<Key32> pin,
                                        std::uint64_t timeout);

    TcpTransport(TcpTransport&&) noexcept = default;
    TcpTransport& operator=(TcpTransport&&) noexcept = default;

    Result<Response> request(std::uint8_t opcode, ByteView body) override;
    const TransportBindValues& bind() const override { return bind_values_; }
    bool pinned() const override { return pinned_; }
    bool request_written() const override { return written_; }
    void close() override { stream_.shutdown(); }

    // The decrypted bytes of the next Noise message from the server, by the
    // deadline (by `timeout` seconds from now without one).
    Result<Bytes> read_noise(tcp::Deadline deadline = std::nullopt);
    const std::string& host() const { return host_; }

  private:
    TcpTransport() = default;

    Bytes recv_;  // decrypted bytes not yet consumed by a response
    std::string host_;
    noise::TransportState noise_;
    TransportBindValues bind_values_;
    tcp::Socket stream_;
    bool pinned_ = false;
    bool written_ = false;  // the last request's frame was written whole
    std::chrono::seconds timeout_{0};  // for each request-and-response exchange
};
