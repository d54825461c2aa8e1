#include "local_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "crypto.h"
#include "error.h"
#include "text.h"

namespace ops {
namespace fs = std::filesystem;

namespace {

constexpr char HEADER_SEPARATOR = '\x1f';  // joins a draft's header lines on one line
constexpr char ESCAPED_SEPARATOR = '\x1e';
// The words after the reply id that mark a draft whose send is running and
// one that may have been delivered. Files of earlier versions may carry a
// token after "sending"; it is passed over.
constexpr std::string_view SENDING_WORD = "sending";
constexpr std::string_view MAYBE_DELIVERED_WORD = "maybe-delivered";

std::string os_error(int err) { return IoError::from_errno(err).text; }

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now, reporting the error a delayed write may surface here.
    int close() {
        const int rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// What read_file gives for what is not a regular file.
constexpr int NOT_REGULAR = EINVAL;

// Opens the file without waiting: a named pipe in its place would hold
// open() (or a read, or a write) until a peer came, for ever. What is not a
// regular file (a pipe, a device, a directory) gives NOT_REGULAR and is
// neither read nor written. 0 when `file` holds it open, else an errno value.
int open_regular(Fd& file, const fs::path& path, int flags, mode_t mode = 0) {
    file.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (file.fd < 0) return errno;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return NOT_REGULAR;
    return 0;
}

// Reads at most `limit` bytes of the regular file at path (open_regular);
// the error is an errno value or NOT_REGULAR.
std::expected<std::string, int> read_file(const fs::path& path, std::size_t limit = std::string::npos) {
    Fd file(-1);
    if (const int err = open_regular(file, path, O_RDONLY)) return std::unexpected(err);
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(file.fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

bool is_utf8(std::string_view text) { return text::utf8_lossy(text) == text; }

// Lines at each LF; a CR just before the LF goes with it; a last line without
// LF counts; nothing after a final LF is a line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view l = text.substr(0, lf);
        if (lf != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
        lines.push_back(l);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// The byte length of the UTF-8 character whose first byte is b (the text has
// been checked to be UTF-8).
std::size_t char_length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Words separated by runs of Unicode White_Space.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const bool space = text::trim(text.substr(i, n)).empty();
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// A decimal signed 64-bit number: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_time(std::string_view word) {
    std::string_view digits = word;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (word.starts_with('+')) word.remove_prefix(1);  // from_chars takes "-" but not "+"
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::string draft_record(const Draft& d) {
    std::string headers;
    for (std::size_t i = 0; i < d.headers.size(); ++i) {
        if (i > 0) headers += HEADER_SEPARATOR;
        headers += line(d.headers[i]);
    }
    // "sending" comes first, where readers of the plain form look for it.
    std::string marks;
    if (d.sending) marks += fmt::format(" {}", SENDING_WORD);
    if (d.maybe_delivered) marks += fmt::format(" {}", MAYBE_DELIVERED_WORD);
    return fmt::format("draft2 {} {} {}{}\n{}\n{}\n{}\n{}\n", d.id, d.at, d.reply.value_or("-"), marks, line(d.to),
                       line(d.subject), line(d.body), headers);
}

}  // namespace

namespace {

// A fresh file beside path (".<name>.<nonce>.tmp", never through a symbolic
// link planted at that name) holding the bytes, synced; removed again when
// it cannot be written whole. The error is an errno value.
std::expected<fs::path, int> write_beside(const fs::path& path, std::string_view bytes, bool owner_only) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::array<std::uint8_t, 6> nonce{};
    int fd = -1;
    fs::path temp;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        crypto::random_bytes(nonce);
        temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::hex(nonce));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno);
    }
    if (fd < 0) return std::unexpected(EEXIST);
    Fd file(fd);
    auto fail = [&](int err) -> std::expected<fs::path, int> {
        ::unlink(temp.c_str());
        return std::unexpected(err);
    };
    // The creation mode passed through the umask; the file holds secrets and
    // must be exactly owner-only.
    if (owner_only && ::fchmod(file.fd, 0600) != 0) return fail(errno);
    if (!write_all(file.fd, bytes)) return fail(errno);
    if (::fsync(file.fd) != 0) return fail(errno);
    if (file.close() != 0) return fail(errno);
    if (detail::before_replace) detail::before_replace();
    return temp;
}

// Renames the file written beside path over it (removed when that fails)
// and makes the rename durable. 0, or an errno value.
int put_in_place(const fs::path& temp, const fs::path& path) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    // The new file is in place by now, so a file system that cannot sync a
    // directory is no failure of the save.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0) ::fsync(directory.fd);
    return 0;
}

}  // namespace

Outcome<void> replace_file(const fs::path& path, std::string_view bytes, bool owner_only) {
    auto temp = write_beside(path, bytes, owner_only);
    if (!temp) return std::unexpected(os_error(temp.error()));
    if (const int err = put_in_place(*temp, path)) return std::unexpected(os_error(err));
    return {};
}

Outcome<void> save_key(const fs::path& path, const Key32& seed) {
    return replace_file(path, as_text(seed));
}

Outcome<Key32> load_key(const fs::path& path) {
    // One byte more than a seed is enough to tell a wrong length. What is
    // not a regular file holds no seed, as a damaged one does not.
    auto content = read_file(path, 33);
    if (!content && content.error() != NOT_REGULAR)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(content.error())));
    const bool whole = content && content->size() == 32;
    Key32 seed{};
    if (whole) seed = to_key(as_bytes(*content));
    if (content) crypto::wipe({reinterpret_cast<std::uint8_t*>(content->data()), content->size()});
    if (!whole) return std::unexpected(fmt::format("{}: not a 32-byte master", path.string()));
    return seed;
}

Outcome<void> save_drafts(const fs::path& path, const std::vector<Draft>& drafts) {
    std::string text;
    for (const Draft& d : drafts) text += draft_record(d);
    return replace_file(path, text);
}

DraftsRead read_drafts(const fs::path& path) {
    DraftsRead out;
    // A named pipe or a device in its place would hang start-up or never end.
    const auto content = read_file(path);
    if (!content) {
        out.whole = content.error() == ENOENT;
        return out;
    }
    // Text that is not UTF-8 gives no drafts: none of it can be trusted to
    // be what was written.
    if (!is_utf8(*content)) {
        out.whole = false;
        return out;
    }
    const std::vector<std::string_view> lines = split_lines(*content);

    // Reading stops at the first malformed record and keeps what came before.
    std::size_t at = 0;
    std::vector<Draft>& drafts = out.drafts;
    while (lines.size() - at >= 4) {
        const std::vector<std::string_view> words = split_words(lines[at]);
        if (words.size() < 3) break;
        const auto time = parse_time(words[2]);
        if (!time) break;

        Draft d;
        std::size_t span = 0;
        if (words[0] == "draft2") {
            if (lines.size() - at < 5) break;
            span = 5;
        } else if (words[0] == "draft") {
            span = 4;
        } else {
            break;
        }
        if (span == 5) {
            const std::string_view joined = lines[at + 4];
            for (std::size_t from = 0; !joined.empty();) {
                const std::size_t sep = joined.find(HEADER_SEPARATOR, from);
                d.headers.push_back(unline(joined.substr(from, sep - from)));
                if (sep == std::string_view::npos) break;
                from = sep + 1;
            }
        }
        d.id = std::string(words[1]);
        d.at = *time;
        d.to = unline(lines[at + 1]);
        d.subject = unline(lines[at + 2]);
        d.body = unline(lines[at + 3]);
        if (words.size() >= 4 && words[3] != "-") d.reply = std::string(words[3]);
        d.sending = words.size() >= 5 && words[4] == SENDING_WORD;
        d.maybe_delivered = words.size() >= 5 && std::ranges::find(words.begin() + 4, words.end(),
                                                                    MAYBE_DELIVERED_WORD) != words.end();
        drafts.push_back(std::move(d));
        at += span;
    }
    // Empty lines after the last record hold nothing that a rewrite drops.
    out.whole = std::all_of(lines.begin() + std::ptrdiff_t(at), lines.end(), [](std::string_view l) { return l.empty(); });
    return out;
}

std::vector<Draft> load_drafts(const fs::path& path) { return read_drafts(path).drafts; }

Outcome<fs::path> set_aside(const fs::path& path, std::int64_t at, std::string_view tag) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (int n = 1; n <= 100; ++n) {
        const fs::path aside = dir / fmt::format("{}.{}-{}{}", path.filename().string(), tag, at,
                                                 n == 1 ? "" : fmt::format("-{}", n));
        // A second link keeps the file where it is until the rewrite
        // replaces it, so that a failed rewrite leaves it in place.
        bool kept = (detail::link_file ? detail::link_file : ::link)(path.c_str(), aside.c_str()) == 0;
        if (!kept && errno == EEXIST) continue;
        if (!kept && errno == ENOENT) return fs::path();  // gone meanwhile: nothing left to drop
        // A file system without hard links, or a directory: the file itself
        // moves, never over another.
        if (!kept) {
            kept = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
            if (!kept && errno == EEXIST) continue;
            if (!kept) return std::unexpected(os_error(errno));
        }
        Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.fd >= 0) ::fsync(directory.fd);
        return aside;
    }
    return std::unexpected(os_error(EEXIST));
}

namespace {

// Whether writing `next` to the key file replaces something to be kept: a
// regular file holding anything else (whatever it holds when that is no
// seed: it may still be one to someone). A symbolic link in its place is
// replaced, not its target, and anything else is never written over. A
// file that cannot be read is kept all the same: a second link needs no
// reading. The error is an errno value.
std::expected<bool, int> holds_another(const fs::path& path, const Key32& next) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    if (!S_ISREG(info.st_mode)) return false;
    if (auto held = read_file(path, 33)) {
        const bool same = held->size() == next.size() && std::ranges::equal(as_bytes(*held), next);
        crypto::wipe({reinterpret_cast<std::uint8_t*>(held->data()), held->size()});
        if (same) return false;
    }
    return true;
}

// Undoes set_aside: the second name goes, or the file moved aside comes
// back (never over another). Whether path holds the file again.
bool put_back(const fs::path& path, const fs::path& aside) {
    struct stat kept{}, held{};
    if (::lstat(aside.c_str(), &kept) != 0) return errno == ENOENT;
    if (::lstat(path.c_str(), &held) == 0)
        return held.st_dev == kept.st_dev && held.st_ino == kept.st_ino && ::unlink(aside.c_str()) == 0;
    return errno == ENOENT &&
           ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::expected<std::optional<fs::path>, SeedNotWritten> replace_key(const fs::path& path, const Key32& seed,
                                                                   std::int64_t at) {
    auto temp = write_beside(path, as_text(seed), /*owner_only=*/true);
    if (!temp) return std::unexpected(SeedNotWritten{false, os_error(temp.error()), {}});
    // The former seed is kept only now that the new one is whole beside it:
    // a write that fails (a full disk) leaves no name behind.
    auto keep = holds_another(path, seed);
    std::optional<fs::path> kept;
    if (keep && *keep) {
        auto aside = set_aside(path, at, "replaced");
        if (!aside) {
            ::unlink(temp->c_str());
            return std::unexpected(SeedNotWritten{true, std::move(aside.error()), {}});
        }
        if (!aside->empty()) kept = std::move(*aside);  // empty: gone meanwhile
    } else if (!keep) {
        ::unlink(temp->c_str());
        return std::unexpected(SeedNotWritten{true, os_error(keep.error()), {}});
    }
    if (const int err = put_in_place(*temp, path)) {
        SeedNotWritten failed{false, os_error(err), {}};
        if (kept && !put_back(path, *kept)) failed.kept = std::move(kept);
        return std::unexpected(std::move(failed));
    }
    // A secret, whatever mode the file had been given (changed only now: as
    // a second link it shared the mode of the key file). Failing that, it is
    // kept all the same, as it was.
    if (kept) ::chmod(kept->c_str(), 0600);
    return kept;
}

void remove_write_leftovers(const fs::path& dir, const std::function<bool(std::string_view)>& written) {
    // As replace_file names them: ".<name>.<nonce>.tmp", the nonce 12
    // hexadecimal digits.
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t NONCE_DIGITS = 12;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        const std::string_view name(file);
        if (name.size() < 1 + 1 + NONCE_DIGITS + suffix.size() || !name.starts_with('.') || !name.ends_with(suffix))
            continue;
        const std::string_view rest = name.substr(1, name.size() - 1 - suffix.size());  // "<name>.<nonce>"
        const std::string_view nonce = rest.substr(rest.size() - NONCE_DIGITS);
        if (rest[rest.size() - NONCE_DIGITS - 1] != '.' ||
            nonce.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
            !written(rest.substr(0, rest.size() - NONCE_DIGITS - 1)))
            continue;
        ::unlink(entry.path().c_str());  // a directory of that name stays
    }
}

void remove_write_leftovers(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string target = path.filename().string();
    remove_write_leftovers(dir, [&](std::string_view name) { return name == target; });
}

std::string line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case HEADER_SEPARATOR: out += {'\\', ESCAPED_SEPARATOR}; break;
        default: out += c;
        }
    }
    return out;
}

std::string unline(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == ESCAPED_SEPARATOR ? HEADER_SEPARATOR : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::string draft_id() {
    std::array<std::uint8_t, 8> bytes{};
    crypto::random_bytes(bytes);
    return crypto::hex(bytes);
}

ReadMarks load_read_marks(const fs::path& path) {
    ReadMarks marks{path, {}};
    Fd file(-1);
    if (open_regular(file, path, O_RDONLY) != 0) return marks;  // unreadable: no marks
    // Line by line as the file is read, so that nothing but the set and one
    // line is held; a line that is not UTF-8 (torn by a crash, damaged on
    // disk) is dropped alone and every other mark is kept.
    auto keep = [&](std::string_view line) {
        if (is_utf8(line)) marks.ids.emplace(line);
    };
    std::string partial;  // the start of a line that the last read cut off
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return marks;  // the lines read whole so far stay
        if (n == 0) break;
        std::string_view chunk(buf, std::size_t(n));
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
            std::string_view line = chunk.substr(0, lf);
            if (!partial.empty()) {
                partial += line;
                line = partial;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);  // a CR goes with the LF after it
            keep(line);
            partial.clear();
        }
        partial += chunk;
    }
    if (!partial.empty()) keep(partial);  // a last line without its LF
    return marks;
}

Outcome<void> write_read_marks(ReadMarks& marks) {
    if (marks.unwritten.empty()) return {};
    Fd file(-1);
    if (const int err = open_regular(file, marks.path, O_RDWR | O_APPEND | O_CREAT, 0666))
        return std::unexpected(err == NOT_REGULAR ? std::string("not a regular file") : os_error(err));
    std::string record;
    for (const std::string& id : marks.unwritten) record += id + '\n';
    // A file whose last line lacks its line end (an earlier write cut short)
    // would otherwise run two ids together.
    struct stat st{};
    const bool sized = ::fstat(file.fd, &st) == 0;
    char last = '\n';
    if (sized && st.st_size > 0 && ::pread(file.fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        record.insert(record.begin(), '\n');
    if (!write_all(file.fd, record)) {
        const int err = errno;
        // A part written (the disk filled up midway) would leave a torn id
        // behind; the next append writes the whole record again. Should the
        // cut fail, the torn part only gets a line end before that record.
        [[maybe_unused]] const bool cut = sized && ::ftruncate(file.fd, st.st_size) == 0;
        return std::unexpected(os_error(err));
    }
    if (file.close() != 0) return std::unexpected(os_error(errno));
    marks.unwritten.clear();
    return {};
}

Marked mark_read(ReadMarks& marks, const std::string& id) {
    if (!marks.ids.insert(id).second) return {};
    marks.unwritten.push_back(id);
    return {true, write_read_marks(marks)};
}

}  // namespace ops
