#include "texts.h"

#include <fmt/format.h>
#include <glib.h>

#include <cstring>
#include <optional>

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

std::string cut_sender(std::string_view from) { return shorten(from, 24); }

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

std::string field_line(std::string_view name, std::string_view value, std::size_t max) {
    const std::string cut = shorten(shown(value), max);
    std::string one_line;
    one_line.reserve(cut.size());
    for (const char* p = cut.data(); p < cut.data() + cut.size();) {
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        const bool ends_line = (c >= '\n' && c <= '\r') || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (ends_line) one_line += "\uFFFD";
        else one_line.append(p, next);
        p = next;
    }
    return fmt::format("{}: {}", shown(name), text::isolated(one_line));
}

namespace {

// Where body_display puts its breaks and its cut, as byte positions in the
// sanitized text with their character indexes.
struct Place {
    std::size_t byte;
    std::size_t chars;
};

struct Layout {
    std::vector<Place> breaks;  // a line break goes before each
    std::optional<Place> cut;   // nothing from here on is shown
    bool cut_mid_line = false;  // the cut is where a break would have gone
};

// The characters that end a line of a text buffer.
bool ends_line(gunichar c) { return c == '\n' || c == '\r' || c == 0x2029; }

Layout plan(std::string_view text) {
    Layout out;
    std::size_t lines = 1;
    std::size_t paragraph = 0;  // characters since the last line break
    std::size_t run = 0;        // characters since the last white space
    std::size_t marks = 0;      // combining marks in a row
    std::optional<Place> after_space;  // just past the last white space of the paragraph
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
    std::size_t chars = 0;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p), ++chars) {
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
            paragraph = run = marks = 0;
            after_space.reset();
            continue;
        }
        const bool ascii = c < 0x80;  // most of a body, and cheaper to classify
        const bool space = ascii ? (c == ' ' || (c >= '\t' && c <= '\r')) : g_unichar_isspace(c);
        const bool mark = !ascii && g_unichar_ismark(c);
        bool break_here = (!space && run >= BODY_MAX_RUN) || (mark && marks >= BODY_MAX_MARKS);
        if (!break_here && paragraph >= BODY_MAX_PARAGRAPH) {
            if (after_space) {
                const Place at = *after_space;
                if (!add_break(at)) break;
                paragraph = chars - at.chars;
                after_space.reset();
            } else {
                break_here = true;
            }
        }
        if (break_here) {
            if (!add_break(here)) break;
            paragraph = run = marks = 0;
            after_space.reset();
        }
        ++paragraph;
        run = space ? 0 : run + 1;
        marks = mark ? marks + 1 : 0;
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
    out.text.reserve(end + layout.breaks.size() + 64);
    std::size_t from = 0;
    for (const Place& at : layout.breaks) {
        out.text.append(text, from, at.byte - from);
        out.breaks.push_back(at.chars + out.breaks.size());
        out.text += '\n';
        from = at.byte;
    }
    out.text.append(text, from, end - from);
    if (layout.cut) {
        const std::string_view rest = std::string_view(text).substr(end);
        out.cut = true;
        // The mark goes on a line of its own.
        if (layout.cut_mid_line) {
            out.breaks.push_back(layout.cut->chars + out.breaks.size());
            out.text += '\n';
        }
        out.mark_offset = layout.cut->chars + out.breaks.size();
        out.text += fmt::format("[{} more characters not shown]", g_utf8_strlen(rest.data(), gssize(rest.size())));
    }
    return out;
}

}  // namespace view
