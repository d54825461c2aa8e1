// Small text helpers shared by the parsers of outside input.
#pragma once

#include <array>
#include <optional>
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

// The text with each format or other default-ignorable character (what
// is_plain_name calls hidden: zero-width spaces and joiners, direction marks,
// embeddings, overrides and isolates ...) written as quoted() writes it,
// \u{hex}, and nothing else changed: an address shown in a list row or a
// field line then shows what it holds, as the note line does, and draws no
// override. Bytes that are not UTF-8 pass unchanged.
std::string escape_hidden(std::string_view s);

// A stranger's free text (a subject, a header value) as the window shows
// it, and as a reply copies it into what the user sends. Only the characters
// that reorder the text around them are written as quoted() writes them,
// \u{hex}: the bidirectional embeddings, overrides and their pop (U+202A to
// U+202E) and the isolates (U+2066 to U+2069). Each character that would end
// a line and each other control character is U+FFFD, one for each, as are
// bytes that are not UTF-8. A run of what draws blank or nothing (White_Space,
// default-ignorable code points such as zero-width spaces, joiners, direction
// marks, variation selectors and tags, and the blank letters U+115F, U+1160,
// U+3164, U+FFA0, U+2800 and U+1D159) that holds white space or a blank
// letter is one space, U+0020, so that nothing hidden in padding can push a
// part of the text onto a line of its own; a single space separator or blank
// letter alone stays as written, a lone tab is a space. Everything else stays
// as written, what ordinary writing needs among it: joiners and non-joiners
// between letters (emoji sequences, Persian, Indic scripts), variation
// selectors and tags after the character they modify (an emoji's VS16, a
// keycap, a subdivision flag), marks, and the direction marks (left to right,
// right to left, Arabic letter) beside the text whose direction they set:
// right after a character, or ending a blank run before one.
std::string free_text(std::string_view s);

// The text on one line and free of control characters: each character that
// would end a line (LF, VT, FF, CR, NEL, the separators U+001C to U+001E,
// the line and paragraph separators) and each other control character is
// written as U+FFFD, one for each, and a tab as a space. Bytes that are not
// UTF-8 become U+FFFD as well. This is how the window shows an address.
std::string one_line(std::string_view s);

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

// The forms in which a reader may take one text for another, whatever the
// case, width or script of its letters. The first folds the text (NFKC case
// folding: capitals, full-width letters and ligatures become their plain
// small forms), takes its confusable skeleton and folds that again; the
// second takes the skeleton of the text as written, then folds it, so that a
// capital I, whose skeleton is "l", is not lowered to "i" first. Two texts
// read alike when a form of one equals a form of the other: "maiI", "MAIL",
// "\uff4d\uff41\uff49\uff4c" (full-width) and "mail" all do, as do "\u0392\u0391\u039d\u039a"
// (Greek capitals) and "bank", and "b0b" and "bob". Bytes that are not UTF-8
// count as U+FFFD.
std::array<std::string, 2> look_alike_forms(std::string_view s);

// Whether one label of a host name (the text between its dots) is fit to be
// shown as a name, as browsers decide for an internationalised host: every
// character allowed in identifiers (Unicode TR 39's identifier status), all
// in one script or in a combination that TR 39 calls highly restrictive
// (Latin with Han and the Japanese or Korean scripts), with no invisible
// marks, one system of digits and no mark hidden in the letter before it
// (an i or a dotless i carrying a dot above). A label in one script of its
// own, Cyrillic or Greek, is fit; one that draws a Braille blank, or mixes
// Latin letters with Cyrillic ones, is not.
bool is_identifier_label(std::string_view label);

// Whether a host name passes the processing that browsers apply to an
// internationalised host before they show it (Unicode TS 46,
// nontransitional): no empty label but a final one, no label that begins
// with a combining mark, no character that the processing disallows, labels
// of right-to-left letters that keep the bidi rule (they begin with a
// letter: digits come last), joiners and middle dots only where their
// context allows them (a middle dot between two l, a katakana middle dot
// among Japanese letters), and the lengths a name may have in ASCII. As in
// browsers, hyphens may stand anywhere and underscores pass.
bool is_idna_host(std::string_view host);

// The host's ASCII form after that processing (lower case, each label that
// is not ASCII in Punycode after "xn--", a final dot kept); none when
// is_idna_host refuses the host.
std::optional<std::string> idna_ascii(std::string_view host);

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
