#include "texts.h"

#include <fmt/format.h>
#include <glib.h>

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

std::string cut_sender(std::string_view from) {
    if (g_utf8_strlen(from.data(), gssize(from.size())) < 25) return std::string(from);
    return first_chars(from, 23) + "…";
}

}  // namespace view
