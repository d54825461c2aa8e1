/*
 * Builds the 64-byte binding from a handshake hash and server key, and gives Reader its bounded
 * reads. Every typed read goes through bytes(), which checks the length before it advances, so a
 * short body fails without moving the cursor.
 */
#include "transport.h"

Result<TransportBindValues> TransportBindValues::tcp(ByteView hash, const Key32& server_key) {
    if (hash.size() != 32) return fail_msg("handshake hash not 32 bytes");
    return TransportBindValues{to_key(hash), server_key};
}

Bytes TransportBindValues::bytes() const {
    Bytes out;
    out.reserve(64);
    append(out, hash);
    append(out, server_key);
    return out;
}

Result<ByteView> Reader::bytes(std::size_t n) {
    // Checking first keeps pos_ unchanged on failure and keeps the subspan within the body.
    if (remaining() < n) return fail_msg("truncated response from server");
    ByteView out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Result<std::uint8_t> Reader::u8() {
    auto b = TRY(bytes(1));
    return b[0];
}

Result<std::uint16_t> Reader::u16() {
    auto b = TRY(bytes(2));
    return get_u16(b.data());
}

Result<std::uint32_t> Reader::u32() {
    auto b = TRY(bytes(4));
    return get_u32(b.data());
}

Result<std::uint64_t> Reader::u64() {
    auto b = TRY(bytes(8));
    return get_u64(b.data());
}

Result<Key32> Reader::key() {
    auto b = TRY(bytes(32));
    return to_key(b);
}

Result<void> Reader::done() const {
    if (pos_ != body_.size()) return fail_msg("trailing bytes in response");
    return {};
}
