// Behaviour the client does not pin down, as this stand-in chooses it:
// - Users are kept by name with their current key, their rotation
//   certificates (oldest first), the accept tokens of their last AUTH and
//   their mailbox. Mail is accepted for any key the user has ever held.
// - REGISTER without a certificate binds a new name (status 9 when the name
//   is bound to another key; the same key again succeeds). When invites are
//   required the token must be one of them (else 9). With a 200-byte
//   certificate it rotates: the user must exist (3), and the certificate must
//   run from the current key to the signed key and verify for the name (5).
//   A bad signature is 5; a body that does not parse is 1.
// - AUTH: unknown name 3; a key other than the current one or a signature
//   that does not verify over this connection's handshake hash 5. Sync flag 1
//   replaces the user's token set with the tokens sent; flag 0 keeps it. The
//   reply's u16 is the number of tokens held.
// - SEND: the envelope must start with "PLIV" and version 1 and hold the
//   69-byte header (else 1); the recipient is looked up by the key in that
//   header (else 3). The main tier when the MAC verifies under one of the
//   recipient's tokens, the requests tier otherwise. A second copy of the
//   same id is not stored again. The reply is the 32-byte message id.
// - FETCH and DELETE need an authenticated connection (4). FETCH lists, in
//   (received_at, id) order, the items after the cursor, at most a page at a
//   time and within the frame limit. DELETE removes the listed ids that are
//   in the mailbox and answers how many it removed.
// - Any other opcode is 1.
#include "mail_server.h"

#include <algorithm>
#include <chrono>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account.h"
#include "crypto.h"
#include "noise.h"
#include "tcp.h"
#include "transport.h"

struct MailServer::Conn {
    int fd = -1;
    noise::TransportState noise;
    Key32 hash{};
    std::optional<std::string> user;  // set by a successful AUTH
    Bytes buf;                        // decrypted bytes not yet used
};

namespace {

constexpr std::size_t HEADER = 69;  // "PLIV", version, recipient key, ephemeral key

bool less_item(const MailServer::Item& a, const MailServer::Item& b) {
    return std::tie(a.received_at, a.id) < std::tie(b.received_at, b.id);
}

// Reads a one-byte length and that many bytes.
Result<std::string> short_text(Reader& r) {
    auto n = TRY(r.u8());
    auto b = TRY(r.bytes(n));
    return std::string(as_text(b));
}

// Reads `count` 32-byte keys that must end the body.
std::optional<std::vector<Key32>> last_keys(Reader& r, std::uint16_t count) {
    std::vector<Key32> keys;
    for (unsigned i = 0; i < count; ++i) {
        auto k = r.key();
        if (!k) return std::nullopt;
        keys.push_back(*k);
    }
    if (!r.done()) return std::nullopt;
    return keys;
}

}  // namespace

MailServer::MailServer(std::optional<Key32> static_secret) {
    const auto kp = static_secret ? noise::KeyPair::from_secret(*static_secret) : noise::KeyPair::generate();
    static_secret_ = kp.secret;
    static_public_ = kp.public_key;
}

MailServer::~MailServer() {
    stop();
    crypto::wipe(static_secret_);
}

bool MailServer::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread(&MailServer::accept_loop, this);
    return true;
}

void MailServer::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void MailServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        ++connections_;
        std::optional<HandshakeFault> fault;
        if (!handshake_faults_.empty()) {
            fault = handshake_faults_.front();
            handshake_faults_.pop_front();
        }
        if (fault == HandshakeFault::Drop) {
            ::close(fd);
            continue;
        }
        open_fds_.insert(fd);
        workers_.emplace_back(&MailServer::serve, this, fd, fault);
        reap_finished();
    }
}

void MailServer::reap_finished() {
    // Long runs (fuzzing, benchmarks) open many connections: join the
    // threads of those that ended so that they do not pile up.
    for (std::thread::id id : finished_) {
        auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it == workers_.end()) continue;
        it->join();
        workers_.erase(it);
    }
    finished_.clear();
}

void MailServer::serve(int fd, std::optional<HandshakeFault> fault) {
    // Runs the connection; returning ends it.
    [&] {
        auto hs = noise::HandshakeState::responder(as_bytes(tcp::PROLOGUE), static_secret_);
        auto first = tcp::read_message(fd);
        if (!first || !hs.read_message(*first)) return;
        if (fault == HandshakeFault::Silent) {
            while (tcp::read_message(fd)) {
            }
            return;
        }
        if (fault == HandshakeFault::Junk) {
            Bytes junk(96);
            crypto::random_bytes(junk);
            (void)tcp::write_message(fd, junk);
            while (tcp::read_message(fd)) {
            }
            return;
        }
        auto second = hs.write_message({});
        if (!second) return;
        if (fault == HandshakeFault::Trickle) {
            Bytes wire;
            put_u16(wire, std::uint16_t(second->size()));
            append(wire, *second);
            if (!trickle(fd, wire)) return;
        } else if (!tcp::write_message(fd, *second)) {
            return;
        }
        auto noise = hs.split();
        if (!noise) return;
        Conn conn{fd, std::move(*noise), hs.handshake_hash(), std::nullopt, {}};

        for (;;) {
            // Gather one request frame: u32 length, opcode, body.
            std::uint32_t len = 0;
            for (;;) {
                if (conn.buf.size() >= 4) {
                    len = get_u32(conn.buf.data());
                    if (len < 1 || len > tcp::MAX_FRAME) return;
                    if (conn.buf.size() >= 4 + std::size_t(len)) break;
                }
                auto msg = tcp::read_message(fd);
                if (!msg) return;
                auto plain = conn.noise.decrypt(*msg);
                if (!plain) return;
                {
                    std::lock_guard lock(mu_);
                    received_.push_back(plain->size());
                }
                append(conn.buf, *plain);
            }
            const std::uint8_t opcode = conn.buf[4];
            const Bytes body(conn.buf.begin() + 5, conn.buf.begin() + 4 + len);
            conn.buf.erase(conn.buf.begin(), conn.buf.begin() + 4 + len);

            std::optional<Reply> reply;
            std::size_t split = 0;
            std::function<void(const Request&)> hook;
            {
                std::lock_guard lock(mu_);
                hook = hook_;
                requests_.push_back({opcode, body});
                split = split_;
                auto it = std::find_if(scripted_.begin(), scripted_.end(),
                                       [&](const auto& s) { return !s.first || *s.first == opcode; });
                if (it != scripted_.end()) {
                    reply = std::move(it->second);
                    scripted_.erase(it);
                }
            }

            if (hook) hook({opcode, body});

            Bytes out;
            std::vector<std::size_t> pieces;
            if (!reply) {
                auto served = handle(conn, opcode, body);
                out = frame(served.status, served.body);
            } else {
                switch (reply->kind) {
                case Reply::Kind::Status: out = frame(reply->status, {}); break;
                case Reply::Kind::Body:
                    handle(conn, opcode, body);
                    out = frame(OK, reply->bytes);
                    break;
                case Reply::Kind::Raw:
                    out = reply->bytes;
                    pieces = reply->pieces;
                    break;
                case Reply::Kind::Silence: continue;
                case Reply::Kind::Withhold:
                    handle(conn, opcode, body);
                    continue;
                case Reply::Kind::Close: return;
                case Reply::Kind::Trickle: {
                    auto served = handle(conn, opcode, body);
                    auto ct = conn.noise.encrypt(frame(served.status, served.body));
                    if (!ct) return;
                    Bytes wire;
                    put_u16(wire, std::uint16_t(ct->size()));
                    append(wire, *ct);
                    if (!trickle(fd, wire)) return;
                    continue;
                }
                case Reply::Kind::Empty:
                    // Ends when the client closes the connection or the server stops.
                    for (;;) {
                        auto ct = conn.noise.encrypt({});
                        if (!ct || !tcp::write_message(fd, *ct)) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
            }
            std::size_t at = 0;
            for (std::size_t piece : pieces) {
                piece = std::min(piece, out.size() - at);
                if (!tcp::write_pieces(fd, conn.noise, ByteView(out).subspan(at, piece), piece)) return;
                at += piece;
            }
            const std::size_t rest = split ? split : noise::MAX_PLAINTEXT;
            if (!tcp::write_pieces(fd, conn.noise, ByteView(out).subspan(at), rest)) return;
            if (reply && reply->close_after) return;
        }
    }();
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
    ::close(fd);
    finished_.push_back(std::this_thread::get_id());
}

bool MailServer::trickle(int fd, ByteView wire) const {
    for (std::uint8_t b : wire) {
        if (stopping_ || ::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return false;
        std::this_thread::sleep_for(TRICKLE_PAUSE);
    }
    return true;
}

Bytes MailServer::frame(std::uint8_t status, ByteView body) {
    Bytes out;
    put_u32(out, std::uint32_t(2 + body.size()));
    out.push_back(0);
    out.push_back(status);
    append(out, body);
    return out;
}

Bytes MailServer::fetch_body(std::uint64_t after_time, const Key32& after_id) {
    Bytes b;
    put_u64(b, after_time);
    append(b, after_id);
    return b;
}

MailServer::Served MailServer::handle(Conn& conn, std::uint8_t opcode, ByteView body) {
    std::lock_guard lock(mu_);
    switch (opcode) {
    case AUTH: return auth(conn, body);
    case RESOLVE: return resolve(body);
    case SEND: return send(body);
    case FETCH: return fetch(conn, body);
    case DELETE: return delete_(conn, body);
    case REGISTER: return register_(body);
    default: return {MALFORMED, {}};
    }
}

MailServer::Served MailServer::auth(Conn& conn, ByteView body) {
    Reader r(body);
    auto name = short_text(r);
    auto key = r.key();
    auto sig = r.bytes(64);
    auto sync = r.u8();
    auto count = r.u16();
    if (!name || !key || !sig || !sync || !count || *sync > 1) return {MALFORMED, {}};
    auto tokens = last_keys(r, *count);
    if (!tokens) return {MALFORMED, {}};

    auto it = users_.find(*name);
    if (it == users_.end()) return {UNKNOWN_USER, {}};
    Bytes signed_bytes;
    append(signed_bytes, crypto::label::AUTH);
    append(signed_bytes, conn.hash);
    if (*key != it->second.key || !account::verify_sig(*key, *sig, signed_bytes)) return {AUTH_FAILED, {}};
    conn.user = *name;
    if (*sync == 1) it->second.tokens = std::move(*tokens);
    Bytes out;
    put_u16(out, std::uint16_t(it->second.tokens.size()));
    return {OK, out};
}

MailServer::Served MailServer::resolve(ByteView body) {
    Reader r(body);
    auto name = short_text(r);
    if (!name || !r.done()) return {MALFORMED, {}};
    auto it = users_.find(*name);
    if (it == users_.end()) return {UNKNOWN_USER, {}};
    Bytes out;
    append(out, it->second.key);
    out.push_back(std::uint8_t(it->second.certs.size()));
    for (const auto& c : it->second.certs) append(out, c);
    return {OK, out};
}

MailServer::User* MailServer::owner_of(const Key32& key) {
    for (auto& [name, u] : users_) {
        if (u.key == key) return &u;
        for (const auto& c : u.certs) {
            if (std::equal(key.begin(), key.end(), c.begin())) return &u;
        }
    }
    return nullptr;
}

MailServer::Served MailServer::send(ByteView body) {
    Reader r(body);
    auto m = r.u8();
    if (!m || (*m != 0 && *m != 32)) return {MALFORMED, {}};
    auto mac = r.bytes(*m);
    if (!mac) return {MALFORMED, {}};
    const ByteView env = body.subspan(r.position());
    if (env.size() < HEADER || as_text(env.first(4)) != "PLIV" || env[4] != 1) return {MALFORMED, {}};
    User* u = owner_of(to_key(env.subspan(5, 32)));
    if (!u) return {UNKNOWN_USER, {}};

    const Key32 id = crypto::sha256({as_bytes(crypto::label::ID), env});
    std::uint8_t tier = 1;
    if (*m == 32) {
        Bytes mac_input;
        append(mac_input, crypto::label::MAC);
        append(mac_input, id);
        for (const auto& t : u->tokens) {
            const Key32 want = crypto::hmac_sha256(t, mac_input);
            if (std::equal(want.begin(), want.end(), mac->begin())) tier = 0;
        }
    }
    const bool known = std::any_of(u->mailbox.begin(), u->mailbox.end(), [&](const Item& i) { return i.id == id; });
    if (!known) {
        Item item{id, now(), tier, Bytes(env.begin(), env.end())};
        u->mailbox.insert(std::upper_bound(u->mailbox.begin(), u->mailbox.end(), item, less_item), std::move(item));
    }
    return {OK, Bytes(id.begin(), id.end())};
}

MailServer::Served MailServer::fetch(Conn& conn, ByteView body) {
    if (!conn.user) return {AUTH_REQUIRED, {}};
    Reader r(body);
    auto after_time = r.u64();
    auto after_id = r.key();
    if (!after_time || !after_id || !r.done()) return {MALFORMED, {}};
    const auto& box = users_.at(*conn.user).mailbox;
    Item cursor{*after_id, *after_time, 0, {}};
    Bytes items;
    std::uint16_t k = 0;
    for (auto it = std::upper_bound(box.begin(), box.end(), cursor, less_item); it != box.end() && k < page_size_;
         ++it) {
        // Stay within the response frame limit (its length counts two bytes
        // before the body, the body the two-byte count).
        if (4 + items.size() + 45 + it->envelope.size() > tcp::MAX_FRAME) break;
        append(items, it->id);
        put_u64(items, it->received_at);
        items.push_back(it->tier);
        put_u32(items, std::uint32_t(it->envelope.size()));
        append(items, it->envelope);
        ++k;
    }
    Bytes out;
    put_u16(out, k);
    append(out, items);
    return {OK, out};
}

MailServer::Served MailServer::delete_(Conn& conn, ByteView body) {
    if (!conn.user) return {AUTH_REQUIRED, {}};
    Reader r(body);
    auto count = r.u16();
    auto ids = count ? last_keys(r, *count) : std::nullopt;
    if (!ids) return {MALFORMED, {}};
    auto& box = users_.at(*conn.user).mailbox;
    const std::size_t before = box.size();
    std::sort(ids->begin(), ids->end());  // a page of ids against a whole mailbox
    std::erase_if(box, [&](const Item& i) { return std::binary_search(ids->begin(), ids->end(), i.id); });
    Bytes out;
    put_u16(out, std::uint16_t(before - box.size()));
    return {OK, out};
}

MailServer::Served MailServer::register_(ByteView body) {
    Reader r(body);
    auto name = short_text(r);
    auto key = r.key();
    auto sig = r.bytes(64);
    auto invite = short_text(r);
    auto cert_len = r.u8();
    if (!name || name->empty() || !key || !sig || !invite || !cert_len || (*cert_len != 0 && *cert_len != 200)) {
        return {MALFORMED, {}};
    }
    auto cert_bytes = r.bytes(*cert_len);
    if (!cert_bytes || !r.done()) return {MALFORMED, {}};

    Bytes signed_bytes;
    append(signed_bytes, crypto::label::REGISTER);
    append(signed_bytes, static_public_);
    append(signed_bytes, *name);
    append(signed_bytes, *key);
    if (!account::verify_sig(*key, *sig, signed_bytes)) return {AUTH_FAILED, {}};

    auto it = users_.find(*name);
    if (*cert_len == 0) {
        if (!invites_.empty() && !invites_.contains(*invite)) return {NOT_PERMITTED, {}};
        if (it != users_.end()) return {it->second.key == *key && !refuse_taken_ ? OK : NOT_PERMITTED, {}};
        users_[*name].key = *key;
        return {OK, {}};
    }
    if (it == users_.end()) return {UNKNOWN_USER, {}};
    auto cert = RotationCert::decode(*cert_bytes);
    if (!cert || cert->old_key != it->second.key || cert->new_key != *key || !cert->verify(*name)) {
        return {AUTH_FAILED, {}};
    }
    it->second.key = *key;
    it->second.certs.push_back(cert->encode());
    return {OK, {}};
}

std::uint64_t MailServer::now() const {
    if (fixed_time_) return fixed_time_;
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void MailServer::add_user(const std::string& name, const Key32& key) {
    std::lock_guard lock(mu_);
    users_[name].key = key;
}

std::optional<MailServer::User> MailServer::user(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

void MailServer::deliver(const std::string& name, Bytes envelope, std::uint8_t tier,
                         std::optional<std::uint64_t> received_at, std::optional<Key32> id) {
    std::lock_guard lock(mu_);
    Item item;
    item.id = id ? *id : crypto::sha256({as_bytes(crypto::label::ID), envelope});
    item.received_at = received_at ? *received_at : now();
    item.tier = tier;
    item.envelope = std::move(envelope);
    auto& box = users_[name].mailbox;
    box.insert(std::upper_bound(box.begin(), box.end(), item, less_item), std::move(item));
}

void MailServer::refuse_taken_names() {
    std::lock_guard lock(mu_);
    refuse_taken_ = true;
}

void MailServer::require_invite(const std::string& token) {
    std::lock_guard lock(mu_);
    invites_.insert(token);
}

void MailServer::set_page_size(std::size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
}

void MailServer::set_time(std::uint64_t seconds) {
    std::lock_guard lock(mu_);
    fixed_time_ = seconds;
}

void MailServer::fail_handshakes(HandshakeFault fault, unsigned count) {
    std::lock_guard lock(mu_);
    for (unsigned i = 0; i < count; ++i) handshake_faults_.push_back(fault);
}

void MailServer::script(Reply reply, std::optional<std::uint8_t> opcode) {
    std::lock_guard lock(mu_);
    scripted_.emplace_back(opcode, std::move(reply));
}

void MailServer::split_responses(std::size_t piece) {
    std::lock_guard lock(mu_);
    split_ = piece;
}

void MailServer::on_request(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

unsigned MailServer::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::vector<MailServer::Request> MailServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<MailServer::Request> MailServer::requests(std::uint8_t opcode) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
        if (r.opcode == opcode) out.push_back(r);
    }
    return out;
}

std::vector<std::size_t> MailServer::received_messages() const {
    std::lock_guard lock(mu_);
    return received_;
}
