// The three small files beside the store: the key file (the seed), the
// drafts file and the read marks. All are used from the interface thread.
#pragma once

#include <cstdint>
#include <filesystem>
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
    // already be on its way. Kept in the file ("sending" and the owner's
    // token after the reply id on the record's first line, words that
    // readers of the plain form ignore), so that a process that ends
    // mid-send neither loses the message nor lets it come back as an
    // ordinary draft.
    bool sending = false;
    // The token of the process whose send it is (SendLease); empty in files
    // written before tokens were kept, which counts as no process running.
    std::string owner{};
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
};

// Writes the 32 raw bytes of the seed: a new 0600 file beside the path,
// synced and renamed over it, so that a crash leaves the old key or the new
// one. A failure gives the operating system's error text alone.
Outcome<void> save_key(const std::filesystem::path& path, const Key32& seed);
// Reads the seed. Fails with "{path}: {error}" or "{path}: not a 32-byte master".
Outcome<Key32> load_key(const std::filesystem::path& path);

// Rewrites the drafts file from the list (one "draft2" record per draft,
// its first line ending in the marks of a draft being sent or possibly
// delivered), through a synced 0600 temporary file renamed over it. A failure leaves the
// old file and gives the operating system's error text.
Outcome<void> save_drafts(const std::filesystem::path& path, const std::vector<Draft>& drafts);
// The drafts before the first malformed record; none for a missing or
// unreadable file or text that is not UTF-8. Never fails.
std::vector<Draft> load_drafts(const std::filesystem::path& path);

// One writer's own changes to the drafts file: records to put in place (by
// id; appended when new) and ids to take out.
struct DraftChanges {
    std::vector<Draft> put{};
    std::vector<std::string> remove{};
};
// Applies the changes to the drafts file as it stands on disk, holding the
// drafts lock (a file beside it) throughout, so that the records other
// processes wrote meanwhile are kept: reads the file, applies the changes,
// rewrites it as save_drafts does. The failure text on error.
Outcome<void> update_drafts(const std::filesystem::path& path, const DraftChanges& changes);

// A process's claim on the sends it runs: a token that the drafts file's
// records of those sends name, and an exclusive lock on a file named after
// it in the configuration directory. The system drops the lock however the
// process ends, kill -9 included, so another process can tell a send still
// running from one that was cut short.
class SendLease {
  public:
    // Creates and locks <dir>/.sending-<token>.lock with a new token.
    static Outcome<SendLease> take(const std::filesystem::path& dir);
    SendLease(SendLease&& other) noexcept;
    SendLease& operator=(SendLease&&) = delete;
    SendLease(const SendLease&) = delete;
    // Removes the file and lets the lock go.
    ~SendLease();
    const std::string& token() const { return token_; }

  private:
    SendLease(std::filesystem::path path, std::string token, int fd)
        : path_(std::move(path)), token_(std::move(token)), fd_(fd) {}
    std::filesystem::path path_;
    std::string token_;
    int fd_ = -1;
};
// Whether a running process holds the lease of this token. A lease file
// left by a process that is gone is removed on the way.
bool send_lease_held(const std::filesystem::path& dir, std::string_view token);
// Removes the lease files that processes which are gone left in the
// directory (a process that is killed cannot remove its own).
void clear_dead_leases(const std::filesystem::path& dir);

// Escapes a field onto one line: "\" -> "\\", LF -> "\n", CR -> "\r",
// U+001F -> "\" U+001E. unline reverses it.
std::string line(std::string_view text);
std::string unline(std::string_view text);

// A new draft id: 8 random bytes of the operating system as 16 hex digits.
std::string draft_id();

// The read marks kept in the file at path, one id per line (a CR before the
// LF is dropped with it); a missing or unreadable file gives an empty set,
// and a line that is not UTF-8 is left out.
ReadMarks load_read_marks(const std::filesystem::path& path);
// Marks the id read: adds it to the set and, when it is new, appends it to
// the file (creating it). Failures to write are dropped; the set keeps the
// id. Returns whether the id was new.
bool mark_read(ReadMarks& marks, const std::string& id);

namespace detail {
// Runs when a replacement file is written and synced, just before it is
// renamed over the old one; tests set it to stand for a crash at that point.
inline void (*before_replace)() = nullptr;
}  // namespace detail

}  // namespace ops
