#include "client.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "crypto.h"
#include "message.h"
#include "tcp.h"
#include "text.h"

namespace client {

namespace {

// The u16 that AUTH and DELETE replies carry; a shorter reply counts as 0.
std::uint16_t leading_u16(ByteView body) { return body.size() >= 2 ? get_u16(body.data()) : 0; }

// Sends one request and checks its status against the context text. When
// it fails, `stage` (when given) tells whether the server may have acted on
// it all the same: a request that went out whole and got no answer may have
// been, a refusal was not; once the status is success it was.
Result<Bytes> exchange(Transport& transport, std::uint8_t opcode, ByteView body, std::string_view context,
                       SendStage* stage = nullptr) {
    SendStage unused = SendStage::NotSent;
    if (!stage) stage = &unused;
    *stage = SendStage::NotSent;
    auto resp = transport.request(opcode, body);
    if (!resp) {
        if (transport.request_written()) *stage = SendStage::Unanswered;
        return std::unexpected(std::move(resp).error());
    }
    TRY(expect_ok(resp->status, context));
    *stage = SendStage::Accepted;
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
    auto pin = TRY(store.server_pin(address.host, address.port));
    if (require_pin && !pin) return fail(Error::NoPinnedKey{address.host, address.port});

    const std::string& dial = address.dial ? *address.dial : address.host;
    auto transport = TRY(TcpTransport::connect(dial, address.port, pin, timeout));

    const Key32 server_key = transport.bind().server_key;
    if (pin && *pin != server_key) {
        return fail(Error::KeyMismatch{address.host, address.port, *pin, server_key});
    }
    Session session;
    session.transport = std::make_unique<TcpTransport>(std::move(transport));
    if (!pin) session.presented = server_key;
    return session;
}

Result<std::uint16_t> authenticate(Transport& transport, std::string_view user, const Account& account,
                                   const Store& store, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    auto tokens = TRY(store.token_set(account));
    Bytes body;
    TRY(put_short_field(body, user));

    const Identity& me = account.me();
    Bytes signed_bytes;
    append(signed_bytes, crypto::label::AUTH);
    append(signed_bytes, transport.bind().hash);
    const Sig64 sig = me.sign(signed_bytes);

    append(body, me.public_key());
    append(body, sig);
    if (tokens.tokens.size() > 0xFFFF) return fail_msg("too many accept tokens for one request");
    body.push_back(tokens.sync ? 1 : 0);
    put_u16(body, std::uint16_t(tokens.tokens.size()));
    for (const auto& t : tokens.tokens) append(body, t);

    auto reply = TRY(exchange(transport, op::AUTH, body, "authentication", stage));
    return leading_u16(reply);
}

Result<Resolved> resolve(Transport& transport, std::string_view user) {
    Bytes body;
    TRY(put_short_field(body, user));
    auto reply = TRY(exchange(transport, op::RESOLVE, body, fmt::format("resolving {}", user)));

    Reader r(reply);
    Resolved out;
    auto key = TRY(r.key());
    out.key = key;
    auto count = TRY(r.u8());
    for (unsigned i = 0; i < count; ++i) {
        auto cert = TRY(r.bytes(RotationCert::SIZE));
        Cert c{};
        std::copy(cert.begin(), cert.end(), c.begin());
        out.certs.push_back(c);
    }
    TRY(r.done());
    return out;
}

Result<std::uint16_t> delete_ids(Transport& transport, std::span<const Key32> ids) {
    // One page of ids at most; the count field holds no more than 65535.
    if (ids.size() > 0xFFFF) return fail_msg("too many ids for one request");
    Bytes body;
    put_u16(body, std::uint16_t(ids.size()));
    for (const auto& id : ids) append(body, id);
    auto reply = TRY(exchange(transport, op::DELETE, body, "acknowledging"));
    return leading_u16(reply);
}

Key32 message_id(ByteView envelope) { return crypto::sha256({as_bytes(crypto::label::ID), envelope}); }

namespace {

// The account bound in the store, with the dial host applied; none when no
// account is bound.
Result<std::optional<Address>> bound_address(const Store& store, std::optional<std::string_view> dial) {
    auto bound = TRY(store.account());
    if (bound && dial) return bound->with_dial(*dial);
    return bound;
}

Result<Address> own_server(const Store& store, std::optional<std::string_view> dial) {
    auto bound = TRY(bound_address(store, dial));
    if (!bound) return fail(Error::NotRegistered{});
    return std::move(*bound);
}

// The REGISTER body: the name bound to the identity's key, signed by that
// identity over the server's static key so that it counts on this server
// only; with a certificate for a rotation.
Result<Bytes> register_body(const Key32& server_key, std::string_view user, const Identity& identity,
                            std::string_view invite, const Cert* cert) {
    Bytes body;
    TRY(put_short_field(body, user));
    Bytes signed_bytes;
    append(signed_bytes, crypto::label::REGISTER);
    append(signed_bytes, server_key);
    append(signed_bytes, user);
    append(signed_bytes, identity.public_key());
    append(body, identity.public_key());
    append(body, identity.sign(signed_bytes));
    TRY(put_short_field(body, invite));
    body.push_back(cert ? std::uint8_t(RotationCert::SIZE) : 0);
    if (cert) append(body, *cert);
    return body;
}

std::uint64_t wall_clock() { return std::uint64_t(store::now()); }

// The public keys of the account's identities, from index 0 to the current one.
std::vector<Key32> own_keys(const Account& account) {
    std::vector<Key32> keys;
    keys.reserve(account.keys().size());
    for (const Identity& identity : account.keys()) keys.push_back(identity.public_key());
    return keys;
}

// The headers that client::send puts in front of the body, in order;
// `accept_header` tells whether the last is the token's.
Result<std::vector<std::pair<std::string, std::string>>> send_headers(const Store& store, const Account& account,
                                                                      const Outgoing& out, std::string_view to,
                                                                      bool& accept_header) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (out.subject) headers.emplace_back("Subject", *out.subject);
    if (out.in_reply_to) headers.emplace_back("In-Reply-To", *out.in_reply_to);
    headers.insert(headers.end(), out.headers.begin(), out.headers.end());
    if (!out.no_reply_to) {
        auto bound = TRY(store.account());
        if (bound) headers.emplace_back("Reply-To", bound->uri(account.me().public_key()));
    }
    // The token comes from the identity frozen at acceptance, so it stays the
    // one the recipient holds after they rotate; an acceptance under the
    // address that holds another key than its contact's vouches for nothing.
    if (auto accepted = TRY(store.accepted_identity(to))) {
        headers.emplace_back("Accept", crypto::b32(account.token_for(*accepted)));
        accept_header = true;
    }
    return headers;
}

// The contact stored at `to`; none also for a stored key that is not 32
// bytes, which is no key to keep (saving over it repairs it).
Result<std::optional<ContactKey>> stored_key(const Store& store, std::string_view to) {
    auto stored = store.contact(to);
    if (!stored && stored.error().is<Error::Storage>()) return std::unexpected(std::move(stored.error()));
    if (!stored) return std::optional<ContactKey>{};
    return *stored;
}

// Whether `key` is one of the earlier keys of the contact at `name`: one its
// own verified rotation replaced.
Result<bool> replaced_by_rotation(const Store& store, std::string_view name, const Key32& key) {
    const auto history = TRY(store.history(name));
    return std::ranges::any_of(history, [&](const HistoryEntry& h) { return h.chain && h.key == key; });
}

// The contact at `name` gives its stored key up for `offered` only along its
// own verified rotation chain, which the history then records.
Result<void> follow_rotation(const Store& store, std::string_view name, std::string_view user,
                             const ContactKey& known, const Key32& offered, std::span<const Cert> certs) {
    if (!walk_chain(user, known.key, offered, certs))
        return fail(Error::NoChain{std::string(name), known.key, offered});
    return store.move_contact_key(name, known.key, offered, known.verified, KeyMove::Rotation);
}

}  // namespace

Result<void> save_carried_key(const Store& store, std::string_view to, const Key32& key) {
    // A key that is no curve point would replace a good one and make every
    // later send to the contact fail.
    TRY(crypto::ed25519_to_x25519(key));
    auto stored = TRY(stored_key(store, to));
    if (stored && stored->key != key)
        return store.move_contact_key(to, stored->key, key, true, KeyMove::Replacement);
    return store.save_contact(to, key, true);
}

Result<void> register_(const Store& store, const Address& address, const Account& account,
                       std::optional<std::string_view> invite, std::uint64_t timeout, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    auto session = TRY(connect(store, address, true, timeout));
    const Identity& me = account.me();
    auto body =
        TRY(register_body(session.transport->bind().server_key, address.user, me, invite.value_or(""), nullptr));
    TRY(exchange(*session.transport, op::REGISTER, body, fmt::format("registering {}", address.short_()), stage));
    session.close();
    return store.set_account(address);
}

Result<std::uint32_t> restore(const Store& store, const Key32& seed, const Address& address, std::uint64_t timeout) {
    auto session = TRY(connect(store, address, false, timeout));
    auto resolved = TRY(resolve(*session.transport, address.user));
    session.close();
    const auto index = account::find_rotation_index(seed, resolved.key);
    if (!index) {
        return fail_msg(fmt::format("the key bound to {} is not derived from this master within {} rotations",
                                    address.short_(), ROTATION_LIMIT));
    }
    TRY(store.set_account(address));
    TRY(store.set_cursor(0, Key32{}));
    TRY(store.set_rotations(*index));
    TRY(store.set_sync_ok(false));
    return *index;
}

Result<Key32> bound_key(const Store& store, const Address& address, std::uint64_t timeout) {
    auto session = TRY(connect(store, address, true, timeout));
    auto resolved = TRY(resolve(*session.transport, address.user));
    session.close();
    return resolved.key;
}

Result<std::optional<std::uint32_t>> catch_up(const Store& store, const Key32& seed,
                                              std::optional<std::string_view> dial, std::uint64_t timeout) {
    auto address = TRY(own_server(store, dial));
    const Key32 held = TRY(bound_key(store, address, timeout));
    const auto index = account::find_rotation_index(seed, held);
    const std::uint32_t stored = TRY(store.rotations());
    // Only forward: an earlier identity on the server is no rotation of ours
    // that was cut short, and going back would give up the keys since.
    if (!index || *index <= stored) return std::optional<std::uint32_t>{};
    TRY(store.set_rotations(*index));
    return index;
}

Result<std::pair<Key32, Cert>> rotate(const Store& store, const Account& account,
                                      std::optional<std::string_view> dial, std::uint64_t timeout, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    auto address = TRY(own_server(store, dial));
    const std::uint32_t i = account.index();
    if (i >= ROTATION_LIMIT) return fail(Error::RotationLimit{i + 1});
    const Identity& me = account.me();
    Key32 next_seed = account::identity_seed(account.seed(), i + 1);
    const Identity next = Identity::from_seed(next_seed);
    crypto::wipe(next_seed);
    const Cert cert = RotationCert::build(me, next, address.user, wall_clock());

    auto session = TRY(connect(store, address, true, timeout));
    auto body = TRY(register_body(session.transport->bind().server_key, address.user, next, "", &cert));
    TRY(exchange(*session.transport, op::REGISTER, body, "rotating", stage));
    session.close();
    TRY(store.set_rotations(i + 1));
    return std::pair{next.public_key(), cert};
}

Result<std::optional<std::uint16_t>> push_tokens(const Store& store, const Account& account,
                                                 std::optional<std::string_view> dial, std::uint64_t timeout,
                                                 SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    auto address = TRY(bound_address(store, dial));
    if (!address) return std::optional<std::uint16_t>{};
    auto session = TRY(connect(store, *address, true, timeout));
    auto count = TRY(authenticate(*session.transport, address->user, account, store, stage));
    session.close();
    return std::optional<std::uint16_t>{count};
}

Result<std::uint16_t> delete_(const Store& store, const Account& account, std::span<const Key32> ids,
                              std::optional<std::string_view> dial, std::uint64_t timeout) {
    auto address = TRY(own_server(store, dial));
    auto session = TRY(connect(store, address, true, timeout));
    TRY(authenticate(*session.transport, address.user, account, store));
    auto count = TRY(delete_ids(*session.transport, ids));
    session.close();
    return count;
}

Key32 accept_mac(const Key32& token, const Key32& id) {
    Bytes input;
    append(input, crypto::label::MAC);
    append(input, id);
    return crypto::hmac_sha256(token, input);
}

bool walk_chain(std::string_view user, const Key32& known, const Key32& offered, std::span<const Cert> certs) {
    if (known == offered) return true;
    if (certs.empty() || certs.size() > ROTATION_LIMIT) return false;
    std::vector<RotationCert> chain;
    for (const Cert& c : certs) {
        auto decoded = RotationCert::decode(c);
        if (!decoded) return false;
        chain.push_back(*decoded);
    }
    auto it = std::find_if(chain.begin(), chain.end(), [&](const RotationCert& c) { return c.old_key == known; });
    if (it == chain.end()) return false;
    Key32 current = known;
    for (; it != chain.end(); ++it) {
        if (it->old_key != current || !it->verify(user)) return false;
        current = it->new_key;
    }
    return current == offered;
}

Result<std::pair<Key32, std::uint8_t>> trust_key(const Store& store, Transport& transport, const Address& address) {
    auto resolved = TRY(resolve(transport, address.user));
    const std::string name = address.short_();
    auto stored = TRY(store.contact(name));
    const Key32& offered = resolved.key;
    if (!stored) {
        TRY(store.save_contact(name, offered, false));
        return std::pair{offered, transport.pinned() ? trust::FIRST_USE_PINNED : trust::FIRST_USE_UNPINNED};
    }
    if (stored->key == offered) return std::pair{offered, trust::KNOWN};
    TRY(follow_rotation(store, name, address.user, *stored, offered, resolved.certs));
    return std::pair{offered, trust::ROTATED};
}

Result<SendReport> send(const Store& store, const Account& account, const Outgoing& out, std::uint64_t timeout,
                        SendStage* stage) {
    SendStage reached = SendStage::NotSent;
    if (!stage) stage = &reached;
    *stage = SendStage::NotSent;
    const Identity& me = account.me();
    // A stored contact is found however the host is spelled, and the send
    // goes on under its address as stored: its key, acceptance, token and
    // history are kept under that text.
    const std::string to = TRY(store.contact_address(out.to.short_())).value_or(out.to.short_());

    // The headers need neither the recipient's key nor the network, so a
    // block that the recipient would read as body is refused before the
    // contact is saved or any connection is made.
    bool accept_header = false;
    auto headers = TRY(send_headers(store, account, out, to, accept_header));
    TRY(message::check_headers(headers));

    SendReport report;
    Key32 recipient{};
    if (out.to.identity) {
        recipient = *out.to.identity;
        report.trust = trust::KNOWN;
        TRY(crypto::ed25519_to_x25519(recipient));
        auto stored = TRY(stored_key(store, to));
        if (stored && stored->key != recipient && TRY(replaced_by_rotation(store, to, recipient))) {
            // An address written before the contact rotated (a draft, a
            // reply) names the same holder: the mail goes to its key now.
            recipient = stored->key;
        } else if (stored && stored->key != recipient) {
            // A key a text carried (a Reply-To, a draft, a pasted address)
            // takes no name that another key holds: only the holder's own
            // rotation, as its server shows it, moves the name on.
            auto session = TRY(connect(store, out.to, false, timeout));
            auto resolved = TRY(resolve(*session.transport, out.to.user));
            session.close();
            if (resolved.key != recipient) return fail(Error::NoChain{to, stored->key, recipient});
            TRY(follow_rotation(store, to, out.to.user, *stored, recipient, resolved.certs));
            report.trust = trust::ROTATED;
        } else {
            TRY(save_carried_key(store, to, recipient));
        }
    } else {
        auto stored = TRY(store.contact(to));
        if (stored) {
            recipient = stored->key;
            report.trust = trust::KNOWN;
        } else {
            auto session = TRY(connect(store, out.to, false, timeout));
            auto settled = TRY(trust_key(store, *session.transport, out.to));
            session.close();
            recipient = settled.first;
            report.trust = settled.second;
        }
    }
    // A contact saved just now holds the name with its key: an acceptance
    // under it with another key no longer vouches, and its token stays home.
    if (accept_header && !TRY(store.accepted_identity(to))) headers.pop_back();

    const std::string text = message::build_frontmatter(headers, out.body);
    auto envelope = TRY(message::seal(me, recipient, as_bytes(text), wall_clock(), !out.unpadded));
    // The server would take a larger envelope but could never hand it back,
    // and the recipient's every fetch would then fail.
    if (envelope.size() > MAX_FETCHABLE_ENVELOPE) return fail_msg("message too large to be fetched by the recipient");
    report.id = message_id(envelope);
    report.size = envelope.size();
    auto own_copy = TRY(message::seal(me, me.public_key(), as_bytes(text), wall_clock(), !out.unpadded));

    auto token = TRY(store.token_of(to));
    Bytes body;
    if (token) {
        body.push_back(32);
        append(body, accept_mac(*token, report.id));
        report.token_attached = true;
    } else {
        body.push_back(0);
    }
    append(body, envelope);

    auto session = TRY(connect(store, out.to, false, timeout));
    // A request that went out whole may have been stored by the server even
    // though its answer never came back; a refusal kept nothing.
    const Bytes reply = TRY(exchange(*session.transport, op::SEND, body, fmt::format("sending to {}", to), stage));
    session.close();
    // The id is ours to derive; a reply is only ever compared with it.
    const bool same_id = reply.size() == 32 && std::equal(reply.begin(), reply.end(), report.id.begin());
    if (!reply.empty() && !same_id) report.warning = std::string(FOREIGN_ID_WARNING);

    TRY(store.store_sent(report.id, to, own_copy, store::now()));
    return report;
}

namespace {

Opened opened_from(const Unsealed& unsealed);  // with the describing of a listing, below

// What the items of one FETCH page come to: the envelopes to store, beside
// them their opened part (only for an on_stored hook), and the contacts and
// the user's address, read at the page's first accept token to name the
// signers of all of its tokens.
struct Page {
    std::vector<Incoming> incoming;
    std::vector<Opened> opened;
    std::optional<SenderNames> names;
};

// One envelope of a FETCH page, checked and opened. A refused one is filed
// as rejected; one that opens joins the page to be stored, with the address
// to file its accept token under when it carries one.
Result<void> take_envelope(const Store& store, const Account& account, const FetchOptions& options,
                           const Key32& id, std::uint64_t received_at, std::uint8_t tier, ByteView envelope,
                           Fetched& result, Page& page) {
    if (message_id(envelope) != id) {
        result.rejected.push_back({"id does not match the envelope", id});
        return {};
    }
    auto opened = message::unseal(account.keys(), envelope, store::now());
    if (!opened) {
        result.rejected.push_back({opened.error().fmt(), id});
        return {};
    }
    Incoming in{id, envelope, std::int64_t(received_at), std::uint8_t(tier & 1), options.keep, std::nullopt};
    const Frontmatter fm = message::parse_frontmatter(text::utf8_lossy(as_text(opened->body)));
    if (auto token = message::accept_field(fm.headers)) {
        if (!page.names) page.names = TRY(SenderNames::read(store, account));
        std::optional<std::string_view> hint;
        if (auto it = fm.headers.find("reply-to"); it != fm.headers.end()) hint = it->second;
        if (auto from = page.names->address_of(opened->sender_key, hint)) in.token = std::pair{*from, *token};
    }
    if (options.on_stored) page.opened.push_back(opened_from(*opened));
    page.incoming.push_back(std::move(in));
    return {};
}

// Reads the items of a FETCH page after its count, up to the cancel flag.
Result<void> read_page(Reader& r, std::uint16_t count, const Store& store, const Account& account,
                       const FetchOptions& options, const std::function<bool()>& cancelled, Cursor& cursor,
                       Fetched& result, Page& page) {
    for (unsigned i = 0; i < count && !cancelled(); ++i) {
        auto id = TRY(r.key());
        auto received_at = TRY(r.u64());
        auto tier = TRY(r.u8());
        auto length = TRY(r.u32());
        auto envelope = TRY(r.bytes(length));
        cursor = {std::int64_t(received_at), id};
        ++result.fetched;
        TRY(take_envelope(store, account, options, id, received_at, tier, envelope, result, page));
    }
    if (!result.cancelled) TRY(r.done());
    return {};
}

// The server lists what follows the cursor, ordered by (received_at, id);
// a page that ends at or before it would be listed again without end.
bool past(const Cursor& item, const Cursor& asked) {
    return std::pair{std::uint64_t(item.after_time), item.after_id} >
           std::pair{std::uint64_t(asked.after_time), asked.after_id};
}

}  // namespace

Result<Fetched> fetch_with(const Store& store, const Account& account, const FetchOptions& options) {
    auto address = TRY(own_server(store, options.dial));
    if (options.reset) TRY(store.set_cursor(0, Key32{}));
    Cursor cursor;
    if (options.keep) cursor = TRY(store.cursor());
    Fetched result;
    result.deleted = !options.keep;
    const std::function<bool()> cancelled = [&] {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) result.cancelled = true;
        return result.cancelled;
    };

    auto session = TRY(connect(store, address, true, options.timeout));
    Transport& transport = *session.transport;
    TRY(authenticate(transport, address.user, account, store));

    while (!cancelled()) {
        Bytes request;
        put_u64(request, std::uint64_t(cursor.after_time));
        append(request, cursor.after_id);
        auto reply = TRY(exchange(transport, op::FETCH, request, "fetching"));
        Reader r(reply);
        auto count = TRY(r.u16());
        if (count == 0) break;

        const Cursor asked = cursor;
        Page read_in;
        auto read = read_page(r, count, store, account, options, cancelled, cursor, result, read_in);
        const std::vector<Incoming>& page = read_in.incoming;
        if (read && !result.cancelled && !past(cursor, asked))
            read = fail_msg("server did not move past the fetch cursor");
        // The page goes to the store in one transaction, synced before it is
        // acknowledged. A page that failed to read keeps what was read of it
        // but is not acknowledged (no cursor, no DELETE), so the server lists
        // it again and the next fetch finds those envelopes seen before.
        const std::optional<Cursor> advanced = read && options.keep ? std::optional(cursor) : std::nullopt;
        auto stored = TRY(store.store_page(page, advanced));
        if (options.on_stored)
            for (std::size_t i = 0; i < page.size(); ++i)
                if (stored[i]) options.on_stored(page[i].id, read_in.opened[i]);
        TRY(std::move(read));
        result.stored += std::uint32_t(std::ranges::count(stored, true));
        if (!options.keep && !page.empty()) {
            std::vector<Key32> ack;
            ack.reserve(page.size());
            for (const Incoming& in : page) ack.push_back(in.id);
            TRY(delete_ids(transport, ack));
        }
    }
    session.close();
    if (!options.keep) TRY(store.set_cursor(0, Key32{}));
    return result;
}

Result<Described> describe(const Store& store, const Account& account, const Stored& stored) {
    auto opened = TRY(open_stored(account, stored.envelope));
    auto from = TRY(store.address_of(opened.sender_key, opened.reply_to(), own_keys(account)));
    std::string sender = from ? std::move(*from) : short_key_name(opened.sender_key);
    return described(std::move(opened), std::move(sender));
}

// ---- describing a whole listing ----------------------------------------------

namespace {

Opened opened_from(const Unsealed& unsealed) {
    Frontmatter fm = message::parse_frontmatter(text::utf8_lossy(as_text(unsealed.body)));
    Opened out;
    if (auto it = fm.headers.find("subject"); it != fm.headers.end()) out.subject = it->second;
    out.body = std::move(fm.body);
    out.sender_key = unsealed.sender_key;
    out.at = unsealed.at;
    out.headers = std::move(fm.headers);
    return out;
}

}  // namespace

std::string short_key_name(const Key32& key) { return fmt::format("<{}\u2026>", crypto::b32(key).substr(0, 20)); }

Heading heading_of(const Opened& opened) {
    Heading heading{opened.subject, opened.sender_key, opened.at, std::nullopt};
    if (auto hint = opened.reply_to()) heading.self_named = address::self_named(*hint, opened.sender_key);
    return heading;
}

Result<Opened> open_stored(const Account& account, ByteView envelope) {
    auto unsealed = TRY(message::unseal(account.keys(), envelope, store::now()));
    return opened_from(unsealed);
}

Described described(Opened opened, std::string sender) {
    Described out;
    out.body = std::move(opened.body);
    out.sender = std::move(sender);
    out.subject = std::move(opened.subject);
    out.sender_key = opened.sender_key;
    out.at = opened.at;
    out.headers = std::move(opened.headers);
    return out;
}

Result<SenderNames> SenderNames::read(const Store& store, const Account& account) {
    return read(store, own_keys(account));
}

Result<SenderNames> SenderNames::read(const Store& store, std::vector<Key32> own) {
    auto rows = TRY(store.contact_keys());
    auto accepted = TRY(store.acceptances());
    auto own_address = TRY(store.account_short_for_listing());
    auto earlier = TRY(store.earlier_keys());
    SenderNames names;
    names.known_ = address::KnownAddresses(std::move(rows), std::move(accepted), std::move(own_address),
                                           std::move(own), std::move(earlier));
    return names;
}

bool SenderNames::knows(const Key32& key) const { return known_.knows(key); }

std::optional<std::string> SenderNames::taken_over(const Key32& key, const std::optional<Address>& reply_to) const {
    if (!reply_to || reply_to->identity != key) return std::nullopt;
    return known_.taken_over(address::hint_of(*reply_to), key);
}

std::optional<std::string> SenderNames::address_of(const Key32& key, std::optional<std::string_view> hint) const {
    std::optional<address::Hint> named;
    if (hint && !known_.holder_of(key)) named = address::self_named(*hint, key);
    return known_.name(key, named ? &*named : nullptr);
}

std::optional<std::string> SenderNames::sender(const Key32& key, const std::optional<Address>& reply_to) const {
    std::optional<address::Hint> hint;
    if (reply_to && reply_to->identity == key && !known_.holder_of(key)) hint = address::hint_of(*reply_to);
    return known_.sender(key, hint ? &*hint : nullptr);
}

std::optional<std::string> SenderNames::read_like(const Address& address) const {
    return known_.read_like(address::hint_of(address));
}

std::string SenderNames::name(const Heading& opened) const {
    // address_of, with the hint already read.
    const address::Hint* hint = opened.self_named ? &*opened.self_named : nullptr;
    if (auto named = known_.name(opened.sender_key, hint)) return std::move(*named);
    return short_key_name(opened.sender_key);
}

Result<Described> describe(const SenderNames& names, const Account& account, const Stored& stored) {
    auto opened = TRY(open_stored(account, stored.envelope));
    std::string sender = names.name(heading_of(opened));
    return described(std::move(opened), std::move(sender));
}


}  // namespace client

std::optional<std::string_view> Opened::reply_to() const {
    if (auto it = headers.find("reply-to"); it != headers.end()) return it->second;
    return std::nullopt;
}
