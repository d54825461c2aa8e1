// Display texts the window derives from model values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace view {

// YYYY-MM-DD HH:MM in UTC; days by floor division, so times before 1970
// fall on the right day.
std::string utc_minute(std::int64_t seconds);

// The first n characters (not bytes) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n);

// Valid UTF-8 whole when it has at most `max` characters, else its first
// max - 1 characters and "…".
std::string shorten(std::string_view text, std::size_t max);

// A sender as the message list shows it: whole up to 24 characters, else
// its first 23 and "…".
std::string cut_sender(std::string_view from);

// Text as the toolkit takes it: valid UTF-8 without NUL. Each invalid
// sequence and each NUL becomes U+FFFD, so nothing after it is lost.
std::string shown(std::string_view text);

// One "name: value" line of a message's header fields: the value shown(),
// cut to `max` characters, with every character that would end the line
// (CR, LF, vertical tab, form feed, NEL, the line and paragraph separators)
// drawn as U+FFFD, and isolated, so that a value can neither add lines that
// pass for other fields nor reorder the line.
std::string field_line(std::string_view name, std::string_view value, std::size_t max);

// A message body as the body view shows it. Pango lays out a paragraph in
// time that grows with the square of its longest unbreakable stretch, so a
// long line is shown as several paragraphs: the text gets a line break
// (`breaks`, hidden from copies by the caller) after a run of 256
// characters without white space, after 60 combining marks in a row, and at
// the last white space once a paragraph reaches 2,000 characters. Past
// 50,000 lines shown the rest is cut, and a mark says how much.
struct BodyDisplay {
    std::string text;                 // shown(body), with the breaks and the mark
    std::vector<std::size_t> breaks;  // character offsets in `text` of the added line breaks
    std::size_t mark_offset = 0;      // character offset in `text` of the cut mark
    bool cut = false;                 // whether the text ends in a cut mark
};
BodyDisplay body_display(std::string_view body);

// The limits of body_display.
inline constexpr std::size_t BODY_MAX_RUN = 256;
inline constexpr std::size_t BODY_MAX_MARKS = 60;
inline constexpr std::size_t BODY_MAX_PARAGRAPH = 2000;
inline constexpr std::size_t BODY_MAX_LINES = 50'000;

}  // namespace view
