/*
 * Tests Error and IoError. Server status bytes map through expect_ok to variant alternatives and
 * texts, and each alternative has its display text. Hosts and addresses are wrapped in Unicode
 * isolates so that outside text cannot reorder a line, and each alternative keeps a fixed index in
 * the variant. Other tests cover which I/O failures count as a drop by the peer, and that errno
 * texts read on several threads at once stay correct.
 */
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "error.h"

namespace {

// Wraps text in U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, as the error texts
// do for hosts and addresses.
std::string iso(const std::string& s) { return "\u2068" + s + "\u2069"; }

Key32 filled(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

// Status 0 succeeds; statuses 1 to 10 map in order to alternatives 0 to 9, and every larger
// status, such as 11 or 255, falls into alternative 10 with "unknown status" and the code.
TEST(ErrorTest, ExpectOkMapsStatusesToAlternatives) {
    EXPECT_TRUE(expect_ok(0, "fetching").has_value());
    struct Case {
        std::uint8_t status;
        std::size_t index;
        const char* text;
    } cases[] = {
        {1, 0, "fetching failed: malformed (1)"},
        {2, 1, "fetching failed: bad version (2)"},
        {3, 2, "fetching failed: unknown user (3)"},
        {4, 3, "fetching failed: auth required (4)"},
        {5, 4, "fetching failed: auth failed (5)"},
        {6, 5, "fetching failed: quota exceeded (6)"},
        {7, 6, "fetching failed: too large (7)"},
        {8, 7, "fetching failed: rate limited (8)"},
        {9, 8, "fetching failed: not permitted (9)"},
        {10, 9, "fetching failed: internal error (10)"},
        {11, 10, "fetching failed: unknown status 11"},
        {255, 10, "fetching failed: unknown status 255"},
    };
    for (const auto& c : cases) {
        auto r = expect_ok(c.status, "fetching");
        ASSERT_FALSE(r.has_value()) << int(c.status);
        EXPECT_EQ(r.error().index(), c.index) << int(c.status);
        EXPECT_EQ(r.error().fmt(), c.text);
    }
    // The unknown-status alternative keeps both the raw code and the context text given to
    // expect_ok.
    auto unknown = expect_ok(200, "authentication");
    ASSERT_TRUE(unknown.error().is<Error::UnknownStatus>());
    EXPECT_EQ(unknown.error().get<Error::UnknownStatus>()->code, 200);
    EXPECT_EQ(unknown.error().get<Error::UnknownStatus>()->context, "authentication");
}

// The default port 1961 is left out of a host's text and any other port is appended after a colon,
// even to "::1", which gets no brackets. Keys appear as their base32 text.
TEST(ErrorTest, DisplayTexts) {
    const std::string k1 = crypto::b32(filled(1));
    const std::string k2 = crypto::b32(filled(2));
    IoError refused = IoError::make(IoError::Kind::ConnectionRefused, "Connection refused");
    IoError reset = IoError::make(IoError::Kind::ConnectionReset, "Connection reset by peer");
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error::NoPinnedKey{"mail.example", 1961}, "no pinned key for " + iso("mail.example")},
        {Error::NoPinnedKey{"mail.example", 1962}, "no pinned key for " + iso("mail.example:1962")},
        {Error::NoPinnedKey{"::1", 80}, "no pinned key for " + iso("::1:80")},
        {Error::KeyMismatch{"mail.example", 1961, filled(1), filled(2)},
         iso("mail.example") + " presented a different key than the one pinned\n  pinned:    " + k1 +
             "\n  presented: " + k2},
        {Error::KeyMismatch{"h", 7, filled(1), filled(2)},
         iso("h:7") + " presented a different key than the one pinned\n  pinned:    " + k1 + "\n  presented: " + k2},
        {Error::NoChain{"bob@mail.example", filled(1), filled(2)},
         iso("bob@mail.example") + " presents a different key with no valid rotation chain.\n  known:   " + k1 +
             "\n  offered: " + k2},
        {Error::NotRegistered{},
         "not registered; this store has no account (registering or restoring creates one)"},
        {Error::RotationLimit{17}, "rotation index 17 exceeds the chain limit of 16"},
        {Error::SchemaVersion{3, 2}, "store schema version 3 is not this build's 2"},
        {Error::Unreachable{"mail.example", 1961, refused}, "cannot reach " + iso("mail.example") + ":1961: Connection refused"},
        {Error::HandshakeRefused{"mail.example", 1961, 3, reset},
         iso("mail.example") + ":1961 refused the connection mid-handshake after 3 attempt(s) (Connection reset by peer)\n"
         "  possibly rate limited; a limiter drops connections without a reply, so a dying server looks the same"},
        {StorageError{1, "no such table: x"}, "storage error: no such table: x"},
        {NoiseError{"decrypt failed"}, "noise error: decrypt failed"},
        {IoError::make(IoError::Kind::TimedOut, "connection timed out"), "connection timed out"},
        {Error::msg("a seed is 32 bytes"), "a seed is 32 bytes"},
    };
    // Each case is compared as a whole string, line breaks and indentation included.
    for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
    // The not-registered text is held to 80 bytes.
    EXPECT_EQ(Error(Error::NotRegistered{}).fmt().size(), 80u);
}

// A server's host or a contact's address comes from outside: whatever it
// holds, it cannot reorder the rest of the line.
TEST(ErrorTest, AHostOrAddressIsOneIsolatedPiece) {
    // U+202E RIGHT-TO-LEFT OVERRIDE stays inside the isolate, so it can only reorder the host
    // itself.
    const std::string rlo = "\u202e";
    IoError refused = IoError::make(IoError::Kind::ConnectionRefused, "Connection refused");
    EXPECT_EQ(Error(Error::NoPinnedKey{rlo + "elpmaxe.liam", 1962}).fmt(),
              "no pinned key for \u2068" + rlo + "elpmaxe.liam:1962\u2069");
    // An embedded U+2069 is dropped so the host cannot close the isolate early, and a newline
    // becomes U+FFFD so the host cannot start a new line.
    EXPECT_EQ(Error(Error::Unreachable{"a\u2069b\nc", 1961, refused}).fmt(),
              "cannot reach \u2068ab\ufffdc\u2069:1961: Connection refused");
    // The address opens an isolate with U+2067 and never closes it; the text adds a U+2069 for it
    // before the outer one closes.
    EXPECT_TRUE(Error(Error::NoChain{"\u05d0@mail.example\u2067", filled(1), filled(2)})
                    .fmt()
                    .starts_with("\u2068\u05d0@mail.example\u2067\u2069\u2069 presents a different key"));
}

// The indices are fixed per alternative, and the variant has 23 alternatives in total.
TEST(ErrorTest, AlternativesKeepTheirOrder) {
    EXPECT_EQ(Error(Error::NoPinnedKey{}).index(), 11u);
    EXPECT_EQ(Error(Error::NotRegistered{}).index(), 14u);
    EXPECT_EQ(Error(Error::RotationLimit{}).index(), 15u);
    EXPECT_EQ(Error(StorageError{}).index(), 19u);
    EXPECT_EQ(Error(NoiseError{}).index(), 20u);
    EXPECT_EQ(Error(IoError{}).index(), 21u);
    EXPECT_EQ(Error::msg("x").index(), 22u);
    EXPECT_EQ(std::variant_size_v<Error::Variant>, 23u);
}

// A reset, a broken pipe and an early end of stream count as the peer dropping the connection; a
// timeout or a refusal does not.
TEST(ErrorTest, PeerDropsAreRecognised) {
    EXPECT_TRUE(IoError::from_errno(ECONNRESET).dropped_by_peer());
    EXPECT_TRUE(IoError::from_errno(EPIPE).dropped_by_peer());
    EXPECT_TRUE(IoError::make(IoError::Kind::UnexpectedEof, "early eof").dropped_by_peer());
    EXPECT_FALSE(IoError::from_errno(ETIMEDOUT).dropped_by_peer());
    EXPECT_FALSE(IoError::from_errno(ECONNREFUSED).dropped_by_peer());
}

TEST(ErrorTest, SystemErrorsKeepTheSystemsTextOnEveryThread) {
    // The texts are read on worker threads; each thread gets the one text
    // of its own code, never another thread's.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads each read their own code's text 2000 times and compare it with
    // std::error_code's message for the same code.
    for (int err : {ECONNREFUSED, ENOENT, EPIPE, ECONNRESET}) {
        threads.emplace_back([err, &wrong] {
            const std::string want = std::error_code(err, std::generic_category()).message();
            for (int i = 0; i < 2000; ++i)
                if (IoError::from_errno(err).text != want) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(IoError::from_errno(ECONNREFUSED).text, "Connection refused");
    // EAGAIN gets the text "operation timed out" instead of the system's text.
    EXPECT_EQ(IoError::from_errno(EAGAIN).text, "operation timed out");
}

}  // namespace
