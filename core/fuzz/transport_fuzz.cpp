#include <cstdint>

#include "fuzz_input.h"
#include "mail_server.h"
#include "tcp.h"

// The receive path of the transport: whatever plaintext a server sends, cut
// into Noise messages of any sizes, a request ends in a response whose frame
// fits the bytes that came, or in an error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MailServer server;
    static const bool started = server.start();
    if (!started) __builtin_trap();

    FuzzInput in(data, size);
    std::vector<std::size_t> pieces;
    for (std::size_t n = in.byte() % 8; n > 0; --n) pieces.push_back(std::size_t(in.byte()) + 1);
    Bytes plaintext = in.rest();
    const std::size_t sent = plaintext.size();
    server.script(MailServer::Reply::raw(std::move(plaintext), std::move(pieces), true));

    auto transport = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 5);
    if (!transport) return 0;
    auto response = transport->request(0x77, {});
    if (response && response->body.size() + 6 > sent) __builtin_trap();
    return 0;
}
