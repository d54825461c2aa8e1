// Small text helpers shared by the parsers of outside input.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Strips Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The quoted, escaped form used in error messages: double quotes around the
// text, a backslash before '"' and '\', \t \r \n for those controls and
// \u{hex} for every other control character.
std::string quoted(std::string_view s);

// ASCII-only lower-casing; every other byte is left unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace text
