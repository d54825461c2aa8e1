/*
 * Exercises TcpTransport against the MailServer fixture and against raw loopback sockets, covering
 * the handshake result, limits on request and response frames, reassembly of split or joined
 * frames, which handshake failures are retried, and the single deadline per exchange. The Tcp
 * fixture starts a new server for each test, and open() connects to it with a timeout in seconds.
 * server.script queues replies that the following requests receive in turn, while counters such as
 * connections() and received_messages() keep growing for the whole test. The TcpConnect tests skip
 * the fixture and build listeners that drop, refuse or never answer. All timing bounds are read
 * from steady_clock through seconds_since.
 */
#include "tcp.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mail_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// The framing tests use this opcode because they care only about how bytes travel, not about what
// an operation does.
constexpr std::uint8_t UNKNOWN_OP = 0x77;  // the stand-in answers status 1

class Tcp : public ::testing::Test {
  protected:
    // An ASSERT in SetUp stops the test before its body runs if the server cannot start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // timeout is in seconds and is handed to connect unchanged. A failed connect is reported
    // through EXPECT together with its formatted error.
    TcpTransport open(std::uint64_t timeout = 5) {
        auto t = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, timeout);
        EXPECT_TRUE(t) << t.error().fmt();
        return std::move(t).value();
    }

    // Shared by every connection a test opens, so its recorded requests, messages and connection
    // count add up across that whole test.
    MailServer server;
};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A TCP socket bound to an ephemeral loopback port, and that port's address.
int bound_loopback_socket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing addr leaves sin_port at 0, which asks the kernel to choose a free ephemeral port at
    // bind.
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the address that was actually bound, so callers read the
    // chosen port with ntohs. A failure is recorded, but fd is still returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ADD_FAILURE() << "cannot bind a loopback socket";
    return fd;
}

// Elapsed time as fractional seconds on the monotonic clock, so a wall-clock adjustment cannot
// break the timing bounds.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST_F(Tcp, HandshakeYieldsTheServerKeyAndThePinFlag) {
    auto t = open();
    EXPECT_EQ(t.bind().server_key, server.static_key());
    EXPECT_FALSE(t.pinned());
    EXPECT_EQ(t.host(), "127.0.0.1");
    // An unknown-user lookup shows that the channel carries a real request and its answer once the
    // handshake is done.
    auto r = t.request(MailServer::RESOLVE, Bytes{1, 'x'});
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->status, MailServer::UNKNOWN_USER);

    // The pin is carried, not checked here: any key marks the transport pinned.
    auto pinned = TcpTransport::connect("127.0.0.1", server.port(), Key32{}, 5);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->pinned());
    // Two separate handshakes produce different bind hashes.
    EXPECT_NE(pinned->bind().hash, t.bind().hash);
}

TEST_F(Tcp, RequestFramesAreCutInto65519BytePieces) {
    struct Case {
        std::size_t body;
        std::vector<std::size_t> messages;
    };
    // Each request adds 5 bytes to its body, since an empty body is one 5-byte message. A
    // 1048575-byte body is therefore 1048580 bytes on the wire: 16 full pieces of 65519 (1048304
    // bytes) and a last piece of 276.
    std::vector<std::size_t> seventeen(16, 65519);
    seventeen.push_back(1048580 - 16 * 65519);
    const Case cases[] = {
        {0, {5}},
        {65514, {65519}},
        {65515, {65519, 1}},
        {1048575, seventeen},
    };
    auto t = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // received_messages is cumulative, so each case compares only the messages recorded after
        // this point.
        const std::size_t before = server.received_messages().size();
        Bytes body(c.body, 0x5A);
        auto r = t.request(UNKNOWN_OP, body);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->status, MailServer::MALFORMED);
        auto got = server.received_messages();
        EXPECT_EQ(std::vector<std::size_t>(got.begin() + long(before), got.end()), c.messages);
        auto reqs = server.requests();
        // The server's record of the reassembled request must match the opcode and every body
        // byte, which shows no piece was lost or reordered.
        EXPECT_EQ(reqs.back().opcode, UNKNOWN_OP);
        EXPECT_EQ(reqs.back().body, body);
    }

    const std::size_t before = server.received_messages().size();
    // This is one byte past the largest accepted body of 1048575, and it must be refused before
    // anything is written.
    auto r = t.request(UNKNOWN_OP, Bytes(1048576));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "request exceeds the maximum frame size");
    EXPECT_TRUE(r.error().is<Error::Message>());
    EXPECT_EQ(server.received_messages().size(), before);
    // Nothing was sent, so the connection still serves.
    EXPECT_TRUE(t.request(UNKNOWN_OP, {}));
}

TEST_F(Tcp, ResponseFrameLengthsOutsideTwoToOneMebibyteAreRefused) {
    // 0 and 1 lie just below the accepted range, and 1048577 is one byte past 1 MiB (1048576).
    for (std::uint32_t len : {0u, 1u, 1048577u}) {
        SCOPED_TRACE(len);
        auto t = open();
        Bytes raw;
        put_u32(raw, len);
        raw.push_back(0);
        server.script(MailServer::Reply::raw(raw));
        auto r = t.request(UNKNOWN_OP, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<Error::Message>());
        EXPECT_EQ(r.error().fmt(), "server sent a frame of length " + std::to_string(len));
    }
}

TEST_F(Tcp, ResponseFramesOfTheLimitsAreRead) {
    auto t = open();
    // An empty body with status 7 tests the lower end of what the reader accepts.
    server.script(MailServer::Reply::raw(MailServer::frame(7, {})));
    auto empty = t.request(UNKNOWN_OP, {});
    ASSERT_TRUE(empty) << empty.error().fmt();
    EXPECT_EQ(empty->status, 7);
    EXPECT_TRUE(empty->body.empty());

    // 1048574 body bytes tests the upper end: the whole frame must be read and returned byte for
    // byte.
    Bytes big(1048574, 0xC3);
    server.script(MailServer::Reply::raw(MailServer::frame(0, big)));
    auto full = t.request(UNKNOWN_OP, {});
    ASSERT_TRUE(full) << full.error().fmt();
    EXPECT_EQ(full->body, big);
}

TEST_F(Tcp, SplitAndJoinedResponsesAreReassembled) {
    auto t = open();
    // The length field itself arrives in two messages, the rest in two more.
    server.script(MailServer::Reply::raw(MailServer::frame(0, text_bytes("hello")), {2, 3, 1}));
    auto a = t.request(UNKNOWN_OP, {});
    ASSERT_TRUE(a) << a.error().fmt();
    EXPECT_EQ(a->body, text_bytes("hello"));

    // Every served response one byte per message.
    server.split_responses(1);
    auto b = t.request(MailServer::RESOLVE, Bytes{1, 'x'});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, MailServer::UNKNOWN_USER);
    // Turning splitting off again keeps it from applying to the scripted replies below.
    server.split_responses(0);

    // Two responses in one message answer two requests in turn.
    Bytes both = MailServer::frame(0, text_bytes("first"));
    append(both, MailServer::frame(4, text_bytes("second")));
    server.script(MailServer::Reply::raw(both));
    // Silence for the second request means its answer can only come from bytes already buffered
    // alongside the first response.
    server.script(MailServer::Reply::silence());
    auto first = t.request(UNKNOWN_OP, {});
    auto second = t.request(UNKNOWN_OP, {});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 0);
    EXPECT_EQ(first->body, text_bytes("first"));
    EXPECT_EQ(second->status, 4);
    EXPECT_EQ(second->body, text_bytes("second"));
}

TEST_F(Tcp, DroppedHandshakesAreRetriedAfterPauses) {
    // After two dropped handshakes the third attempt succeeds, which makes three connections in
    // all, and the pauses before the two retries add up to at least 2 seconds.
    server.fail_handshakes(MailServer::HandshakeFault::Drop, 2);
    const auto start = Clock::now();
    auto t = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 5);
    ASSERT_TRUE(t) << t.error().fmt();
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(t->bind().server_key, server.static_key());
}

TEST_F(Tcp, ThreeDroppedHandshakesAreRefused) {
    // With three drops every attempt fails, so connect stops after the third and reports
    // HandshakeRefused instead of a plain I/O error.
    server.fail_handshakes(MailServer::HandshakeFault::Drop, 3);
    const auto start = Clock::now();
    auto t = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 5);
    ASSERT_FALSE(t);
    EXPECT_GE(seconds_since(start), 2.0);
    const auto* refused = t.error().get<Error::HandshakeRefused>();
    ASSERT_NE(refused, nullptr) << t.error().fmt();
    EXPECT_EQ(refused->attempts, 3u);
    EXPECT_TRUE(refused->source.dropped_by_peer());
    // The host is wrapped in U+2068 and U+2069 isolates so that a right-to-left host name cannot
    // reorder the rest of the message.
    EXPECT_TRUE(t.error().fmt().starts_with(
        "\u2068127.0.0.1\u2069:" + std::to_string(server.port()) + " refused the connection mid-handshake after 3 attempt(s) ("));
    EXPECT_EQ(server.connections(), 3u);
}

TEST(TcpConnect, ADroppedAttemptsSocketIsClosedBeforeThePause) {
    // A server that reads the first handshake message and ends its side of
    // the stream; it then waits for the client to close its side.
    sockaddr_in addr;
    int listener = bound_loopback_socket(addr);
    ASSERT_EQ(::listen(listener, 1), 0);
    double waited = -1;
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);  // the next attempt finds no listener
        std::uint8_t first[34];
        // MSG_WAITALL waits for all 34 bytes of the client's first handshake message before this
        // side ends its half of the stream.
        if (fd < 0 || ::recv(fd, first, sizeof first, MSG_WAITALL) != sizeof first) return;
        ::shutdown(fd, SHUT_WR);
        const auto ended = Clock::now();
        // Drains until the client closes its side. The time from the half-close to this point is
        // how long the client held the dead socket.
        while (::recv(fd, first, sizeof first, 0) > 0) {
        }
        waited = seconds_since(ended);
        ::close(fd);
    });
    const auto start = Clock::now();
    auto t = TcpTransport::connect("127.0.0.1", ntohs(addr.sin_port), std::nullopt, 5);
    const double took = seconds_since(start);
    peer.join();
    ASSERT_FALSE(t);
    // The second attempt finds the listener already closed, so the final error is Unreachable
    // rather than a handshake refusal.
    EXPECT_TRUE(t.error().is<Error::Unreachable>()) << t.error().fmt();
    EXPECT_GE(took, 0.5);  // the pause came before the second attempt
    EXPECT_GE(waited, 0.0);
    // The close must come well inside the pause of at least 0.5 s, which shows the client released
    // the socket before waiting rather than after.
    EXPECT_LT(waited, 0.25);
}

TEST_F(Tcp, OtherHandshakeFailuresAreNotRetried) {
    // Junk from the server is not retried: it fails as a Noise error after a single connection.
    server.fail_handshakes(MailServer::HandshakeFault::Junk);
    auto junk = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 5);
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().is<Error::Noise>());
    EXPECT_TRUE(junk.error().fmt().starts_with("noise error: "));
    EXPECT_EQ(server.connections(), 1u);

    server.fail_handshakes(MailServer::HandshakeFault::Silent);
    const auto start = Clock::now();
    // A one-second timeout bounds the silent handshake, and the connection count reaching only 2
    // shows that this time-out was not retried either.
    auto silent = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 1);
    ASSERT_FALSE(silent);
    const auto* io = silent.error().get<Error::Io>();
    ASSERT_NE(io, nullptr) << silent.error().fmt();
    EXPECT_EQ(io->kind, IoError::Kind::TimedOut);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(server.connections(), 2u);
}

TEST(TcpConnect, UnreachablePortAndUnresolvableName) {
    // A port that was just bound and released has no listener.
    sockaddr_in addr;
    // Binding and then closing leaves the port with no listener, so the connect to it is refused.
    int fd = bound_loopback_socket(addr);
    const std::uint16_t port = ntohs(addr.sin_port);
    ::close(fd);

    auto refused = TcpTransport::connect("127.0.0.1", port, std::nullopt, 5);
    ASSERT_FALSE(refused);
    const auto* un = refused.error().get<Error::Unreachable>();
    ASSERT_NE(un, nullptr) << refused.error().fmt();
    EXPECT_EQ(un->source.kind, IoError::Kind::ConnectionRefused);
    EXPECT_TRUE(refused.error().fmt().starts_with("cannot reach \u2068127.0.0.1\u2069:" + std::to_string(port) + ": "));

    const auto start = Clock::now();
    // The .invalid top-level domain never resolves, so this attempt fails at name lookup.
    auto unknown = TcpTransport::connect("no-such-host.invalid", 1961, std::nullopt, 5);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is<Error::Unreachable>());
    EXPECT_TRUE(unknown.error().fmt().starts_with("cannot reach \u2068no-such-host.invalid\u2069:1961: ")) << unknown.error().fmt();
    EXPECT_LT(seconds_since(start), 0.4);  // no pause, no retry
}

TEST(TcpConnect, AnAddressThatNeverAnswersUsesUpTheDeadlineOnce) {
    // A listener whose accept queue is full drops further connection
    // requests, so a connect to it hangs like one to a silent host.
    sockaddr_in addr;
    int listener = bound_loopback_socket(addr);
    ASSERT_EQ(::listen(listener, 0), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const auto start = Clock::now();
    // With a 1 s timeout the attempt must end between 0.9 and 1.8 s. A retry plus its pause would
    // push it past the upper bound.
    auto silent = TcpTransport::connect("127.0.0.1", ntohs(addr.sin_port), std::nullopt, 1);
    const double took = seconds_since(start);
    ASSERT_FALSE(silent);
    const auto* un = silent.error().get<Error::Unreachable>();
    ASSERT_NE(un, nullptr) << silent.error().fmt();
    EXPECT_EQ(un->source.kind, IoError::Kind::TimedOut) << silent.error().fmt();
    EXPECT_TRUE(silent.error().fmt().ends_with(": connection timed out")) << silent.error().fmt();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.8);  // one attempt: no pause and no second try
    ::close(filler);
    ::close(listener);
}

TEST_F(Tcp, FailuresDuringARequest) {
    {
        // The one-second timeout makes the scripted silence fail quickly as a TimedOut I/O error.
        auto t = open(1);
        server.script(MailServer::Reply::silence());
        auto r = t.request(UNKNOWN_OP, {});
        ASSERT_FALSE(r);
        const auto* io = r.error().get<Error::Io>();
        ASSERT_NE(io, nullptr) << r.error().fmt();
        EXPECT_EQ(io->kind, IoError::Kind::TimedOut);
    }
    {
        // A frame cut short by the end of the connection.
        auto t = open();
        Bytes cut = MailServer::frame(0, Bytes(10));
        // Removing the last 4 bytes of the 10-byte body leaves the announced length unmet when the
        // stream ends.
        cut.resize(cut.size() - 4);
        server.script(MailServer::Reply::raw(cut, {}, true));
        auto r = t.request(UNKNOWN_OP, {});
        ASSERT_FALSE(r);
        const auto* io = r.error().get<Error::Io>();
        ASSERT_NE(io, nullptr) << r.error().fmt();
        EXPECT_TRUE(io->dropped_by_peer());
    }
    {
        // Writing to a connection the server closed fails without a signal.
        auto t = open();
        server.script(MailServer::Reply::close());
        // The first request meets the close itself, and each later write must also fail as an Io
        // error.
        EXPECT_FALSE(t.request(UNKNOWN_OP, {}));
        for (int i = 0; i < 3; ++i) {
            auto r = t.request(UNKNOWN_OP, Bytes(200000));
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().fmt();
        }
    }
    {
        // After close() nothing more can be exchanged.
        auto t = open();
        t.close();
        // A second close is allowed and leaves the transport closed.
        t.close();
        EXPECT_FALSE(t.request(UNKNOWN_OP, {}));
    }
}

TEST_F(Tcp, AnExchangeHasOneDeadlineHoweverTheServerDripsBytes) {
    // Each byte or empty message arrives well within the timeout; the whole
    // exchange still ends when the timeout has passed since it began.
    struct Case {
        const char* name;
        MailServer::Reply reply;
    };
    for (const Case& c : {Case{"a reply trickled a byte at a time", MailServer::Reply::trickle()},
                          Case{"empty transport messages without end", MailServer::Reply::empty_messages()}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a new one-second connection, so took measures one exchange against that
        // deadline.
        auto t = open(1);
        server.script(c.reply);
        const auto start = Clock::now();
        auto r = t.request(MailServer::RESOLVE, Bytes{1, 'x'});
        const double took = seconds_since(start);
        ASSERT_FALSE(r);
        const auto* io = r.error().get<Error::Io>();
        ASSERT_NE(io, nullptr) << r.error().fmt();
        EXPECT_EQ(io->kind, IoError::Kind::TimedOut);
        EXPECT_EQ(r.error().fmt(), "operation timed out");
        // Ending between 0.9 and 1.8 s shows the deadline ran once for the whole exchange instead
        // of restarting with each byte, which would make it run far longer.
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 1.8);
    }
}

TEST_F(Tcp, AHandshakeTrickledAByteAtATimeRunsOutOfTheAttemptsDeadline) {
    // The trickled handshake uses up the one-second deadline, and a time-out ends connect without
    // another attempt.
    server.fail_handshakes(MailServer::HandshakeFault::Trickle);
    const auto start = Clock::now();
    auto t = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 1);
    const double took = seconds_since(start);
    ASSERT_FALSE(t);
    const auto* io = t.error().get<Error::Io>();
    ASSERT_NE(io, nullptr) << t.error().fmt();
    EXPECT_EQ(io->kind, IoError::Kind::TimedOut);
    EXPECT_LT(took, 1.8);
    EXPECT_EQ(server.connections(), 1u);  // a time-out is not retried
}

TEST(TcpHelpers, ReadU16Len) {
    int sv[2];
    // A connected Unix socket pair gives the reader a peer whose writes and shutdown the test
    // controls directly.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tcp::Socket a(sv[0]), b(sv[1]);
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56};
    ASSERT_EQ(::write(b.fd(), bytes, 3), 3);
    // The first two bytes, 0x12 and 0x34, read big-endian as 0x1234 and leave 0x56 unread.
    EXPECT_EQ(tcp::read_u16_len(a.fd()), 0x1234);
    b.shutdown();
    // After shutdown only the single byte 0x56 remains, which is too short for a 16-bit length, so
    // the read ends in UnexpectedEof.
    auto short_read = tcp::read_u16_len(a.fd());
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, IoError::Kind::UnexpectedEof);
}
