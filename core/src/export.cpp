#include "export.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crypto.h"

std::string ImportSummary::fmt() const {
    return fmt::format("{} messages, {} contacts ({} conflicted), {} server keys ({} conflicted), {} malformed",
                       messages, contacts, contacts_conflicted, servers, servers_conflicted, malformed);
}

namespace export_ {

namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;

// ---------------------------------------------------------------------------
// Reading: a SAX handler builds the value tree. Unlike the library's own tree
// builder it keeps every member of an object, repeats included, so that a
// record can refuse a repeated member while a map lets the last one win.

class TreeBuilder {
  public:
    Json root;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
    bool string(Json::string_t& v) { return add(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    std::vector<Json*> stack_;
    std::string key_;

    // Places a value in the open container (or as the root) and returns it.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.get_ref<Json::array_t&>().push_back(std::move(v));
            return &top.get_ref<Json::array_t&>().back();
        }
        // The vector base of the ordered map appends without merging repeats.
        Members& members = top.get_ref<Json::object_t&>();
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool add(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// One JSON value, strict RFC 8259, white space around it only. The parser
// would skip a byte-order mark, which the format does not allow, and takes a
// NUL byte for the end of the input, ignoring whatever follows it; valid JSON
// never holds a raw NUL.
std::optional<Json> parse_tree(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
    TreeBuilder builder;
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(builder.root);
}

Error unreadable(std::string_view what, std::string_view why) {
    return Error::msg(fmt::format("invalid {}: {}", what, why));
}

// A record's members by position in its table, from either of its two forms.
// `required` members must be present; the rest may be left out (an array may
// then be that much shorter).
template <std::size_t N>
Result<std::array<const Json*, N>> fields(const Json& v, std::string_view what,
                                          const std::array<std::string_view, N>& names,
                                          std::size_t required = N) {
    std::array<const Json*, N> out{};
    if (v.is_array()) {
        const auto& items = v.get_ref<const Json::array_t&>();
        if (items.size() < required || items.size() > N)
            return fail(unreadable(what, fmt::format("expected {} values, got {}", N, items.size())));
        for (std::size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
        return out;
    }
    if (!v.is_object()) return fail(unreadable(what, "expected an object or an array"));
    for (const auto& [name, value] : v.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (name != names[i]) continue;
            if (out[i]) return fail(unreadable(what, fmt::format("duplicate member \"{}\"", name)));
            out[i] = &value;
        }
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) return fail(unreadable(what, fmt::format("missing member \"{}\"", names[i])));
    return out;
}

Result<std::string> get_string(const Json* v, std::string_view what) {
    if (!v->is_string()) return fail(unreadable(what, "expected a string"));
    return v->get_ref<const std::string&>();
}

Result<bool> get_bool(const Json* v, std::string_view what) {
    if (!v->is_boolean()) return fail(unreadable(what, "expected true or false"));
    return v->get<bool>();
}

// A number without fraction or exponent within [lo, hi]. The parser hands out
// non-negative integers as unsigned and negative ones as signed.
Result<std::int64_t> get_int(const Json* v, std::string_view what, std::int64_t lo, std::int64_t hi) {
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= std::uint64_t(hi) && std::int64_t(u) >= lo) return std::int64_t(u);
    } else if (v->is_number_integer()) {
        auto s = v->get<std::int64_t>();
        if (s >= lo && s <= hi) return s;
    }
    return fail(unreadable(what, fmt::format("expected an integer from {} to {}", lo, hi)));
}

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

Result<std::int64_t> get_i64(const Json* v, std::string_view what) { return get_int(v, what, I64_MIN, I64_MAX); }
Result<std::uint8_t> get_u8(const Json* v, std::string_view what) {
    auto x = TRY(get_int(v, what, 0, 255));
    return std::uint8_t(x);
}

// Every value of a map object in member order; a later repeat of a name
// replaces the earlier one, though each must still read as its type.
template <class T, class F>
Result<std::map<std::string, T>> get_map(const Json* v, std::string_view what, F read_value) {
    if (!v->is_object()) return fail(unreadable(what, "expected an object"));
    std::map<std::string, T> out;
    for (const auto& [name, value] : v->get_ref<const Json::object_t&>()) {
        auto item = TRY(read_value(&value));
        out.insert_or_assign(name, std::move(item));
    }
    return out;
}

template <class T, class F>
Result<std::vector<T>> get_list(const Json* v, std::string_view what, F read_value) {
    if (!v->is_array()) return fail(unreadable(what, "expected an array"));
    std::vector<T> out;
    for (const auto& value : v->get_ref<const Json::array_t&>()) {
        auto item = TRY(read_value(&value));
        out.push_back(std::move(item));
    }
    return out;
}

Result<HistoryEntry> read_history_entry(const Json* v) {
    constexpr std::string_view what = "HistoryEntry";
    auto f = TRY(fields<3>(*v, what, {"key", "until", "rotated"}, 2));
    auto key = TRY(get_string(f[0], what));
    auto until = TRY(get_i64(f[1], what));
    HistoryEntry entry{std::move(key), until, false};
    if (f[2]) entry.rotated = TRY(get_bool(f[2], what));
    return entry;
}

Result<ContactExport> read_contact(const Json* v) {
    constexpr std::string_view what = "ContactExport";
    auto f = TRY(fields<3>(*v, what, {"key", "verified", "history"}, 2));
    auto key = TRY(get_string(f[0], what));
    auto verified = TRY(get_bool(f[1], what));
    ContactExport c{std::move(key), verified, {}};
    if (f[2]) {
        auto history = TRY(get_list<HistoryEntry>(f[2], what, read_history_entry));
        c.history = std::move(history);
    }
    return c;
}

Result<InboxRow> read_inbox_row(const Json* v) {
    constexpr std::string_view what = "InboxRow";
    auto f = TRY(fields<5>(*v, what, {"id", "receivedAt", "envelope", "tier", "keptOnServer"}));
    auto id = TRY(get_string(f[0], what));
    auto received_at = TRY(get_i64(f[1], what));
    auto envelope = TRY(get_string(f[2], what));
    auto tier = TRY(get_u8(f[3], what));
    auto kept = TRY(get_bool(f[4], what));
    return InboxRow{std::move(id), received_at, std::move(envelope), tier, kept};
}

Result<SentRow> read_sent_row(const Json* v) {
    constexpr std::string_view what = "SentRow";
    auto f = TRY(fields<4>(*v, what, {"id", "recipient", "sentAt", "envelope"}));
    auto id = TRY(get_string(f[0], what));
    auto recipient = TRY(get_string(f[1], what));
    auto sent_at = TRY(get_i64(f[2], what));
    auto envelope = TRY(get_string(f[3], what));
    return SentRow{std::move(id), std::move(recipient), sent_at, std::move(envelope)};
}

Result<std::string> read_server_key(const Json* v) { return get_string(v, "Bundle servers"); }

}  // namespace

Result<Container> read_container(std::string_view text) {
    constexpr std::string_view what = "Container";
    auto tree = parse_tree(text);
    if (!tree) return fail(unreadable(what, "not one strict JSON value"));
    auto f = TRY(fields<4>(*tree, what, {"gplivExport", "exportedAt", "nonce", "ciphertext"}));
    auto version = TRY(get_u8(f[0], what));
    auto exported_at = TRY(get_i64(f[1], what));
    auto nonce = TRY(get_string(f[2], what));
    auto ciphertext = TRY(get_string(f[3], what));
    return Container{version, exported_at, std::move(nonce), std::move(ciphertext)};
}

Result<Bundle> read_bundle(std::string_view text) {
    constexpr std::string_view what = "Bundle";
    auto tree = parse_tree(text);
    if (!tree) return fail(unreadable(what, "not one strict JSON value"));
    auto f = TRY(fields<4>(*tree, what, {"servers", "contacts", "inbox", "sent"}));
    auto servers = TRY(get_map<std::string>(f[0], what, read_server_key));
    auto contacts = TRY(get_map<ContactExport>(f[1], what, read_contact));
    auto inbox = TRY(get_list<InboxRow>(f[2], what, read_inbox_row));
    auto sent = TRY(get_list<SentRow>(f[3], what, read_sent_row));
    return Bundle{std::move(servers), std::move(contacts), std::move(inbox), std::move(sent)};
}


// ---------------------------------------------------------------------------
// Writing: ordered_json keeps the members in the order they are set.

namespace {

// Appends a member to an object whose names are known to be new (they come
// from a map): the ordered object's operator[] would first search every
// member, making an export quadratic in the number of contacts.
void append_member(Json& object, const std::string& name, Json value) {
    Members& members = object.get_ref<Json::object_t&>();
    members.emplace_back(name, std::move(value));
}

Json to_json(const Bundle& b) {
    Json servers = Json::object();
    for (const auto& [name, key] : b.servers) append_member(servers, name, key);
    Json contacts = Json::object();
    for (const auto& [address, c] : b.contacts) {
        Json entry = Json::object();
        entry["key"] = c.key;
        entry["verified"] = c.verified;
        if (!c.history.empty()) {
            Json history = Json::array();
            for (const auto& h : c.history) {
                Json entry{{"key", h.key}, {"until", h.until}};
                // Left out when false: what older backups, whose keys' origin is unknown, read as.
                if (h.rotated) entry["rotated"] = true;
                history.push_back(std::move(entry));
            }
            entry["history"] = std::move(history);
        }
        append_member(contacts, address, std::move(entry));
    }
    Json inbox = Json::array();
    for (const auto& r : b.inbox)
        inbox.push_back(Json{{"id", r.id},
                             {"receivedAt", r.received_at},
                             {"envelope", r.envelope},
                             {"tier", r.tier},
                             {"keptOnServer", r.kept_on_server}});
    Json sent = Json::array();
    for (const auto& r : b.sent)
        sent.push_back(
            Json{{"id", r.id}, {"recipient", r.recipient}, {"sentAt", r.sent_at}, {"envelope", r.envelope}});
    Json out = Json::object();
    out["servers"] = std::move(servers);
    out["contacts"] = std::move(contacts);
    out["inbox"] = std::move(inbox);
    out["sent"] = std::move(sent);
    return out;
}

// The writer refuses only text that is not UTF-8, and says so by throwing.
Result<std::string> dump(const Json& v, int indent) {
    try {
        return v.dump(indent);
    } catch (const std::exception& e) {
        return fail_msg(e.what());
    }
}

}  // namespace

Result<std::string> write_bundle(const Bundle& bundle) { return dump(to_json(bundle), -1); }

Result<std::string> write_container(const Container& c) {
    Json out = Json::object();
    out["gplivExport"] = c.version;
    out["exportedAt"] = c.exported_at;
    out["nonce"] = c.nonce;
    out["ciphertext"] = c.ciphertext;
    return dump(out, 2);
}

// ---------------------------------------------------------------------------
// Value encodings.

std::string b64(ByteView bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::optional<Bytes> unb64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    std::size_t written = 0;
    // A padded group may stand before the last one; libsodium decodes only up
    // to the first padding, so decode run by run, each ending with a padded
    // group or at the end of the text.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t pad = text.find('=', start);
        std::size_t end = pad == std::string_view::npos ? text.size() : (pad / 4 + 1) * 4;
        std::string_view run = text.substr(start, end - start);
        std::size_t len = 0;
        if (sodium_base642bin(out.data() + written, out.size() - written, run.data(), run.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
            return std::nullopt;
        written += len;
        start = end;
    }
    out.resize(written);
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (text[i] == '+' && lo >= 0) {
            out.push_back(std::uint8_t(lo));  // a sign before a single digit
        } else if (hi >= 0 && lo >= 0) {
            out.push_back(std::uint8_t(hi << 4 | lo));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::pair<std::string, std::uint16_t> split_server(std::string_view name) {
    auto whole = std::pair<std::string, std::uint16_t>{std::string(name), DEFAULT_PORT};
    std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return whole;
    std::string_view digits = name.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return whole;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return whole;
        port = port * 10 + std::uint32_t(c - '0');
        if (port > 65535) return whole;
    }
    return {std::string(name.substr(0, colon)), std::uint16_t(port)};
}

// ---------------------------------------------------------------------------
// Key and cipher.

Key32 export_key(const Key32& seed) { return crypto::hkdf_key(seed, {}, as_bytes(crypto::label::EXPORT)); }

Sealed seal(const Key32& key, ByteView plaintext) {
    Sealed out;
    crypto::random_bytes(out.nonce);
    out.ciphertext.resize(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.ciphertext.data(), &len, plaintext.data(), plaintext.size(),
                                              nullptr, 0, nullptr, out.nonce.data(), key.data());
    out.ciphertext.resize(len);
    return out;
}

std::optional<Bytes> open(const Key32& key, ByteView nonce, ByteView ciphertext) {
    if (nonce.size() != NONCE_SIZE || ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    Bytes out(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                  nullptr, 0, nonce.data(), key.data()) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace export_

// ---------------------------------------------------------------------------
// Export and import.

namespace export_ {

namespace {

std::string serialization_failed(const Error& e) { return fmt::format("export serialization failed: {}", e.fmt()); }

std::optional<Key32> usable_key(std::string_view text) {
    auto bytes = crypto::unb32(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return to_key(*bytes);
}

// A mail row is usable when its id is 32 bytes of hexadecimal and its
// envelope decodes to at least one byte.
struct UsableMail {
    Key32 id;
    Bytes envelope;
};
std::optional<UsableMail> usable_mail(std::string_view id_text, std::string_view envelope_text) {
    auto id = unhex(id_text);
    auto envelope = unb64(envelope_text);
    if (!id || id->size() != 32 || !envelope || envelope->empty()) return std::nullopt;
    return UsableMail{to_key(*id), std::move(*envelope)};
}

Result<Bundle> gather(const Store& store) {
    Bundle bundle;
    auto pins = TRY(store.pins());
    for (const auto& pin : pins) bundle.servers.insert_or_assign(pin.server, crypto::b32(pin.key));

    auto contacts = TRY(store.contact_rows());
    for (const auto& c : contacts) {
        auto history = TRY(store.history(c.address));
        ContactExport entry{crypto::b32(c.key), c.verified, {}};
        for (const auto& h : history) entry.history.push_back({crypto::b32(h.key), h.until, h.chain});
        bundle.contacts.insert_or_assign(c.address, std::move(entry));
    }

    // The main inbox first, then the requests, each row carrying its tier.
    for (auto [folder, tier] : {std::pair{"inbox", 0}, std::pair{"requests", 1}}) {
        auto rows = TRY(store.mail(folder));
        for (const auto& row : rows) bundle.inbox.push_back(inbox_row(row, std::uint8_t(tier)));
    }

    auto sent = TRY(store.mail("sent"));
    for (const auto& row : sent)
        bundle.sent.push_back({crypto::hex(row.id), row.recipient.value_or(""), row.at, b64(row.envelope)});
    return bundle;
}

// Pins and contacts are added only where none is stored; add_pin and
// add_contact also leave alone a row that another operation stored between
// the look-up and the insertion.
Result<void> merge_servers(const Store& store, const Bundle& bundle, ImportSummary& sum) {
    for (const auto& [name, value] : bundle.servers) {
        auto key = usable_key(value);
        if (!key) {
            ++sum.malformed;
            continue;
        }
        auto [host, port] = split_server(name);
        auto pinned = TRY(store.server_pin(host, port));
        if (!pinned) {
            auto added = TRY(store.add_pin(host, port, *key));
            if (added) {
                ++sum.servers;
                continue;
            }
            pinned = TRY(store.server_pin(host, port));
            if (!pinned) {
                // The row holds no usable key: a pin takes its place.
                TRY(store.pin_server(host, port, *key));
                ++sum.servers;
                continue;
            }
        }
        if (*pinned != *key) ++sum.servers_conflicted;
    }
    return {};
}

// `address` is the contact's address as the store holds it.
Result<void> merge_contact_key(const Store& store, const std::string& address, const Key32& key, bool verified,
                               ImportSummary& sum) {
    auto stored = TRY(store.contact(address));
    if (!stored) {
        auto added = TRY(store.add_contact(address, key, verified));
        if (added) {
            ++sum.contacts;
            return {};
        }
        stored = TRY(store.contact(address));  // saved by another operation meanwhile
    }
    if (stored && stored->key != key) ++sum.contacts_conflicted;
    return {};
}

Result<void> merge_contacts(const Store& store, const Bundle& bundle, ImportSummary& sum) {
    for (const auto& [written, contact] : bundle.contacts) {
        // A contact stored under another spelling of the same host is this
        // contact: the backup adds no second one beside it.
        const std::string address = TRY(store.contact_address(written)).value_or(written);
        const auto current = usable_key(contact.key);
        if (!current) {
            ++sum.malformed;
        } else if (auto r = merge_contact_key(store, address, *current, contact.verified, sum); !r) {
            return r;
        }
        // Earlier keys are kept even when the current one is unusable or
        // conflicts. The backup's rotations are earlier keys of the contact
        // only where it holds the key they led to; elsewhere they vouch for
        // nothing, as a key replaced otherwise.
        bool same_chain = false;
        if (current && !contact.history.empty()) {
            const auto stored = TRY(store.contact(address));
            same_chain = stored && stored->key == *current;
        }
        for (const auto& h : contact.history) {
            auto key = usable_key(h.key);
            if (!key) {
                ++sum.malformed;
                continue;
            }
            TRY(store.save_history(address, *key, h.until, same_chain && h.rotated));
        }
    }
    return {};
}

// Adds each usable row whose id the table does not hold yet.
template <class Row, class Insert>
Result<void> merge_rows(const Store& store, std::string_view table, const std::vector<Row>& rows,
                        ImportSummary& sum, Insert insert) {
    for (const auto& row : rows) {
        auto mail = usable_mail(row.id, row.envelope);
        if (!mail) {
            ++sum.malformed;
            continue;
        }
        auto held = TRY(store.stored(table, mail->id));
        if (held) continue;
        TRY(insert(row, *mail));
        ++sum.messages;
    }
    return {};
}

Result<void> merge_mail(const Store& store, const Bundle& bundle, ImportSummary& sum) {
    TRY(merge_rows(store, "inbox", bundle.inbox, sum, [&](const InboxRow& row, const UsableMail& mail) {
        std::uint8_t tier = row.tier == 1 ? 1 : 0;
        return store.store_inbox(mail.id, mail.envelope, row.received_at, tier, row.kept_on_server);
    }));
    return merge_rows(store, "sent", bundle.sent, sum, [&](const SentRow& row, const UsableMail& mail) {
        return store.store_sent(mail.id, row.recipient, mail.envelope, row.sent_at);
    });
}

// What of the backup the store holds, after a merge that failed: every
// usable message whose id its table holds, and every usable contact whose
// address holds a contact (the merge is done with it, added or in
// conflict). Counted only when every look-up could be made.
ImportReach reach_of(const Store& store, const Bundle& bundle) {
    ImportReach reach{.merging = true, .counted = true};
    auto held = [&](Result<bool> found) {
        if (!found) reach.counted = false;
        return found && *found;
    };
    for (const auto& [written, contact] : bundle.contacts) {
        if (!usable_key(contact.key)) continue;
        ++reach.contacts_in_backup;
        auto address = store.contact_address(written);
        if (!address) {
            reach.counted = false;
            continue;
        }
        auto stored = store.contact(address->value_or(written));
        if (!stored)
            reach.counted = false;
        else if (*stored)
            ++reach.contacts;
    }
    auto count = [&](std::string_view table, const auto& rows) {
        for (const auto& row : rows) {
            auto mail = usable_mail(row.id, row.envelope);
            if (!mail) continue;
            ++reach.messages_in_backup;
            if (held(store.stored(table, mail->id))) ++reach.messages;
        }
    };
    count("inbox", bundle.inbox);
    count("sent", bundle.sent);
    return reach;
}

}  // namespace

InboxRow inbox_row(const Stored& row, std::uint8_t tier) {
    return {crypto::hex(row.id), row.at, b64(row.envelope), tier, row.kept};
}

Result<std::string> export_(const Store& store, const Key32& seed) {
    auto bundle = TRY(gather(store));
    auto plaintext = write_bundle(bundle);
    if (!plaintext) return fail_msg(serialization_failed(plaintext.error()));

    Key32 key = export_key(seed);
    Sealed sealed = seal(key, as_bytes(*plaintext));
    crypto::wipe(key);

    Container container{FORMAT_VERSION, store::now() * 1000, b64(sealed.nonce), b64(sealed.ciphertext)};
    auto text = write_container(container);
    if (!text) return fail_msg(serialization_failed(text.error()));
    return text;
}

Result<ImportSummary> import(const Store& store, const Key32& seed, std::string_view text, ImportReach* reach) {
    auto container = read_container(text);
    if (!container || container->version != FORMAT_VERSION) return fail_msg(std::string(NOT_AN_EXPORT));
    auto nonce = unb64(container->nonce);
    auto ciphertext = unb64(container->ciphertext);
    if (!nonce || !ciphertext) return fail_msg(std::string(NOT_AN_EXPORT));

    Key32 key = export_key(seed);
    auto plaintext = open(key, *nonce, *ciphertext);
    crypto::wipe(key);
    if (!plaintext) return fail_msg(std::string(CANNOT_DECRYPT));

    auto bundle = read_bundle(as_text(*plaintext));
    if (!bundle) return fail_msg(std::string(NOT_AN_EXPORT));

    ImportSummary sum;
    for (auto step : {merge_servers, merge_contacts, merge_mail}) {
        auto merged = step(store, *bundle, sum);
        if (merged) continue;
        if (reach) *reach = reach_of(store, *bundle);
        return std::unexpected(std::move(merged).error());
    }
    return sum;
}

}  // namespace export_
