#include "compose_headers.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "text.h"

namespace ops {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 64;
constexpr std::size_t MAX_HEADERS = 60;
// Leaves room in the frontmatter block for the four headers the client adds.
constexpr std::size_t MAX_HEADER_BYTES = 3584;

// The client writes these itself when it sends (compared in lower case).
constexpr std::array<std::string_view, 4> RESERVED = {"accept", "subject", "reply-to", "in-reply-to"};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Outcome<std::optional<Header>> header_row(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return std::nullopt;

    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected("a header is `Key: value` \u2014 the colon is missing");

    const std::string_view name = text::trim(trimmed.substr(0, colon));
    const std::string folded = text::ascii_lower(name);
    if (std::find(RESERVED.begin(), RESERVED.end(), folded) != RESERVED.end())
        return std::unexpected(fmt::format("{} is attached by the client and cannot be set", name));
    if (name.empty() || name.size() > MAX_NAME_BYTES || !std::all_of(name.begin(), name.end(), is_name_char))
        return std::unexpected("keys are 1-64 characters of letters, digits and dashes");

    // The line was trimmed as a whole, so a line break can only sit inside it.
    const std::string_view rest = trimmed.substr(colon + 1);
    if (rest.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected("a value must stay on one line");

    return Header{std::string(name), std::string(text::trim(rest))};
}

Outcome<void> validate_headers(const std::vector<Header>& headers) {
    std::set<std::string> seen;
    for (const auto& [name, value] : headers)
        if (!seen.insert(text::ascii_lower(name)).second)
            return std::unexpected(fmt::format("{} is set twice", name));

    std::size_t bytes = 0;
    for (const auto& [name, value] : headers) bytes += name.size() + value.size() + 3;  // "name: value" and its line feed
    if (bytes > MAX_HEADER_BYTES) return std::unexpected("the headers exceed the frontmatter budget");

    if (headers.size() > MAX_HEADERS) return std::unexpected("too many headers");
    return {};
}

std::vector<std::string> reply_rows(const std::vector<Header>& pairs) {
    std::vector<std::string> rows;
    for (const auto& [name, value] : pairs) {
        const auto row = header_row(fmt::format("{}: {}", name, value));
        // The lines go into what the user sends: each value as the window
        // shows it, never with the characters that reorder it or break it.
        if (row && *row) rows.push_back(fmt::format("{}: {}", (*row)->first, text::free_text((*row)->second)));
    }
    return rows;
}

}  // namespace ops
