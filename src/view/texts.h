// Display texts the window derives from model values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace view {

// YYYY-MM-DD HH:MM in UTC; days by floor division, so times before 1970
// fall on the right day.
std::string utc_minute(std::int64_t seconds);

// The first n characters (not bytes) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n);

// A sender as the message list shows it: whole up to 24 characters, else
// its first 23 and "…".
std::string cut_sender(std::string_view from);

}  // namespace view
