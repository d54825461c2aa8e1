// A stand-in mail server for tests: it listens on 127.0.0.1 on an ephemeral
// port, answers the Noise_NX handshake as responder with its own static key,
// and serves the six requests from in-memory state. It can also misbehave on
// request, so that the client's failure paths can be driven.
//
//   MailServer server;
//   ASSERT_TRUE(server.start());
//   auto t = TcpTransport::connect("127.0.0.1", server.port(), {}, 5);
//
// Test code only; it never leaves the loopback interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"

class MailServer {
  public:
    // Opcodes and statuses of the protocol.
    enum Op : std::uint8_t { AUTH = 0, RESOLVE = 1, SEND = 2, FETCH = 3, DELETE = 4, REGISTER = 5 };
    enum Status : std::uint8_t {
        OK = 0,
        MALFORMED = 1,
        UNKNOWN_USER = 3,
        AUTH_REQUIRED = 4,
        AUTH_FAILED = 5,
        NOT_PERMITTED = 9,
    };

    // One envelope in a mailbox.
    struct Item {
        Key32 id{};
        std::uint64_t received_at = 0;
        std::uint8_t tier = 0;  // 0 main, 1 requests
        Bytes envelope;
    };

    struct User {
        Key32 key{};                                        // current key
        std::vector<std::array<std::uint8_t, 200>> certs;   // rotation certificates, oldest first
        std::vector<Key32> tokens;                          // accept tokens uploaded with AUTH
        std::vector<Item> mailbox;                          // ordered by (received_at, id)
    };

    // One request as received.
    struct Request {
        std::uint8_t opcode = 0;
        Bytes body;
    };

    // What to do with the next incoming request instead of serving it.
    struct Reply {
        enum class Kind {
            Status,   // answer with this status and an empty body; the request is not served
            Body,     // serve the request, then answer status 0 with this body instead
            Raw,      // send these plaintext bytes as they stand; the request is not served
            Silence,  // send nothing and wait for the next request
            Withhold, // serve the request, then send nothing and wait for the next request
            Close,    // close the connection
            Trickle,  // serve the request, then send the reply's bytes one at a time, TRICKLE_PAUSE apart
            Empty,    // send empty transport messages without end, never the reply
        };
        Kind kind = Kind::Status;
        std::uint8_t status = 0;
        Bytes bytes;
        // Raw: the plaintext sizes of the Noise messages it is cut into, in
        // order; whatever is left goes in messages of the largest size.
        std::vector<std::size_t> pieces;
        bool close_after = false;  // Raw: close the connection once sent

        static Reply with_status(std::uint8_t s) { return {Kind::Status, s, {}, {}, false}; }
        static Reply with_body(Bytes b) { return {Kind::Body, 0, std::move(b), {}, false}; }
        static Reply raw(Bytes plaintext, std::vector<std::size_t> pieces = {}, bool close_after = false) {
            return {Kind::Raw, 0, std::move(plaintext), std::move(pieces), close_after};
        }
        static Reply silence() { return {Kind::Silence, 0, {}, {}, false}; }
        static Reply withhold() { return {Kind::Withhold, 0, {}, {}, false}; }
        static Reply close() { return {Kind::Close, 0, {}, {}, false}; }
        static Reply trickle() { return {Kind::Trickle, 0, {}, {}, false}; }
        static Reply empty_messages() { return {Kind::Empty, 0, {}, {}, false}; }
    };

    enum class HandshakeFault {
        Drop,     // close the connection as soon as it is accepted
        Junk,     // answer the first message with bytes that are no NX message
        Silent,   // read the first message and never answer
        Trickle,  // answer with the second message one byte at a time, TRICKLE_PAUSE apart
    };

    // The pause between two bytes of a trickled reply: each byte comes well
    // within any time-out, the whole reply only after several seconds.
    static constexpr std::chrono::milliseconds TRICKLE_PAUSE{100};

    // A fresh random static key unless one is given.
    explicit MailServer(std::optional<Key32> static_secret = std::nullopt);
    ~MailServer();
    MailServer(const MailServer&) = delete;
    MailServer& operator=(const MailServer&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and starts serving in the background.
    bool start();
    // Closes every connection and the listener; also done by the destructor.
    void stop();
    std::uint16_t port() const { return port_; }
    // The static public key that the server proves in the handshake.
    const Key32& static_key() const { return static_public_; }

    // A response frame: u32 length, one unused byte, the status, the body.
    static Bytes frame(std::uint8_t status, ByteView body);
    // A FETCH request body: the cursor, u64 time then the 32-byte id.
    static Bytes fetch_body(std::uint64_t after_time, const Key32& after_id);

    // --- state ---
    void add_user(const std::string& name, const Key32& key);
    std::optional<User> user(const std::string& name) const;
    // Puts an envelope straight into a mailbox; the id defaults to its message id.
    void deliver(const std::string& name, Bytes envelope, std::uint8_t tier = 0,
                 std::optional<std::uint64_t> received_at = std::nullopt, std::optional<Key32> id = std::nullopt);
    // From now on a registration must carry this invite token (several may be allowed).
    void require_invite(const std::string& token);
    // From now on a name already bound is not permitted to anyone, its own
    // key included, as a server does that does not take a registration
    // twice (by default the key bound to it may register it again).
    void refuse_taken_names();
    // The most items one FETCH reply lists (default 50).
    void set_page_size(std::size_t n);
    // Fixes the received_at of new envelopes; 0 returns to the wall clock.
    void set_time(std::uint64_t seconds);

    // --- misbehaviour ---
    // The next `count` connections meet this fault.
    void fail_handshakes(HandshakeFault fault, unsigned count = 1);
    // Queues a reply for the next request with this opcode (any opcode when none).
    void script(Reply reply, std::optional<std::uint8_t> opcode = std::nullopt);
    // Cuts every served response into Noise messages of at most this many
    // plaintext bytes; 0 restores the largest size.
    void split_responses(std::size_t piece);

    // Runs on the serving thread for each request as it arrives, before it is
    // answered (so a test can act between two exchanges).
    void on_request(std::function<void(const Request&)> hook);

    // --- observation ---
    unsigned connections() const;
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::uint8_t opcode) const;
    // Plaintext sizes of the transport messages received, in order.
    std::vector<std::size_t> received_messages() const;

  private:
    struct Conn;
    struct Served {
        std::uint8_t status = 0;
        Bytes body;
    };

    void accept_loop();
    void reap_finished();  // with mu_ held
    void serve(int fd, std::optional<HandshakeFault> fault);
    // Sends wire bytes one at a time, TRICKLE_PAUSE apart; false once the
    // connection or the server has gone.
    bool trickle(int fd, ByteView wire) const;
    Served handle(Conn& conn, std::uint8_t opcode, ByteView body);
    Served auth(Conn& conn, ByteView body);
    Served resolve(ByteView body);
    Served send(ByteView body);
    Served fetch(Conn& conn, ByteView body);
    Served delete_(Conn& conn, ByteView body);
    Served register_(ByteView body);
    User* owner_of(const Key32& key);
    std::uint64_t now() const;

    Key32 static_secret_{};
    Key32 static_public_{};
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;  // guards everything below
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> finished_;  // workers whose connection ended
    std::set<int> open_fds_;
    std::map<std::string, User, std::less<>> users_;
    std::set<std::string, std::less<>> invites_;
    bool refuse_taken_ = false;
    std::size_t page_size_ = 50;
    std::uint64_t fixed_time_ = 0;
    std::deque<HandshakeFault> handshake_faults_;
    std::deque<std::pair<std::optional<std::uint8_t>, Reply>> scripted_;
    std::size_t split_ = 0;
    unsigned connections_ = 0;
    std::vector<Request> requests_;
    std::function<void(const Request&)> hook_;
    std::vector<std::size_t> received_;
};
