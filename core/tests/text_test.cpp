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

}  // namespace
