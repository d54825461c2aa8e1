#include "address.h"

#include <cctype>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include "crypto.h"
#include "text.h"

namespace {

Key32 key_of(std::uint8_t first) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(first + i * 7);
    return k;
}

const Key32 KEY = key_of(3);
const std::string K = crypto::b32(KEY);
const std::string HASH = "0123456789abcdef0123456789abcdef";
const std::string USER_MSG =
    " must be 1-63 bytes of [a-z0-9._-], begin and end with a letter or digit, and contain no two "
    "separators in a row";

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string b32_of_length(std::size_t n) { return crypto::b32(Bytes(n, 0x42)); }

// The input as the messages show it unquoted: isolated from the line.
std::string iso(const std::string& s) { return "\u2068" + s + "\u2069"; }

struct Case {
    std::string text;
    std::string error;  // empty when the text parses
    std::string user = {};
    std::string host = {};
    std::uint16_t port = 0;
    Scheme scheme = Scheme::Tcp;
    bool keyed = false;
    std::string short_form = {};
};

TEST(Address, ParsesEveryFormAndReportsEachFailure) {
    const std::string u63(63, 'a'), u64(64, 'a');
    const std::vector<Case> cases = {
        // Accepted forms.
        {"alice@example.org", "", "alice", "example.org", 1961, Scheme::Tcp, false, "alice@example.org"},
        {"alice@example.org:1962", "", "alice", "example.org", 1962, Scheme::Tcp, false, "alice@example.org:1962"},
        {" \t\u00a0alice@example.org\n\u3000", "", "alice", "example.org", 1961, Scheme::Tcp, false,
         "alice@example.org"},
        {"alice@example.org/" + K, "", "alice", "example.org", 1961, Scheme::Tcp, true, "alice@example.org"},
        {"pliv://alice@example.org/" + K, "", "alice", "example.org", 1961, Scheme::Tcp, true, "alice@example.org"},
        {"pliv://alice@example.org:7000/  " + upper(K) + "==", "", "alice", "example.org", 7000,
         Scheme::Tcp, true, "alice@example.org:7000"},
        {"alice@host:65535", "", "alice", "host", 65535, Scheme::Tcp, false, "alice@host:65535"},
        {"alice@host:0", "", "alice", "host", 0, Scheme::Tcp, false, "alice@host:0"},
        {"alice@host:00080", "", "alice", "host", 80, Scheme::Tcp, false, "alice@host:80"},
        {"alice@host:1961", "", "alice", "host", 1961, Scheme::Tcp, false, "alice@host"},
        {"alice@one:two:80", "", "alice", "one:two", 80, Scheme::Tcp, false, "alice@one:two:80"},
        {"alice@x@y", "", "alice", "x@y", 1961, Scheme::Tcp, false, "alice@x@y"},
        {"a.b-c_d9@h", "", "a.b-c_d9", "h", 1961, Scheme::Tcp, false, "a.b-c_d9@h"},
        {u63 + "@h", "", u63, "h", 1961, Scheme::Tcp, false, u63 + "@h"},
        {"pliv+rns://bob@" + HASH, "", "bob", HASH, 0, Scheme::Rns, false, "bob@" + HASH},
        {"pliv+rns://bob@" + HASH + "/" + K, "", "bob", HASH, 0, Scheme::Rns, true, "bob@" + HASH},
        // 1. undecodable key (checked before the user, so the bad user is not reported)
        {"Alice@host/abc1", iso("Alice@host/abc1") + ": undecodable key: undecodable base32: invalid symbol at 3"},
        // 2. key length
        {"alice@host/" + b32_of_length(31), iso("alice@host/" + b32_of_length(31)) + ": key is 31 bytes, expected 32"},
        {"alice@host/" + b32_of_length(33), iso("alice@host/" + b32_of_length(33)) + ": key is 33 bytes, expected 32"},
        {"alice@host/", iso("alice@host/") + ": key is 0 bytes, expected 32"},
        // 3. pliv:// without a key; the input is the trimmed text
        {"  pliv://alice@example.org ", iso("pliv://alice@example.org") + ": pliv:// address carries no key"},
        // 4. no "@", empty user or server part, quoted and escaped
        {"aliceexample.org", "\"aliceexample.org\" is not a valid address"},
        {"@host", "\"@host\" is not a valid address"},
        {"alice@", "\"alice@\" is not a valid address"},
        {"a\tb\"c", "\"a\\tb\\\"c\" is not a valid address"},
        {"pliv+rns://bob", "\"pliv+rns://bob\" is not a valid address"},
        // 5. user rules, quoting the user alone
        {u64 + "@h", "\"" + u64 + "\"" + USER_MSG},
        {"Alice@h", "\"Alice\"" + USER_MSG},
        {".alice@h", "\".alice\"" + USER_MSG},
        {"alice-@h", "\"alice-\"" + USER_MSG},
        {"a._b@h", "\"a._b\"" + USER_MSG},
        {"PLIV://alice@host/" + K, "\"PLIV://alice\"" + USER_MSG},
        {"pliv+rns://Bob@xyz:1", "\"Bob\"" + USER_MSG},
        // 6. port on an rns address
        {"pliv+rns://bob@" + HASH + ":80", iso("pliv+rns://bob@" + HASH + ":80") + ": the :port suffix must not appear on pliv+rns://"},
        // 7. destination hash
        {"pliv+rns://bob@" + HASH.substr(1),
         iso("pliv+rns://bob@" + HASH.substr(1)) +
             ": host must be exactly 32 lowercase hexadecimal characters, a Reticulum destination hash"},
        {"pliv+rns://bob@" + HASH.substr(1) + "A",
         iso("pliv+rns://bob@" + HASH.substr(1) + "A") +
             ": host must be exactly 32 lowercase hexadecimal characters, a Reticulum destination hash"},
        // 8. port range, without wrapping on long digit runs
        {"alice@host:65536", iso("alice@host:65536") + ": invalid port"},
        {"alice@host:99999999999999999999", iso("alice@host:99999999999999999999") + ": invalid port"},
        // 9. a ":" or "/" left in a TCP server part
        {"alice@host:", "\"alice@host:\" is not a valid address"},
        {"alice@host:8a", "\"alice@host:8a\" is not a valid address"},
        {"alice@:80", "\"alice@:80\" is not a valid address"},
        {"alice@ho/st/" + K, "\"alice@ho/st/" + K + "\" is not a valid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = Address::parse(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_TRUE(got.error().is<Error::Message>());
            EXPECT_EQ(got.error().fmt(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(got->user, c.user);
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->scheme, c.scheme);
        EXPECT_EQ(got->identity, c.keyed ? std::optional<Key32>(KEY) : std::nullopt);
        EXPECT_FALSE(got->dial.has_value());
        EXPECT_EQ(got->short_(), c.short_form);
    }
}

// A host is shown as part of the sender's name: one holding a character that
// draws nothing, reorders or breaks the text, or is no UTF-8 at all could be
// drawn like another address, so it is no address. Every other host is kept
// as written.
TEST(Address, HostWithHiddenControlOrSpaceCharactersIsNotAnAddress) {
    const std::vector<std::string> refused_hosts = {
        "127.0.0.1\u200b",                      // zero-width space
        std::string("127.0.0.1\0x", 11),        // NUL
        "\u202e1.0.0.721",                      // right-to-left override
        "127.0.0.1\u200d",                      // zero-width joiner
        "\u2066127.0.0.1\u2069",                // left-to-right isolate
        "127.0.0.1\u200e",                      // left-to-right mark
        "\ufeffmail.example",                   // byte order mark
        "mail\u00ad.example",                   // soft hyphen
        "mail.example\ufe0f",                   // variation selector
        "mail.example\U000e0041",               // tag letter
        "mail.example\x1b[8m",                  // escape sequence
        "mail\u0085.example",                   // next line
        "mail\u2028.example",                   // line separator
        "mail\u2029.example",                   // paragraph separator
        "mail example",                         // space
        "mail\t.example",                       // tab
        "mail\u00a0.example",                   // no-break space
        "mail\u3000.example",                   // ideographic space
        "mail.example\xff",                     // invalid UTF-8
        "mail.example\xed\xa0\x80",             // an encoded surrogate
    };
    for (const std::string& host : refused_hosts) {
        for (const std::string& text : {"alice@" + host, "alice@" + host + ":1962", "alice@" + host + "/" + K,
                                        "pliv://alice@" + host + ":80/" + K}) {
            SCOPED_TRACE(text::quoted(text));
            auto got = Address::parse(text);
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_TRUE(got.error().is<Error::Message>());
            EXPECT_EQ(got.error().fmt(), text::quoted(text) + " is not a valid address");
        }
    }
    // The quoted input shows what was refused.
    EXPECT_EQ(Address::parse(std::string("alice@127.0.0.1\0x", 17)).error().fmt(),
              "\"alice@127.0.0.1\\u{0}x\" is not a valid address");
    // White space around the whole text is still trimmed; a port is still
    // checked first.
    EXPECT_EQ(Address::parse("\u00a0alice@mail.example\u2028")->host, "mail.example");
    EXPECT_EQ(Address::parse("alice@mail\u200b.example:65536").error().fmt(),
              iso("alice@mail\u200b.example:65536") + ": invalid port");

    const std::vector<std::string> kept_hosts = {
        "b\u00fccher.example", "\u4f8b\u3048.jp", "xn--bcher-kva.example", "Mail.Example", "[::1]", "a_b.example",
        "mail.example.",
    };
    for (const std::string& host : kept_hosts) {
        SCOPED_TRACE(host);
        auto got = Address::parse("pliv://alice@" + host + ":80/" + K);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(got->host, host);
        EXPECT_EQ(got->port, 80);
    }
}

TEST(Address, UriRoundTrips) {
    for (std::string text : {"alice@example.org", "alice@example.org:1962", "alice@h:0",
                             "pliv+rns://bob@0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(text);
        auto a = Address::parse(text);
        ASSERT_TRUE(a.has_value());
        const std::string uri = a->uri(KEY);
        EXPECT_EQ(uri, (a->scheme == Scheme::Rns ? "pliv+rns://" : "pliv://") + a->short_() + "/" + K);
        auto back = Address::parse(uri);
        ASSERT_TRUE(back.has_value()) << back.error().fmt();
        Address want = *a;
        want.identity = KEY;
        EXPECT_EQ(*back, want);
    }
    // The address's own key is not what the URI shows.
    auto keyed = Address::parse("alice@example.org/" + K);
    EXPECT_EQ(keyed->uri(key_of(9)), "pliv://alice@example.org/" + crypto::b32(key_of(9)));
    EXPECT_EQ(keyed->uri(KEY).size(), std::string("pliv://alice@example.org/").size() + 52);
}

TEST(Address, WithDialReplacesOnlyTheDialHost) {
    auto a = Address::parse("alice@example.org:1962");
    ASSERT_TRUE(a.has_value());
    Address d = a->with_dial("127.0.0.1").with_dial("::1");
    EXPECT_EQ(d.dial, std::optional<std::string>("::1"));
    d.dial.reset();
    EXPECT_EQ(d, *a);
    EXPECT_EQ(a->with_dial("x").short_(), "alice@example.org:1962");
}

TEST(Address, DestinationHash) {
    EXPECT_TRUE(address::is_destination_hash(HASH));
    EXPECT_FALSE(address::is_destination_hash(HASH.substr(1)));
    EXPECT_FALSE(address::is_destination_hash(HASH + "0"));
    EXPECT_FALSE(address::is_destination_hash("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(address::is_destination_hash("0123456789abcdeg0123456789abcdef"));
}

// What never tells two addresses apart is dropped before they are read:
// the default port, also where a parse left it in the host, and one final
// dot; an IPv6 address reads as one however it is written; case, width and
// script are read as a reader would.
TEST(Address, ReadAlikeDropsTheDefaultPortAndAFinalDot) {
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"carol@bank.example", "carol@bank.example:1961"},
        {"carol@bank.example", "carol@bank.example:1961:1961"},
        {"carol@bank.example", "carol@bank.example:01961"},
        {"carol@bank.example", "carol@Bank.example."},
        {"carol@bank.example:2000", "carol@BANK.example.:2000"},
        {"carol@bank.example", "carol@\u0392\u0391\u039d\u039a.example"},
        {"carol@bank.example", "carol@\uff42\uff41\uff4e\uff4b.example"},
        {"bob@box.example", "b0b@b0x.example"},
        {"me@mail.example", "me@maiI.example"},
        {"erin@[2001:db8::1]", "erin@2001:0db8:0:0::1"},
        {"erin@[2001:db8::1]", "erin@[2001:DB8::1]:1961"},
        {"erin@[::1]:2000", "erin@0::1:2000"},
        {"me@127.0.0.1:4000", "me@127.0.0.01:4000"},
        {"me@127.0.0.1:4000", "me@2130706433:4000"},
        {"me@127.0.0.1", "me@[::ffff:127.0.0.1]:1961"},
        {"dave@b\u00fccher.example", "dave@xn--bcher-kva.example"},
    };
    for (const auto& [a, b] : alike) EXPECT_TRUE(address::read_alike(a, b)) << a << " " << b;
    const std::vector<std::pair<std::string, std::string>> apart = {
        {"carol@bank.example", "carol@bank.example:2000"},
        {"carol@bank.example:1962", "carol@bank.example:2000"},
        {"carol@bank.example", "carol@bank.example.."},
        {"carol@bank.example", "carol@bank.example.org"},
        {"carol@bank.example", "carl@bank.example"},
        {"erin@[::1]", "erin@[::1]:2000"},
        {"erin@[::1]", "erin@[::2]"},
        {"me@127.0.0.1", "me@127.0.0.2"},
        {"me@127.0.0.1", "me@127.0.0.1:4000"},
    };
    for (const auto& [a, b] : apart) EXPECT_FALSE(address::read_alike(a, b)) << a << " " << b;
    EXPECT_EQ(address::likeness_of("carol@Bank.example:1961"), address::kept_likeness("carol@bank.example"));
}

// Spellings of hosts with the one form each must have.
std::vector<std::pair<std::string, std::string>> host_spellings() {
    const std::string zeros(59, '0');
    std::string wide_zeros;
    for (int i = 0; i < 59; ++i) wide_zeros += "\uff10";
    return {
        {"LOCALHOST", "localhost"},
        {"localhost.", "localhost"},
        {"Bank.Example.", "bank.example"},
        {"b\u00fccher.example", "xn--bcher-kva.example"},
        {"B\u00dcCHER.example.", "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {"\uff42\uff41\uff4e\uff4b.example", "bank.example"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.01", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"[::ffff:127.0.0.1]", "127.0.0.1"},
        {"::FFFF:7f00:1", "127.0.0.1"},
        {"[2001:DB8:0::0001]", "2001:db8::1"},
        {"::1", "::1"},
        // Not addresses to the resolver: names, as written but for case.
        {"127.0.0.256", "127.0.0.256"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"08.0.0.1", "08.0.0.1"},
        {"1e100.example", "1e100.example"},
        {"Deadbeef", "deadbeef"},
        {"[bank.example]", "[bank.example]"},
        // Leading zeros without end, as the resolver takes them.
        {"127.0.0." + zeros + "1", "127.0.0.1"},
        {zeros + "0177.0.0.1", "127.0.0.1"},
        {"0x" + zeros + "7f.1", "127.0.0.1"},
        {"127.0.0." + std::string(2000, '0') + "1", "127.0.0.1"},
        {"127.0.0." + wide_zeros + "\uff11", "127.0.0.1"},
        {"127.0.0." + zeros + "9", "127.0.0." + zeros + "9"},
        // A zone after an IPv6 address.
        {"::1%0", "::1"},
        {"::ffff:127.0.0.1%0", "127.0.0.1"},
        {"[::ffff:7f00:1%" + zeros + "]", "127.0.0.1"},
        {"fe80::1%1", "fe80::1"},
        {"FE80::1%eth0", "fe80::1"},
    };
}

// One form of a host for every spelling that reaches the same server.
TEST(Address, OneCanonicalFormOfAHost) {
    for (const auto& [host, canonical] : host_spellings())
        EXPECT_EQ(address::canonical_host(host), canonical) << host;

    // Servers and short addresses compare in that form, the default port
    // written or not; another port or another user stays another.
    EXPECT_EQ(address::canonical_server("LOCALHOST.", 1961), address::canonical_server_text("localhost"));
    EXPECT_EQ(address::canonical_server("localhost", 1961), address::canonical_server_text("localhost:1961"));
    EXPECT_EQ(address::canonical_server("::1", 2000), address::canonical_server_text("::1:2000"));
    EXPECT_EQ(address::canonical_server("[::1]", 2000), address::canonical_server_text("[::1]:2000"));
    EXPECT_EQ(address::canonical_server("fe80::1", 1961), address::canonical_server_text("fe80::1"));
    EXPECT_NE(address::canonical_server("localhost", 2000), address::canonical_server_text("localhost"));
    EXPECT_EQ(address::canonical_short("bob@LOCALHOST.:4000"), address::canonical_short("bob@localhost:4000"));
    EXPECT_EQ(address::canonical_short("bob@127.1"), address::canonical_short("bob@127.0.0.1:1961"));
    EXPECT_EQ(address::canonical_short("erin@2001:0db8:0:0::1:1961"), address::canonical_short("erin@[2001:db8::1]"));
    EXPECT_NE(address::canonical_short("bob@127.1"), address::canonical_short("rob@127.1"));
}

// The connection dials the one form: wherever the resolver reads a spelling
// as an address, that form is the address, and the resolver reads the form
// as the same address.
TEST(Address, TheResolverReadsEverySpellingAsItsOneForm) {
    auto read = [](const std::string& host) -> std::optional<std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), "1961", &hints, &list) != 0) return std::nullopt;
        std::array<char, INET6_ADDRSTRLEN> out{};
        const sockaddr* at = list->ai_addr;
        if (at->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at)->sin_addr, out.data(), out.size());
        } else {
            in6_addr v6 = reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&v6)) inet_ntop(AF_INET, v6.s6_addr + 12, out.data(), out.size());
            else inet_ntop(AF_INET6, &v6, out.data(), out.size());
        }
        freeaddrinfo(list);
        return std::string(out.data());
    };
    std::size_t read_as_addresses = 0;
    for (const auto& [host, canonical] : host_spellings()) {
        const auto address = read(host);
        if (!address) continue;
        ++read_as_addresses;
        EXPECT_EQ(address::canonical_host(host), *address) << host;
        EXPECT_EQ(read(canonical), address) << host;
    }
    EXPECT_GE(read_as_addresses, 20u);
}

// An address parses as before, whatever its host; whether it may name its
// sender is decided apart, as browsers decide whether to show a host as
// written (hyphens anywhere, a middle dot between two l).
TEST(Address, MayNameOnlyWithAHostFitToBeShown) {
    const std::vector<std::string> may = {
        "a@bank.example",     "a@Bank.example.",    "a@127.0.0.1",      "a@::1:1962",
        "a@[::1]:1962",       "a@fe80::1:2000",     "a@a_b.example",    "a@xn--bcher-kva.example",
        "a@b\u00fccher.example", "a@\u043f\u043e\u0447\u0442\u0430.\u0440\u0444", "a@\u4f8b\u3048.jp",
        "pliv+rns://a@" + HASH,  "a@-a-.example",       "a@l\u00b7l.example",
    };
    for (const std::string& text : may) {
        auto a = Address::parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_TRUE(address::may_name(*a)) << text;
    }
    const std::vector<std::string> may_not = {
        "a@bank.example\u2800",         "a@b\u0430nk.example",       "a@\uff42\uff41\uff4e\uff4b.example",
        "a@bank.example:1961:1961",    "a@bank.example:80:1961",   "a@x:y:1961",
        "a@[bank.example]:1961",       "a@bank\uff0eexample",      "a@bank.example@x.example",
        "a@bank.example#x",            "a@::1%0:1962",             "a@[::ffff:7f00:1%1]:1962",
    };
    for (const std::string& text : may_not) {
        auto a = Address::parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_FALSE(address::may_name(*a)) << text;
    }
    // A hint is read for naming only with exactly the signer's key.
    auto with_key = [](const std::string& a) { return a + "/" + K; };
    auto plain = address::self_named(with_key("a@Bank.example:1961"), KEY);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->short_form, "a@Bank.example");
    EXPECT_EQ(plain->likeness, address::likeness_of("a@bank.example"));
    EXPECT_TRUE(plain->fit);
    auto unfit = address::self_named(with_key("a@bank.example\u2800"), KEY);
    ASSERT_TRUE(unfit);
    EXPECT_FALSE(unfit->fit);
    // A host too long to be a name is not read at all.
    auto long_host = address::self_named(with_key("a@" + std::string(254, 'b')), KEY);
    ASSERT_TRUE(long_host);
    EXPECT_FALSE(long_host->fit);
    EXPECT_FALSE(long_host->likeness);
    EXPECT_FALSE(address::self_named(with_key("a@bank.example"), key_of(9)));
    EXPECT_FALSE(address::self_named("a@bank.example", KEY));
    EXPECT_FALSE(address::self_named("not an address", KEY));
}

TEST(Address, DebugFormNamesTheFieldsInOrder) {
    auto a = Address::parse("pliv+rns://bob@" + HASH + "/" + K);
    std::ostringstream out;
    out << a->with_dial("relay");
    EXPECT_EQ(out.str(), "Address { user: \"bob\", host: \"" + HASH + "\", port: 0, scheme: Rns, identity: " + K +
                             ", dial: \"relay\" }");
}

}  // namespace
