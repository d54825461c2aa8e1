#include "texts.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "text.h"

namespace view {

std::string utc_minute(std::int64_t seconds) {
    // Floor division into days and the second of the day.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, rest / 3600, rest % 3600 / 60);
}

std::optional<std::string> sealed_minute(std::int64_t seconds) {
    constexpr std::int64_t END_OF_9999 = 253402300799;  // 9999-12-31 23:59:59 UTC
    if (seconds < 0 || seconds > END_OF_9999) return std::nullopt;
    return utc_minute(seconds);
}

std::string first_chars(std::string_view text, std::size_t n) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < n && p < end; ++i) {
        const char* next = g_utf8_find_next_char(p, end);
        p = next ? next : end;
    }
    return std::string(text.data(), p);
}

std::string shorten(std::string_view text, std::size_t max) {
    if (max == 0 || std::size_t(g_utf8_strlen(text.data(), gssize(text.size()))) <= max) return std::string(text);
    return first_chars(text, max - 1) + "…";
}

std::string cut_sender(std::string_view from) {
    constexpr std::size_t SHOWN = 24;
    const std::string text = address_line(from, std::string::npos);
    if (std::size_t(g_utf8_strlen(text.data(), gssize(text.size()))) <= SHOWN) return text::isolated(text);
    // The ellipsis is the row's own: outside the isolate, where the text's
    // direction cannot move it.
    return text::isolated(first_chars(text, SHOWN - 1)) + "…";
}

std::string shown(std::string_view text) {
    const bool clean = g_utf8_validate(text.data(), gssize(text.size()), nullptr) &&
                       std::memchr(text.data(), 0, text.size()) == nullptr;
    if (clean) return std::string(text);
    std::string out;
    for (char c : text::utf8_lossy(text)) {
        if (c == '\0') out += "\uFFFD";
        else out += c;
    }
    return out;
}

std::string address_line(std::string_view text, std::size_t max) {
    return text::one_line(shorten(text::escape_hidden(shown(text)), max));
}

std::string free_text_line(std::string_view text, std::size_t max) {
    return shorten(text::free_text(text), max);
}

std::string isolated_at_line_end(std::string_view text, std::string_view mark) {
    std::string out = text::isolated(text);
    // The last character before the closers decides: any that the
    // algorithm sets back end there.
    std::string_view inner = out;
    inner.remove_prefix(std::string_view("\u2068").size());
    const std::string_view pop = "\u2069";
    while (inner.ends_with(pop)) inner.remove_suffix(pop.size());
    if (inner.empty()) return out;
    const char* last = g_utf8_find_prev_char(inner.data(), inner.data() + inner.size());
    const UCharDirection direction = u_charDirection(UChar32(g_utf8_get_char(last)));
    const bool set_back = direction == U_WHITE_SPACE_NEUTRAL || direction == U_BOUNDARY_NEUTRAL ||
                          direction == U_SEGMENT_SEPARATOR || direction == U_FIRST_STRONG_ISOLATE ||
                          direction == U_LEFT_TO_RIGHT_ISOLATE || direction == U_RIGHT_TO_LEFT_ISOLATE;
    if (set_back) out += mark;
    return out;
}

std::string field_line(std::string_view name, std::string_view value, std::size_t max) {
    const bool address = text::ascii_lower(name) == "reply-to";
    const std::string shown_value = address ? address_line(value, max) : free_text_line(value, max);
    return fmt::format("{}: {}", free_text_line(name, max), isolated_at_line_end(shown_value));
}

std::string field_lines_copy(std::string_view lines, std::size_t from, std::size_t to) {
    std::string out;
    bool after_pop = false;  // read from the start: a copy may begin at a mark
    for (std::size_t i = 0; i < lines.size() && i < to;) {
        const char* at = lines.data() + i;
        const std::size_t n = std::min(std::size_t(g_utf8_next_char(at) - at), lines.size() - i);
        const gunichar c = g_utf8_get_char_validated(at, gssize(n));
        const bool isolate = c >= 0x2066 && c <= 0x2069;
        const bool mark = after_pop && (c == 0x200E || c == 0x200F);
        if (i >= from && !isolate && !mark) out.append(at, n);
        after_pop = c == 0x2069;
        i += n;
    }
    return out;
}

namespace {

// Where body_display puts its breaks and its cut, as byte positions in the
// sanitized text with their character indexes.
struct Place {
    std::size_t byte;
    std::size_t chars;
};

// What a cluster too long to lay out leaves out of the view: from `from`
// up to `to`, with a mark in its place.
struct LeftOut {
    Place from, to;
};

struct Layout {
    std::vector<Place> breaks;      // a line break goes before each
    std::vector<LeftOut> left_out;  // in order, none holding a break
    std::optional<Place> cut;       // nothing from here on is shown
    bool cut_mid_line = false;      // the cut is where a break would have gone
};

// The characters that end a line of a text buffer.
bool ends_line(gunichar c) { return c == '\n' || c == '\r' || c == 0x2029; }

// Where the grapheme clusters of a text begin: a line break added inside
// one would tear marks from their letter, each then drawn on a dotted
// circle. Between two ASCII characters there is always a boundary (CR LF
// aside); elsewhere ICU's character break iterator decides. A position found
// inside a cluster keeps the cluster's span, so the positions after it up to
// its end cost nothing more: a cluster of a million marks is walked once.
class Clusters {
  public:
    // The bytes of a cluster: [begin, end).
    struct Span {
        std::size_t begin, end;
    };

    explicit Clusters(std::string_view text) : text_(text) {}
    ~Clusters() {
        if (iterator_) ubrk_close(iterator_);
        if (utext_) utext_close(utext_);
    }
    Clusters(const Clusters&) = delete;
    Clusters& operator=(const Clusters&) = delete;

    // Whether a cluster begins at this byte (the first of a character);
    // when not, span() is the cluster that holds it.
    bool begin_at(std::size_t at) {
        if (at == 0 || at >= text_.size()) return true;
        if (at > inside_.begin && at < inside_.end) return false;
        if (at == inside_.begin || at == inside_.end) return true;
        const auto before = static_cast<unsigned char>(text_[at - 1]);
        const auto after = static_cast<unsigned char>(text_[at]);
        if (before < 0x80 && after < 0x80) return !(before == '\r' && after == '\n');
        if (!open()) return true;  // without an iterator, as if the text were plain
        const auto index = std::int32_t(at);
        if (ubrk_isBoundary(iterator_, index)) return true;
        const std::int32_t end = ubrk_following(iterator_, index);
        const std::int32_t begin = ubrk_preceding(iterator_, index);
        inside_ = {begin == UBRK_DONE ? 0 : std::size_t(begin), end == UBRK_DONE ? text_.size() : std::size_t(end)};
        return false;
    }
    const Span& span() const { return inside_; }

  private:
    bool open() {
        if (iterator_) return true;
        if (failed_) return false;
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text_.data(), std::int64_t(text_.size()), &status);
        iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_SUCCESS(status)) ubrk_setUText(iterator_, utext_, &status);
        if (U_FAILURE(status)) {
            if (iterator_) ubrk_close(iterator_);
            iterator_ = nullptr;
            failed_ = true;
        }
        return !failed_;
    }

    std::string_view text_;
    UText* utext_ = nullptr;
    UBreakIterator* iterator_ = nullptr;
    bool failed_ = false;
    Span inside_{0, 0};  // the last cluster found around a position
};

std::size_t count_chars(std::string_view text, std::size_t from, std::size_t to) {
    return std::size_t(g_utf8_strlen(text.data() + from, gssize(to - from)));
}

Layout plan(std::string_view text) {
    Layout out;
    Clusters clusters(text);
    std::size_t lines = 1;
    std::size_t paragraph = 0;  // characters since the last line break
    std::size_t run = 0;        // characters since the last white space
    std::size_t in_row = 0;     // combining marks in a row
    std::size_t marks = 0;      // marks stacked since the last line break (past BODY_MARKS_WRITTEN in a row)
    std::size_t marks_after_space = 0;  // those since the last white space
    std::optional<Place> after_space;   // just past the last white space of the paragraph
    std::size_t measured_until = 0;    // the end of the last cluster measured
    // A break past the last line shown becomes the cut.
    auto add_break = [&](Place at) {
        if (lines >= BODY_MAX_LINES) {
            out.cut = at;
            out.cut_mid_line = true;
            return false;
        }
        out.breaks.push_back(at);
        ++lines;
        return true;
    };
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    std::size_t chars = 0;
    for (; p < end; p = g_utf8_next_char(p), ++chars) {
        const Place here{std::size_t(p - text.data()), chars};
        const gunichar c = g_utf8_get_char(p);
        // The LF of a CR LF ends the line its CR ended: the cut goes after it.
        const bool crlf = c == '\n' && p > text.data() && p[-1] == '\r';
        if (lines > BODY_MAX_LINES && !crlf) {
            out.cut = here;
            break;
        }
        if (ends_line(c)) {
            if (!crlf) ++lines;
            paragraph = run = in_row = marks = marks_after_space = 0;
            after_space.reset();
            continue;
        }
        const bool ascii = c < 0x80;  // most of a body, and cheaper to classify
        const bool space = ascii ? (c == ' ' || (c >= '\t' && c <= '\r')) : g_unichar_isspace(c);
        const bool mark = !ascii && g_unichar_ismark(c);
        bool break_here = !space && run >= BODY_MAX_RUN;
        // Marks stacked on a letter cost the layout far more than letters: a
        // line holds a bounded number of them, as it does of characters.
        // Only those past what writing puts on one letter are counted.
        if (!break_here && (paragraph >= BODY_MAX_PARAGRAPH || marks >= BODY_MAX_LINE_MARKS)) {
            // A space that carries a mark ends no cluster, and a break there
            // that leaves the line as full of marks gains nothing.
            if (after_space && (marks_after_space >= BODY_MAX_LINE_MARKS || !clusters.begin_at(after_space->byte)))
                after_space.reset();
            if (after_space) {
                const Place at = *after_space;
                if (!add_break(at)) break;
                paragraph = chars - at.chars;
                marks = marks_after_space;
                after_space.reset();
            } else {
                break_here = true;
            }
        }
        bool inside = false;  // in a cluster, where no break may go
        if (break_here) {
            inside = !clusters.begin_at(here.byte);
            if (!inside) {
                if (!add_break(here)) break;
                paragraph = run = marks = marks_after_space = 0;
                after_space.reset();
            }
        } else if (!space && run > 0 && run % BODY_MAX_CLUSTER == 0) {
            // A cluster past the limit holds no white space: this check,
            // every so many characters of a run, falls inside every one.
            inside = !clusters.begin_at(here.byte);
        }
        if (const Clusters::Span cluster = clusters.span(); inside && cluster.end > measured_until) {
            // A break waits for the cluster's end. A cluster longer than any
            // writing needs (a crafted pile of marks) shows its first
            // characters, and the rest is left out, never torn off.
            measured_until = cluster.end;
            const std::size_t begin_chars = chars - count_chars(text, cluster.begin, here.byte);
            const std::size_t rest = count_chars(text, here.byte, cluster.end);
            if (chars + rest - begin_chars > BODY_MAX_CLUSTER) {
                const char* keep_end = text.data() + cluster.begin;
                for (std::size_t i = 0; i < BODY_MAX_CLUSTER; ++i) keep_end = g_utf8_next_char(keep_end);
                const Place from{std::size_t(keep_end - text.data()), begin_chars + BODY_MAX_CLUSTER};
                out.left_out.push_back({from, {cluster.end, chars + rest}});
                // Go on at the cluster's end, as after its last character.
                const std::size_t kept = from.chars - chars;
                paragraph += kept;
                run += kept;
                in_row += kept;
                marks += kept;  // as if all were stacked marks: what they cost at most
                marks_after_space += kept;
                p = text.data() + cluster.end;
                chars += rest;
                if (p >= end) break;
                p = g_utf8_prev_char(p);
                --chars;
                continue;
            }
        }
        ++paragraph;
        run = space ? 0 : run + 1;
        in_row = mark ? in_row + 1 : 0;
        const bool stacked = in_row > BODY_MARKS_WRITTEN;
        marks += stacked ? 1 : 0;
        marks_after_space = space ? 0 : marks_after_space + (stacked ? 1 : 0);
        if (space) after_space = Place{std::size_t(g_utf8_next_char(p) - text.data()), chars + 1};
    }
    return out;
}

}  // namespace

BodyDisplay body_display(std::string_view body) {
    const std::string text = shown(body);
    const Layout layout = plan(text);
    const std::size_t end = layout.cut ? layout.cut->byte : text.size();
    BodyDisplay out;
    out.text.reserve(end + layout.breaks.size() + 64 * (layout.left_out.size() + 1));
    std::size_t from = 0;    // the bytes of `text` before this are in out.text
    std::int64_t shift = 0;  // characters that out.text holds more than `text` up to `from`
    auto shifted = [&](Place at) { return std::size_t(std::int64_t(at.chars) + shift); };
    auto add_mark = [&](const std::string& mark, Place at) {
        out.text += mark;
        out.marks.push_back({shifted(at), std::size_t(g_utf8_strlen(mark.data(), gssize(mark.size())))});
    };
    auto add_break = [&](Place at) {
        out.text.append(text, from, at.byte - from);
        out.breaks.push_back(shifted(at));
        out.text += '\n';
        ++shift;
        from = at.byte;
    };
    auto next_break = layout.breaks.begin();
    for (const LeftOut& gap : layout.left_out) {
        for (; next_break != layout.breaks.end() && next_break->byte <= gap.from.byte; ++next_break)
            add_break(*next_break);
        out.text.append(text, from, gap.from.byte - from);
        const std::size_t left = gap.to.chars - gap.from.chars;
        add_mark(fmt::format("[{} more joined characters not shown]", left), gap.from);
        shift += std::int64_t(out.marks.back().length) - std::int64_t(left);
        from = gap.to.byte;
    }
    for (; next_break != layout.breaks.end(); ++next_break) add_break(*next_break);
    out.text.append(text, from, end - from);
    if (layout.cut) {
        const std::string_view rest = std::string_view(text).substr(end);
        out.cut = true;
        // The mark goes on a line of its own.
        if (layout.cut_mid_line) {
            out.breaks.push_back(shifted(*layout.cut));
            out.text += '\n';
            ++shift;
        }
        add_mark(fmt::format("[{} more characters not shown]", g_utf8_strlen(rest.data(), gssize(rest.size()))),
                 *layout.cut);
    }
    return out;
}

}  // namespace view
