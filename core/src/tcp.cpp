/*
 * Implements the client side of a Noise-over-TCP transport. The `tcp` helpers move exact byte
 * counts over a socket. When a deadline is given, they poll for readiness and then make a
 * non-blocking call, so a slow peer cannot hold them past it. Noise messages are framed by a u16
 * length, and `write_pieces` encrypts plaintext in chunks. `TcpTransport::connect` resolves the
 * host, tries each address, and runs the NX handshake under one deadline per attempt, retrying
 * only when the peer drops the connection. `request` sends one u32-length frame and buffers
 * decrypted bytes in `recv_` until a whole response frame is present.
 */
#include "tcp.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "address.h"

namespace tcp {

// The self-check keeps a self-move from closing the descriptor it keeps; leaving `other` at -1
// means only this object will close it.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

void Socket::shutdown() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes. The
// time-out is the text a socket time-out has always had here.
IoResult wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps `left` positive until the deadline has truly passed: 0.3 ms left
        // becomes a 1 ms poll, not a 0 ms poll that returns at once; the INT_MAX cap keeps the int
        // conversion in range.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // This is the same errno a blocking socket gives when its SO_RCVTIMEO or SO_SNDTIMEO runs
        // out.
        if (left <= 0) return std::unexpected(IoError::from_errno(EAGAIN));
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
        if (rc > 0) return {};  // ready, or an error or hang-up that the next call reports
        // A poll that returned 0 or was interrupted loops back, so the remaining time is
        // recomputed before every wait.
        if (rc < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

}  // namespace

IoResult read_exact(int fd, std::span<std::uint8_t> out, Deadline deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
        if (deadline) TRY(wait_ready(fd, POLLIN, *deadline));
        // With a deadline the wait has already happened, so MSG_DONTWAIT turns a spurious wake-up
        // into EAGAIN and a retry, instead of a block past the deadline.
        ssize_t n = ::recv(fd, out.data() + got, out.size() - got, deadline ? MSG_DONTWAIT : 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (n == 0) {
            return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "unexpected end of stream"));
        } else if (errno != EINTR && !(deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

IoResult write_all(int fd, ByteView data, Deadline deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (deadline) TRY(wait_ready(fd, POLLOUT, *deadline));
        // MSG_NOSIGNAL: a peer that dropped the connection gives EPIPE, not SIGPIPE.
        const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, flags);
        // A zero-byte send just loops; the deadline, if any, still bounds the retries.
        if (n >= 0) {
            sent += std::size_t(n);
        } else if (errno != EINTR && !(deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

std::expected<std::uint16_t, IoError> read_u16_len(int fd, Deadline deadline) {
    std::array<std::uint8_t, 2> len{};
    TRY(read_exact(fd, len, deadline));
    return get_u16(len.data());
}

std::expected<Bytes, IoError> read_message(int fd, Deadline deadline) {
    // A zero length gives an empty message, and `read_exact` then returns at once.
    auto n = TRY(read_u16_len(fd, deadline));
    Bytes msg(n);
    TRY(read_exact(fd, msg, deadline));
    return msg;
}

IoResult write_message(int fd, ByteView message, Deadline deadline) {
    // Oversize messages are refused before any byte is written, so nothing half-framed reaches the
    // peer.
    if (message.size() > noise::MAX_MESSAGE) {
        return std::unexpected(IoError::make(IoError::Kind::InvalidInput, "noise message too long"));
    }
    Bytes out;
    out.reserve(2 + message.size());
    put_u16(out, std::uint16_t(message.size()));
    append(out, message);
    return write_all(fd, out, deadline);
}

Result<void> write_pieces(int fd, noise::TransportState& noise, ByteView plaintext, std::size_t piece,
                          Deadline deadline) {
    // A piece of 0 would never advance `at`, so the clamp raises it to 1. With a piece of 4096, a
    // 10000-byte plaintext goes out as 4096, 4096 and 1808 bytes; an empty plaintext sends
    // nothing.
    piece = std::clamp<std::size_t>(piece, 1, noise::MAX_PLAINTEXT);
    for (std::size_t at = 0; at < plaintext.size(); at += piece) {
        // Each encrypt changes `noise`, so the pieces are written in the order they were
        // encrypted.
        auto ct = TRY(noise.encrypt(plaintext.subspan(at, std::min(piece, plaintext.size() - at))));
        TRY(write_message(fd, ct, deadline));
    }
    return {};
}

}  // namespace tcp

namespace {

using tcp::Clock;
// Keeps deadlines and socket time-outs far from overflow; no caller comes near it.
constexpr std::uint64_t MAX_TIMEOUT = 1u << 30;

IoError timed_out() { return IoError::make(IoError::Kind::TimedOut, "connection timed out"); }

// Case-insensitive on ASCII letters through `| 0x20`. "Foo.INVALID." loses its dot, and its tail
// folds to "invalid" after a '.', so it is reserved; "notinvalid" is not, because 'n' precedes the
// tail. An empty host returns false.
bool reserved_invalid_name(std::string_view host) {
    // Names under .invalid never resolve; do not ask the network about them.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string_view tld = "invalid";
    if (host.size() < tld.size()) return false;
    std::string_view tail = host.substr(host.size() - tld.size());
    for (std::size_t i = 0; i < tld.size(); ++i) {
        if ((tail[i] | 0x20) != tld[i]) return false;
    }
    return host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
}

// Move-only, so `freeaddrinfo` runs once for each list.
struct AddrList {
    addrinfo* head = nullptr;
    AddrList() = default;
    AddrList(const AddrList&) = delete;
    AddrList& operator=(const AddrList&) = delete;
    AddrList(AddrList&& o) noexcept : head(std::exchange(o.head, nullptr)) {}
    ~AddrList() {
        if (head) freeaddrinfo(head);
    }
};

std::expected<AddrList, IoError> resolve(const std::string& written, std::uint16_t port) {
    // The server the pins are checked for, however the host was written:
    // lower case, an internationalised name in its ASCII form, no final dot,
    // an address literal as the resolver reads it, IPv6 without brackets or
    // zone. Nothing but this form reaches the resolver.
    const std::string host = address::canonical_host(written);
    if (reserved_invalid_name(host)) {
        return std::unexpected(IoError::make(IoError::Kind::NotFound, gai_strerror(EAI_NONAME)));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as a decimal string, and AI_NUMERICSERV stops any service-name lookup.
    hints.ai_flags = AI_NUMERICSERV;
    AddrList list;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
    // For EAI_SYSTEM the cause is in errno, not in the return code.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    if (rc != 0) {
        auto kind = rc == EAI_NONAME ? IoError::Kind::NotFound : IoError::Kind::Other;
        return std::unexpected(IoError::make(kind, gai_strerror(rc)));
    }
    return list;
}

// Connects to one address, giving up when `deadline` passes.
std::expected<tcp::Socket, IoError> connect_one(const addrinfo& ai, Clock::time_point deadline) {
    // Non-blocking, so `connect` can return EINPROGRESS and the wait can be bounded by the
    // deadline.
    tcp::Socket sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!sock.valid()) return std::unexpected(IoError::from_errno(errno));
    if (::connect(sock.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(timed_out());
            pollfd p{sock.fd(), POLLOUT, 0};
            int rc = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
            if (rc > 0) break;
            if (rc < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect, for example
        // ECONNREFUSED.
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        if (err != 0) return std::unexpected(IoError::from_errno(err));
    }
    // The socket returns to blocking mode: calls without a deadline block, and calls with one rely
    // on poll plus MSG_DONTWAIT.
    int flags = ::fcntl(sock.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return sock;
}

tcp::IoResult set_timeouts(int fd, std::uint64_t seconds) {
    timeval tv{};
    // A zero timeval means no kernel time-out. The clamp to MAX_TIMEOUT in `connect` keeps this
    // cast in range.
    tv.tv_sec = time_t(seconds);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

struct Handshaken {
    noise::TransportState noise;
    TransportBindValues bind;
};

// As the initiator, it sends one message with an empty payload and reads one reply, which must
// finish the handshake. Both messages share the connect deadline.
Result<Handshaken> handshake(int fd, Clock::time_point deadline) {
    auto hs = noise::HandshakeState::initiator(as_bytes(tcp::PROLOGUE));
    auto first = TRY(hs.write_message({}));
    TRY(tcp::write_message(fd, first, deadline));

    auto second = TRY(tcp::read_message(fd, deadline));
    TRY(hs.read_message(second));

    if (!hs.finished()) return fail_msg("handshake did not complete");
    if (!hs.remote_static()) return fail_msg("server sent no static key");
    // The binding values come from the handshake hash and the server's static key, and are taken
    // before `split`.
    auto bind = TRY(TransportBindValues::tcp(hs.handshake_hash(), *hs.remote_static()));
    auto noise = TRY(hs.split());
    return Handshaken{std::move(noise), bind};
}

}  // namespace

Result<TcpTransport> TcpTransport::connect(std::string_view host_view, std::uint16_t port, std::optional<Key32> pin,
                                           std::uint64_t timeout) {
    using namespace std::chrono_literals;
    const std::string host(host_view);
    timeout = std::min(timeout, MAX_TIMEOUT);
    IoError dropped;
    for (unsigned attempt = 1; attempt <= tcp::ATTEMPTS; ++attempt) {
        // Resolution is repeated on each attempt, and a resolution failure ends `connect` at once
        // without a retry.
        auto addrs = resolve(host, port);
        if (!addrs) return fail(Error::Unreachable{host, port, addrs.error()});

        // One deadline per attempt covers every address tried and the handshake after it.
        const auto deadline = Clock::now() + std::chrono::seconds(timeout);
        tcp::Socket sock;
        // This error is reported only when the resolver returned no addresses.
        IoError last = IoError::make(IoError::Kind::InvalidInput, "no addresses to connect to");
        // Addresses are tried in resolver order and the first success wins; a slow early address
        // uses up time the later ones would have had.
        for (const addrinfo* ai = addrs->head; ai; ai = ai->ai_next) {
            if (Clock::now() >= deadline) {
                last = timed_out();
                break;
            }
            auto s = connect_one(*ai, deadline);
            if (s) {
                sock = std::move(*s);
                break;
            }
            last = s.error();
        }
        if (!sock.valid()) return fail(Error::Unreachable{host, port, last});

        Result<Handshaken> done = [&]() -> Result<Handshaken> {
            // The kernel time-outs bound any later call on this socket made without a deadline.
            TRY(set_timeouts(sock.fd(), timeout));
            // The handshake has what is left of the attempt's deadline.
            return handshake(sock.fd(), deadline);
        }();
        if (done) {
            TcpTransport t;
            t.host_ = host;
            t.noise_ = std::move(done->noise);
            t.bind_values_ = done->bind;
            t.stream_ = std::move(sock);
            t.pinned_ = pin.has_value();
            t.timeout_ = std::chrono::seconds(timeout);
            return t;
        }
        const IoError* io = done.error().template get<IoError>();
        // Only a connection dropped by the peer is retried. With three attempts, the pauses are
        // 500 ms after the first and 1500 ms after the second, and there is none after the last.
        if (!io || !io->dropped_by_peer()) return std::unexpected(std::move(done.error()));
        dropped = *io;
        // The dropped attempt's socket goes before the pause, not after it.
        sock = tcp::Socket{};
        if (attempt < tcp::ATTEMPTS) std::this_thread::sleep_for(attempt == 1 ? 500ms : 1500ms);
    }
    return fail(Error::HandshakeRefused{host, port, tcp::ATTEMPTS, dropped});
}

Result<Response> TcpTransport::request(std::uint8_t opcode, ByteView body) {
    // Cleared first, so any failure before the whole frame is sent reports the request as not
    // written.
    written_ = false;
    // Keeping the body below MAX_FRAME keeps 1 + body within MAX_FRAME, so the u32 length cannot
    // overflow.
    if (body.size() >= tcp::MAX_FRAME) return fail_msg("request exceeds the maximum frame size");
    Bytes frame;
    frame.reserve(5 + body.size());
    put_u32(frame, std::uint32_t(1 + body.size()));
    frame.push_back(opcode);
    append(frame, body);

    // One deadline for the whole exchange: a server that trickles its reply
    // a byte at a time, or sends empty messages without end, runs out of it.
    const auto deadline = Clock::now() + timeout_;
    TRY(tcp::write_pieces(stream_.fd(), noise_, frame, noise::MAX_PLAINTEXT, deadline));
    written_ = true;

    while (recv_.size() < 5) append(recv_, TRY(read_noise(deadline)));
    const std::uint32_t len = get_u32(recv_.data());
    // The length counts the bytes after its own four. A frame of 2 needs 6 buffered bytes: its
    // status is `recv_[5]` and its body is empty. A frame of 10 carries an 8-byte body at indices
    // 6 to 13.
    if (len < 2 || len > tcp::MAX_FRAME) return fail_msg(fmt::format("server sent a frame of length {}", len));
    while (recv_.size() < std::size_t(len) + 4) append(recv_, TRY(read_noise(deadline)));
    Response resp;
    resp.status = recv_[5];
    resp.body.assign(recv_.begin() + 6, recv_.begin() + 4 + len);
    // Only this frame is removed; any bytes after it stay buffered for the next response.
    recv_.erase(recv_.begin(), recv_.begin() + 4 + len);
    return resp;
}

Result<Bytes> TcpTransport::read_noise(tcp::Deadline deadline) {
    // Without a deadline, each call gets `timeout_` from now, so a single read is still bounded.
    auto msg = TRY(tcp::read_message(stream_.fd(), deadline.value_or(Clock::now() + timeout_)));
    return noise_.decrypt(msg);
}
