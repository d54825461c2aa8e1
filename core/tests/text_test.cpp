#include "text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    const std::string R = "\uFFFD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a" + R + "b"},
        {"\x80\x80", R + R},                           // lone continuation bytes
        {"\xc0\xaf", R + R},                           // overlong two-byte form
        {"\xe0\x80\xaf", R + R + R},                   // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},                   // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},           // past U+10FFFF
        {"\xe2\x82" "x", R + "x"},                     // truncated sequence: one replacement
        {"\xf0\x9f\x98", R},                           // truncated at the end
        {"\xef\xbf\xbd", R},                           // U+FFFD itself passes through
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::utf8_lossy(in), want) << text::quoted(in);
}

TEST(Trim, StripsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000\u00a0", "x"},
        {" a b ", "a b"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        // Bytes that are no UTF-8 character are never white space, even when
        // their value or an overlong form would be.
        {"\x85x\x85", "\x85x\x85"},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
        {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},
        {" \xc2", "\xc2"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::trim(in), want) << text::quoted(in);
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain caf\u00e9", "\"plain caf\u00e9\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("\0\x01\x1b\x7f", 4), R"("\u{0}\u{1}\u{1b}\u{7f}")"},
        {"\u0085\u009f\u00a0", "\"\\u{85}\\u{9f}\u00a0\""},
        {"\x85\xff", "\"\x85\xff\""},  // malformed bytes pass unchanged
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted(in), want);
}

}  // namespace
