// The mail side of the operations layer: the message lists and the
// snapshot, opening one message, sending, fetching and deleting.
#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "text.h"
#include "open_cache.h"
#include "ops.h"

namespace ops {

namespace {

constexpr std::string_view BAD_ID = "message ids are 64 hex characters";

constexpr std::array<Folder, 3> STORED_FOLDERS{Folder::Inbox, Folder::Requests, Folder::Sent};

// The removal generation of a stored folder's table.
std::uint64_t removed_of(const Store::Generations& gens, Folder folder) {
    return folder == Folder::Sent ? gens.sent_removed : gens.inbox_removed;
}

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

// What the cache keeps for each id of a folder, opening those it does not
// hold yet; none where a message does not open.
std::vector<std::optional<Heading>> headings_for(const Store& store, const Account& account, std::string_view folder,
                                                const std::vector<Key32>& ids) {
    OpenCache& cache = OpenCache::process();
    const OpenCache::Table table = cache_table(folder);
    const OpenCache::Owner owner = OpenCache::owner_of(account);
    auto headings = cache.find_all(owner, table, ids);
    std::vector<Key32> missing;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (headings[i]) continue;
        missing.push_back(ids[i]);
        where.push_back(i);
    }
    if (missing.empty()) return headings;
    auto opened = cache.fill(store, account, folder, missing);
    for (std::size_t k = 0; k < where.size(); ++k) headings[where[k]] = std::move(opened[k]);
    return headings;
}

bool unread(const std::set<std::string>& read, const std::string& id) { return read.empty() || !read.contains(id); }

// The folder a received message is listed in, the one decision that its row,
// the counts, the detail view and Accept follow: a request when the server
// filed it with the requests, or when the user does not know its signer
// (the server files in its inbox whatever carries a token, whoever holds it).
Folder listed_in(Folder stored_in, const client::SenderNames& names, const Key32& signer) {
    return stored_in == Folder::Requests || !names.knows(signer) ? Folder::Requests : Folder::Inbox;
}

constexpr std::uint32_t LEFT_OUT = UINT32_MAX;

// New rows are built this many at a time: what they are built from is held
// for one such chunk at once.
constexpr std::size_t ROWS_A_CHUNK = 2048;

// One folder's rows and what they were built from.
struct FolderRows {
    bool built = false;  // false: never built, or its listing failed
    std::vector<Store::MailEntry> index;
    std::vector<std::uint32_t> row_of;  // for each entry of `index`, its row, or LEFT_OUT
    std::size_t left_out = 0;
    std::vector<Row> rows;
    // For each row, whether its message is listed with the requests though
    // stored in the main inbox (listed_in), and how many are.
    std::vector<bool> stranger;
    std::size_t strangers = 0;
    std::int64_t last_row = 0;  // the moment `index` was read (Store::MailIndex)
    // The sources of the rows.
    std::uint64_t table_gen = 0;
    std::uint64_t removed_gen = 0;
    std::uint64_t names_gen = 0;
    std::uint64_t cache_changes = 0;
    OpenCache::Owner owner;
};

// Reads the folder's index (unless `given`) and builds its rows as the lists
// show them into `memo`. A listing that fails gives an empty list; a message
// that does not open is left out. With `reuse`, the rows `memo` already
// holds are still right for their messages (same identity, names and read
// marks), and each message still listed keeps its row rather than being
// built again.
void build_folder(const Store& store, const Account& account, const client::SenderNames& names, Folder folder,
                  const std::set<std::string>& read, FolderRows& memo, bool reuse,
                  std::optional<Store::MailIndex> given = std::nullopt) {
    const std::string_view text = folder_text(folder);
    auto read_index = given ? Result<Store::MailIndex>(std::move(*given)) : store.mail_index_since(text, std::nullopt);
    if (!read_index) {
        memo = FolderRows{};
        return;
    }
    auto* index = &read_index->entries;
    // Both indexes come ordered by (stored time, id): one walk pairs the
    // messages still listed with their earlier rows.
    std::vector<std::uint32_t> earlier(index->size(), LEFT_OUT);
    if (reuse && memo.built) {
        std::size_t i = 0;
        for (std::size_t j = 0; j < index->size(); ++j) {
            const Store::MailEntry& e = (*index)[j];
            while (i < memo.index.size() && std::tie(memo.index[i].at, memo.index[i].id) < std::tie(e.at, e.id)) ++i;
            if (i < memo.index.size() && memo.index[i].id == e.id && memo.index[i].at == e.at &&
                memo.index[i].recipient == e.recipient)
                earlier[j] = memo.row_of[i++];  // each earlier row goes to one entry at most
        }
    }
    std::vector<Row> rows;
    rows.reserve(index->size());
    std::vector<bool> stranger;
    stranger.reserve(index->size());
    std::size_t strangers = 0;
    std::vector<std::uint32_t> row_of(index->size(), LEFT_OUT);
    std::size_t left_out = 0;
    // A chunk at a time, so that the headings of the messages to show anew
    // are held for one chunk only, whatever the size of the folder.
    for (std::size_t start = 0; start < index->size(); start += ROWS_A_CHUNK) {
        const std::size_t stop = std::min(index->size(), start + ROWS_A_CHUNK);
        std::vector<Key32> ids;
        for (std::size_t j = start; j < stop; ++j) {
            if (earlier[j] == LEFT_OUT) ids.push_back((*index)[j].id);
        }
        auto headings = headings_for(store, account, text, ids);
        auto heading = headings.begin();
        for (std::size_t j = start; j < stop; ++j) {
            if (earlier[j] != LEFT_OUT) {
                row_of[j] = std::uint32_t(rows.size());
                rows.push_back(std::move(memo.rows[earlier[j]]));
                stranger.push_back(memo.stranger[earlier[j]]);
                strangers += stranger.back();
                continue;
            }
            const std::optional<Heading>& shown = *heading++;
            if (!shown) {
                ++left_out;
                continue;
            }
            const Store::MailEntry& entry = (*index)[j];
            Row row;
            row.id = b32_hex(entry.id);
            row.from = folder == Folder::Sent ? entry.recipient.value_or("") : names.name(*shown);
            row.subject = shown->subject;
            row.at = shown->at;
            row.unread = unread(read, row.id);
            row_of[j] = std::uint32_t(rows.size());
            rows.push_back(std::move(row));
            stranger.push_back(folder == Folder::Inbox &&
                               listed_in(folder, names, shown->sender_key) == Folder::Requests);
            strangers += stranger.back();
        }
    }
    memo.built = true;
    memo.last_row = read_index->last_row;
    memo.index = std::move(*index);
    memo.row_of = std::move(row_of);
    memo.left_out = left_out;
    memo.rows = std::move(rows);
    memo.stranger = std::move(stranger);
    memo.strangers = strangers;
}

// Past this row number a table may give a new message a smaller one.
constexpr std::int64_t LAST_GROWING_ROW = std::int64_t(1) << 62;

// The folder's index as it is now, when its table has only grown since
// `memo` was read (nothing removed): the earlier index with what was stored
// since merged in, in the store's order (time, then id). None when that
// cannot be read: the whole index is read instead.
std::optional<Store::MailIndex> grown_index(const Store& store, Folder folder, const FolderRows& memo) {
    if (memo.last_row >= LAST_GROWING_ROW) return std::nullopt;
    auto added = store.mail_index_since(folder_text(folder), memo.last_row);
    if (!added) return std::nullopt;
    Store::MailIndex index;
    index.last_row = added->last_row;
    index.entries.reserve(memo.index.size() + added->entries.size());
    std::ranges::merge(memo.index, added->entries, std::back_inserter(index.entries),
                       [](const auto& a, const auto& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); });
    return index;
}

// Whether a message the folder left out opens now (one sealed too far ahead
// of the clock opens once the clock has caught up).
bool left_out_opens(const Store& store, const Account& account, Folder folder, const FolderRows& memo) {
    std::vector<Key32> ids;
    for (std::size_t i = 0; i < memo.index.size(); ++i) {
        if (memo.row_of[i] == LEFT_OUT) ids.push_back(memo.index[i].id);
    }
    auto headings = headings_for(store, account, folder_text(folder), ids);
    return std::ranges::any_of(headings, [](const auto& h) { return h.has_value(); });
}

// Makes `shown` equal to `rows` (rows, or pointers to them), writing only
// where they differ: a fetch adds a few rows to thousands that stay.
template <class Rows>
void show(std::vector<Row>& shown, const Rows& rows) {
    const auto row = [&rows](std::size_t i) -> const Row& {
        if constexpr (std::is_pointer_v<typename Rows::value_type>) return *rows[i];
        else return rows[i];
    };
    const std::size_t limit = std::min(shown.size(), rows.size());
    std::size_t head = 0;
    while (head < limit && shown[head] == row(head)) ++head;
    if (head == shown.size() && head == rows.size()) return;
    std::size_t tail = 0;
    while (tail < limit - head && shown[shown.size() - 1 - tail] == row(rows.size() - 1 - tail)) ++tail;
    const std::size_t old_middle = shown.size() - head - tail;
    const std::size_t new_middle = rows.size() - head - tail;
    const std::size_t both = std::min(old_middle, new_middle);
    for (std::size_t i = head; i < head + both; ++i) shown[i] = row(i);
    const auto to = shown.begin() + std::ptrdiff_t(head + both);
    if (old_middle > new_middle) {
        shown.erase(to, to + std::ptrdiff_t(old_middle - both));
    } else {
        shown.insert(to, new_middle - both, Row{});
        for (std::size_t i = head + both; i < head + new_middle; ++i) shown[i] = row(i);
    }
}

// Hands `each` every received row with the folder it is listed in
// (listed_in), in the store's order (time stored, then id): the Inbox's own
// less its strangers, the Requests' own with those merged in.
template <class Each>
void each_listed(FolderRows& inbox, FolderRows& requests, Each each) {
    const auto skip = [](const FolderRows& f, std::size_t& j) {
        while (j < f.index.size() && f.row_of[j] == LEFT_OUT) ++j;
    };
    std::size_t i = 0, k = 0;
    for (;;) {
        skip(inbox, i);
        skip(requests, k);
        const bool inbox_left = i < inbox.index.size(), requests_left = k < requests.index.size();
        if (!inbox_left && !requests_left) return;
        if (inbox_left && (!requests_left || std::tie(inbox.index[i].at, inbox.index[i].id) <
                                                 std::tie(requests.index[k].at, requests.index[k].id))) {
            const std::uint32_t r = inbox.row_of[i++];
            each(inbox.stranger[r] ? Folder::Requests : Folder::Inbox, inbox.rows[r]);
        } else {
            each(Folder::Requests, requests.rows[requests.row_of[k++]]);
        }
    }
}

// Shows the three folders' rows, each received message in the folder it is
// listed in.
void show_all(Lists& lists, std::array<FolderRows, 3>& folders) {
    FolderRows& inbox = folders[std::size_t(Folder::Inbox)];
    FolderRows& requests = folders[std::size_t(Folder::Requests)];
    show(lists[std::size_t(Folder::Sent)], folders[std::size_t(Folder::Sent)].rows);
    if (inbox.strangers == 0) {
        show(lists[std::size_t(Folder::Inbox)], inbox.rows);
        show(lists[std::size_t(Folder::Requests)], requests.rows);
        return;
    }
    std::array<std::vector<const Row*>, 2> listed;
    listed[0].reserve(inbox.rows.size() - inbox.strangers);
    listed[1].reserve(requests.rows.size() + inbox.strangers);
    each_listed(inbox, requests, [&](Folder f, const Row& row) { listed[std::size_t(f)].push_back(&row); });
    show(lists[std::size_t(Folder::Inbox)], listed[0]);
    show(lists[std::size_t(Folder::Requests)], listed[1]);
}

// As show_all into empty lists, moving the rows out of `folders` and into
// the buffers they are in, so that a listing takes no more memory for the
// rows than they hold: the Requests grow by the Inbox's strangers, merged in
// from the back, and the Inbox closes up behind them.
Lists take_all(std::array<FolderRows, 3>& folders) {
    FolderRows& inbox = folders[std::size_t(Folder::Inbox)];
    FolderRows& requests = folders[std::size_t(Folder::Requests)];
    if (inbox.strangers > 0) {
        std::vector<Row>& asked = requests.rows;
        std::size_t i = inbox.index.size(), k = requests.index.size(), to = asked.size() + inbox.strangers;
        asked.resize(to);
        // The last entry before `j` with a row (and a stranger's, in the Inbox).
        const auto back = [](const FolderRows& f, std::size_t& j, bool strangers_only) {
            while (j > 0 && (f.row_of[j - 1] == LEFT_OUT || (strangers_only && !f.stranger[f.row_of[j - 1]]))) --j;
        };
        while (to > 0) {
            back(inbox, i, true);
            back(requests, k, false);
            const bool take_inbox = i > 0 && (k == 0 || std::tie(requests.index[k - 1].at, requests.index[k - 1].id) <
                                                            std::tie(inbox.index[i - 1].at, inbox.index[i - 1].id));
            Row& from = take_inbox ? inbox.rows[inbox.row_of[--i]] : asked[requests.row_of[--k]];
            if (&from != &asked[--to]) asked[to] = std::move(from);
        }
        std::size_t kept = 0;
        for (std::size_t r = 0; r < inbox.rows.size(); ++r) {
            if (inbox.stranger[r]) continue;
            if (kept != r) inbox.rows[kept] = std::move(inbox.rows[r]);  // never onto itself
            ++kept;
        }
        inbox.rows.resize(kept);
        // What the strangers left empty is given back, not held with the lists.
        if (inbox.rows.capacity() > 2 * kept) inbox.rows.shrink_to_fit();
    }
    Lists out;
    for (Folder folder : STORED_FOLDERS) out[std::size_t(folder)] = std::move(folders[std::size_t(folder)].rows);
    return out;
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
    // Every message is named through the contacts: when they cannot be read,
    // no message can be described and every list is empty.
    auto names = client::SenderNames::read(store, *account);
    if (!names) return Lists{};
    std::array<FolderRows, 3> built;
    for (Folder folder : STORED_FOLDERS)
        build_folder(store, *account, *names, folder, read, built[std::size_t(folder)], false);
    return take_all(built);
}

struct ListsMemo::State {
    std::shared_ptr<const client::SenderNames> names;
    std::uint64_t names_gen = 0;  // the contacts generation they were read at
    std::optional<std::set<std::string>> read;  // the read marks of the rows
    std::array<FolderRows, 3> folders;
};

namespace {

// What the last snapshot built, left for the first re-reading of a model
// whose memo is still empty (the first fetch tick after start-up), so that
// it does not build every row of every folder on the interface thread. The
// snapshot runs on a worker thread; the memo takes what is left here once.
// Never destroyed: a snapshot still running at exit may yet write them.
std::mutex& last_snapshot_mu = *new std::mutex;
std::unique_ptr<ListsMemo::State>& last_snapshot = *new std::unique_ptr<ListsMemo::State>;

}  // namespace

ListsMemo::ListsMemo() : state_(std::make_unique<State>()) {}
ListsMemo::~ListsMemo() = default;
ListsMemo::ListsMemo(const ListsMemo&) : ListsMemo() {}
ListsMemo& ListsMemo::operator=(const ListsMemo&) {
    state_ = std::make_unique<State>();
    return *this;
}
ListsMemo::ListsMemo(ListsMemo&&) noexcept = default;
ListsMemo& ListsMemo::operator=(ListsMemo&&) noexcept = default;

Outcome<void> reread_lists(const Store& store, const Seed& seed, const std::set<std::string>& read, ListsMemo& memo,
                           Lists& lists) {
    auto account = listing_account(store, seed);
    if (!account) return std::unexpected(std::move(account.error()));
    if (!memo.state_) memo.state_ = std::make_unique<ListsMemo::State>();
    if (!memo.state_->read) {
        // Never built: start from what the last snapshot built, when one is
        // left. Its rows are checked against their sources like any other.
        std::lock_guard lock(last_snapshot_mu);
        if (last_snapshot) memo.state_ = std::move(last_snapshot);
    }
    ListsMemo::State& state = *memo.state_;
    // Taken before anything is read: a write that lands while the tables are
    // read moves them on, and the next call builds again.
    const Store::Generations gens = store.generations();
    const std::uint64_t cache_changes = OpenCache::process().changes();
    const OpenCache::Owner owner = OpenCache::owner_of(*account);
    if (const detail::Hook hook = detail::after_generations.load(std::memory_order_acquire)) hook();

    if (!state.names || state.names_gen != gens.contacts) {
        auto names = client::SenderNames::read(store, *account);
        if (!names) {  // as ops::lists: no message can be described
            state = ListsMemo::State{};
            for (auto& rows : lists) rows.clear();
            return {};
        }
        state.names = std::make_shared<const client::SenderNames>(std::move(*names));
        state.names_gen = gens.contacts;
    }
    if (!state.read || *state.read != read) {
        for (FolderRows& f : state.folders) {
            for (Row& row : f.rows) row.unread = unread(read, row.id);
        }
        state.read = read;
    }
    for (Folder folder : STORED_FOLDERS) {
        FolderRows& f = state.folders[std::size_t(folder)];
        const bool sent = folder == Folder::Sent;  // its rows name no sender
        const std::uint64_t table_gen = sent ? gens.sent : gens.inbox;
        const std::uint64_t removed_gen = removed_of(gens, folder);
        const bool reusable = f.built && f.owner == owner && f.cache_changes == cache_changes &&
                              (sent || f.names_gen == state.names_gen);
        const bool only_grew = reusable && f.removed_gen == removed_gen;
        bool current = only_grew && f.table_gen == table_gen;
        if (current && f.left_out > 0) current = !left_out_opens(store, *account, folder, f);
        if (!current) {
            // Mail only arrived (the fetch tick): read what was stored since.
            std::optional<Store::MailIndex> index;
            if (only_grew) index = grown_index(store, folder, f);
            // Unless a removal landed since the generations were taken: it
            // may have freed the greatest row number for a new message, or
            // taken out a message now stored again. The whole index then.
            if (index && removed_of(store.generations(), folder) != removed_gen) index.reset();
            build_folder(store, *account, *state.names, folder, read, f, reusable, std::move(index));
            f.table_gen = table_gen;
            f.removed_gen = removed_gen;
            f.names_gen = state.names_gen;
            f.cache_changes = cache_changes;
            f.owner = owner;
        }
    }
    show_all(lists, state.folders);
    return {};
}

Outcome<Snapshot> snapshot(const Store& store, const Seed& seed, const std::set<std::string>& read) {
    // As ops::lists, keeping what was built for the interface thread.
    ListsMemo memo;
    Snapshot snap;
    if (auto listed = reread_lists(store, seed, read, memo, snap.lists); !listed)
        return std::unexpected(std::move(listed.error()));
    {
        std::lock_guard lock(last_snapshot_mu);
        last_snapshot = std::move(memo.state_);
    }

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
    auto found = store.find_mail(folder_text(folder), *id);
    if (!found) return std::unexpected(explain(std::move(found.error())));
    // A request may be stored in the main inbox (listed_in).
    Folder stored_in = folder;
    if (!*found && folder == Folder::Requests) {
        stored_in = Folder::Inbox;
        found = store.find_mail(folder_text(stored_in), *id);
        if (!found) return std::unexpected(explain(std::move(found.error())));
    }
    if (!*found) return std::unexpected(std::string("message not found"));
    const Stored& stored = **found;

    // Opened afresh: the lists keep only each message's heading.
    auto names = client::SenderNames::read(store, *account);
    if (!names) return std::unexpected(explain(std::move(names.error())));
    auto described = client::describe(*names, *account, stored);
    if (!described) return std::unexpected(explain(std::move(described.error())));
    if (folder != Folder::Sent && listed_in(stored_in, *names, described->sender_key) != folder)
        return std::unexpected(std::string("message not found"));

    OpenedMsg msg;
    msg.id = std::string(id_text);
    msg.counterpart = folder == Folder::Sent ? stored.recipient.value_or("") : std::move(described->sender);
    msg.subject = std::move(described->subject);
    msg.body = std::move(described->body);
    msg.key = crypto::b32(described->sender_key);
    // The headers come ordered by name; the three shown elsewhere stay out.
    for (auto& [name, value] : described->headers) {
        if (name == "reply-to") {
            msg.reply_to = std::move(value);
        } else if (name != "accept" && name != "subject") {
            msg.headers.emplace_back(name, std::move(value));
        }
    }
    msg.at = described->at;
    msg.kept = stored.kept;
    return msg;
}

namespace {

// A send refused because the address carried a key other than the one the
// contact under its name holds, with no rotation leading there: what the
// user can do about it.
std::string held_by_another_key(const Error::NoChain& held) {
    return fmt::format(
        "not sent: the contact {} holds another key, and its server shows no rotation from it to the key "
        "this address carries\n  contact's key: {}\n  this address:  {}\nImporting the address from the "
        "contacts panel replaces the contact's key with the one it carries",
        text::isolated(held.address), crypto::fingerprint(held.known), crypto::fingerprint(held.offered));
}

}  // namespace

Outcome<std::string> send(const Store& store, const Seed& seed, std::string_view to,
                          std::optional<std::string> subject, std::string body,
                          std::optional<std::string> in_reply_to,
                          std::vector<std::pair<std::string, std::string>> headers, std::uint64_t timeout,
                          SendStage* stage) {
    if (stage) *stage = SendStage::NotSent;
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
    auto report = client::send(store, *account, out, timeout, stage);
    if (!report) {
        const auto* held = report.error().get<Error::NoChain>();
        if (held && address->identity) return std::unexpected(held_by_another_key(*held));
        return std::unexpected(explain(std::move(report.error())));
    }

    std::string line = fmt::format("sent to {} ({} bytes)", text::isolated(address->short_()), report->size);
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
                           std::uint64_t timeout, CaughtUp* caught_up) {
    Fetched got;
    auto fetched = with_own_account(
        store, seed, timeout,
        [&](const Account& account) -> Result<void> {
            FetchOptions options;
            options.timeout = timeout;
            options.cancel = &stop;
            // The fetch has just opened each message it stores: keep what it
            // gave, so that the lists read on every tick do not open it again.
            options.on_stored = [owner = OpenCache::owner_of(account)](const Key32& id, const Opened& opened) {
                OpenCache::process().put(owner, OpenCache::Table::Inbox, id, opened);
            };
            got = TRY(client::fetch_with(store, account, options));
            return {};
        },
        caught_up);
    if (!fetched) return std::unexpected(std::move(fetched.error()));

    std::string line = fmt::format("{} fetched, {} stored", got.fetched, got.stored);
    if (!got.rejected.empty()) line += fmt::format(", {} rejected", got.rejected.size());
    if (got.cancelled) line += " (cancelled)";
    return line;
}

Outcome<void> delete_(const Store& store, const Seed& seed, std::string_view id_text, Folder folder, bool everywhere,
                      std::uint64_t timeout, CaughtUp* caught_up) {
    auto id = hex32(id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    // Without an identity the server step cannot run: refuse before anything
    // changes rather than do half of what the user chose.
    if (everywhere && !seed) return std::unexpected(std::string(NO_IDENTITY));
    const std::string_view text = folder_text(folder);
    if (auto gone = store.delete_local(text, *id); !gone) return std::unexpected(explain(std::move(gone.error())));
    OpenCache::process().forget(cache_table(text), *id);
    if (!everywhere) return {};

    return with_own_account(
        store, seed, timeout,
        [&](const Account& account) -> Result<void> {
            TRY(client::delete_(store, account, std::span<const Key32>(&*id, 1), std::nullopt, timeout));
            return {};
        },
        caught_up);
}

}  // namespace ops
