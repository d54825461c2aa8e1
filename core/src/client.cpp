#include "client.h"

#include <fmt/format.h>

#include "crypto.h"
#include "tcp.h"

namespace client {

namespace {

// The u16 that AUTH and DELETE replies carry; a shorter reply counts as 0.
std::uint16_t leading_u16(ByteView body) { return body.size() >= 2 ? get_u16(body.data()) : 0; }

// Sends one request and checks its status against the context text.
Result<Bytes> exchange(Transport& transport, std::uint8_t opcode, ByteView body, std::string_view context) {
    auto resp = transport.request(opcode, body);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (auto ok = expect_ok(resp->status, context); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(resp->body);
}

}  // namespace

Result<void> put_short_field(Bytes& out, std::string_view field) {
    if (field.size() > 255) return fail_msg("field longer than one length byte");
    out.push_back(std::uint8_t(field.size()));
    append(out, field);
    return {};
}

Result<Session> connect(const Store& store, const Address& address, bool require_pin, std::uint64_t timeout) {
    if (address.scheme == Scheme::Rns) {
        return fail_msg("pliv+rns:// addresses need the rns feature, and this build does not include it");
    }
    auto pin = store.server_pin(address.host, address.port);
    if (!pin) return std::unexpected(std::move(pin.error()));
    if (require_pin && !*pin) return fail(Error::NoPinnedKey{address.host, address.port});

    const std::string& dial = address.dial ? *address.dial : address.host;
    auto transport = TcpTransport::connect(dial, address.port, *pin, timeout);
    if (!transport) return std::unexpected(std::move(transport.error()));

    const Key32 server_key = transport->bind().server_key;
    if (*pin && **pin != server_key) {
        return fail(Error::KeyMismatch{address.host, address.port, **pin, server_key});
    }
    Session session;
    session.transport = std::make_unique<TcpTransport>(std::move(*transport));
    if (!*pin) session.presented = server_key;
    return session;
}

Result<std::uint16_t> authenticate(Transport& transport, std::string_view user, const Account& account,
                                   const Store& store) {
    auto tokens = store.token_set(account);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    Bytes body;
    if (auto r = put_short_field(body, user); !r) return std::unexpected(std::move(r.error()));

    const Identity& me = account.me();
    Bytes signed_bytes;
    append(signed_bytes, crypto::label::AUTH);
    append(signed_bytes, transport.bind().hash);
    const Sig64 sig = me.sign(signed_bytes);

    append(body, me.public_key());
    append(body, sig);
    if (tokens->tokens.size() > 0xFFFF) return fail_msg("too many accept tokens for one request");
    body.push_back(tokens->sync ? 1 : 0);
    put_u16(body, std::uint16_t(tokens->tokens.size()));
    for (const auto& t : tokens->tokens) append(body, t);

    auto reply = exchange(transport, op::AUTH, body, "authentication");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return leading_u16(*reply);
}

Result<Resolved> resolve(Transport& transport, std::string_view user) {
    Bytes body;
    if (auto r = put_short_field(body, user); !r) return std::unexpected(std::move(r.error()));
    auto reply = exchange(transport, op::RESOLVE, body, fmt::format("resolving {}", user));
    if (!reply) return std::unexpected(std::move(reply.error()));

    Reader r(*reply);
    Resolved out;
    auto key = r.key();
    if (!key) return std::unexpected(std::move(key.error()));
    out.key = *key;
    auto count = r.u8();
    if (!count) return std::unexpected(std::move(count.error()));
    for (unsigned i = 0; i < *count; ++i) {
        auto cert = r.bytes(RotationCert::SIZE);
        if (!cert) return std::unexpected(std::move(cert.error()));
        Cert c{};
        std::copy(cert->begin(), cert->end(), c.begin());
        out.certs.push_back(c);
    }
    if (auto done = r.done(); !done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::uint16_t> delete_ids(Transport& transport, std::span<const Key32> ids) {
    // One page of ids at most; the count field holds no more than 65535.
    if (ids.size() > 0xFFFF) return fail_msg("too many ids for one request");
    Bytes body;
    put_u16(body, std::uint16_t(ids.size()));
    for (const auto& id : ids) append(body, id);
    auto reply = exchange(transport, op::DELETE, body, "acknowledging");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return leading_u16(*reply);
}

Key32 message_id(ByteView envelope) { return crypto::sha256({as_bytes(crypto::label::ID), envelope}); }

}  // namespace client
