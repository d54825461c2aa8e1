#include <cstdint>

#include "address.h"

// A parsed address must print to a URI that parses back to the same address.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = Address::parse(as_text({data, size}));
    if (!parsed) return 0;
    Key32 key = parsed->identity.value_or(Key32{});
    auto again = Address::parse(parsed->uri(key));
    if (!again || again->user != parsed->user || again->host != parsed->host || again->port != parsed->port ||
        again->scheme != parsed->scheme || again->identity != key)
        __builtin_trap();
    return 0;
}
