// Display texts the window derives from model values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace view {

// YYYY-MM-DD HH:MM in UTC; days by floor division, so times before 1970
// fall on the right day.
std::string utc_minute(std::int64_t seconds);

// A message's sealed time as the rows and the detail line show it: its
// utc_minute() from 1970-01-01 00:00 to the end of the year 9999, none for
// any other time (a clock that reads a sealed 2^63 or more as negative, a
// crafted one), which then shows as UNKNOWN_DATE: a date of more than four
// digits of year would widen the column and push the sender aside.
std::optional<std::string> sealed_minute(std::int64_t seconds);
inline constexpr const char* UNKNOWN_DATE = "unknown date";

// The first n characters (not bytes) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n);

// Valid UTF-8 whole when it has at most `max` characters, else its first
// max - 1 characters and "…".
std::string shorten(std::string_view text, std::size_t max);

// A sender (or a recipient) as the message list shows it: address_line(),
// isolated, so that its direction cannot reorder the row; whole up to 24
// characters, else its first 23 and "…" after the isolate.
std::string cut_sender(std::string_view from);

// Text as the toolkit takes it: valid UTF-8 without NUL. Each invalid
// sequence and each NUL becomes U+FFFD, so nothing after it is lost.
std::string shown(std::string_view text);

// An address (a sender, a recipient, a Reply-To) on one line of at most
// `max` characters, as the rows, the detail pane, the contacts list and the
// field lines show it: shown(), every format and other default-ignorable
// character written out (text::escape_hidden), each line break and control
// character as a mark (text::one_line). No address holds such a character,
// so one that does shows it rather than passing for another address.
std::string address_line(std::string_view text, std::size_t max);

// A stranger's free text (a subject, a header field) on one line of at most
// `max` characters, as the rows, the detail title, the header lines and the
// reply dialog show it: text::free_text, so that it shows alike in every
// place and as a reply copies it (only what reorders the text written out;
// line breaks and controls as marks, so that the text can neither take more
// lines than its label allows nor add lines that pass for others; each blank
// run, whatever hides in it, as one space, so that no padding pushes a part
// of it onto a line of its own).
std::string free_text_line(std::string_view text, std::size_t max);

// A stranger's text isolated (text::isolated) where it ends a line whose
// direction `mark` gives (U+200E left to right, U+200F right to left).
// When only the isolate's closer follows them to the end of the line, the
// bidirectional algorithm sets white space and the characters that draw
// nothing (such as the tag characters that end a subdivision flag) back to
// the line's own level, apart from the character they belong to: Pango then
// draws a flag as a plain black flag. A text that ends in such characters
// gets the line's mark after the isolate, which keeps them at the isolate's
// level, so that an emoji sequence at the end of a field shows whole.
std::string isolated_at_line_end(std::string_view text, std::string_view mark = "\u200E");

// One "name: value" line of a message's header fields: name and value as
// free_text_line() shows them (the value of a Reply-To as address_line()
// shows it), each at most `max` characters, and the value isolated at the
// end of the line (isolated_at_line_end(); a line begins with its ASCII
// name, so it runs left to right), so that a value can neither add lines
// that pass for other fields nor reorder the line.
std::string field_line(std::string_view name, std::string_view value, std::size_t max);

// The bytes [from, to) of field lines (field_line(), one a line) as a copy
// gives them: without the isolates and the direction marks after them that
// keep each value to itself. They are the window's, never the sender's
// (free_text_line() and address_line() write the sender's out), and would
// otherwise go unseen into whatever the user pastes the copy into.
std::string field_lines_copy(std::string_view lines, std::size_t from, std::size_t to);

// A message body as the body view shows it. Pango lays out a paragraph in
// time that grows with the square of its longest unbreakable stretch, so a
// long line is shown as several paragraphs: the text gets a line break
// (`breaks`, hidden from copies by the caller) after a run of 256
// characters without white space, and at the last white space once a
// paragraph reaches 2,000 characters or holds 60 combining marks stacked on
// letters (past the first four on each, more than writing uses). A break
// never falls inside a grapheme cluster (it would tear marks from their
// letter): one wanted there goes at the cluster's end. The time to lay out
// a cluster grows with the square of its length too, so a cluster of more
// than 100 characters, which no writing needs (a crafted pile of marks on
// one letter), shows its first 100 and a mark of how many more are left
// out. Past 50,000 lines shown the rest is cut, and a mark says how much.
struct BodyDisplay {
    struct Mark {
        std::size_t offset, length;  // in characters of `text`
    };
    std::string text;                 // shown(body), with the breaks and the marks
    std::vector<std::size_t> breaks;  // character offsets in `text` of the added line breaks
    std::vector<Mark> marks;          // the marks of what is not shown, in order
    bool cut = false;                 // whether the text ends in a cut mark (the last of `marks`)
};
BodyDisplay body_display(std::string_view body);

// The limits of body_display.
inline constexpr std::size_t BODY_MAX_RUN = 256;
inline constexpr std::size_t BODY_MAX_PARAGRAPH = 2000;
inline constexpr std::size_t BODY_MAX_LINE_MARKS = 60;
inline constexpr std::size_t BODY_MARKS_WRITTEN = 4;
inline constexpr std::size_t BODY_MAX_CLUSTER = 100;
inline constexpr std::size_t BODY_MAX_LINES = 50'000;

}  // namespace view
