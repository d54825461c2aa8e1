#include <cstdint>

#include <fmt/format.h>

#include "client.h"
#include "mail_server.h"
#include "temp_dir.h"

// FETCH replies come from the user's own server, but a server can be wrong
// or hostile: whatever the first page holds, the fetch must end cleanly and
// keep only envelopes whose id matches and that open.
namespace {

Key32 filled(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

struct World {
    MailServer server;
    TempDir dir{"lumetra-fuzz"};
    Account account = *Account::new_(filled(0x42), 0);
    Store store = *Store::open(dir.file("lumetra.db"));
    World() {
        if (!server.start()) __builtin_trap();
        server.add_user("bob", account.me().public_key());
        (void)store.pin_server("127.0.0.1", server.port(), server.static_key());
        (void)store.set_account(*Address::parse(fmt::format("bob@127.0.0.1:{}", server.port())));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    world.server.script(MailServer::Reply::with_body(Bytes(data, data + size)), MailServer::FETCH);
    FetchOptions options;
    options.timeout = 5;
    auto fetched = client::fetch_with(world.store, world.account, options);
    if (fetched && fetched->stored + fetched->rejected.size() > fetched->fetched) __builtin_trap();
    return 0;
}
