#include <cstdint>

#include "export.h"

// Backup texts are outside input: both readers must fail cleanly, and a bundle
// that reads must write and read back to the same records.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = as_text({data, size});
    (void)export_::read_container(text);
    auto bundle = export_::read_bundle(text);
    if (!bundle) return 0;
    auto written = export_::write_bundle(*bundle);
    if (!written) __builtin_trap();
    auto again = export_::read_bundle(*written);
    if (!again || *again != *bundle) __builtin_trap();
    for (const auto& row : bundle->inbox) {
        (void)export_::unhex(row.id);
        (void)export_::unb64(row.envelope);
    }
    for (const auto& [name, key] : bundle->servers) (void)export_::split_server(name);
    return 0;
}
