/*
 * Wraps untrusted text so its direction cannot spill into the surrounding line. Invalid UTF-8 is
 * first made lossy, and the whole text is set inside a first-strong isolate. Paragraph breaks
 * become U+FFFD, and the isolates the text opens are balanced before the outer one closes.
 */
#include "isolate.h"

#include <glib.h>

#include "text.h"

namespace {

constexpr gunichar FIRST_STRONG_ISOLATE = 0x2068;
constexpr gunichar POP_DIRECTIONAL_ISOLATE = 0x2069;

bool opens_isolate(gunichar c) { return c == 0x2066 || c == 0x2067 || c == FIRST_STRONG_ISOLATE; }

// The characters of bidi class B, which end a paragraph and every isolate.
bool breaks_paragraph(gunichar c) {
    return c == 0x0A || c == 0x0D || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029;
}

void append(std::string& out, gunichar c) {
    char buf[6];
    out.append(buf, std::size_t(g_unichar_to_utf8(c, buf)));
}

}  // namespace

std::string isolated(std::string_view raw) {
    const std::string text = text::utf8_lossy(raw);
    std::string out;
    out.reserve(text.size() + 8);
    append(out, FIRST_STRONG_ISOLATE);
    std::size_t open = 0;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end;) {
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        if (breaks_paragraph(c)) {
            append(out, 0xFFFD);
        } else if (c != POP_DIRECTIONAL_ISOLATE || open > 0) {
            if (opens_isolate(c)) ++open;
            if (c == POP_DIRECTIONAL_ISOLATE) --open;
            out.append(p, next);
        }
        p = next;
    }
    // Closes each isolate the text left open, so that the final PDI matches the wrapper.
    for (; open > 0; --open) append(out, POP_DIRECTIONAL_ISOLATE);
    append(out, POP_DIRECTIONAL_ISOLATE);
    return out;
}
