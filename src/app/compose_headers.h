// The extra header lines of the compose form: which lines are headers, what
// a whole set of them may hold, and the lines a reply copies from a message.
// Pure functions: no state, no files, no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outcome.h"

namespace ops {

// (name, value): the name as typed, the value trimmed and possibly empty.
using Header = std::pair<std::string, std::string>;

// One typed line "Key: value". A blank line gives no header and no failure;
// a line that breaks a rule gives the text shown to the user.
Outcome<std::optional<Header>> header_row(std::string_view line);

// The headers of one message as a whole, in compose order: no name twice
// (ASCII case folded), at most 3584 bytes of "name: value" lines, at most 60.
Outcome<void> validate_headers(const std::vector<Header>& headers);

// The compose lines "name: value" of those pairs that header_row accepts,
// in their order, each value as the window shows it (text::free_text); the
// rest are dropped without a word.
std::vector<std::string> reply_rows(const std::vector<Header>& pairs);

}  // namespace ops
