#include "local_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_size_limit.h"
#include "model.h"
#include "temp_dir.h"
#include "turn.h"

namespace fs = std::filesystem;
using ops::Draft;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

Key32 seed_of(std::uint8_t fill) {
    Key32 k{};
    k.fill(fill);
    return k;
}

// Nothing in the directory but the named files: no temporary file is left.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// ---- key file ----

TEST(KeyFile, SavesRawSeedOwnerOnlyAndLoadsIt) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key");
    const mode_t old_mask = ::umask(0277);  // the mode must not depend on the umask
    ASSERT_TRUE(ops::save_key(key, seed_of(7)).has_value());
    ::umask(old_mask);

    EXPECT_EQ(slurp(key), std::string(32, '\x07'));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"lumetra.key"});
    EXPECT_EQ(ops::load_key(key), seed_of(7));

    ASSERT_TRUE(ops::save_key(key, seed_of(9)).has_value());
    EXPECT_EQ(ops::load_key(key), seed_of(9));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"lumetra.key"});
}

TEST(KeyFile, FailureTexts) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key");
    EXPECT_EQ(ops::load_key(key).error(), key.string() + ": No such file or directory");
    for (std::size_t size : {0, 31, 33, 64}) {
        SCOPED_TRACE(size);
        spit(key, std::string(size, 'k'));
        EXPECT_EQ(ops::load_key(key).error(), key.string() + ": not a 32-byte master");
    }
    // Writing gives the system's text alone, without the path.
    EXPECT_EQ(ops::save_key(dir.path() / "missing" / "lumetra.key", seed_of(1)).error(),
              "No such file or directory");
}

TEST(KeyFile, WiderModeEndsOwnerOnly) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key");
    spit(key, std::string(32, 'o'));
    ::chmod(key.c_str(), 0644);
    ASSERT_TRUE(ops::save_key(key, seed_of(3)).has_value());
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(ops::load_key(key), seed_of(3));
}

TEST(KeyFile, PlantedSymbolicLinkIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key");
    const fs::path victim = dir.file("victim.txt");
    spit(victim, "do not touch");
    fs::create_symlink(victim, key);

    ASSERT_TRUE(ops::save_key(key, seed_of(5)).has_value());
    EXPECT_EQ(slurp(victim), "do not touch");
    EXPECT_FALSE(fs::is_symlink(key));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(ops::load_key(key), seed_of(5));
}

// A crash after the new key is written but before it replaces the old one:
// a child process dies at that point.
TEST(KeyFile, CrashBeforeRenameKeepsOldKey) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key");
    ASSERT_TRUE(ops::save_key(key, seed_of(1)).has_value());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ops::detail::before_replace = [] { ::_exit(42); };
        (void)ops::save_key(key, seed_of(2));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);  // it died where meant to

    EXPECT_EQ(ops::load_key(key), seed_of(1));
    // The orphaned new file is owner-only, and a later save still works.
    for (const auto& name : names_in(dir.path())) EXPECT_EQ(mode_of(dir.path() / name), 0600u) << name;
    ASSERT_TRUE(ops::save_key(key, seed_of(2)).has_value());
    EXPECT_EQ(ops::load_key(key), seed_of(2));
}

// The rename over the key file fails: what a test hook removes before it
// is the new file written beside it.
fs::path g_key_dir;
void remove_written_key() {
    for (const auto& name : names_in(g_key_dir))
        if (name.starts_with(".lumetra.key.") && name.ends_with(".tmp")) fs::remove(g_key_dir / name);
}

// No hard links here: set_aside moves the file.
int no_links(const char*, const char*) {
    errno = EPERM;
    return -1;
}

// The seed a new one replaces is kept beside it, owner-only, once the new
// one is in place; when the new one cannot be put in place, the kept name
// is taken back: the second link removed, or the file moved back where the
// file system has no hard links. The key file keeps its mode then.
TEST(KeyFile, AReplacedSeedIsKeptOnlyWhenTheNewOneIsWritten) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        TempDir dir;
        const fs::path key = dir.file("lumetra.key");
        spit(key, std::string(32, '\x01'));
        ::chmod(key.c_str(), 0644);
        ops::detail::link_file = links ? nullptr : no_links;
        g_key_dir = dir.path();
        ops::detail::before_replace = remove_written_key;
        auto failed = ops::replace_key(key, seed_of(2), 1700000000);
        ops::detail::before_replace = nullptr;
        ASSERT_FALSE(failed);
        EXPECT_FALSE(failed.error().keeping);
        EXPECT_EQ(failed.error().error, "No such file or directory");
        EXPECT_FALSE(failed.error().kept);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"lumetra.key"});
        EXPECT_EQ(ops::load_key(key), seed_of(1));
        EXPECT_EQ(mode_of(key), 0644u);

        auto written = ops::replace_key(key, seed_of(2), 1700000000);
        ops::detail::link_file = nullptr;
        ASSERT_TRUE(written) << written.error().error;
        const fs::path kept = dir.file("lumetra.key.replaced-1700000000");
        EXPECT_EQ(*written, kept);
        EXPECT_EQ(ops::load_key(kept), seed_of(1));
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(ops::load_key(key), seed_of(2));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"lumetra.key", "lumetra.key.replaced-1700000000"}));
        // The same seed again keeps nothing.
        auto again = ops::replace_key(key, seed_of(2), 1700000001);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
    }
}

// ---- drafts file ----

Draft sample(std::string id, std::int64_t at) {
    return Draft{std::move(id), "bob@example.org", "hello", "body\n", {"X-Tag: a"}, std::nullopt, at};
}

TEST(DraftsFile, RoundTripsEveryEscapedCharacter) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    Draft tricky{ops::draft_id(), "to\\x\n", "ends in a backslash\\", "a\\b\nc\r\nd\x1f" "e\x1e\\",
                 {"X-A: 1\x1f" "2", "\\n literally", "X-C:\r\n"}, std::string(64, 'f'), -1234567890123};
    const std::vector<Draft> drafts = {tricky, sample("0a1b2c3d4e5f6071", 42)};

    ASSERT_TRUE(ops::save_drafts(path, drafts).has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"drafts.txt"});
    EXPECT_EQ(ops::load_drafts(path), drafts);
    // A subject ending in one backslash is written with two.
    EXPECT_NE(slurp(path).find("\nends in a backslash\\\\\n"), std::string::npos);
}

TEST(DraftsFile, WritesTheRecordForm) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    Draft d = sample("0a1b2c3d4e5f6071", 42);
    Draft replying = sample("1111222233334444", -5);
    replying.reply = std::string(64, 'e');
    replying.headers = {"", ""};
    ASSERT_TRUE(ops::save_drafts(path, {d, replying}).has_value());
    EXPECT_EQ(slurp(path), "draft2 0a1b2c3d4e5f6071 42 -\nbob@example.org\nhello\nbody\\n\nX-Tag: a\n"
                           "draft2 1111222233334444 -5 " + std::string(64, 'e') +
                               "\nbob@example.org\nhello\nbody\\n\n\x1f\n");
    EXPECT_EQ(ops::load_drafts(path)[1].headers, (std::vector<std::string>{"", ""}));
}

// A draft being sent carries one more word on its first line ("sending"),
// as does one that may have been delivered; readers of the plain form pass
// over them as words they do not know.
TEST(DraftsFile, MarksOfASendAreWordsOnTheFirstLine) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    Draft plain = sample("0a1b2c3d4e5f6071", 42), sending = sample("1111222233334444", 43),
          resent = sample("5555666677778888", 44), unanswered = sample("9999aaaabbbbcccc", 45);
    sending.sending = true;
    sending.reply = std::string(64, 'e');
    resent.sending = true;
    resent.maybe_delivered = true;
    unanswered.maybe_delivered = true;
    ASSERT_TRUE(ops::save_drafts(path, {plain, sending, resent, unanswered}).has_value());
    const std::string rest = "\nbob@example.org\nhello\nbody\\n\nX-Tag: a\n";
    EXPECT_EQ(slurp(path), "draft2 0a1b2c3d4e5f6071 42 -" + rest + "draft2 1111222233334444 43 " +
                               std::string(64, 'e') + " sending" + rest +
                               "draft2 5555666677778888 44 - sending maybe-delivered" + rest +
                               "draft2 9999aaaabbbbcccc 45 - maybe-delivered" + rest);
    EXPECT_EQ(ops::load_drafts(path), (std::vector<Draft>{plain, sending, resent, unanswered}));
    // Only those words, in those places, mark it; the process token that
    // earlier versions wrote after "sending" is passed over.
    spit(path, "draft2 aaaa 1 - Sending\nto\nsub\nbody\n\ndraft2 bbbb 1 sending\nto\nsub\nbody\n\n"
               "draft cccc 1 - sending\nto\nsub\nbody\n"
               "draft2 dddd 1 - sending 00112233445566ff maybe-delivered\nto\nsub\nbody\n\n"
               "draft2 eeee 1 maybe-delivered\nto\nsub\nbody\n\n");
    const auto loaded = ops::read_drafts(path);
    EXPECT_TRUE(loaded.whole);
    ASSERT_EQ(loaded.drafts.size(), 5u);
    EXPECT_FALSE(loaded.drafts[0].sending);
    EXPECT_FALSE(loaded.drafts[1].sending);
    EXPECT_EQ(loaded.drafts[1].reply, "sending");
    EXPECT_TRUE(loaded.drafts[2].sending);
    EXPECT_TRUE(loaded.drafts[3].sending);
    EXPECT_TRUE(loaded.drafts[3].maybe_delivered);
    EXPECT_FALSE(loaded.drafts[4].maybe_delivered);
    EXPECT_EQ(loaded.drafts[4].reply, "maybe-delivered");
}

TEST(DraftsFile, EmptyHeaderLinesAndEmptyList) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    Draft none = sample("a", 1), one_empty = sample("b", 2);
    none.headers.clear();
    one_empty.headers = {""};
    ASSERT_TRUE(ops::save_drafts(path, {none, one_empty}).has_value());
    const auto loaded = ops::load_drafts(path);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(loaded[0].headers.empty());
    EXPECT_TRUE(loaded[1].headers.empty());

    ASSERT_TRUE(ops::save_drafts(path, {}).has_value());
    EXPECT_EQ(slurp(path), "");
    EXPECT_TRUE(ops::load_drafts(path).empty());
}

TEST(DraftsFile, SaveFailureIsReportedAndOldFileStays) {
    TempDir dir;
    EXPECT_EQ(ops::save_drafts(dir.path() / "missing" / "drafts.txt", {sample("a", 1)}).error(),
              "No such file or directory");
    // A directory in the way cannot be replaced; nothing else is touched.
    const fs::path blocked = dir.file("drafts.txt");
    fs::create_directory(blocked);
    fs::path inside = blocked / "keep";
    spit(inside, "x");
    EXPECT_FALSE(ops::save_drafts(blocked, {sample("a", 1)}).has_value());
    EXPECT_EQ(slurp(inside), "x");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"drafts.txt"});
}

// What each file text loads as: the ids of the drafts, in order, and
// whether that was all the file held (else a rewrite would drop the rest).
TEST(DraftsFile, ReadsBothFormsAndStopsAtFirstBadRecord) {
    const std::string v2 = "draft2 aaaa 10 -\nto\nsub\nbody\n\n";
    const std::string v1 = "draft bbbb 20\nto\nsub\nbody\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> ids;
        bool whole;
    };
    const Case cases[] = {
        {"missing file", "", {}, true},
        {"both forms", v2 + v1 + "draft cccc 30 " + std::string(64, 'd') + "\nto\nsub\nbody\n", {"aaaa", "bbbb", "cccc"}, true},
        {"unknown tag stops", v2 + v2 + v2 + "draft3 dddd 1 -\nto\nsub\nbody\n\n", {"aaaa", "aaaa", "aaaa"}, false},
        {"draft2 without its fifth line at the end", v1 + "draft2 eeee 1 -\nto\nsub\nbody\n", {"bbbb"}, false},
        {"time 12x stops", v2 + "draft2 ffff 12x -\nto\nsub\nbody\n\n" + v2, {"aaaa"}, false},
        {"no time word stops", "draft2 gggg\nto\nsub\nbody\n\n", {}, false},
        {"time out of range stops", "draft2 gggg 9223372036854775808 -\nto\nsub\nbody\n\n", {}, false},
        {"a lone sign is no time", "draft2 gggg + -\nto\nsub\nbody\n\n", {}, false},
        {"fewer than four lines", "draft2 hhhh 1 -\nto\nsub\n", {}, false},
        {"Windows line ends", "draft2 iiii 1 -\r\nto\r\nsub\r\nbody\r\n\r\n", {"iiii"}, true},
        {"words split at Unicode white space", "draft2\u00a0jjjj\u3000 +7\t-\nto\nsub\nbody\n\n", {"jjjj"}, true},
        {"last line without a line feed", "draft kkkk 1\nto\nsub\nbody", {"kkkk"}, true},
        {"not UTF-8", "draft llll 1\nto\nsub\nbo\xff" "dy\n", {}, false},
        {"a record that is not UTF-8 after a good one: none", v2 + "draft2 mmmm 1 -\nto\ns\xc3\nbody\n\n" + v1, {}, false},
        {"empty lines after the last record hold nothing", v1 + "\n\r\n\n", {"bbbb"}, true},
        {"a stray line after the last record", v1 + "\nx\n", {"bbbb"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.file("drafts.txt");
        if (!c.text.empty()) spit(path, c.text);
        std::vector<std::string> ids;
        const auto read = ops::read_drafts(path);
        for (const auto& d : read.drafts) ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(read.whole, c.whole);
        EXPECT_EQ(ops::load_drafts(path), read.drafts);
    }
    // A file that is there but cannot be read is not read whole; an empty
    // one is.
    TempDir dir;
    fs::create_directory(dir.file("drafts.txt"));
    EXPECT_FALSE(ops::read_drafts(dir.file("drafts.txt")).whole);
    spit(dir.file("empty.txt"), "");
    EXPECT_TRUE(ops::read_drafts(dir.file("empty.txt")).whole);
}

// A named pipe or a device in the file's place is neither waited on nor
// read: it counts as a file not read whole, and setting it aside keeps it
// as it is while the rewrite puts a plain file in its place.
TEST(DraftsFile, APipeOrADeviceIsNotReadWholeAndIsSetAside) {
    TempDir dir;
    const fs::path pipe = dir.file("drafts.txt");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path device = dir.file("device.txt");
    fs::create_symlink("/dev/null", device);  // reads as empty: whole, were it read
    for (const fs::path& path : {pipe, device}) {
        SCOPED_TRACE(path.filename().string());
        const auto read = ops::read_drafts(path);
        EXPECT_FALSE(read.whole);
        EXPECT_TRUE(read.drafts.empty());
    }

    auto kept = ops::set_aside(pipe, 9);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(ops::save_drafts(pipe, {sample("a", 1)}));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(*kept)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe)));
    EXPECT_EQ(ops::load_drafts(pipe), std::vector<Draft>{sample("a", 1)});
}

// A file set aside keeps its bytes under a name of its own, never over
// another; the file itself stays until it is replaced.
TEST(DraftsFile, SetAsideKeepsTheFileUnderANewName) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    spit(path, "draft3 damaged\n");
    spit(dir.file("drafts.txt.unread-77"), "an earlier one");
    auto kept = ops::set_aside(path, 77);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->filename(), "drafts.txt.unread-77-2");
    EXPECT_EQ(slurp(*kept), "draft3 damaged\n");
    EXPECT_EQ(slurp(dir.file("drafts.txt.unread-77")), "an earlier one");
    EXPECT_EQ(slurp(path), "draft3 damaged\n");
    ASSERT_TRUE(ops::save_drafts(path, {sample("a", 1)}));
    EXPECT_EQ(slurp(*kept), "draft3 damaged\n");

    // What cannot be linked (a directory in the way) moves itself.
    const fs::path blocked = dir.file("other.txt");
    fs::create_directory(blocked);
    spit(blocked / "inside", "x");
    kept = ops::set_aside(blocked, 5);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(slurp(*kept / "inside"), "x");
    EXPECT_FALSE(fs::exists(blocked));

    // A file that is gone meanwhile leaves nothing to keep.
    EXPECT_EQ(ops::set_aside(dir.file("none.txt"), 5), fs::path());
}

// Only the temporary files of a rewrite of that file are removed.
TEST(DraftsFile, LeftoversOfACutRewriteAreRemoved) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    spit(path, "draft kkkk 1\nto\nsub\nbody\n");
    for (const char* name : {".drafts.txt.0123456789ab.tmp", ".drafts.txt.ffffffffffff.tmp", ".lumetra.key.0123456789ab.tmp",
                             ".drafts.txt.short.tmp", "drafts.txt.0123456789ab.tmp", "drafts.txt.unread-5"})
        spit(dir.file(name), "x");
    fs::create_directory(dir.file(".drafts.txt.aaaaaaaaaaaa.tmp"));
    ops::remove_write_leftovers(path);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"drafts.txt", ".lumetra.key.0123456789ab.tmp", ".drafts.txt.short.tmp",
                                                             "drafts.txt.0123456789ab.tmp", "drafts.txt.unread-5",
                                                             ".drafts.txt.aaaaaaaaaaaa.tmp"}));
}

TEST(DraftsFile, FieldsOfEachForm) {
    TempDir dir;
    const fs::path path = dir.file("drafts.txt");
    spit(path, "draft2 0a1b2c3d4e5f6071 42 -\nto\\n\nsub\\\nb\\r\\x\nA: 1\x1f" "B: \\\x1e\n"
               "draft 0a1b2c3d4e5f6072 -3 " + std::string(64, 'c') + " ignored\nt\ns\nb\n"
               "draft 0a1b2c3d4e5f6073 +8\nt\ns\nb\n");
    const auto d = ops::load_drafts(path);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], (Draft{"0a1b2c3d4e5f6071", "to\n", "sub\\", "b\rx", {"A: 1", "B: \x1f"}, std::nullopt, 42}));
    EXPECT_EQ(d[1], (Draft{"0a1b2c3d4e5f6072", "t", "s", "b", {}, std::string(64, 'c'), -3}));
    EXPECT_EQ(d[2], (Draft{"0a1b2c3d4e5f6073", "t", "s", "b", {}, std::nullopt, 8}));
}

TEST(DraftsFile, LineAndUnline) {
    EXPECT_EQ(ops::line("a\\b\nc\rd\x1f" "e"), "a\\\\b\\nc\\rd\\\x1e" "e");
    const std::pair<std::string, std::string> unlined[] = {
        {"a\\\\b", "a\\b"}, {"\\n\\r\\\x1e", "\n\r\x1f"}, {"\\x\\\\n", "x\\n"}, {"ends\\", "ends\\"},
        {"\\\xc3\xa4", "\xc3\xa4"},
    };
    for (const auto& [in, out] : unlined) EXPECT_EQ(ops::unline(in), out) << in;
}

TEST(DraftsFile, DraftIdsAreSixteenLowerHexDigits) {
    const std::string a = ops::draft_id(), b = ops::draft_id();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// ---- read marks ----

TEST(ReadMarks, LoadsEveryLine) {
    TempDir dir;
    const fs::path path = dir.file("read.txt");
    EXPECT_TRUE(ops::load_read_marks(path).ids.empty());
    EXPECT_EQ(ops::load_read_marks(path).path, path);

    spit(path, "aa\r\nbb\naa\n cc \ndd");
    EXPECT_EQ(ops::load_read_marks(path).ids, (std::set<std::string>{"aa", "bb", " cc ", "dd"}));

    spit(path, "aa\n\xff\n");
    EXPECT_EQ(ops::load_read_marks(path).ids, std::set<std::string>{"aa"});
}

// A damaged line costs only itself: every other mark is kept, and so are
// the marks appended after it.
TEST(ReadMarks, ALineThatIsNotUtf8IsLeftOutAlone) {
    const std::string id_a(64, 'a'), id_b(64, 'b'), id_c(64, 'c');
    // Past the size of one read, so that lines and line ends are cut across reads.
    const std::string filler(70'000, 'f');
    struct Case {
        const char* what;
        std::string text;
        std::set<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"one stray byte", id_a + "\n\xff\n" + id_b + "\n", {id_a, id_b}},
        {"an id torn by a bad byte", id_a + "\n" + id_b.substr(0, 10) + "\xc3" + "\n" + id_c + "\n", {id_a, id_c}},
        {"an encoded surrogate and an overlong slash", "\xed\xa0\x80\n" + id_a + "\r\n\xc0\xaf\n", {id_a}},
        {"a bad last line without its line end", id_a + "\n" + id_b + "\xfe", {id_a}},
        {"text that is UTF-8 is kept, however odd", "\xc3\xa9t\xc3\xa9\n\n" + id_a, {"\xc3\xa9t\xc3\xa9", "", id_a}},
        {"a long line across reads, its CR at the end of one",
         std::string(65'535, 'x') + "\r\n" + id_a + "\n", {std::string(65'535, 'x'), id_a}},
        {"a bad byte far into a long line", filler + "\xff" + filler + "\n" + id_b + "\n", {id_b}},
        {"a good long line after a bad one", "\xff\n" + filler + "\n", {filler}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.file("read.txt");
        spit(path, c.text);
        auto marks = ops::load_read_marks(path);
        EXPECT_EQ(marks.ids, c.ids);
        // A mark appended now is there at the next start.
        const std::string more(64, 'd');
        ASSERT_TRUE(ops::mark_read(marks, more));
        auto expected = c.ids;
        expected.insert(more);
        EXPECT_EQ(ops::load_read_marks(path).ids, expected);
    }
}

TEST(ReadMarks, AppendsEachIdOnce) {
    TempDir dir;
    const fs::path path = dir.file("read.txt");
    auto marks = ops::load_read_marks(path);
    EXPECT_TRUE(ops::mark_read(marks, "aa"));
    EXPECT_FALSE(ops::mark_read(marks, "aa"));
    EXPECT_TRUE(ops::mark_read(marks, "bb"));
    EXPECT_EQ(slurp(path), "aa\nbb\n");

    // An id known from an earlier run appends nothing.
    auto again = ops::load_read_marks(path);
    EXPECT_FALSE(ops::mark_read(again, "bb"));
    EXPECT_EQ(slurp(path), "aa\nbb\n");
}

TEST(ReadMarks, StartsANewLineAfterAnUnendedOne) {
    TempDir dir;
    const fs::path path = dir.file("read.txt");
    spit(path, "aa");
    auto marks = ops::load_read_marks(path);
    ASSERT_TRUE(ops::mark_read(marks, "bb"));
    EXPECT_EQ(slurp(path), "aa\nbb\n");
    EXPECT_EQ(ops::load_read_marks(path).ids, (std::set<std::string>{"aa", "bb"}));
}

// An append that fails (a full disk) keeps its id waiting, and every one
// after it, in the order marked, and leaves no part of itself in the file;
// the first append that goes through writes them all, after the unended
// line it finds.
TEST(ReadMarks, AFailedAppendIsWrittenByTheNextOne) {
    TempDir dir;
    const fs::path path = dir.file("read.txt");
    const std::string earlier(4090, 'e');  // its line end never written
    spit(path, earlier);
    auto marks = ops::load_read_marks(path);
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    {
        // Room for a few bytes of the first record, not for all of it.
        FileSizeLimit limit(4096);
        const auto marked = ops::mark_read(marks, a);
        EXPECT_TRUE(marked);
        EXPECT_EQ(marked.written, std::unexpected(std::string("File too large")));
        EXPECT_EQ(slurp(path), earlier) << "no torn id";
        EXPECT_FALSE(ops::mark_read(marks, a)) << "marked all the same";
        EXPECT_FALSE(ops::mark_read(marks, b).written);
        EXPECT_EQ(marks.unwritten, (std::vector{a, b}));
        EXPECT_EQ(marks.ids, (std::set{earlier, a, b}));
        limit.lift();
        EXPECT_TRUE(ops::mark_read(marks, c).written);
    }
    EXPECT_TRUE(marks.unwritten.empty());
    EXPECT_EQ(slurp(path), earlier + "\n" + a + "\n" + b + "\n" + c + "\n");
    EXPECT_TRUE(ops::write_read_marks(marks)) << "nothing waits: nothing written";
    EXPECT_EQ(ops::load_read_marks(path).ids, marks.ids);
}

TEST(ReadMarks, UnwritableFileStillMarksInMemory) {
    TempDir dir;
    ops::ReadMarks marks{dir.path() / "missing" / "read.txt", {}};
    EXPECT_TRUE(ops::mark_read(marks, "aa"));
    EXPECT_EQ(marks.ids, std::set<std::string>{"aa"});
}

// ---- files that are not what they seem ----

// A named pipe in place of the key file or the read marks is never waited
// on, at start-up or when a message is opened: the key counts as damaged
// (no seed), the marks as unreadable (none), and marking a message read
// writes nothing into it (a failure to write, "not a regular file"). In a child process, so that a wait shows as a
// child that does not end within the limit, not as a test that hangs.
TEST(LocalFiles, NamedPipesInPlaceOfTheKeyAndTheReadMarksAreNotWaitedOn) {
    TempDir dir;
    const fs::path key = dir.file("lumetra.key"), read = dir.file("read.txt");
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
    const std::string id(64, 'c');

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int wrong = 0;
        if (ops::load_key(key) != std::unexpected(key.string() + ": not a 32-byte master")) wrong |= 1;
        auto started = Lumetra::init(dir.path());
        if (!started || started->model.seed || started->model.page != Page::Onboard ||
            !started->model.read.ids.empty())
            wrong |= 2;
        ops::ReadMarks marks = ops::load_read_marks(read);
        if (!marks.ids.empty()) wrong |= 4;
        // A failure to write, the mark waiting for a file it can go to.
        const auto marked = ops::mark_read(marks, id);
        if (!marked || !marks.ids.contains(id) || marked.written != std::unexpected(std::string("not a regular file")) ||
            marks.unwritten != std::vector{id})
            wrong |= 4;
        ::_exit(wrong);
    }
    int status = 0;
    using namespace std::chrono_literals;
    const bool ended = test_wait::turn_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "waited on a named pipe";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: key, 2: start-up, 4: read marks";
    // Neither was replaced or written into.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(key)));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(read)));
    const fs::path device = dir.file("device");
    fs::create_symlink("/dev/zero", device);  // a read of it would never end
    EXPECT_EQ(ops::load_key(device).error(), device.string() + ": not a 32-byte master");
    EXPECT_TRUE(ops::load_read_marks(device).ids.empty());
}

}  // namespace
