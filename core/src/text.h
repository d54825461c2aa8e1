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

// Whether the text is well-formed UTF-8 free of every character that can hide
// inside a name shown to the user or make it pass for another: control
// characters, format characters (zero-width spaces and joiners, bidirectional
// embeddings, overrides and isolates, the byte order mark ...) and the other
// default-ignorable code points (variation selectors, fillers), white space,
// and the line and paragraph separators.
bool is_plain_name(std::string_view s);

// ASCII-only lower-casing; every other byte is left unchanged.
std::string ascii_lower(std::string_view s);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by one
// U+FFFD, so that a body in a broken encoding is shown rather than refused.
std::string utf8_lossy(std::string_view bytes);

}  // namespace text
