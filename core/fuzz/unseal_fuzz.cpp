#include <cstdint>

#include "account.h"
#include "message.h"

// Envelopes from a server are outside input: opening must fail cleanly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Account recipient = [] {
        Key32 seed;
        seed.fill(0x42);
        return *Account::new_(seed, 1);
    }();
    auto opened = message::unseal(recipient.keys(), {data, size}, 1'800'000'000);
    if (opened && opened->body.size() + message::MIN_ENVELOPE + message::PAYLOAD_OVERHEAD > size) __builtin_trap();
    return 0;
}
