// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc. Debian's
// afl-g++-fast plugin refuses the distribution's own GCC build (a version
// check on the configure string), so the fuzz build instruments with plain
// GCC and feeds AFL++'s coverage map from this hook instead.
//
// Only the thread that runs the harness records edges. The fetch and
// transport harnesses talk to the stand-in server, whose threads run beside
// them on timing of their own: their edges, or a previous location shared
// with them, would make one input cover different edges from run to run, and
// the fuzzer would chase that noise instead of new paths.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;
}

namespace {

thread_local bool records_edges = false;
thread_local std::uintptr_t previous_location = 0;

// Constructors run on the main thread, which is the one that runs the
// harness (afl-fuzz's driver calls it from main, in the forked child too).
__attribute__((constructor)) void record_the_main_thread() { records_edges = true; }

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    if (!records_edges) return;
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t current = ((pc ^ (pc >> 12)) * 0x9E3779B1u >> 7) & 0xFFFF;
    __afl_area_ptr[(current ^ previous_location) % __afl_map_size]++;
    previous_location = current >> 1;
}
