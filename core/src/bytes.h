// Byte containers shared by every module of the core library.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
// Keys, seeds, digests, tokens and message ids are raw 32-byte values.
using Key32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

// A pointer that is never null, for C APIs that declare their buffers
// non-null even when the length is zero.
inline const std::uint8_t* nonnull_data(ByteView b) {
    static const std::uint8_t empty = 0;
    return b.empty() ? &empty : b.data();
}

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Written as resize and copy: g++ 12 warns falsely on vector::insert after
// reserve in optimised builds.
inline void append(Bytes& out, ByteView b) {
    if (b.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + b.size());
    std::memcpy(out.data() + at, b.data(), b.size());
}
inline void append(Bytes& out, std::string_view s) { append(out, as_bytes(s)); }
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
    return (std::uint64_t(get_u32(p)) << 32) | get_u32(p + 4);
}
// Copies exactly 32 bytes; the caller has checked the length.
inline Key32 to_key(ByteView b) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = b[i];
    return k;
}
