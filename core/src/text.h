// Small text helpers shared by the parsers of outside input.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Strips Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The quoted, escaped form used in error messages: double quotes around the
// text, a backslash before '"' and '\', \t \r \n for those controls and
// \u{hex} for every other character that is_plain_name refuses and that
// would draw as nothing or as an ordinary space: the other control
// characters, format and other default-ignorable characters, and white
// space other than the space itself. So a quoted text shows what it holds
// and cannot reorder the line around it. Bytes that are not UTF-8 pass
// unchanged (they show as U+FFFD).
std::string quoted(std::string_view s);

// A stranger's text as one piece of a longer line: between FIRST STRONG
// ISOLATE (U+2068) and POP DIRECTIONAL ISOLATE (U+2069), so that
// right-to-left letters or direction overrides in it cannot reorder the rest
// of the line (a date, an id, a port). The text cannot break out: isolates
// it opens are closed before the final pop, pops without an opener are
// dropped, and paragraph breaks, which would end every isolate, become
// U+FFFD. Bytes that are not UTF-8 become U+FFFD as well.
std::string isolated(std::string_view s);

// The confusable skeleton of UTF-8 text (Unicode TR 39): two texts that a
// reader can take for one another, such as a Latin "a" and a Cyrillic one,
// or "rn" and "m", have the same skeleton. Bytes that are not UTF-8 count as
// U+FFFD.
std::string skeleton(std::string_view s);

// Whether the text is well-formed UTF-8 free of every character that can hide
// inside a name shown to the user or make it pass for another: control
// characters, format characters (zero-width spaces and joiners, bidirectional
// embeddings, overrides and isolates, the byte order mark ...) and the other
// default-ignorable code points (variation selectors, fillers), white space,
// the line and paragraph separators, and U+FFFD, which stands for bytes that
// were not text.
bool is_plain_name(std::string_view s);

// ASCII-only lower-casing; every other byte is left unchanged.
std::string ascii_lower(std::string_view s);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by one
// U+FFFD, so that a body in a broken encoding is shown rather than refused.
std::string utf8_lossy(std::string_view bytes);

}  // namespace text
