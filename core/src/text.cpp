#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

namespace text {
namespace {

// A code point that no UTF-8 text holds: what a malformed byte decodes to,
// so that it is never taken for white space or a control character.
constexpr char32_t MALFORMED = 0x110000;

// The UTF-8 sequence that starts at s[i]: its length when it is well formed
// (no overlong form, surrogate or code point past U+10FFFF), else 0; and the
// length of its longest well-formed start, at least 1.
struct Sequence {
    std::size_t length;
    std::size_t prefix;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, 1};
    // The range of the second byte rules out the forms that are not allowed.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) return {0, 1};
    std::size_t n = 1;
    for (; n < len && i + n < s.size(); ++n) {
        const auto c = static_cast<unsigned char>(s[i + n]);
        if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) break;
    }
    return {n == len ? len : 0, n};
}

// Decodes one UTF-8 character at s[i]; returns its code point and length.
// A malformed byte is taken on its own as MALFORMED.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const std::size_t len = sequence_at(s, i).length;
    if (len == 0) return {MALFORMED, 1};
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) return {b, 1};
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return u_isUWhiteSpace(UChar32(c));
}

// The code points that draw nothing, or change how the text around them is
// drawn: every format character (general category Cf) and every other
// Default_Ignorable_Code_Point, as ICU's data has them.
bool is_default_ignorable(char32_t c) {
    return c >= 0x80 && u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_hidden(char32_t c) {
    return c >= 0x80 && (is_default_ignorable(c) || u_charType(UChar32(c)) == U_FORMAT_CHAR);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The bidirectional embeddings, overrides and their pop, and the isolates:
// the format characters that move the text around them.
bool reorders(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t FIRST_STRONG_ISOLATE = 0x2068;
constexpr char32_t POP_DIRECTIONAL_ISOLATE = 0x2069;

bool opens_isolate(char32_t c) { return c == 0x2066 || c == 0x2067 || c == FIRST_STRONG_ISOLATE; }

// The characters of bidi class B, which end a paragraph and every isolate.
bool breaks_paragraph(char32_t c) {
    return c == 0x0A || c == 0x0D || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// ICU's spoof checker, opened once: after opening it is only read, which
// ICU allows from any number of threads at once.
const USpoofChecker* spoof_checker() {
    static const USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return checker;
}

// A second checker, set up once to judge labels of host names: the
// characters of TR 39's identifier status "allowed" (its recommended and
// inclusion sets) at the "highly restrictive" level.
const USpoofChecker* label_checker() {
    static const USpoofChecker* const checker = []() -> const USpoofChecker* {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        USet* allowed = uset_openEmpty();
        uset_addAll(allowed, uspoof_getRecommendedSet(&status));
        uset_addAll(allowed, uspoof_getInclusionSet(&status));
        uspoof_setAllowedChars(opened, allowed, &status);
        uset_close(allowed);
        uspoof_setRestrictionLevel(opened, USPOOF_HIGHLY_RESTRICTIVE);
        uspoof_setChecks(opened,
                         USPOOF_RESTRICTION_LEVEL | USPOOF_CHAR_LIMIT | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS |
                             USPOOF_HIDDEN_OVERLAY,
                         &status);
        if (U_SUCCESS(status)) return opened;
        uspoof_close(opened);
        return nullptr;
    }();
    return checker;
}

// ICU's processing of internationalised host names, opened once: it is
// immutable, and ICU allows any number of threads to use it at once.
const UIDNA* uts46() {
    static const UIDNA* const idna = []() -> const UIDNA* {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_CHECK_CONTEXTO,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// The text of a character as quoted() writes it when it escapes it.
void append_escape(std::string& out, char32_t c) { out += fmt::format("\\u{{{:x}}}", std::uint32_t(c)); }

// The longest text the ICU calls are handed: their lengths are 32-bit.
constexpr std::size_t MAX_ICU_TEXT = std::size_t(INT32_MAX / 4);

icu::UnicodeString folded(const icu::UnicodeString& s) {
    icu::UnicodeString out(s);
    return out.foldCase();
}

// The skeleton of a UTF-16 text, or none when ICU fails.
std::optional<icu::UnicodeString> skeleton_of(const USpoofChecker* checker, const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    uspoof_getSkeletonUnicodeString(checker, 0, s, out, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// Length of the white-space character that ends at s[end - 1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        std::size_t start = end - len;
        auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        auto [cp, n] = decode(s, start);
        return n == len && is_white_space(cp) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, n] = decode(s, begin);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode(s, i);
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += char(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (is_control(cp) || is_hidden(cp) || (cp != ' ' && is_white_space(cp))) {
            append_escape(out, cp);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

namespace {

// The text with each character that `escaped` picks written as quoted()
// writes it, and nothing else changed.
std::string escape_where(std::string_view s, bool (*escaped)(char32_t)) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode(s, i);
        if (escaped(cp)) append_escape(out, cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

std::string escape_hidden(std::string_view s) {
    // Every hidden character lies past ASCII.
    if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(s);
    return escape_where(s, is_hidden);
}

namespace {

// The characters that draw as an empty space without being white space: the
// Hangul fillers, the Braille blank and the musical null notehead.
bool is_blank(char32_t c) {
    return c == 0x115F || c == 0x1160 || c == 0x2800 || c == 0x3164 || c == 0xFFA0 || c == 0x1D159;
}

// The characters a stranger's text on one line shows as U+FFFD: each that
// would end a line and each other control character but the tab.
bool shows_as_mark(char32_t c) { return (is_control(c) && c != '\t') || c == 0x2028 || c == 0x2029; }

// White space that stays on the line: a tab and the space separators.
bool is_line_space(char32_t c) { return is_white_space(c) && !shows_as_mark(c); }

// The characters that modify the one before them and draw with it:
// variation selectors (an emoji's VS16, a Mongolian letter's) and the tags
// that spell a subdivision flag.
bool modifies(char32_t c) {
    return (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x180B && u_hasBinaryProperty(UChar32(c), UCHAR_VARIATION_SELECTOR));
}

// The left-to-right, right-to-left and Arabic letter marks: they set the
// direction of the character beside them and move nothing else.
bool marks_direction(char32_t c) {
    return c >= 0x80 && !reorders(c) && u_hasBinaryProperty(UChar32(c), UCHAR_BIDI_CONTROL);
}

// The characters a blank run is made of: white space on the line, what
// draws nothing (hidden characters: default-ignorable code points and the
// other format characters, such as the interlinear annotation marks and the
// hieroglyph format controls; but for those that reorder the text, which
// are written out, and the number signs that draw over the digits after
// them) and what draws as blank.
bool in_blank_run(char32_t c) {
    return is_line_space(c) || is_blank(c) ||
           (is_hidden(c) && !reorders(c) && !u_hasBinaryProperty(UChar32(c), UCHAR_PREPENDED_CONCATENATION_MARK));
}

}  // namespace

std::string free_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Whether the last character written draws something of its own, so
    // that a variation selector, a tag or a direction mark right after it
    // belongs to it.
    bool after_visible = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, n] = decode(s, i);
        if (c == MALFORMED) {
            append_utf8(out, REPLACEMENT);
            i += sequence_at(s, i).prefix;
            after_visible = true;
            continue;
        }
        if (shows_as_mark(c)) {
            append_utf8(out, REPLACEMENT);
        } else if (reorders(c)) {
            append_escape(out, c);
        } else if (!in_blank_run(c) || (after_visible && (modifies(c) || marks_direction(c)))) {
            out.append(s, i, n);
        } else {
            // A run that holds white space or a blank draws as blank
            // whatever hides between: one space. A single space separator
            // or blank draws as one already and stays as written; a run of
            // what draws nothing alone (a joiner between letters) stays too.
            // Direction marks that end the run belong to what follows.
            const std::size_t start = i;
            std::size_t count = 0, marks = 0, marks_from = i;
            bool blank = false;
            while (i < s.size()) {
                const auto [next, len] = decode(s, i);
                if (next == MALFORMED || !in_blank_run(next)) break;
                blank = blank || is_line_space(next) || is_blank(next);
                ++count;
                if (!marks_direction(next)) marks = 0, marks_from = i + len;
                else ++marks;
                i += len;
            }
            if (!blank) {
                out.append(s, start, i - start);
            } else {
                if (i == s.size()) marks = 0, marks_from = i;
                if (count - marks == 1 && c != '\t') out.append(s, start, marks_from - start);
                else out += ' ';
                out.append(s, marks_from, i - marks_from);
            }
            after_visible = false;
            continue;
        }
        after_visible = true;
        i += n;
    }
    return out;
}

std::string one_line(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n] = decode(text, i);
        if (c == '\t') out += ' ';
        else if (shows_as_mark(c)) append_utf8(out, REPLACEMENT);
        else out.append(text, i, n);
        i += n;
    }
    return out;
}

bool is_plain_name(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode(s, i);
        // A malformed byte is MALFORMED, past every range checked here.
        if (cp == MALFORMED || cp == REPLACEMENT || is_control(cp) || is_white_space(cp) || is_hidden(cp))
            return false;
        i += n;
    }
    return true;
}

std::string isolated(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size() + 8);
    append_utf8(out, FIRST_STRONG_ISOLATE);
    std::size_t open = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n] = decode(text, i);
        if (breaks_paragraph(c)) {
            append_utf8(out, REPLACEMENT);
        } else if (c != POP_DIRECTIONAL_ISOLATE || open > 0) {
            if (opens_isolate(c)) ++open;
            if (c == POP_DIRECTIONAL_ISOLATE) --open;
            out.append(text, i, n);
        }
        i += n;
    }
    for (; open > 0; --open) append_utf8(out, POP_DIRECTIONAL_ISOLATE);
    append_utf8(out, POP_DIRECTIONAL_ISOLATE);
    return out;
}

std::string skeleton(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    const USpoofChecker* checker = spoof_checker();
    // Without the checker every text gets one skeleton: every name then reads
    // like every other, so none passes for another by a look-alike.
    if (!checker || text.size() > MAX_ICU_TEXT) return "\uFFFD";
    auto out = skeleton_of(checker, icu::UnicodeString::fromUTF8(text));
    if (!out) return "\uFFFD";
    std::string utf8;
    return out->toUTF8String(utf8);
}

std::array<std::string, 2> look_alike_forms(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    const USpoofChecker* checker = spoof_checker();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc_casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    // Without ICU's data every text gets the same forms: every name then
    // reads like every other, so none passes for another by a look-alike.
    const std::array<std::string, 2> unknown{"\uFFFD", "\uFFFD"};
    if (!checker || U_FAILURE(status) || text.size() > MAX_ICU_TEXT) return unknown;
    const icu::UnicodeString as_written = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString normal = nfkc_casefold->normalize(as_written, status);
    if (U_FAILURE(status)) return unknown;
    auto of_normal = skeleton_of(checker, normal);
    auto of_written = skeleton_of(checker, as_written);
    if (!of_normal || !of_written) return unknown;
    std::array<std::string, 2> forms;
    folded(*of_normal).toUTF8String(forms[0]);
    folded(*of_written).toUTF8String(forms[1]);
    return forms;
}

bool is_identifier_label(std::string_view label) {
    const USpoofChecker* checker = label_checker();
    if (!checker || label.empty() || label.size() > MAX_ICU_TEXT || !is_plain_name(label)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t found =
        uspoof_check2UTF8(checker, label.data(), std::int32_t(label.size()), nullptr, &status);
    return U_SUCCESS(status) && found == 0;
}

std::optional<std::string> idna_ascii(std::string_view host) {
    const UIDNA* idna = uts46();
    // A name longer than DNS allows fails for its length whatever it holds.
    constexpr std::size_t LONGEST_HOST = 1024;
    if (!idna || host.empty() || host.size() > LONGEST_HOST) return std::nullopt;
    // The ASCII form of a name within the limits fits; one that does not is
    // too long anyway.
    std::array<char, 4 * LONGEST_HOST> ascii;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), std::int32_t(host.size()), ascii.data(),
                                                       std::int32_t(ascii.size()), &info, &status);
    // Browsers do not check where hyphens stand (a label may begin with one).
    constexpr std::uint32_t HYPHENS = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~HYPHENS) != 0 || length < 0 || std::size_t(length) > ascii.size())
        return std::nullopt;
    return std::string(ascii.data(), std::size_t(length));
}

bool is_idna_host(std::string_view host) { return idna_ascii(host).has_value(); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const Sequence seq = sequence_at(s, i);
        if (seq.length != 0) {
            out.append(s.substr(i, seq.length));
            i += seq.length;
        } else {
            out += "\xEF\xBF\xBD";
            i += seq.prefix;
        }
    }
    return out;
}

}  // namespace text
