// The mail side of the operations layer: the message lists and the
// snapshot, opening one message, sending, fetching and deleting.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "open_cache.h"
#include "ops.h"

namespace ops {

namespace {

constexpr std::string_view BAD_ID = "message ids are 64 hex characters";

constexpr std::array<Folder, 3> STORED_FOLDERS{Folder::Inbox, Folder::Requests, Folder::Sent};

// Below this many envelopes not yet opened, each is read from the store by
// its id; above it, the whole folder is read once.
constexpr std::size_t FEW_MISSES = 16;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The account for the reads of the interface thread: as account_of, with
// the rotation index read where no write can hold it up.
Outcome<Account> listing_account(const Store& store, const Seed& seed) {
    if (!seed) return std::unexpected(std::string(NO_IDENTITY));
    auto index = store.rotations_for_listing();
    if (!index) return std::unexpected(explain(std::move(index.error())));
    auto account = Account::new_(*seed, *index);
    if (!account) return std::unexpected(explain(std::move(account.error())));
    return std::move(*account);
}

// Opens the messages of a folder that the cache does not hold yet and keeps
// what opens.
void open_missing(const Store& store, const Account& account, std::string_view folder,
                  const std::vector<Key32>& missing) {
    std::vector<Stored> messages;
    if (missing.size() <= FEW_MISSES) {
        for (const Key32& id : missing) {
            auto found = store.find_mail(folder, id);
            if (found && *found) messages.push_back(std::move(**found));
        }
    } else if (auto all = store.mail(folder)) {
        messages = std::move(*all);  // fill skips those already kept
    }
    OpenCache::process().fill(account, cache_table(folder), messages);
}

// One folder's rows as the lists show them. A listing that fails gives an
// empty list; a message that does not open is left out.
std::vector<Row> folder_rows(const Store& store, const Account& account, const client::SenderNames& names,
                             Folder folder, const std::set<std::string>& read) {
    const std::string_view text = folder_text(folder);
    auto index = store.mail_index(text);
    if (!index) return {};
    std::vector<Key32> ids;
    ids.reserve(index->size());
    for (const auto& entry : *index) ids.push_back(entry.id);

    const OpenCache& cache = OpenCache::process();
    const OpenCache::Table table = cache_table(text);
    const OpenCache::Owner owner = OpenCache::owner_of(account);
    auto opened = cache.find_all(owner, table, ids);
    std::vector<Key32> missing;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!opened[i]) missing.push_back(ids[i]);
    }
    if (!missing.empty()) {
        open_missing(store, account, text, missing);
        opened = cache.find_all(owner, table, ids);
    }

    std::vector<Row> rows;
    rows.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!opened[i]) continue;
        const Store::MailEntry& entry = (*index)[i];
        Row row;
        row.id = b32_hex(entry.id);
        row.from = folder == Folder::Sent ? entry.recipient.value_or("") : names.name(*opened[i]);
        row.subject = opened[i]->subject;
        row.at = opened[i]->at;
        row.unread = read.empty() || !read.contains(row.id);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::string explain(Error error) { return error.fmt(); }

Outcome<Key32> hex32(std::string_view text) {
    if (text.size() != 64) return std::unexpected(std::string(BAD_ID));
    Key32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string(BAD_ID));
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

std::string b32_hex(ByteView bytes) { return crypto::hex(bytes); }

std::string_view folder_text(Folder folder) {
    switch (folder) {
    case Folder::Inbox: return "inbox";
    case Folder::Requests: return "requests";
    case Folder::Sent: return "sent";
    case Folder::Drafts: return "drafts";
    }
    return "inbox";
}

Outcome<Lists> lists(const Store& store, const Seed& seed, const std::set<std::string>& read) {
    auto account = listing_account(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    Lists out;
    // Every message is named through the contacts: when they cannot be read,
    // no message can be described and every list is empty.
    auto names = client::SenderNames::read(store);
    if (!names) return out;
    for (Folder folder : STORED_FOLDERS) {
        out[std::size_t(folder)] = folder_rows(store, *account, *names, folder, read);
    }
    return out;
}

Outcome<Snapshot> snapshot(const Store& store, const Seed& seed, const std::set<std::string>& read) {
    auto listed = lists(store, seed, read);
    if (!listed) return std::unexpected(std::move(listed.error()));
    Snapshot snap;
    snap.lists = std::move(*listed);

    auto contacts = store.contact_rows();
    if (!contacts) return std::unexpected(explain(std::move(contacts.error())));
    snap.contacts.reserve(contacts->size());
    for (const ContactRow& row : *contacts) {
        Contact c;
        c.address = row.address;
        c.key = crypto::b32(row.key);
        c.fingerprint = crypto::fingerprint(row.key);
        c.verified = row.verified;
        if (row.active) c.accepted = *row.active == 1;
        snap.contacts.push_back(std::move(c));
    }

    auto pins = store.pins();
    if (!pins) return std::unexpected(explain(std::move(pins.error())));
    snap.pins = std::move(*pins);

    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    auto bound = store.account();
    if (!bound) return std::unexpected(explain(std::move(bound.error())));
    if (*bound) snap.who.address = (*bound)->short_();
    const Key32& me = account->me().public_key();
    snap.who.key = crypto::b32(me);
    snap.who.fingerprint = crypto::fingerprint(me);
    snap.who.rotations = account->index();
    return snap;
}

Outcome<OpenedMsg> open(const Store& store, const Seed& seed, std::string_view id_text, Folder folder) {
    auto id = hex32(id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    auto account = listing_account(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    const std::string_view text = folder_text(folder);
    auto found = store.find_mail(text, *id);
    if (!found) return std::unexpected(explain(std::move(found.error())));
    if (!*found) return std::unexpected(std::string("message not found"));
    const Stored& stored = **found;

    OpenCache& cache = OpenCache::process();
    const OpenCache::Table table = cache_table(text);
    const OpenCache::Owner owner = OpenCache::owner_of(*account);
    std::shared_ptr<const Opened> opened = cache.find(owner, table, stored.id);
    if (!opened) {
        auto fresh = client::open_stored(*account, stored.envelope);
        if (!fresh) return std::unexpected(explain(std::move(fresh.error())));
        cache.put(owner, table, stored.id, *fresh);
        opened = std::make_shared<const Opened>(std::move(*fresh));
    }
    auto names = client::SenderNames::read(store);
    if (!names) return std::unexpected(explain(std::move(names.error())));

    OpenedMsg msg;
    msg.id = std::string(id_text);
    if (folder == Folder::Sent) {
        msg.counterpart = stored.recipient.value_or("");
    } else {
        msg.counterpart = names->name(*opened);
    }
    msg.subject = opened->subject;
    msg.body = opened->body;
    msg.key = crypto::b32(opened->sender_key);
    // The headers come ordered by name; the three shown elsewhere stay out.
    for (const auto& [name, value] : opened->headers) {
        if (name == "reply-to") {
            msg.reply_to = value;
        } else if (name != "accept" && name != "subject") {
            msg.headers.emplace_back(name, value);
        }
    }
    msg.at = opened->at;
    msg.kept = stored.kept;
    return msg;
}

Outcome<std::string> send(const Store& store, const Seed& seed, std::string_view to,
                          std::optional<std::string> subject, std::string body,
                          std::optional<std::string> in_reply_to,
                          std::vector<std::pair<std::string, std::string>> headers, std::uint64_t timeout) {
    auto address = Address::parse(to);
    if (!address) return std::unexpected(explain(std::move(address.error())));
    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));

    Outgoing out;
    out.body = std::move(body);
    out.to = *address;
    out.headers = std::move(headers);
    out.subject = std::move(subject);
    out.in_reply_to = std::move(in_reply_to);
    auto report = client::send(store, *account, out, timeout);
    if (!report) return std::unexpected(explain(std::move(report.error())));

    std::string line = fmt::format("sent to {} ({} bytes)", address->short_(), report->size);
    if (report->token_attached) line += ", accept token attached";
    switch (report->trust) {
    case client::trust::FIRST_USE_PINNED: line += "; new contact learned (trust on first use)"; break;
    case client::trust::FIRST_USE_UNPINNED:
        line += "; new contact learned from an unpinned server (unverified)";
        break;
    case client::trust::ROTATED: line += "; contact rotated to a new key (chain verified)"; break;
    default: break;
    }
    if (report->warning) line += fmt::format("; {}", *report->warning);
    return line;
}

Outcome<std::string> fetch(const Store& store, const Seed& seed, const std::atomic<bool>& stop,
                           std::uint64_t timeout) {
    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    FetchOptions options;
    options.timeout = timeout;
    options.cancel = &stop;
    // The fetch has just opened each message it stores: keep what it gave,
    // so that the lists read on every tick do not open it again.
    options.on_stored = [owner = OpenCache::owner_of(*account)](const Key32& id, const Opened& opened) {
        OpenCache::process().put(owner, OpenCache::Table::Inbox, id, opened);
    };
    auto fetched = client::fetch_with(store, *account, options);
    if (!fetched) return std::unexpected(explain(std::move(fetched.error())));

    std::string line = fmt::format("{} fetched, {} stored", fetched->fetched, fetched->stored);
    if (!fetched->rejected.empty()) line += fmt::format(", {} rejected", fetched->rejected.size());
    if (fetched->cancelled) line += " (cancelled)";
    return line;
}

Outcome<void> delete_(const Store& store, const Seed& seed, std::string_view id_text, Folder folder, bool everywhere,
                      std::uint64_t timeout) {
    auto id = hex32(id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    // Without an identity the server step cannot run: refuse before anything
    // changes rather than do half of what the user chose.
    if (everywhere && !seed) return std::unexpected(std::string(NO_IDENTITY));
    const std::string_view text = folder_text(folder);
    if (auto gone = store.delete_local(text, *id); !gone) return std::unexpected(explain(std::move(gone.error())));
    OpenCache::process().forget(cache_table(text), *id);
    if (!everywhere) return {};

    auto account = account_of(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    auto deleted = client::delete_(store, *account, std::span<const Key32>(&*id, 1), std::nullopt, timeout);
    if (!deleted) return std::unexpected(explain(std::move(deleted.error())));
    return {};
}

}  // namespace ops
