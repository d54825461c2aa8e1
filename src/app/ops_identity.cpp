// The rest of the operations layer: the account, typed seeds and server
// keys, registration, server pins, rotation, contacts and the backup.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "client.h"
#include "crypto.h"
#include "export.h"
#include "local_files.h"
#include "ops.h"
#include "text.h"

namespace ops {

namespace {

template <class T>
Outcome<T> failed(Error error) {
    return std::unexpected(explain(std::move(error)));
}

bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool all_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A port as a server text carries it: an optional "+", then only digits, at
// most 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !all_digits(text)) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return std::uint16_t(value);
}

// How the own server refuses a key that is not the one it holds for the
// name: authentication fails, and a registration or a rotation over it is
// not permitted (or its signature is refused).
bool refuses_key(const Error& error) { return error.is<Error::AuthFailed>() || error.is<Error::NotPermitted>(); }

}  // namespace

Outcome<Account> account_of(const Store& store, const Seed& seed) {
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    auto index = store.rotations();
    if (!index) return failed<Account>(std::move(index.error()));
    auto account = Account::new_(*seed, *index);
    if (!account) return failed<Account>(std::move(account.error()));
    return std::move(*account);
}

Outcome<void> with_own_account(const Store& store, const Seed& seed, std::uint64_t timeout,
                               const std::function<Result<void>(const Account&)>& call, CaughtUp* caught_up) {
    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    auto done = call(*account);
    if (done) return {};
    if (!refuses_key(done.error())) return failed<void>(std::move(done.error()));
    // The store may be behind the server: a rotation that the server took
    // and whose answer never reached the store. The key the server holds
    // decides; anything else leaves the refusal as it was.
    auto index = client::catch_up(store, *seed, std::nullopt, timeout);
    // A store that cannot take the server's index stays behind it: that is
    // said too, or the refusal would read as the whole story.
    if (!index && index.error().is<Error::Storage>())
        return std::unexpected(fmt::format("{}; {}", explain(std::move(done.error())), explain(std::move(index.error()))));
    if (!index || !*index) return failed<void>(std::move(done.error()));
    if (caught_up) *caught_up = **index;
    account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    if (auto again = call(*account); !again) return failed<void>(std::move(again.error()));
    return {};
}

Outcome<Key32> parse_seed(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.size() == 64 && all_hex(trimmed)) return hex32(trimmed);
    auto bytes = crypto::unb32(trimmed);
    if (!bytes) return failed<Key32>(std::move(bytes.error()));
    if (bytes->size() != 32) return std::unexpected(std::string("a seed is 32 bytes"));
    return to_key(*bytes);
}

Outcome<Key32> parse_key(std::string_view text) {
    auto bytes = crypto::unb32(text::trim(text));
    if (!bytes) return failed<Key32>(std::move(bytes.error()));
    if (bytes->size() != 32) return std::unexpected(std::string("keys are 32 bytes of base32"));
    return to_key(*bytes);
}

Outcome<bool> register_(const Store& store, const Seed& seed, const Address& address,
                        std::optional<std::string_view> invite, std::uint64_t timeout, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    auto done = client::register_(store, address, *account, invite, timeout, stage);
    if (done) return false;
    // An earlier registration whose answer was lost left the name bound to
    // this very key on the server and nothing in the store: the name is the
    // user's, and only the store has to learn it.
    if (!refuses_key(done.error())) return failed<bool>(std::move(done.error()));
    auto held = client::bound_key(store, address, timeout);
    if (!held || *held != account->me().public_key()) return failed<bool>(std::move(done.error()));
    // The server holds the name for this key: only the store is behind.
    if (stage) *stage = SendStage::Accepted;
    if (auto bound = store.set_account(address); !bound) return failed<bool>(std::move(bound.error()));
    return true;
}

Outcome<std::optional<Key32>> learn_key(const Store& store, const Address& address, std::uint64_t timeout) {
    auto pin = store.server_pin(address.host, address.port);
    if (!pin) return failed<std::optional<Key32>>(std::move(pin.error()));
    if (*pin) return std::nullopt;
    auto session = client::connect(store, address, false, timeout);
    if (!session) return failed<std::optional<Key32>>(std::move(session.error()));
    std::optional<Key32> presented = session->presented;
    session->close();
    return presented;
}

Outcome<void> unpin(const Store& store, std::string_view server) {
    // The server text is the key of the pin, so only the pin stored under
    // exactly this text may go: the part after the last ":" is taken as the
    // port only when host and port give this very text again ("h:2000");
    // otherwise ("h:x", "h:", "h:+80") the whole text is the host on the
    // default port. "fe80::1" names the same pin either way.
    std::string host(server);
    std::uint16_t port = DEFAULT_PORT;
    if (auto colon = server.rfind(':'); colon != std::string_view::npos) {
        if (auto p = port_of(server.substr(colon + 1))) {
            if (server_text(server.substr(0, colon), *p) == server) {
                host = std::string(server.substr(0, colon));
                port = *p;
            }
        }
    }
    auto removed = store.unpin_server_counted(host, port);
    if (!removed) return failed<void>(std::move(removed.error()));
    if (!*removed) return std::unexpected(fmt::format("no pinned key for {}", text::isolated(server)));
    return {};
}

Outcome<std::pair<std::uint32_t, std::string>> rotate(const Store& store, const Seed& seed, std::uint64_t timeout,
                                                      CaughtUp* caught_up, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    using Rotated = std::pair<std::uint32_t, std::string>;
    Key32 new_key{};
    auto rotated = with_own_account(
        store, seed, timeout,
        [&](const Account& account) -> Result<void> {
            new_key = TRY(client::rotate(store, account, std::nullopt, timeout, stage)).first;
            return {};
        },
        caught_up);
    if (!rotated) return std::unexpected(std::move(rotated.error()));
    auto index = store.rotations();
    if (!index) return failed<Rotated>(std::move(index.error()));
    return Rotated{*index, crypto::b32(new_key)};
}

namespace {

// Uploads the accept tokens to the own server, catching up first when the
// store is behind it.
Outcome<void> push_tokens(const Store& store, const Seed& seed, std::uint64_t timeout, CaughtUp* caught_up,
                          SendStage* stage) {
    return with_own_account(
        store, seed, timeout,
        [&](const Account& account) -> Result<void> {
            TRY(client::push_tokens(store, account, std::nullopt, timeout, stage));
            return {};
        },
        caught_up);
}

}  // namespace

Outcome<void> accept_contact(const Store& store, const Seed& seed, std::string_view address, const Key32& key,
                             std::uint64_t timeout, CaughtUp* caught_up, SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    // Refused before the local change: the upload needs the identity.
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    if (auto accepted = store.accept(address, key); !accepted) return failed<void>(std::move(accepted.error()));
    return push_tokens(store, seed, timeout, caught_up, stage);
}

Outcome<bool> block_contact(const Store& store, const Seed& seed, std::string_view address,
                            const std::optional<Key32>& key, std::uint64_t timeout, CaughtUp* caught_up,
                            SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    auto changed = store.block(address, key);
    if (!changed) return failed<bool>(std::move(changed.error()));
    if (auto pushed = push_tokens(store, seed, timeout, caught_up, stage); !pushed)
        return std::unexpected(std::move(pushed.error()));
    return *changed;
}

std::optional<TokenSet> tokens_due(const Store& store, const Seed& seed) {
    if (!seed) return std::nullopt;
    auto bound = store.account();
    if (!bound || !*bound) return std::nullopt;
    auto account = account_of(store, seed);
    if (!account) return std::nullopt;
    auto set = store.token_set(*account);
    if (!set) return std::nullopt;
    return std::move(*set);
}

std::optional<std::string> follow_tokens(const Store& store, const Seed& seed, const std::optional<TokenSet>& before,
                                         std::uint64_t timeout) {
    if (!before) return std::nullopt;
    const auto now = tokens_due(store, seed);
    if (!now || *now == *before) return std::nullopt;
    if (auto pushed = push_tokens(store, seed, timeout, nullptr, nullptr); !pushed)
        return fmt::format(fmt::runtime(TOKENS_NOT_FOLLOWED), pushed.error());
    return std::nullopt;
}

Outcome<std::pair<std::string, std::string>> import_contact(const Store& store, std::string_view text) {
    using Imported = std::pair<std::string, std::string>;
    auto address = Address::parse(text);
    if (!address) return failed<Imported>(std::move(address.error()));
    if (!address->identity)
        return std::unexpected(std::string("import needs a self-certifying pliv:// address carrying a key"));
    // A contact stored under another spelling of the address is the one
    // whose key this is. The user's word replaces its key: the key replaced
    // stays in its history as replaced, no earlier key of the contact's, so
    // that an acceptance frozen on it holds no name and no token.
    auto stored = store.contact_address(address->short_());
    if (!stored) return failed<Imported>(std::move(stored.error()));
    const std::string short_form = stored->value_or(address->short_());
    if (auto saved = client::save_carried_key(store, short_form, *address->identity); !saved)
        return failed<Imported>(std::move(saved.error()));
    return Imported{short_form, crypto::b32(*address->identity)};
}

namespace {
constexpr std::string_view BACKUP_PREFIX = "lumetra-backup-";
constexpr std::string_view BACKUP_SUFFIX = ".gpliv";
// A failure names what it failed on.
constexpr std::string_view NOT_EXPORTED = "could not export the backup: {}";
constexpr std::string_view NOT_WRITTEN = "could not write {}: {}";
constexpr std::string_view NOT_IMPORTED = "could not import the backup: {}";
// An import that stopped while merging: what it had stored, and that the
// same backup again adds the rest and nothing twice.
constexpr std::string_view IMPORTED_IN_PART = "could not import the whole backup: {}. {} are stored; {}";
constexpr std::string_view IMPORTED_UNCOUNTED = "could not import the whole backup: {}. Part of it may be stored; {}";
constexpr std::string_view IMPORT_AGAIN = "importing the same backup again completes it without duplicates.";
}  // namespace

bool is_backup_name(std::string_view name) {
    if (!name.starts_with(BACKUP_PREFIX) || !name.ends_with(BACKUP_SUFFIX)) return false;
    const std::string_view seconds =
        name.substr(BACKUP_PREFIX.size(), name.size() - BACKUP_PREFIX.size() - BACKUP_SUFFIX.size());
    return !seconds.empty() && seconds.find_first_not_of("0123456789") == std::string_view::npos;
}

Outcome<std::pair<std::string, std::string>> export_backup(const Store& store, const Seed& seed,
                                                           const std::string& dir) {
    using Written = std::pair<std::string, std::string>;
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    auto backup = export_::export_(store, *seed);
    if (!backup) return std::unexpected(fmt::format(fmt::runtime(NOT_EXPORTED), explain(std::move(backup.error()))));
    const std::string path =
        (std::filesystem::path(dir) / fmt::format("{}{}{}", BACKUP_PREFIX, store::now(), BACKUP_SUFFIX)).string();
    // Under its own name only once it is whole: a write that fails (a full
    // disk) leaves no part of a backup where a backup is looked for.
    if (auto written = replace_file(path, *backup, /*owner_only=*/false); !written)
        return std::unexpected(fmt::format(fmt::runtime(NOT_WRITTEN), path, written.error()));
    return Written{path, std::move(*backup)};
}

Outcome<std::string> import_backup(const Store& store, const Seed& seed, std::string_view text) {
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    export_::ImportReach reach;
    auto summary = export_::import(store, *seed, text, &reach);
    if (summary) return summary->fmt();
    const std::string why = explain(std::move(summary.error()));
    if (!reach.merging) return std::unexpected(fmt::format(fmt::runtime(NOT_IMPORTED), why));
    if (!reach.counted) return std::unexpected(fmt::format(fmt::runtime(IMPORTED_UNCOUNTED), why, IMPORT_AGAIN));
    std::string stored = fmt::format("{} of its {} messages", reach.messages, reach.messages_in_backup);
    if (reach.contacts_in_backup > 0)
        stored += fmt::format(" and {} of its {} contacts", reach.contacts, reach.contacts_in_backup);
    return std::unexpected(fmt::format(fmt::runtime(IMPORTED_IN_PART), why, stored, IMPORT_AGAIN));
}

}  // namespace ops
