// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc. Debian's
// afl-g++-fast plugin refuses the distribution's own GCC build (a version
// check on the configure string), so the fuzz build instruments with plain
// GCC and feeds AFL++'s coverage map from this hook instead.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    static std::uintptr_t previous = 0;
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t current = ((pc ^ (pc >> 12)) * 0x9E3779B1u >> 7) & 0xFFFF;
    __afl_area_ptr[(current ^ previous) % __afl_map_size]++;
    previous = current >> 1;
}
}
