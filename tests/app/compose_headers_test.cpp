/*
 * Tests the compose-header rules: how a typed line becomes a header or an error, and how a whole
 * set is then judged. `check` chains `ops::header_row` and `ops::validate_headers` the way Send
 * does, and a table of cases drives it. Small builders make the inputs: numbered headers, lines of
 * an exact byte size, and joined line lists. The last test shows what `reply_rows` keeps from a
 * received message's header pairs when they are copied into a reply.
 */
#include "compose_headers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using ops::Header;

namespace {

// Expected error texts, compared exactly. A change to the wording in the header code has to be
// made here too.
const std::string NO_COLON = "a header is `Key: value` \u2014 the colon is missing";
const std::string BAD_KEY = "keys are 1-64 characters of letters, digits and dashes";
const std::string TWO_LINES = "a value must stay on one line";
const std::string BUDGET = "the headers exceed the frontmatter budget";
const std::string TOO_MANY = "too many headers";

// What Send does with the compose lines: each through header_row (blank ones
// skipped), then the whole set through validate_headers.
Outcome<std::vector<Header>> check(const std::vector<std::string>& lines) {
    // The first line that fails ends the check with that line's error, so later lines are never
    // looked at. A blank line gives an empty optional and adds no header.
    std::vector<Header> headers;
    for (const auto& l : lines) {
        auto row = ops::header_row(l);
        if (!row) return std::unexpected(row.error());
        if (*row) headers.push_back(**row);
    }
    // Duplicates, count and budget can only be judged over the whole set, so they are checked
    // after every line has parsed.
    if (auto ok = ops::validate_headers(headers); !ok) return std::unexpected(ok.error());
    return headers;
}

// n headers "X-<i>" with distinct names, and the compose lines that give them.
std::vector<Header> numbered_headers(int n, std::size_t value_bytes = 1) {
    // Names start at X-100 so that every name has the same length. Each line is then 5 + 2 +
    // value_bytes bytes.
    std::vector<Header> headers;
    for (int i = 0; i < n; ++i) headers.emplace_back(fmt::format("X-{}", 100 + i), std::string(value_bytes, 'v'));
    return headers;
}
std::vector<std::string> numbered(int n, std::size_t value_bytes = 1) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : numbered_headers(n, value_bytes)) lines.push_back(fmt::format("{}: {}", name, value));
    return lines;
}

// One header whose "name: value" line plus one comes to exactly `bytes`.
std::string line_of_budget(std::string_view name, std::size_t bytes) {
    // The value is `bytes` − name size − 3 long, so the line is `bytes` − 1. For X-Big and 3584
    // that gives 3576 v's. `bytes` must be at least name size + 3, or the unsigned subtraction
    // wraps.
    return fmt::format("{}: {}", name, std::string(bytes - name.size() - 3, 'v'));
}

// A fold expression appends each extra list in the order given.
template <class... Lines>
std::vector<std::string> join(std::vector<std::string> a, const Lines&... more) {
    (a.insert(a.end(), more.begin(), more.end()), ...);
    return a;
}

struct Case {
    const char* what;
    std::vector<std::string> lines;
    Outcome<std::vector<Header>> expected;
};

// Gives an error outcome that can be compared with `check`'s error by its text.
Outcome<std::vector<Header>> fails(std::string text) { return std::unexpected(std::move(text)); }

TEST(ComposeHeaders, RulesTable) {
    const std::string name64(64, 'a'), name65(65, 'a');
    // Where several rules break at once, the order shows. 61 headers with 60-byte values cost 61 ×
    // 68 = 4148 > 3584, so the budget error comes before the count error. A duplicate comes before
    // both.
    const Case cases[] = {
        {"blank lines give nothing", {"", "   ", "\t\u00a0\u3000"}, std::vector<Header>{}},
        {"empty value", {"X-Tag:"}, std::vector<Header>{{"X-Tag", ""}}},
        {"trimmed name and value, later colons in the value", {"  X-Tag :  a: b  "},
         std::vector<Header>{{"X-Tag", "a: b"}}},
        {"Unicode white space is trimmed", {"\u2003X-Tag\u00a0:\u3000v\u202f"}, std::vector<Header>{{"X-Tag", "v"}}},
        {"a line break at the end is trimmed away", {"X-Tag: v\r\n"}, std::vector<Header>{{"X-Tag", "v"}}},
        {"name keeps its case", {"x-MiXed-9: v"}, std::vector<Header>{{"x-MiXed-9", "v"}}},
        {"no colon", {"X-Tag value"}, fails(NO_COLON)},
        {"no colon, after good lines", {"A: 1", "nothing here"}, fails(NO_COLON)},
        {"empty name", {": v"}, fails(BAD_KEY)},
        {"blank name", {" : v"}, fails(BAD_KEY)},
        {"underscore", {"X_Tag: v"}, fails(BAD_KEY)},
        {"space", {"X Tag: v"}, fails(BAD_KEY)},
        {"dot", {"X.Tag: v"}, fails(BAD_KEY)},
        {"accented letter", {"X-T\u00e4g: v"}, fails(BAD_KEY)},
        {"64-byte name", {name64 + ": v"}, std::vector<Header>{{name64, "v"}}},
        {"65-byte name", {name65 + ": v"}, fails(BAD_KEY)},
        {"reserved subject", {"subject: hi"}, fails("subject is attached by the client and cannot be set")},
        {"reserved Accept", {"Accept: x"}, fails("Accept is attached by the client and cannot be set")},
        {"reserved IN-REPLY-TO", {"IN-REPLY-TO: y"}, fails("IN-REPLY-TO is attached by the client and cannot be set")},
        {"reserved name as typed, trimmed", {"  rEPLY-to : z"},
         fails("rEPLY-to is attached by the client and cannot be set")},
        {"line feed inside the value", {"X-Tag: a\nb"}, fails(TWO_LINES)},
        {"carriage return inside the value", {"X-Tag: a\rb"}, fails(TWO_LINES)},
        {"line break inside the name", {"X\nTag: v"}, fails(BAD_KEY)},
        {"duplicate names the later as typed", {"X-Note: one", "x-note: two"}, fails("x-note is set twice")},
        {"duplicate wins over count and budget", join(numbered(70, 100), std::vector<std::string>{"x-100: again"}),
         fails("x-100 is set twice")},
        {"budget exactly 3584", {line_of_budget("X-Big", 3584)},
         std::vector<Header>{{"X-Big", std::string(3576, 'v')}}},
        {"budget 3585", {line_of_budget("X-Big", 3585)}, fails(BUDGET)},
        {"budget summed over headers", {line_of_budget("X-A", 1000), line_of_budget("X-B", 2585)}, fails(BUDGET)},
        {"60 headers pass", numbered(60), numbered_headers(60)},
        {"blank lines do not count", join(std::vector<std::string>{""}, numbered(60), std::vector<std::string>{" "}),
         numbered_headers(60)},
        {"61 headers", numbered(61), fails(TOO_MANY)},
        {"61 headers over the budget report the budget", numbered(61, 60), fails(BUDGET)},
    };
    // SCOPED_TRACE tags each failure with its case. ASSERT stops the test at the first case whose
    // success or failure is wrong, so later cases don't run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = check(c.lines);
        if (!c.expected) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.expected.error());
        } else {
            // A wrong failure prints the error text it got.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(ComposeHeaders, EmptySetPasses) { EXPECT_TRUE(ops::validate_headers({}).has_value()); }

TEST(ComposeHeaders, ReplyRowsKeepValidPairsInOrder) {
    const std::string id(64, 'a');
    // The reserved in-reply-to pair is dropped. The value of x-tag is trimmed to "a".
    EXPECT_EQ(ops::reply_rows({{"in-reply-to", id}, {"x-tag", " a "}}), std::vector<std::string>{"x-tag: a"});

    // Pairs that break a rule are dropped: a 65-byte name, an underscore in a name, or a line feed
    // in a value. The others stay in order, even with an empty value or a colon in the value.
    const std::vector<Header> pairs = {
        {"x-b", "2"},
        {std::string(65, 'n'), "too long a name"},
        {"x_bad", "name outside the alphabet"},
        {"x-break", "one\ntwo"},
        {"x-a", ""},
        {"x-c", "a: b"},
        // Copied into what the user sends: no control character or line
        // separator, each as the window shows it.
        {"x-d", "1\v2\f3\u0085" "4\x1c" "5\u2028" "6\x01" "7\t8"},
    };
    // Each control character or line separator becomes U+FFFD, while the tab becomes a space.
    EXPECT_EQ(ops::reply_rows(pairs), (std::vector<std::string>{"x-b: 2", "x-a: ", "x-c: a: b",
                                                                "x-d: 1\uFFFD2\uFFFD3\uFFFD4\uFFFD5\uFFFD6\uFFFD7 8"}));
}

}  // namespace
