// The mail server protocol client: sessions (one open connection each) and
// the requests that every operation shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "account.h"
#include "address.h"
#include "bytes.h"
#include "error.h"
#include "store.h"
#include "transport.h"

// One open connection to one server, for the length of one operation.
struct Session {
    std::unique_ptr<Transport> transport;
    // The key the server presented, kept only when no pin was stored for it.
    std::optional<Key32> presented;

    // Shuts the connection down; the caller then drops the Session.
    void close() { transport->close(); }
};

namespace client {

// Request opcodes.
namespace op {
inline constexpr std::uint8_t AUTH = 0;
inline constexpr std::uint8_t RESOLVE = 1;
inline constexpr std::uint8_t SEND = 2;
inline constexpr std::uint8_t FETCH = 3;
inline constexpr std::uint8_t DELETE = 4;
inline constexpr std::uint8_t REGISTER = 5;
}  // namespace op

using Cert = std::array<std::uint8_t, RotationCert::SIZE>;

// What RESOLVE returns: the key the server holds for the name and the
// rotation certificates in the server's order, undecoded and unchecked.
struct Resolved {
    Key32 key{};
    std::vector<Cert> certs;
};

// Opens the Noise channel to the server that the address names. The pin is
// looked up by the address's host (never the dial host); a stored pin must
// match the key the server proves, and `require_pin` refuses a server
// without one.
Result<Session> connect(const Store& store, const Address& address, bool require_pin, std::uint64_t timeout);

// AUTH: signs this connection's handshake hash and uploads the accept tokens.
// Returns the u16 of the reply (0 when the reply is shorter).
Result<std::uint16_t> authenticate(Transport& transport, std::string_view user, const Account& account,
                                   const Store& store);

Result<Resolved> resolve(Transport& transport, std::string_view user);

// DELETE on an authenticated session; returns the u16 of the reply.
Result<std::uint16_t> delete_ids(Transport& transport, std::span<const Key32> ids);

// SHA-256 over "plivmail/1 id" and the whole sealed envelope.
Key32 message_id(ByteView envelope);

// Appends a field with its one-byte length; refuses one over 255 bytes.
Result<void> put_short_field(Bytes& out, std::string_view field);

}  // namespace client
