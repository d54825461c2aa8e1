/*
 * Builds and opens sealed mail envelopes, and writes, checks and reads the "---" fenced header
 * block that can lead a message body. seal draws a random ephemeral secret and hands it to
 * seal_with_ephemeral, which lays out the payload (version, sender key, time, body length, body,
 * signature, padding) behind the signed prefix in one buffer. encrypt_with then agrees a secret
 * with the recipient, derives the key with derive_key and encrypts under the all-zero nonce with
 * the envelope header as associated data. unseal runs the same agreement and derivation from the
 * recipient's side, then checks the length, the signature and the date.
 */
#include "message.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto.h"
#include "text.h"

namespace message {
namespace {

constexpr std::string_view MAGIC = "PLIV";
constexpr std::uint8_t ENVELOPE_VERSION = 1;
constexpr std::uint8_t PAYLOAD_VERSION = 1;
constexpr std::size_t SIG_SIZE = 64;
// check_headers and parse_frontmatter share these limits, so any header set that check_headers
// accepts stays within what parse_frontmatter reads back as headers.
constexpr std::size_t MAX_HEADER_LINES = 64;
constexpr std::size_t MAX_HEADER_BYTES = 4096;
constexpr std::size_t MAX_NAME = 64;
constexpr std::string_view FENCE = "---";

// Ties libsodium's sizes to the TAG_SIZE and Key32 used for the buffer arithmetic below.
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == TAG_SIZE);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);

// Holds a secret and wipes it when the scope ends, on every path.
struct WipedKey {
    Key32 bytes{};
    ~WipedKey() { crypto::wipe(bytes); }
};

// Every envelope uses this one nonce; the key changes instead, because derive_key salts it with
// the envelope's ephemeral public key.
const std::uint8_t ZERO_NONCE[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};

// The cipher key of one envelope: HKDF of the shared secret, salted with the
// ephemeral key and the recipient's Ed25519 key.
void derive_key(const Key32& shared, const Key32& ephemeral_public, const Key32& recipient, Key32& out) {
    Bytes salt;
    append(salt, ephemeral_public);
    append(salt, recipient);
    out = crypto::hkdf_key(shared, salt, as_bytes(crypto::label::SEAL));
}

// What the sender's signature covers.
Bytes signed_message(ByteView recipient, ByteView ephemeral_public, ByteView payload_header, ByteView body) {
    Bytes m;
    // The 64 is the two 32-byte keys; the layout must match the prefix that seal_with_ephemeral
    // signs, or signatures stop verifying.
    m.reserve(crypto::label::MSG.size() + 64 + payload_header.size() + body.size());
    append(m, crypto::label::MSG);
    append(m, recipient);
    append(m, ephemeral_public);
    append(m, payload_header);
    append(m, body);
    return m;
}

// Payload length with padding: the smallest multiple of the block that holds it.
std::size_t padded_length(std::size_t unpadded) { return (unpadded + PAD_BLOCK - 1) / PAD_BLOCK * PAD_BLOCK; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

namespace {

// Encrypts a ready payload under the key agreed with the recipient.
Result<Bytes> encrypt_with(const Key32& recipient, const Key32& ephemeral_secret, const Key32& ephemeral_public,
                           ByteView plaintext) {
    // Recipients are named by Ed25519 keys, so the key is converted to X25519 before the
    // agreement.
    auto recipient_x = TRY(crypto::ed25519_to_x25519(recipient));
    // The shared secret is wiped where it lies, not copied out of its Result.
    auto agreed = crypto::agree(ephemeral_secret, recipient_x);
    if (!agreed) return fail(agreed.error());
    WipedKey shared{*agreed};
    // Both copies of the shared secret are wiped: the one moved into the WipedKey and the one
    // still inside the Result.
    crypto::wipe(*agreed);
    WipedKey key;
    derive_key(shared.bytes, ephemeral_public, recipient, key.bytes);

    Bytes envelope;
    envelope.reserve(HEADER_SIZE + plaintext.size() + TAG_SIZE);
    append(envelope, MAGIC);
    envelope.push_back(ENVELOPE_VERSION);
    append(envelope, recipient);
    append(envelope, ephemeral_public);
    // Sizes the buffer for ciphertext and tag; the encryption then writes them after the header.
    envelope.resize(HEADER_SIZE + plaintext.size() + TAG_SIZE);

    unsigned long long written = 0;
    // The header (magic, version, recipient, ephemeral key) is the associated data, so changing
    // any of its bytes makes decryption fail.
    if (crypto_aead_chacha20poly1305_ietf_encrypt(envelope.data() + HEADER_SIZE, &written, plaintext.data(),
                                                  plaintext.size(), envelope.data(), HEADER_SIZE, nullptr,
                                                  ZERO_NONCE, key.bytes.data()) != 0 ||
        written != plaintext.size() + TAG_SIZE)
        return fail_msg("encryption failed");
    return envelope;
}

}  // namespace

Result<Bytes> encrypt_payload(const Key32& recipient, const Key32& ephemeral_secret, ByteView plaintext) {
    Key32 ephemeral_public{};
    // Derives the X25519 public key that goes in the header; a nonzero return means libsodium
    // rejected the secret.
    if (crypto_scalarmult_base(ephemeral_public.data(), ephemeral_secret.data()) != 0)
        return fail_msg("encryption failed");
    return encrypt_with(recipient, ephemeral_secret, ephemeral_public, plaintext);
}

Result<Bytes> seal_with_ephemeral(const Identity& sender, const Key32& recipient, ByteView body,
                                  std::uint64_t time, bool pad, const Key32& ephemeral_secret) {
    // The length field is 32 bits wide; a longer body must not wrap it.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail_msg("message body too large");
    Key32 ephemeral_public{};
    if (crypto_scalarmult_base(ephemeral_public.data(), ephemeral_secret.data()) != 0)
        return fail_msg("encryption failed");

    // One buffer holds the signed message, whose tail is the payload: the
    // body is copied once and signed and encrypted in place.
    const std::size_t unpadded = PAYLOAD_OVERHEAD + body.size();
    const std::size_t payload_size = pad ? padded_length(unpadded) : unpadded;
    // Label plus recipient plus ephemeral key: the part that is signed but not encrypted, since
    // the recipient rebuilds it from the header.
    const std::size_t prefix = crypto::label::MSG.size() + 32 + 32;
    Bytes buffer;
    buffer.reserve(prefix + payload_size);
    append(buffer, crypto::label::MSG);
    append(buffer, recipient);
    append(buffer, ephemeral_public);
    buffer.push_back(PAYLOAD_VERSION);
    append(buffer, sender.public_key());
    put_u64(buffer, time);
    put_u32(buffer, std::uint32_t(body.size()));
    append(buffer, body);
    // Signs everything written so far, prefix included, so the signature binds the payload to this
    // recipient and this ephemeral key.
    append(buffer, sender.sign(buffer));
    // Zero bytes after the signature; unseal finds the signature through the body length and
    // ignores the rest.
    buffer.resize(prefix + payload_size, 0);
    return encrypt_with(recipient, ephemeral_secret, ephemeral_public, ByteView(buffer).subspan(prefix));
}

Result<Bytes> seal(const Identity& sender, const Key32& recipient, ByteView body, std::uint64_t time, bool pad) {
    WipedKey ephemeral;
    // A fresh random secret per call, wiped when seal returns.
    crypto::random_bytes(ephemeral.bytes);
    return seal_with_ephemeral(sender, recipient, body, time, pad, ephemeral.bytes);
}

Result<Unsealed> unseal(const std::vector<Identity>& identities, ByteView envelope, std::int64_t now) {
    if (envelope.size() < MIN_ENVELOPE) return fail_msg("envelope too short");
    if (as_text(envelope.first(MAGIC.size())) != MAGIC) return fail_msg("not a Pliv Mail envelope");
    // Byte 4 follows the 4-byte magic; bytes 5 to 36 name the recipient and 37 to 68 hold the
    // ephemeral public key.
    if (envelope[4] != ENVELOPE_VERSION) return fail_msg(fmt::format("unsupported envelope version {}", envelope[4]));
    const ByteView recipient = envelope.subspan(5, 32);
    const Key32 ephemeral_public = to_key(envelope.subspan(37, 32));

    // Takes the first identity whose public key equals the recipient bytes.
    auto me = std::find_if(identities.begin(), identities.end(), [&](const Identity& id) {
        return std::equal(recipient.begin(), recipient.end(), id.public_key().begin());
    });
    if (me == identities.end())
        return fail_msg(fmt::format("addressed to {}\u2026, not one of our keys", crypto::b32(recipient).substr(0, 16)));

    // The shared secret is wiped where it lies, not copied out of its Result.
    auto agreed = crypto::agree(me->x25519(), ephemeral_public);
    if (!agreed) return fail(agreed.error());
    WipedKey shared{*agreed};
    crypto::wipe(*agreed);
    WipedKey key;
    derive_key(shared.bytes, ephemeral_public, to_key(recipient), key.bytes);

    const ByteView sealed = envelope.subspan(HEADER_SIZE);
    Bytes plaintext(sealed.size() - TAG_SIZE);
    unsigned long long opened = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &opened, nullptr, sealed.data(), sealed.size(),
                                                  envelope.data(), HEADER_SIZE, ZERO_NONCE, key.bytes.data()) != 0)
        return fail_msg("decryption failed: wrong key or corrupt envelope");

    if (plaintext.size() < PAYLOAD_OVERHEAD || plaintext[0] != PAYLOAD_VERSION)
        return fail_msg("unsupported payload version");
    // The length is outside input: 64-bit arithmetic, checked before any copy.
    const std::uint64_t body_len = get_u32(plaintext.data() + 41);
    if (body_len + PAYLOAD_OVERHEAD > plaintext.size()) return fail_msg("payload body length exceeds the payload");

    const ByteView payload(plaintext);
    const ByteView body = payload.subspan(PAYLOAD_HEADER_SIZE, body_len);
    const ByteView sender = payload.subspan(1, 32);
    const ByteView sig = payload.subspan(PAYLOAD_HEADER_SIZE + body_len, SIG_SIZE);
    // The signed message is rebuilt from the header fields and the decrypted payload header and
    // body, so it matches byte for byte what the sender signed.
    if (!account::verify_sig(sender, sig,
                             signed_message(recipient, ephemeral_public, payload.first(PAYLOAD_HEADER_SIZE), body)))
        return fail_msg("signature does not verify");

    const auto at = static_cast<std::int64_t>(get_u64(plaintext.data() + 33));
    // When now is within MAX_CLOCK_SKEW of the largest int64, adding the skew would overflow, so
    // the date check is skipped.
    if (now <= std::numeric_limits<std::int64_t>::max() - MAX_CLOCK_SKEW && at > now + MAX_CLOCK_SKEW)
        return fail_msg("payload is dated in the future");

    return Unsealed{to_key(sender), Bytes(body.begin(), body.end()), at};
}

std::string build_frontmatter(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view body) {
    // A body that itself starts with the fence gets an empty block "---\n---\n" in front, so
    // parse_frontmatter ends at that empty block and returns the body whole.
    if (headers.empty() && !body.starts_with("---\n")) return std::string(body);
    std::string out = "---\n";
    // Names and values go out as given; check_headers holds the rules that parse_frontmatter needs
    // to read them back.
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\n", name, value);
    out += "---\n";
    out += body;
    return out;
}

Result<void> check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::size_t line_bytes = 0;
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.size() > MAX_NAME || !std::all_of(name.begin(), name.end(), is_name_char))
            return fail_msg(fmt::format("invalid header name {}", text::quoted(name)));
        if (value.find('\n') != std::string::npos) return fail_msg("a header value holds a line break");
        // Counted exactly as parse_frontmatter counts a line: "To: x" adds 2 + 2 + 1 + 1 = 6.
        line_bytes += name.size() + 2 + value.size() + 1;  // "name: value" and its line feed
    }
    if (headers.size() > MAX_HEADER_LINES || line_bytes > MAX_HEADER_BYTES)
        return fail_msg("the message headers exceed the frontmatter limits");
    return {};
}

Frontmatter parse_frontmatter(std::string_view text) {
    auto all_body = [&] { return Frontmatter{{}, std::string(text)}; };
    if (!text.starts_with("---\n")) return all_body();

    // Header lines up to the first line that is exactly the fence; a block
    // that passes either limit is all body whether or not it ever closes.
    std::vector<std::string_view> lines;
    std::size_t line_bytes = 0;
    // Skips the opening "---\n".
    std::size_t pos = 4;
    std::size_t body_start = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', pos);
        const std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (line == FENCE) {
            // A closing fence with no line feed after it leaves an empty body.
            body_start = lf == std::string_view::npos ? text.size() : lf + 1;
            break;
        }
        // The text ended without a closing fence, so none of it is a header.
        if (lf == std::string_view::npos) return all_body();
        lines.push_back(line);
        line_bytes += line.size() + 1;
        if (lines.size() > MAX_HEADER_LINES || line_bytes > MAX_HEADER_BYTES) return all_body();
        pos = lf + 1;
    }

    Frontmatter out;
    for (std::string_view line : lines) {
        const std::size_t colon = line.find(':');
        // One line without a colon, or with a bad name, turns the whole text into body instead of
        // dropping that line.
        if (colon == std::string_view::npos) return all_body();
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || name.size() > MAX_NAME || !std::all_of(name.begin(), name.end(), is_name_char))
            return all_body();
        // emplace keeps the first occurrence of a name.
        out.headers.emplace(text::ascii_lower(name), std::string(text::trim(line.substr(colon + 1))));
    }
    out.body = std::string(text.substr(body_start));
    return out;
}

// The "accept" header must decode from base32 to exactly 32 bytes; any other value counts as
// absent.
std::optional<Key32> accept_field(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("accept");
    if (it == headers.end()) return std::nullopt;
    auto token = crypto::unb32(it->second);
    if (!token || token->size() != 32) return std::nullopt;
    return to_key(*token);
}

}  // namespace message
