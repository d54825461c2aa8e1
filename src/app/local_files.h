// The three small files beside the store: the key file (the seed), the
// drafts file and the read marks. All are used from the interface thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "outcome.h"

namespace ops {

// One unsent message.
struct Draft {
    std::string id;                    // 16 lower-case hexadecimal digits (draft_id)
    std::string to;                    // the recipient as typed
    std::string subject;
    std::string body;
    std::vector<std::string> headers;  // the compose header lines as typed, not parsed
    std::optional<std::string> reply;  // id (64 hexadecimal digits) of the message answered
    std::int64_t at = 0;               // Unix seconds when the draft was stashed
    // Its send is running and its outcome is not known yet: the message may
    // already be on its way. Kept in the file ("sending" after the reply id
    // on the record's first line, a word that readers of the plain form
    // ignore), so that a process that ends mid-send neither loses the
    // message nor lets it come back as an ordinary draft.
    bool sending = false;
    // A send of it may have reached the recipient: no answer came, or the
    // process ended while it ran. Kept ("maybe-delivered" on the first line)
    // until the message is sent again or thrown away.
    bool maybe_delivered = false;

    bool operator==(const Draft&) const = default;
};

// The ids of the messages opened at least once, and the file that keeps them.
struct ReadMarks {
    std::filesystem::path path;
    std::set<std::string> ids;
    // The ids marked in this run whose append failed, in the order marked:
    // the next append writes them first, so that none is lost once one
    // goes through.
    std::vector<std::string> unwritten{};
};

// Replaces the file at path with the bytes so that a crash or a failed write
// (a full disk) leaves the old file or the new one whole, never a part of
// one: a fresh file beside it (".<name>.<nonce>.tmp", never through a
// symbolic link planted at that name), synced, then renamed over the old one;
// a fresh file whose write failed is removed. A symbolic link at path is
// itself replaced, never written through. With `owner_only` the file is
// exactly 0600, else 0666 less the umask. A failure gives the operating
// system's error text.
Outcome<void> replace_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only = true);

// Writes the 32 raw bytes of the seed: a new 0600 file beside the path,
// synced and renamed over it, so that a crash leaves the old key or the new
// one. A failure gives the operating system's error text alone.
Outcome<void> save_key(const std::filesystem::path& path, const Key32& seed);
// Reads the seed. Fails with "{path}: {error}" or "{path}: not a 32-byte master",
// the latter also for what is not a regular file (a named pipe, a device),
// which is never waited on.
Outcome<Key32> load_key(const std::filesystem::path& path);

// Rewrites the drafts file from the list (one "draft2" record per draft,
// its first line ending in the marks of a draft being sent or possibly
// delivered), through a synced 0600 temporary file renamed over it. A failure leaves the
// old file and gives the operating system's error text.
Outcome<void> save_drafts(const std::filesystem::path& path, const std::vector<Draft>& drafts);

// What reading the drafts file gave: the drafts before the first record
// that could not be read, and whether that was all the file held (a
// missing file counts as read whole; a read failure, a byte that is not
// UTF-8, a record of a kind not known or a broken record do not).
struct DraftsRead {
    std::vector<Draft> drafts;
    bool whole = true;
};
DraftsRead read_drafts(const std::filesystem::path& path);
// The drafts of read_drafts alone. Never fails.
std::vector<Draft> load_drafts(const std::filesystem::path& path);

// Keeps the file at path, as it stands, under a new name beside it,
// "<name>.<tag>-<at>" (with "-2", "-3" ... after it when that name is
// taken; an existing file is never replaced): a second link to it when the
// file system allows, else the file itself renamed. The name given; an
// empty path when the file was gone.
Outcome<std::filesystem::path> set_aside(const std::filesystem::path& path, std::int64_t at,
                                         std::string_view tag = "unread");

// Why a new seed is not in the key file: the seed it held could not be kept
// aside (`keeping`), or the new one could not be written; the operating
// system's error text; and where the former seed is when a failure left it
// under its kept name rather than in the key file.
struct SeedNotWritten {
    bool keeping = false;
    std::string error;
    std::optional<std::filesystem::path> kept;
};

// Writes the seed as save_key does. The seed the key file held (or
// whatever the regular file holds, when that is no seed: it may still be
// one to someone) is kept beside it as "lumetra.key.replaced-<at>"
// (set_aside), owner-only, so that a seed that a server may have bound a
// name to is never lost; only once the new seed is whole beside it, and a
// rename that then fails takes that name back (the second link removed, or
// the file moved back). Where the former seed was kept; none when there was
// nothing to keep: no regular file, or exactly the seed given.
std::expected<std::optional<std::filesystem::path>, SeedNotWritten> replace_key(const std::filesystem::path& path,
                                                                                const Key32& seed, std::int64_t at);

// Removes the temporary files that a rewrite of the file at path left
// beside it when it was cut short (".<name>.<nonce>.tmp").
void remove_write_leftovers(const std::filesystem::path& path);
// The same in dir for every file whose name `written` accepts.
void remove_write_leftovers(const std::filesystem::path& dir,
                            const std::function<bool(std::string_view)>& written);

// Escapes a field onto one line: "\" -> "\\", LF -> "\n", CR -> "\r",
// U+001F -> "\" U+001E. unline reverses it.
std::string line(std::string_view text);
std::string unline(std::string_view text);

// A new draft id: 8 random bytes of the operating system as 16 hex digits.
std::string draft_id();

// The read marks kept in the file at path, one id per line (a CR before the
// LF is dropped with it); a missing or unreadable file gives an empty set,
// and so does what is not a regular file (a named pipe, a device), which is
// never waited on; a line that is not UTF-8 is left out.
ReadMarks load_read_marks(const std::filesystem::path& path);
// Appends the ids waiting in `unwritten` to the file in one write (creating
// it; a last line without its line end gets one first) and clears them. A
// failure leaves them waiting and the file as it was, and gives the
// operating system's error text, or "not a regular file" for what is not
// one (a named pipe, a device), which is never written to nor waited on.
// With nothing waiting nothing is written.
Outcome<void> write_read_marks(ReadMarks& marks);

// What mark_read did: whether the id was new and how its append went (a
// success, untried, when the id was not new).
struct Marked {
    bool added = false;
    Outcome<void> written;
    explicit operator bool() const { return added; }  // the id was new
};
// Marks the id read: adds it to the set and, when it is new, appends it to
// the file after the ids still unwritten (write_read_marks). A failed
// append keeps it, in the set and among the unwritten.
Marked mark_read(ReadMarks& marks, const std::string& id);

namespace detail {
// Runs when a replacement file is written and synced, just before it is
// renamed over the old one; tests set it to stand for a crash at that point.
inline void (*before_replace)() = nullptr;
// Stands for link(2) when set: tests make it fail to stand for a file system
// without hard links.
inline int (*link_file)(const char*, const char*) = nullptr;
}  // namespace detail

}  // namespace ops
