#include <cstdint>

#include "message.h"

// Parsing never fails; headers that parse must survive a rebuild (when the
// rebuilt block, written with one space after each colon, still fits).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Frontmatter parsed = message::parse_frontmatter(as_text({data, size}));
    message::accept_field(parsed.headers);
    if (parsed.headers.empty()) return 0;
    std::vector<std::pair<std::string, std::string>> pairs(parsed.headers.begin(), parsed.headers.end());
    std::size_t block = 0;
    for (const auto& [name, value] : pairs) block += name.size() + 2 + value.size() + 1;
    if (block > 4096) return 0;
    Frontmatter again = message::parse_frontmatter(message::build_frontmatter(pairs, parsed.body));
    if (again.headers != parsed.headers || again.body != parsed.body) __builtin_trap();
    return 0;
}
