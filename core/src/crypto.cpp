#include "crypto.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "text.h"

namespace crypto {
namespace {

// libsodium is initialised once, before its generator or its choice of
// implementations is used.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

[[maybe_unused]] const bool SODIUM_READY = (ensure_sodium(), true);

constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";

// The base32 decoding table: one process-wide constant, built once.
struct Base32Table {
    std::array<std::int8_t, 256> value{};
    constexpr Base32Table() {
        for (auto& v : value) v = -1;
        for (std::size_t i = 0; i < ALPHABET.size(); ++i)
            value[static_cast<unsigned char>(ALPHABET[i])] = std::int8_t(i);
    }
};
constexpr Base32Table BASE32;

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to
// decompress an Edwards y coordinate and map it to Montgomery form. libsodium's
// own conversion also refuses small-order points; here only bytes that encode
// no point at all are refused, so low-order keys fail later, in `agree`.
struct Fe {
    std::uint64_t v[5];
};
constexpr std::uint64_t MASK51 = (std::uint64_t(1) << 51) - 1;
using u128 = unsigned __int128;

Fe fe_from_u64(std::uint64_t x) { return Fe{{x & MASK51, x >> 51, 0, 0, 0}}; }

Fe fe_from_bytes(const Key32& s) {
    std::uint64_t w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = 0;
        for (int b = 7; b >= 0; --b) w[i] = (w[i] << 8) | s[std::size_t(8 * i + b)];
    }
    // The top bit (the sign of x) is not part of y.
    return Fe{{w[0] & MASK51, ((w[0] >> 51) | (w[1] << 13)) & MASK51,
               ((w[1] >> 38) | (w[2] << 26)) & MASK51, ((w[2] >> 25) | (w[3] << 39)) & MASK51,
               (w[3] >> 12) & MASK51}};
}

void fe_carry(Fe& f) {
    for (int i = 0; i < 4; ++i) {
        f.v[i + 1] += f.v[i] >> 51;
        f.v[i] &= MASK51;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= MASK51;
    f.v[1] += f.v[0] >> 51;
    f.v[0] &= MASK51;
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    fe_carry(r);
    return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
    // Add 2p first so that no limb goes below zero.
    static constexpr std::uint64_t TWO_P[5] = {0xFFFFFFFFFFFDAull, 0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull,
                                               0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull};
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + TWO_P[i] - b.v[i];
    fe_carry(r);
    return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t *x = a.v, *y = b.v;
    u128 r0 = u128(x[0]) * y[0] + u128(19) * (u128(x[1]) * y[4] + u128(x[2]) * y[3] + u128(x[3]) * y[2] + u128(x[4]) * y[1]);
    u128 r1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(19) * (u128(x[2]) * y[4] + u128(x[3]) * y[3] + u128(x[4]) * y[2]);
    u128 r2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(19) * (u128(x[3]) * y[4] + u128(x[4]) * y[3]);
    u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] + u128(19) * (u128(x[4]) * y[4]);
    u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] + u128(x[4]) * y[0];
    r1 += std::uint64_t(r0 >> 51);
    r2 += std::uint64_t(r1 >> 51);
    r3 += std::uint64_t(r2 >> 51);
    r4 += std::uint64_t(r3 >> 51);
    Fe f{{std::uint64_t(r0) & MASK51, std::uint64_t(r1) & MASK51, std::uint64_t(r2) & MASK51,
          std::uint64_t(r3) & MASK51, std::uint64_t(r4) & MASK51}};
    f.v[0] += 19 * std::uint64_t(r4 >> 51);
    fe_carry(f);
    return f;
}

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const Key32& e) {
    Fe r = fe_from_u64(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((e[std::size_t(bit / 8)] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

Key32 fe_to_bytes(Fe f) {
    fe_carry(f);
    fe_carry(f);
    // f < 2^255 now; subtract p once when f >= p.
    std::uint64_t q = (f.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
    f.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        f.v[i + 1] += f.v[i] >> 51;
        f.v[i] &= MASK51;
    }
    f.v[4] &= MASK51;
    std::uint64_t w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38),
                          (f.v[2] >> 26) | (f.v[3] << 25), (f.v[3] >> 39) | (f.v[4] << 12)};
    Key32 out{};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b) out[std::size_t(8 * i + b)] = std::uint8_t(w[i] >> (8 * b));
    return out;
}

Key32 le_constant(std::uint8_t low, std::uint8_t middle, std::uint8_t high) {
    Key32 k;
    k.fill(middle);
    k[0] = low;
    k[31] = high;
    return k;
}
const Key32 P_MINUS_2 = le_constant(0xeb, 0xff, 0x7f);
const Key32 HALF_P_MINUS_1 = le_constant(0xf6, 0xff, 0x3f);

Fe fe_invert(const Fe& a) { return fe_pow(a, P_MINUS_2); }

bool fe_is_zero(const Fe& a) {
    Key32 b = fe_to_bytes(a);
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

Key32 sha256(std::initializer_list<ByteView> parts) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (ByteView part : parts) crypto_hash_sha256_update(&state, nonnull_data(part), part.size());
    Key32 out;
    crypto_hash_sha256_final(&state, out.data());
    return out;
}

Key32 hmac_sha256(ByteView key, ByteView message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, nonnull_data(key), key.size());
    crypto_auth_hmacsha256_update(&state, nonnull_data(message), message.size());
    Key32 out;
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    constexpr std::size_t MAX_LENGTH = 255 * 32;
    if (length > MAX_LENGTH) return fail_msg("hkdf output length exceeds 8160 bytes");
    Key32 prk = hmac_sha256(salt, ikm);
    Bytes out;
    out.reserve(length);
    Bytes block;  // T(i-1) || info || i
    Key32 t{};
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        block.clear();
        if (i > 1) append(block, t);
        append(block, info);
        block.push_back(i);
        t = hmac_sha256(prk, block);
        std::size_t take = std::min<std::size_t>(32, length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + std::ptrdiff_t(take));
    }
    wipe(prk);
    wipe(t);
    wipe(block);
    return out;
}

Key32 hkdf_key(ByteView ikm, ByteView salt, ByteView info) {
    Bytes okm = *hkdf_sha256(ikm, salt, info, 32);
    Key32 key = to_key(okm);
    wipe(okm);
    return key;
}

std::string b32(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += ALPHABET[(buffer >> bits) & 31];
        }
    }
    if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 31];
    return out;
}

Result<Bytes> unb32(std::string_view input) {
    std::string s = text::ascii_lower(text::trim(input));
    while (!s.empty() && s.back() == '=') s.pop_back();

    auto failure = [](std::string_view name, std::size_t position) {
        return fail_msg(fmt::format("undecodable base32: {} at {}", name, position));
    };
    const std::size_t n = s.size();
    const std::size_t rest = n % 8;
    if (rest == 1 || rest == 3 || rest == 6) return failure("invalid length", n - 1);
    for (std::size_t i = 0; i < n; ++i)
        if (BASE32.value[static_cast<unsigned char>(s[i])] < 0) return failure("invalid symbol", i);

    Bytes out;
    out.reserve(n * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : s) {
        buffer = (buffer << 5) | std::uint32_t(BASE32.value[static_cast<unsigned char>(c)]);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(buffer >> bits));
        }
    }
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return failure("non-zero trailing bits", n - 1);
    return out;
}

std::string fingerprint(const Key32& key) {
    std::string full = b32(key);
    std::string out;
    for (std::size_t group = 0; group < 5; ++group) {
        if (group) out += ' ';
        out += full.substr(group * 4, 4);
    }
    return out;
}

Result<Key32> agree(const Key32& secret, const Key32& peer) {
    Key32 shared;
    // libsodium clamps the scalar and reports an all-zero result (a low-order
    // peer key) as failure.
    int rc = crypto_scalarmult(shared.data(), secret.data(), peer.data());
    bool all_zero = sodium_is_zero(shared.data(), shared.size());
    if (rc != 0 || all_zero) {
        wipe(shared);
        return fail_msg("rejected all-zero key agreement output");
    }
    return shared;
}

Result<Key32> ed25519_to_x25519(const Key32& ed_public) {
    // y from the low 255 bits; x^2 = (y^2 - 1) / (d y^2 + 1) must have a root.
    const Fe one = fe_from_u64(1);
    const Fe d = fe_sub(fe_from_u64(0), fe_mul(fe_from_u64(121665), fe_invert(fe_from_u64(121666))));
    const Fe y = fe_from_bytes(ed_public);
    // RFC 8032 decoding refuses a y of p or more: its reduced form differs
    // from the bytes given (the sign bit aside).
    Key32 y_bytes = ed_public;
    y_bytes[31] &= 0x7f;
    if (fe_to_bytes(y) != y_bytes) return fail_msg("not a valid Ed25519 public key");
    const bool x_negative = (ed_public[31] & 0x80) != 0;
    const Fe yy = fe_mul(y, y);
    const Fe u = fe_sub(yy, one);
    const Fe v = fe_add(fe_mul(d, yy), one);  // never zero: -1/d is no square
    // u/v is a square exactly when u*v is (v != 0): Euler's criterion.
    const Key32 chi = fe_to_bytes(fe_pow(fe_mul(u, v), HALF_P_MINUS_1));
    const bool is_zero = fe_is_zero(fe_mul(u, v));
    const bool is_one = chi == fe_to_bytes(one);
    if (!is_zero && !is_one) return fail_msg("not a valid Ed25519 public key");
    // x = 0 has no negative form, so its sign bit must be clear.
    if (is_zero && x_negative) return fail_msg("not a valid Ed25519 public key");
    // The birational map u = (1 + y) / (1 - y); the identity (y = 1) maps to 0.
    return fe_to_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))));
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

std::string hex(ByteView bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

}  // namespace crypto
