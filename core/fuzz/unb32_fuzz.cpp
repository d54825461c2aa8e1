/*
 * Checks that any text unb32 accepts decodes again, after b32, to identical bytes.
 */
#include <cstdint>

#include "crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = crypto::unb32(as_text({data, size}));
    if (decoded && *crypto::unb32(crypto::b32(*decoded)) != *decoded) __builtin_trap();
    return 0;
}
