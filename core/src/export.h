// The encrypted backup: pinned server keys, contacts with their earlier keys
// and the sealed copies of received and sent mail, readable only with the
// seed that wrote it.
//
// Two layers: a pretty-printed JSON container (version, export time, nonce,
// ciphertext) around a compact JSON bundle encrypted with ChaCha20-Poly1305
// under a key derived from the seed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "store.h"

// What an import added, what conflicted with the store and what did not decode.
struct ImportSummary {
    std::uint64_t servers = 0;
    std::uint64_t servers_conflicted = 0;
    std::uint64_t contacts = 0;
    std::uint64_t contacts_conflicted = 0;
    std::uint64_t messages = 0;
    std::uint64_t malformed = 0;

    std::string fmt() const;
    bool operator==(const ImportSummary&) const = default;
};

namespace export_ {

inline constexpr std::uint8_t FORMAT_VERSION = 2;
inline constexpr std::size_t NONCE_SIZE = 12;

inline constexpr std::string_view NOT_AN_EXPORT = "not a gpliv export file";
inline constexpr std::string_view CANNOT_DECRYPT =
    "couldn't decrypt \u2014 exported by a different identity, or the file is corrupted";

// The records of the two layers, with their values still in text form: a key,
// id or envelope that does not decode is the merge's business, not the
// reader's.
struct HistoryEntry {
    std::string key;  // base32
    std::int64_t until = 0;  // milliseconds
    bool rotated = false;  // replaced by the contact's own verified rotation
    bool operator==(const HistoryEntry&) const = default;
};

struct ContactExport {
    std::string key;  // base32
    bool verified = false;
    std::vector<HistoryEntry> history;
    bool operator==(const ContactExport&) const = default;
};

struct InboxRow {
    std::string id;  // hexadecimal
    std::int64_t received_at = 0;
    std::string envelope;  // base64
    std::uint8_t tier = 0;
    bool kept_on_server = false;
    bool operator==(const InboxRow&) const = default;
};

struct SentRow {
    std::string id;  // hexadecimal
    std::string recipient;
    std::int64_t sent_at = 0;
    std::string envelope;  // base64
    bool operator==(const SentRow&) const = default;
};

struct Bundle {
    // Ordered maps: members are written in bytewise order of their names.
    std::map<std::string, std::string> servers;  // server text -> base32 key
    std::map<std::string, ContactExport> contacts;
    std::vector<InboxRow> inbox;
    std::vector<SentRow> sent;
    bool operator==(const Bundle&) const = default;
};

struct Container {
    std::uint8_t version = FORMAT_VERSION;
    std::int64_t exported_at = 0;  // milliseconds
    std::string nonce;  // base64
    std::string ciphertext;  // base64
    bool operator==(const Container&) const = default;
};

// The compact bundle text and the pretty container text. They fail only with
// the JSON writer's own message (text that is not UTF-8).
Result<std::string> write_bundle(const Bundle& bundle);
Result<std::string> write_container(const Container& container);

// Strict readers. The error texts name what was expected; they are for
// diagnosis only, the import shows the user one fixed text instead.
Result<Container> read_container(std::string_view text);
Result<Bundle> read_bundle(std::string_view text);

// Standard padded base64 on one line; decoding is strict, group by group.
std::string b64(ByteView bytes);
std::optional<Bytes> unb64(std::string_view text);

// Message ids in lower-case hexadecimal (crypto::hex) are read back leniently:
// upper case, and a "+" before a single digit of a pair.
std::optional<Bytes> unhex(std::string_view text);

// A "servers" member name back as host and port: the port after the last
// ":" when it is a number up to 65535, else the whole name on port 1961.
std::pair<std::string, std::uint16_t> split_server(std::string_view name);

// HKDF-SHA-256 of the seed with an empty salt and the export label.
Key32 export_key(const Key32& seed);

struct Sealed {
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    Bytes ciphertext;  // the encrypted bytes followed by the 16-byte tag
};
// ChaCha20-Poly1305 (IETF) under a fresh random nonce, no associated data.
Sealed seal(const Key32& key, ByteView plaintext);
// None when the nonce is not 12 bytes or the tag does not check.
std::optional<Bytes> open(const Key32& key, ByteView nonce, ByteView ciphertext);

InboxRow inbox_row(const Stored& row, std::uint8_t tier);

// The backup text of the store's pins, contacts, inbox, requests and sent mail.
Result<std::string> export_(const Store& store, const Key32& seed);
// How far an import that failed got. A failure while merging (the store
// failing, a full disk) leaves what was merged before it in the store: of
// the backup's messages and contacts that the merge can store (ids, keys
// and envelopes that decode), how many the store holds, told when it could
// be read.
struct ImportReach {
    bool merging = false;
    bool counted = false;
    std::uint64_t messages = 0;
    std::uint64_t messages_in_backup = 0;
    std::uint64_t contacts = 0;
    std::uint64_t contacts_in_backup = 0;
    bool operator==(const ImportReach&) const = default;
};

// Merges a backup into the store without replacing anything stored. On a
// failure, `reach` (when given) says how far it got.
Result<ImportSummary> import(const Store& store, const Key32& seed, std::string_view text,
                             ImportReach* reach = nullptr);

}  // namespace export_
