#include "address.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <unordered_map>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "crypto.h"
#include "text.h"

namespace {

constexpr std::string_view TCP_SCHEME = "pliv://";
constexpr std::string_view RNS_SCHEME = "pliv+rns://";
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t MAX_USER = 63;

std::string_view scheme_text(Scheme scheme) { return scheme == Scheme::Rns ? RNS_SCHEME : TCP_SCHEME; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '.' || c == '_' || c == '-'; }

bool valid_user(std::string_view user) {
    if (user.empty() || user.size() > MAX_USER) return false;
    if (is_separator(user.front()) || is_separator(user.back())) return false;
    bool after_separator = false;
    for (char c : user) {
        if (is_separator(c)) {
            if (after_separator) return false;
            after_separator = true;
            continue;
        }
        if (!is_digit(c) && !(c >= 'a' && c <= 'z')) return false;
        after_separator = false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Decimal digits to a port; any number of leading zeros, nothing above 65535.
std::optional<std::uint16_t> port_number(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return std::uint16_t(value);
}

}  // namespace

Result<Address> Address::parse(std::string_view raw) {
    const std::string_view input = text::trim(raw);
    auto not_valid = [&] { return fail_msg(fmt::format("{} is not a valid address", text::quoted(input))); };
    // The input as a message shows it unquoted: one isolated piece, so that
    // a stranger's address cannot reorder the message around it.
    auto shown = [&] { return text::isolated(input); };

    Address out;
    std::string_view rest = input;
    bool needs_key = false;
    if (rest.starts_with(RNS_SCHEME)) {
        out.scheme = Scheme::Rns;
        rest.remove_prefix(RNS_SCHEME.size());
    } else if (rest.starts_with(TCP_SCHEME)) {
        needs_key = true;
        rest.remove_prefix(TCP_SCHEME.size());
    }

    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
        auto key = crypto::unb32(rest.substr(slash + 1));
        if (!key) return fail_msg(fmt::format("{}: undecodable key: {}", shown(), key.error().fmt()));
        if (key->size() != KEY_BYTES)
            return fail_msg(fmt::format("{}: key is {} bytes, expected {}", shown(), key->size(), KEY_BYTES));
        out.identity = to_key(*key);
        rest = rest.substr(0, slash);
    } else if (needs_key) {
        return fail_msg(fmt::format("{}: pliv:// address carries no key", shown()));
    }

    auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == rest.size()) return not_valid();
    std::string_view user = rest.substr(0, at);
    std::string_view server = rest.substr(at + 1);
    if (!valid_user(user))
        return fail_msg(fmt::format(
            "{} must be 1-63 bytes of [a-z0-9._-], begin and end with a letter or digit, and contain no "
            "two separators in a row",
            text::quoted(user)));
    out.user = std::string(user);

    if (out.scheme == Scheme::Rns) {
        if (server.find(':') != std::string_view::npos)
            return fail_msg(fmt::format("{}: the :port suffix must not appear on pliv+rns://", shown()));
        if (!address::is_destination_hash(server))
            return fail_msg(fmt::format(
                "{}: host must be exactly {} lowercase hexadecimal characters, a Reticulum destination hash",
                shown(), 32));
        out.host = std::string(server);
        out.port = 0;
        return out;
    }

    // The host is shown as the sender's name: one that holds a character
    // that draws nothing, moves the text around it or breaks it could pass
    // for another address, so it names no one.
    auto with_host = [&](std::string_view host, std::uint16_t port) -> Result<Address> {
        if (!text::is_plain_name(host)) return not_valid();
        out.host = std::string(host);
        out.port = port;
        return out;
    };
    auto colon = server.rfind(':');
    if (colon != std::string_view::npos && colon != 0 && all_digits(server.substr(colon + 1))) {
        auto port = port_number(server.substr(colon + 1));
        if (!port) return fail_msg(fmt::format("{}: invalid port", shown()));
        return with_host(server.substr(0, colon), *port);
    }
    if (server.find_first_of(":/") != std::string_view::npos) return not_valid();
    return with_host(server, DEFAULT_PORT);
}

std::string Address::short_() const {
    // Rns addresses carry port 0 and never show it.
    if (scheme == Scheme::Rns) return fmt::format("{}@{}", user, host);
    return fmt::format("{}@{}", user, server_text(host, port));
}

std::string Address::uri(const Key32& key) const {
    return fmt::format("{}{}/{}", scheme_text(scheme), short_(), crypto::b32(key));
}

Address Address::with_dial(std::string_view dial_host) const {
    Address out = *this;
    out.dial = std::string(dial_host);
    return out;
}

std::ostream& operator<<(std::ostream& out, Scheme scheme) {
    return out << (scheme == Scheme::Rns ? "Rns" : "Tcp");
}

std::ostream& operator<<(std::ostream& out, const Address& a) {
    out << "Address { user: " << text::quoted(a.user) << ", host: " << text::quoted(a.host)
        << ", port: " << a.port << ", scheme: " << a.scheme << ", identity: ";
    if (a.identity) out << crypto::b32(*a.identity); else out << "none";
    out << ", dial: ";
    if (a.dial) out << text::quoted(*a.dial); else out << "none";
    return out << " }";
}

namespace address {

bool is_destination_hash(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

namespace {

// inet_ntop's text of an address of the family (AF_INET or AF_INET6).
std::optional<std::string> written(int family, const void* address) {
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (!inet_ntop(family, address, out.data(), socklen_t(out.size()))) return std::nullopt;
    return std::string(out.data());
}

// An IPv4 address however the resolver reads it (inet_aton: one to four
// parts, each decimal, octal after "0" or hexadecimal after "0x", the last
// filling the bytes left), in dotted decimal; none for any other text. The
// resolver takes any number of leading zeros, so no length is too long to
// be an address. Only the characters those forms use are handed over:
// inet_aton stops at white space and takes what came before.
std::optional<std::string> canonical_ipv4(std::string_view host) {
    if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string_view::npos)
        return std::nullopt;
    const std::string text(host);
    in_addr parsed{};
    if (inet_aton(text.c_str(), &parsed) == 0) return std::nullopt;
    return written(AF_INET, &parsed);
}

// An IPv6 address, with or without brackets, as inet_ntop writes it, or as
// its IPv4 address when it maps one; none for any other text. A zone after
// "%" is dropped: the resolver takes one ("::1%0") and connects to the
// address alone wherever the address needs no zone, so it never names
// another server.
std::optional<std::string> canonical_ip_in_ipv6(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    if (host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(host);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return std::nullopt;
    if (!IN6_IS_ADDR_V4MAPPED(&parsed)) return written(AF_INET6, &parsed);
    in_addr v4{};
    std::memcpy(&v4, parsed.s6_addr + 12, sizeof v4);
    return written(AF_INET, &v4);
}

// An IPv6 address, with or without brackets, in one form: in brackets, as
// canonical_ip_in_ipv6 writes it. None for any other text.
std::optional<std::string> canonical_ipv6(std::string_view host) {
    auto ip = canonical_ip_in_ipv6(host);
    if (!ip) return std::nullopt;
    return fmt::format("[{}]", *ip);
}

// A server part as Address::parse splits it: the digits after the last ":"
// are the port. Where the whole is an IPv6 address and what those digits
// leave is none, the whole is the host on the default port.
std::pair<std::string_view, std::uint16_t> split_server(std::string_view server) {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !all_digits(server.substr(colon + 1)))
        return {server, DEFAULT_PORT};
    const auto port = port_number(server.substr(colon + 1));
    if (!port) return {server, DEFAULT_PORT};
    const std::string_view host = server.substr(0, colon);
    if (host.find(':') != std::string_view::npos && !canonical_ip_in_ipv6(host) && canonical_ip_in_ipv6(server))
        return {server, DEFAULT_PORT};
    return {host, *port};
}

// The short form without what never tells two addresses apart: every
// ":1961" at the end of the server part and one final dot of the host; an
// IPv6 host in its one form. A digit suffix is read as the parser reads it,
// a port, when what it leaves is an IPv6 address.
std::string comparable(std::string_view short_form) {
    const auto at = short_form.find('@');
    if (at == std::string_view::npos) return std::string(short_form);
    std::string_view server = short_form.substr(at + 1);
    std::string_view port;
    std::optional<std::string> ipv6;
    const bool may_be_ipv6 = server.find(':') != std::string_view::npos;
    for (;;) {
        const auto colon = server.rfind(':');
        const bool has_port = colon != std::string_view::npos && colon != 0 && all_digits(server.substr(colon + 1));
        const bool default_port = has_port && port_number(server.substr(colon + 1)) == DEFAULT_PORT;
        if (may_be_ipv6 && has_port && (ipv6 = canonical_ipv6(server.substr(0, colon)))) {
            if (!default_port) port = server.substr(colon);
            break;
        }
        if (may_be_ipv6 && (ipv6 = canonical_ipv6(server))) break;
        if (!has_port) break;
        if (!default_port) {
            port = server.substr(colon);
            server = server.substr(0, colon);
            break;
        }
        server = server.substr(0, colon);
    }
    if (ipv6) server = *ipv6;
    else if (server.size() > 1 && server.ends_with('.')) server.remove_suffix(1);
    std::string out(short_form.substr(0, at + 1));
    out += server;
    out += port;
    return out;
}

std::size_t hash_of(const std::string& form) { return std::hash<std::string>{}(form); }

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string canonical_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos || host.starts_with('['))
        if (auto ip = canonical_ip_in_ipv6(host)) return std::move(*ip);
    std::string out;
    if (is_ascii(host)) out = text::ascii_lower(host);
    else if (auto ascii = text::idna_ascii(host)) out = std::move(*ascii);
    else out = text::ascii_lower(host);
    if (out.size() > 1 && out.ends_with('.')) out.pop_back();
    if (auto ipv4 = canonical_ipv4(out)) return std::move(*ipv4);
    return out;
}

std::string canonical_server(std::string_view host, std::uint16_t port) {
    const std::string canonical = canonical_host(host);
    if (canonical.find(':') != std::string::npos) return fmt::format("[{}]:{}", canonical, port);
    return fmt::format("{}:{}", canonical, port);
}

std::string canonical_server_text(std::string_view server) {
    const auto [host, port] = split_server(server);
    return canonical_server(host, port);
}

std::string canonical_short(std::string_view short_form) {
    const auto at = short_form.find('@');
    if (at == std::string_view::npos) return std::string(short_form);
    return fmt::format("{}@{}", short_form.substr(0, at), canonical_server_text(short_form.substr(at + 1)));
}

std::array<std::string, 2> likenesses(std::string_view short_form) {
    return text::look_alike_forms(comparable(short_form));
}

bool Likeness::shares_any(const Likeness& other) const {
    return std::ranges::any_of(hashes, [&](std::size_t h) { return std::ranges::count(other.hashes, h) > 0; });
}

Likeness likeness_of(std::string_view short_form) {
    const auto forms = likenesses(short_form);
    // Marked so that it is never taken for a form: no form holds a control
    // character.
    const std::string canonical = "\x01" + canonical_short(short_form);
    return Likeness{{hash_of(forms[0]), hash_of(forms[1]), hash_of(canonical)}};
}

Likeness kept_likeness(std::string_view short_form) {
    // Never destroyed: worker threads may still be listing at exit.
    static std::mutex& mu = *new std::mutex;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static auto& memo = *new std::unordered_map<std::string, Likeness, TextHash, std::equal_to<>>;
    constexpr std::size_t MEMO_LIMIT = 1 << 16;
    {
        std::lock_guard lock(mu);
        if (auto it = memo.find(short_form); it != memo.end()) return it->second;
    }
    const Likeness likeness = likeness_of(short_form);
    std::lock_guard lock(mu);
    if (memo.size() >= MEMO_LIMIT) memo.clear();
    memo.emplace(short_form, likeness);
    return likeness;
}

bool read_alike(std::string_view a, std::string_view b) {
    if (canonical_short(a) == canonical_short(b)) return true;
    const auto of_a = likenesses(a), of_b = likenesses(b);
    return std::ranges::any_of(of_a, [&](const std::string& form) { return std::ranges::count(of_b, form) > 0; });
}

bool within_name_limits(std::string_view host) {
    constexpr std::size_t MAX_NAME = 253, MAX_LABEL = 63;
    if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
    if (host.size() > MAX_NAME) return false;
    for (std::size_t start = 0; start <= host.size();) {
        const auto dot = std::min(host.find('.', start), host.size());
        if (dot - start > MAX_LABEL) return false;
        start = dot + 1;
    }
    return true;
}

bool may_name(const Address& address) {
    if (address.scheme == Scheme::Rns) return is_destination_hash(address.host);
    const std::string_view host = address.host;
    // A zone is no part of the server's name.
    if (host.find(':') != std::string_view::npos || host.starts_with('['))
        return host.find('%') == std::string_view::npos && canonical_ipv6(host).has_value();
    // What a browser refuses in a host, beyond the white space and control
    // characters that no address holds.
    constexpr std::string_view REFUSED = "#%<>?@[\\]^|";
    if (!within_name_limits(host) || host.find_first_of(REFUSED) != std::string_view::npos ||
        !text::is_idna_host(host))
        return false;
    for (std::size_t start = 0; start <= host.size();) {
        const auto dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        if (!is_ascii(label) && !text::is_identifier_label(label)) return false;
        start = dot + 1;
    }
    return true;
}

Hint hint_of(const Address& address) {
    std::string short_form = address.short_();
    if (!within_name_limits(address.host)) return Hint{std::move(short_form), std::nullopt, false};
    const Likeness likeness = likeness_of(short_form);
    return Hint{std::move(short_form), likeness, may_name(address)};
}

std::optional<Hint> self_named(std::string_view text, ByteView key) {
    auto parsed = Address::parse(text);
    if (!parsed || !parsed->identity || !std::ranges::equal(*parsed->identity, key)) return std::nullopt;
    return hint_of(*parsed);
}

std::size_t KnownAddresses::KeyHash::operator()(const Key32& k) const {
    // Over all 32 bytes: a contact's key is chosen by its holder.
    return std::hash<std::string_view>{}(as_text(k));
}

KnownAddresses::KnownAddresses(std::vector<std::pair<std::string, Bytes>> contacts, std::vector<Acceptance> accepted,
                               std::optional<std::string> user, std::vector<Key32> user_keys,
                               std::vector<Key32> earlier)
    : user_(std::move(user)), user_keys_(std::move(user_keys)), earlier_(earlier.begin(), earlier.end()) {
    if (user_) user_likeness_ = kept_likeness(*user_);
    const std::size_t count = contacts.size() + accepted.size();
    contacts_.reserve(count);
    by_likeness_.reserve(3 * count);
    first_holder_.reserve(contacts.size());
    auto add = [&](std::string& address, const Bytes& key, const Acceptance* acceptance) {
        const std::size_t place = contacts_.size();
        const Likeness likeness = kept_likeness(address);
        for (std::size_t i = 0; i < likeness.hashes.size(); ++i)
            if (std::find(likeness.hashes.begin(), likeness.hashes.begin() + i, likeness.hashes[i]) ==
                likeness.hashes.begin() + i)
                by_likeness_.emplace_back(likeness.hashes[i], place);
        std::optional<Key32> key32;
        // Only 32-byte keys can ever equal a signer's key.
        if (key.size() == 32) {
            key32 = to_key(key);
            if (!acceptance) first_holder_.try_emplace(*key32, place);
            else if (acceptance->holds_name) accepted_holders_[*key32].push_back(place);
        }
        contacts_.push_back(Contact{std::move(address), key32, acceptance != nullptr,
                                    acceptance != nullptr && acceptance->active,
                                    acceptance != nullptr && acceptance->holds_name});
    };
    for (auto& [address, key] : contacts) add(address, key, nullptr);
    for (auto& acceptance : accepted) add(acceptance.address, acceptance.identity, &acceptance);
    std::ranges::sort(by_likeness_);
}

const std::string* KnownAddresses::holder_of(const Key32& key) const {
    auto it = first_holder_.find(key);
    return it == first_holder_.end() ? nullptr : &contacts_[it->second].address;
}

const std::string* KnownAddresses::accepted_as(const Key32& key, const Hint* hint) const {
    auto it = accepted_holders_.find(key);
    if (it == accepted_holders_.end()) return nullptr;
    const std::vector<std::size_t>& places = it->second;
    const std::string wanted = places.size() > 1 && hint ? canonical_short(hint->short_form) : std::string();
    // A name the key is accepted under comes before one it was blocked
    // under, whatever the hint names.
    for (const bool active_only : {true, false}) {
        const auto taken = [&](std::size_t place) { return !active_only || contacts_[place].active; };
        if (!wanted.empty())
            for (const std::size_t place : places)
                if (taken(place) && canonical_short(contacts_[place].address) == wanted)
                    return &contacts_[place].address;
        for (const std::size_t place : places)
            if (taken(place)) return &contacts_[place].address;
    }
    return nullptr;
}

std::optional<std::string> KnownAddresses::name(const Key32& key, const Hint* hint) const {
    if (const std::string* holder = holder_of(key)) return *holder;
    if (const std::string* accepted = accepted_as(key, hint)) return *accepted;
    if (!hint) return std::nullopt;
    return hint_name(*hint, key);
}

std::optional<std::string> KnownAddresses::sender(const Key32& key, const Hint* hint) const {
    if (const std::string* holder = holder_of(key)) return *holder;
    if (const std::string* accepted = accepted_as(key, hint)) return *accepted;
    if (!hint) return std::nullopt;
    return vouched(*hint, key);
}

bool KnownAddresses::knows(const Key32& key) const {
    return is_users(key) || first_holder_.contains(key) || earlier_.contains(key) || accepted_holders_.contains(key);
}

std::optional<std::string> KnownAddresses::taken_over(const Hint& hint, const Key32& key) const {
    if (!hint.likeness || !hint.fit || reads_like_user(hint) || sender(key, &hint)) return std::nullopt;
    std::optional<std::size_t> first;
    for (const std::size_t hash : hint.likeness->hashes) {
        const auto alike = std::ranges::equal_range(by_likeness_, hash, {}, &std::pair<std::size_t, std::size_t>::first);
        for (const auto& [_, place] : alike) {
            const Contact& known = contacts_[place];
            // A contact's name, or one a contact keeps from its acceptance,
            // is not the user's to hand over here.
            if (!known.accepted || !known.holds_name) return std::nullopt;
            if (!read_alike(hint.short_form, known.address)) continue;
            if (!first || place < *first) first = place;
        }
    }
    if (!first) return std::nullopt;
    return contacts_[*first].address;
}

std::optional<std::string> KnownAddresses::hint_name(const Hint& hint, const Key32& key) const {
    if (!hint.likeness) return std::nullopt;
    const bool like_user = reads_like_user(hint);
    if (like_user && is_users(key)) return hint.short_form;
    std::optional<std::size_t> first_holder;
    bool reads_like_contact = false;
    for (const std::size_t hash : hint.likeness->hashes) {
        const auto alike = std::ranges::equal_range(by_likeness_, hash, {}, &std::pair<std::size_t, std::size_t>::first);
        for (const auto& [_, place] : alike) {
            reads_like_contact = true;
            const Contact& contact = contacts_[place];
            if (contact.accepted || contact.key != key) continue;
            if (contact.address == hint.short_form) return contact.address;
            if (!first_holder || place < *first_holder) first_holder = place;
        }
    }
    if (first_holder) return contacts_[*first_holder].address;
    if (like_user || reads_like_contact || !hint.fit) return std::nullopt;
    return hint.short_form;
}

std::optional<std::string> KnownAddresses::vouched(const Hint& hint, const Key32& key) const {
    // As hint_name decides first of all.
    if (reads_like_user(hint) && is_users(key)) return *user_;
    return hint_name(hint, key);
}

std::optional<std::string> KnownAddresses::read_like(const Hint& hint) const {
    if (!hint.likeness) return std::nullopt;
    if (reads_like_user(hint)) return *user_;
    std::optional<std::size_t> first;
    for (const std::size_t hash : hint.likeness->hashes) {
        const auto alike = std::ranges::equal_range(by_likeness_, hash, {}, &std::pair<std::size_t, std::size_t>::first);
        for (const auto& [_, place] : alike)
            if (!first || place < *first) first = place;
    }
    if (!first) return std::nullopt;
    return contacts_[*first].address;
}

bool KnownAddresses::reads_like_user(const Hint& hint) const {
    return hint.likeness && user_ && user_likeness_.shares_any(*hint.likeness);
}

bool KnownAddresses::is_users(const Key32& key) const { return std::ranges::count(user_keys_, key) > 0; }

}  // namespace address
