// A stranger's name or address as one piece of a longer line.
#pragma once

#include <string>
#include <string_view>

// The text between FIRST STRONG ISOLATE (U+2068) and POP DIRECTIONAL
// ISOLATE (U+2069), so that right-to-left letters or direction overrides in
// it cannot reorder the rest of the line (a date, an id, a byte count). The
// text cannot break out: isolates it opens are closed before the final pop,
// pops without an opener are dropped, and paragraph breaks, which would end
// every isolate, become U+FFFD. Invalid UTF-8 becomes U+FFFD as well.
std::string isolated(std::string_view text);
