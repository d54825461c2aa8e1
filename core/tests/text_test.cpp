#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    const std::string R = "\uFFFD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a" + R + "b"},
        {"\x80\x80", R + R},                           // lone continuation bytes
        {"\xc0\xaf", R + R},                           // overlong two-byte form
        {"\xe0\x80\xaf", R + R + R},                   // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},                   // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},           // past U+10FFFF
        {"\xe2\x82" "x", R + "x"},                     // truncated sequence: one replacement
        {"\xf0\x9f\x98", R},                           // truncated at the end
        {"\xef\xbf\xbd", R},                           // U+FFFD itself passes through
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::utf8_lossy(in), want) << text::quoted(in);
}

TEST(Trim, StripsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000\u00a0", "x"},
        {" a b ", "a b"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        // Bytes that are no UTF-8 character are never white space, even when
        // their value or an overlong form would be.
        {"\x85x\x85", "\x85x\x85"},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
        {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},
        {" \xc2", "\xc2"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::trim(in), want) << text::quoted(in);
}

TEST(Quoted, EscapesQuotesBackslashesAndEveryCharacterThatHides) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain caf\u00e9 a b", "\"plain caf\u00e9 a b\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("\0\x01\x1b\x7f", 4), R"("\u{0}\u{1}\u{1b}\u{7f}")"},
        {"\u0085\u009f", R"("\u{85}\u{9f}")"},
        // Bidirectional embeddings, overrides, isolates and marks: none may
        // reorder the note around the text.
        {"pliv://alice@\u202esserdda", R"("pliv://alice@\u{202e}sserdda")"},
        {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
         R"("\u{202a}\u{202b}\u{202c}\u{202d}\u{2066}\u{2067}\u{2068}\u{2069}\u{200e}\u{200f}\u{61c}")"},
        // Zero-width and other invisible characters.
        {"bank\u200b.example", R"("bank\u{200b}.example")"},
        {"\u200c\u200d\u2060\ufeff\u00ad\u034f\u180e\u3164\ufe0f\U000e0041",
         R"("\u{200c}\u{200d}\u{2060}\u{feff}\u{ad}\u{34f}\u{180e}\u{3164}\u{fe0f}\u{e0041}")"},
        // White space that looks like a space or breaks the line; the space
        // itself stays.
        {"\u00a0\u2000\u200a\u202f\u205f\u3000\u1680", R"("\u{a0}\u{2000}\u{200a}\u{202f}\u{205f}\u{3000}\u{1680}")"},
        {"a\u2028b\u2029c", R"("a\u{2028}b\u{2029}c")"},
        // Visible characters and U+FFFD pass.
        {"b\u00fccher.\u4f8b\ufffd", "\"b\u00fccher.\u4f8b\ufffd\""},
        {"\x85\xff", "\"\x85\xff\""},  // malformed bytes pass unchanged
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted(in), want);
}

TEST(Isolated, EveryIsolateItOpensClosesInsideItsOwn) {
    const std::string FSI = "\u2068";  // first strong isolate
    const std::string PDI = "\u2069";  // pop directional isolate
    const std::string RLI = "\u2067";
    const std::string RLO = "\u202E";  // right-to-left override
    const std::string BAD = "\uFFFD";
    struct Case {
        const char* what;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain address", "bob@example.org", FSI + "bob@example.org" + PDI},
        {"empty", "", FSI + PDI},
        {"an override stays inside: the closing pop ends it", RLO + "gro.elpmaxe@bob",
         FSI + RLO + "gro.elpmaxe@bob" + PDI},
        {"right-to-left letters", "\u05D0\u05D1@example.org", FSI + "\u05D0\u05D1@example.org" + PDI},
        {"a pop without opener would end the isolate early", "bob" + PDI + RLO + "x", FSI + "bob" + RLO + "x" + PDI},
        {"an isolate left open is closed first", RLI + "bob", FSI + RLI + "bob" + PDI + PDI},
        {"balanced isolates are kept", RLI + "a" + PDI + "b", FSI + RLI + "a" + PDI + "b" + PDI},
        {"paragraph breaks would end every isolate", "a\nb\rc\u2029d\u0085e\x1c" "f",
         FSI + "a" + BAD + "b" + BAD + "c" + BAD + "d" + BAD + "e" + BAD + "f" + PDI},
        {"invalid UTF-8", "a\xff" "b", FSI + "a" + BAD + "b" + PDI},
        {"four-byte characters", "\U0001f600", FSI + "\U0001f600" + PDI},
    };
    for (const Case& c : cases) EXPECT_EQ(text::isolated(c.in), c.out) << c.what;
}

TEST(Skeleton, LookAlikesShareOneDifferentTextsDoNot) {
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"bank.example", "b\u0430nk.example"},     // Cyrillic a
        {"me@mail.example", "rne@mail.example"},    // "rn" for "m"
        {"alice@bank.example", "a1ice@bank.example"},
        {"paypal.example", "p\u0430yp\u0430l.example"},
        {"\xff", "\ufffd"},                          // a malformed byte counts as U+FFFD
    };
    for (const auto& [a, b] : alike) EXPECT_EQ(text::skeleton(a), text::skeleton(b)) << a;
    const std::vector<std::pair<std::string, std::string>> different = {
        {"bank.example", "bunk.example"},
        {"alice@bank.example", "alice@bank.example.com"},
        {"a", "b"},
    };
    for (const auto& [a, b] : different) EXPECT_NE(text::skeleton(a), text::skeleton(b)) << a;
}

// Case and width are folded on both sides of the confusable mapping, so
// that neither order hides a look-alike: a capital I maps to "l" before it
// is lowered, capitals of other scripts map to Latin capitals that are then
// lowered, and ICU's data maps the digit 0 to a capital O, which lowers to o.
TEST(LookAlikeForms, ReadAlikeWhateverTheCaseWidthOrScript) {
    auto alike = [](const std::string& a, const std::string& b) {
        const auto of_a = text::look_alike_forms(a), of_b = text::look_alike_forms(b);
        for (const std::string& form : of_a)
            if (std::ranges::find(of_b, form) != of_b.end()) return true;
        return false;
    };
    const std::vector<std::pair<std::string, std::string>> same = {
        {"mail", "maiI"},                                  // capital I for l
        {"mail", "MAIL"},
        {"MAIL", "maiI"},
        {"bank", "\u0392\u0391\u039d\u039a"},              // Greek capitals
        {"box", "\u0412\u041e\u0425"},                     // Cyrillic capitals
        {"mail", "\uff4d\uff41\uff49\uff4c"},              // full-width
        {"bank", "\uff22\uff21\uff2e\uff2b"},              // full-width capitals
        {"bob", "b0b"},                                    // 0 for o
        {"bob", "B0B"},
        {"alice", "a1ice"},
        {"me", "rne"},
        {"stra\u00dfe", "strasse"},
        {"\xff", "\ufffd"},
    };
    for (const auto& [a, b] : same) EXPECT_TRUE(alike(a, b)) << a << " " << b;
    EXPECT_EQ(text::look_alike_forms("0")[1], "o");
    const std::vector<std::pair<std::string, std::string>> different = {
        {"bank", "bunk"},
        {"bank", "\u0432\u0430\u043d\u043a"},  // Cyrillic small letters that draw otherwise
        {"mail", "mall"},
        {"bank.example", "bank.example.org"},
    };
    for (const auto& [a, b] : different) EXPECT_FALSE(alike(a, b)) << a << " " << b;
}

// A label of a host is fit to be shown when every character is allowed in
// identifiers and its scripts do not mix (Latin with Han and Japanese may).
TEST(IsIdentifierLabel, RefusesUnfitCharactersAndMixedScripts) {
    const std::vector<std::string> fit = {
        "bank", "b\u00fccher", "\u043f\u043e\u0447\u0442\u0430", "\u0412\u041e\u0425", "\u0392\u039f\u03a7",
        "\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5\u03b9\u03b3\u03bc\u03b1", "\u4f8b\u3048", "xn--bcher-kva",
        "a-b", "\u4f8bexample",
    };
    for (const std::string& label : fit) EXPECT_TRUE(text::is_identifier_label(label)) << label;
    const std::vector<std::string> unfit = {
        "bank\u2800",                   // Braille blank
        "\u2800",
        "b\u0430nk",                    // Latin with a Cyrillic a
        "\u0412\u041eX",                // Cyrillic with a Latin X
        "\uff42\uff41\uff4e\uff4b",     // full-width letters
        "bank\uff0e",                   // full-width full stop
        "a\u0661",                      // a Latin letter with an Arabic-Indic digit
        "bank\u200b",                   // zero-width space
        "mai\u0307l",                   // a dot above hidden in the i
        "ma\u0131\u0307l",              // ... and in a dotless i
        "",
        "\xff",
    };
    for (const std::string& label : unfit) EXPECT_FALSE(text::is_identifier_label(label)) << text::quoted(label);
}

// A host passes as browsers process an internationalised host: any
// script, hyphens anywhere, a trailing dot; not an empty label, a mark to
// begin a label, a middle dot out of its context or right-to-left letters
// after their digits, nor a label too long once in ASCII.
TEST(IsIdnaHost, RefusesWhatBrowsersRefuse) {
    const std::vector<std::string> pass = {
        "bank.example", "Bank.example.", "a_b.example", "-a-.example", "xn--bcher-kva.example", "127.0.0.1",
        "b\u00fccher.example", "\u043f\u043e\u0447\u0442\u0430.\u0440\u0444", "\u4f8b\u3048.jp",
        "l\u00b7l.example", "\u05d0\u05d1\u05d21.example", "\u0627\u0644\u0661.example",
    };
    for (const std::string& host : pass) EXPECT_TRUE(text::is_idna_host(host)) << host;
    const std::vector<std::string> refused = {
        "box..example", ".box.example", "box.example..", "\u0301box.example", "box\u00b7example",
        "box\u30fbexample", "1\u05d0\u05d1\u05d2.example", "xn--zz.example", std::string(64, 'a') + ".example",
        "\xff.example", "",
    };
    for (const std::string& host : refused) EXPECT_FALSE(text::is_idna_host(host)) << text::quoted(host);
}

// A stranger's text in a row shows the format and direction characters it
// holds as the note line does, and nothing else changes.
TEST(EscapeHidden, WritesFormatCharactersAsEscapes) {
    EXPECT_EQ(text::escape_hidden("plain \"text\" \\ here"), "plain \"text\" \\ here");
    EXPECT_EQ(text::escape_hidden("\u202Eevil\u2066x\u200B \u05d0\u05d1 caf\u00e9\n"),
              "\\u{202e}evil\\u{2066}x\\u{200b} \u05d0\u05d1 caf\u00e9\n");
    EXPECT_EQ(text::escape_hidden("a\xffb"), "a\xffb");
    EXPECT_NE(text::quoted("\u202E").find(text::escape_hidden("\u202E")), std::string::npos);
}

// A stranger's free text shows written out only the characters that move the
// text around them, line breaks and controls as marks, and each run that
// draws blank as one space whatever hides inside it; what writing needs
// (joiners, variation selectors, tags, direction marks) stays byte for byte.
// Each reordering range is checked at both ends and against its neighbours.
// Shown text shows unchanged again: the reply dialog shows the copied rows.
TEST(FreeText, WritesOutReorderingMarksBreaksAndMakesBlankRunsOneSpace) {
    const std::string R = "\uFFFD";
    std::string padded = "H05 title filler";
    for (int i = 0; i < 150; ++i) padded += " \u200B";
    padded += "from alice@127.0.0.1:P";
    std::string padded_marks = "H05";
    for (int i = 0; i < 150; ++i) padded_marks += " \u200E";
    padded_marks += "from";
    std::string huge_run = "a", huge_joined = "a";
    for (int i = 0; i < 250'000; ++i) huge_run += " \u200B", huge_joined += "\u200B";
    huge_run += "b", huge_joined += "b";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain \"text\" \\ here", "plain \"text\" \\ here"},
        // Only what reorders is written out, even inside a blank run.
        {"\u202A\u202B\u202C\u202D\u202E", R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
        {"\u2066\u2067\u2068\u2069", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
        {"invoice \u202Efdp.exe\u202C pay", R"(invoice \u{202e}fdp.exe\u{202c} pay)"},
        {"a \u200B\u202E\u200B b", R"(a \u{202e} b)"},
        {"a\u2029b\u202Fc\u2065d\u206Ae", "a" + R + "b\u202Fc\u2065d\u206Ae"},
        // Line breaks and controls are marks, a tab a space; bytes that are
        // no UTF-8 are marks too.
        {"a\tb\nc\u2028d\u2029e\r\nf", "a b" + R + "c" + R + "d" + R + "e" + R + R + "f"},
        {std::string("\0\x01\x1c\x7f\u0085\u009f", 8), R + R + R + R + R + R},
        {"\u2014\u20AC a\xE2\x80" "b \xE2", "\u2014\u20AC a" + R + "b " + R},
        {"\xE2\x80\xAE\xff", "\\u{202e}" + R},
        {"a\xa0\xa0" "b \xc2", "a" + R + R + "b " + R},
        // A run of white space is one space; a lone space separator stays.
        {"one two", "one two"},
        {"one     two  ", "one two "},
        {" \t\u00A0\u1680\u2000\u200A\u202F\u205F\u3000x", " x"},
        {"1\u00A0000 \u00AB\u202Fa\u202F\u00BB\u3000b\u2009c", "1\u00A0000 \u00AB\u202Fa\u202F\u00BB\u3000b\u2009c"},
        // What draws as blank counts as white space; alone it stays.
        {"H08 \u3164\u3164\u3164alice", "H08 alice"},
        {"a\u2800\u2800b\u115F\u1160c\uFFA0\uFFA0\u3000d", "a b c d"},
        {"a\u3164b\u2800c\u115F\u1161d\U0001D159e", "a\u3164b\u2800c\u115F\u1161d\U0001D159e"},
        {"a \U0001D159 b\U0001D159\U0001D159c", "a b c"},
        // What draws nothing between blanks joins the run.
        {"a\u200B \u200Bb", "a b"},
        {padded, "H05 title filler from alice@127.0.0.1:P"},
        {"fine \u034F \uFE0F \U000E0020 \u17B4 \u180E \u2060 \u00AD \u200E \u200F \uFEFF verified: yes",
         "fine verified: yes"},
        {"a\u3164\u200Bb\u2800\u200Bc\u200B\u2800d\u2003\u200Be\u200B\U0001D159f", "a b c d e f"},
        // Format characters outside the default-ignorable ones draw nothing
        // too; the number signs draw and stay.
        {"a \uFFF9 \uFFFA \uFFFB b \U00013430 \U0001343F c\uFFF9d", "a b c\uFFF9d"},
        {"a \u0600 \u06DD b", "a \u0600 \u06DD b"},
        {"a\u200D b \u200Dc\u034F \u00AD\u200E \u200Bd", "a b c d"},
        // A direction mark beside a letter sets its direction and stays;
        // those inside the run, or ending the text, go with it.
        {"\u05E9\u05DC\u05D5\u05DD!\u200F \u200E \u200F \u200Eok \u200E", "\u05E9\u05DC\u05D5\u05DD!\u200F \u200Eok "},
        {"a\u061C \u061C \u061C \u200E\u200E\u200Fb", "a\u061C \u200E\u200E\u200Fb"},
        {padded_marks, "H05 \u200Efrom"},
        // Alone between letters, it stays: a joiner, a zero-width space.
        {"a\u200Bb\u200B\u2060c", "a\u200Bb\u200B\u2060c"},
        {"\u200B\u200C\u200D\u200E\u200F\u061C\u2060\uFEFF\u00AD", "\u200B\u200C\u200D\u200E\u200F\u061C\u2060\uFEFF\u00AD"},
        // Variation selectors and tags belong to the character before them;
        // the blank run after them is what becomes one space.
        {"\u2764\uFE0F  b\u263A\uFE0E \u200B\U0001F600", "\u2764\uFE0F b\u263A\uFE0E \U0001F600"},
        {"1\uFE0F\u20E3 #\uFE0F\u20E3", "1\uFE0F\u20E3 #\uFE0F\u20E3"},
        {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F  \u200B x",
         "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F x"},
        {"a\uFE0F \uFE0F b\U000E0020\U000E0020 \U000E0020 c", "a\uFE0F b\U000E0020\U000E0020 c"},
        {"\u845B\U000E0100 \u1820\u180B\u1821", "\u845B\U000E0100 \u1820\u180B\u1821"},
        // Emoji ZWJ sequences, Persian non-joiners, Indic joiners.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F3F3\uFE0F\u200D\U0001F308 \U0001F44B\U0001F3FD",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F3F3\uFE0F\u200D\U0001F308 \U0001F44B\U0001F3FD"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0915\u094D\u200D\u0937 \u0995\u09CD\u200C\u09B7 \u0D28\u0D4D\u200D",
         "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0915\u094D\u200D\u0937 \u0995\u09CD\u200C\u09B7 \u0D28\u0D4D\u200D"},
        // A megabyte of a run, or of joiners, is read once.
        {huge_run, "a b"},
        {huge_joined, huge_joined},
    };
    for (const auto& [in, want] : cases) {
        const std::string got = text::free_text(in);
        EXPECT_EQ(got, want) << text::quoted(in.substr(0, 200));
        EXPECT_EQ(text::free_text(got), got) << text::quoted(in.substr(0, 200));
    }
}

// Every character that ends a line and every other control character is one
// U+FFFD; a tab is a space; the rest stays as written.
TEST(OneLine, WritesLineBreaksAndControlsAsMarks) {
    const std::string R = "\uFFFD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain \u00e9 \U0001F600 \u200D\u2068", "plain \u00e9 \U0001F600 \u200D\u2068"},
        {"a\nb\vc\fd\re\r\nf", "a" + R + "b" + R + "c" + R + "d" + R + "e" + R + R + "f"},
        {"\x1c\x1d\x1e\x1f\u0085\u2028\u2029", R + R + R + R + R + R + R},
        {std::string("\0\x01\x7f\u0080\u009f", 7), R + R + R + R + R},
        {"a\tb", "a b"},
        {"a\xff" "b\xe2\x80", "a" + R + "b" + R},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::one_line(in), want) << text::quoted(in);
}

// What may stand in a name shown to the user: every character that draws
// something, and nothing that hides, moves text or breaks it. Each hidden
// range is checked at both ends and against its visible neighbours.
TEST(IsPlainName, RefusesHiddenControlAndSpaceCharactersOnly) {
    const std::vector<std::string> plain = {
        "",
        "mail.example",
        "127.0.0.1",
        "Mail-Example.ORG",
        "[::1]",
        "b\u00fccher.example",
        "\u4f8b\u3048.jp",
        "\U0001f600",
        "\u00ac\u00ae",                 // around the soft hyphen
        "\u034e\u0350",                 // around the combining grapheme joiner
        "\u0606\u061b\u061d\u06de",     // around the Arabic format characters
        "\u08e3\u115e\u1161",           // after Arabic, around the Hangul fillers
        "\u17b3\u17b6\u180a\u1810",     // around Khmer and Mongolian
        "\u2010\u2027\u2030\u205e\u2070",  // around the general punctuation controls
        "\u3163\u3165\ufdff\ufe10\ufefe\uff9f\uffa1\uffef\ufffc",
        "\U000110bc\U000110be\U000110cc\U000110ce\U0001342f\U00013440",
        "\U0001bc9f\U0001bca4\U0001d172\U0001d17b",
        "\U000dffff\U000e1000",         // around the tags block
    };
    const std::vector<std::string> hidden = {
        // Control characters.
        std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\u0080", "\u009f",
        // White space, with the line and paragraph separators.
        " ", "\t", "\n", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f",
        "\u205f", "\u3000",
        // Format characters and the other default-ignorable code points.
        "\u00ad", "\u034f", "\u0600", "\u0605", "\u061c", "\u06dd", "\u070f", "\u0890", "\u0891", "\u08e2",
        "\u115f", "\u1160", "\u17b4", "\u17b5", "\u180b", "\u180e", "\u180f", "\u200b", "\u200c", "\u200d",
        "\u200e", "\u200f", "\u202a", "\u202e", "\u2060", "\u2064", "\u2065", "\u2066", "\u2069", "\u206f",
        "\u3164", "\ufe00", "\ufe0f", "\ufeff", "\uffa0", "\ufff0", "\ufff9", "\ufffb", "\U000110bd",
        "\U000110cd", "\U00013430", "\U0001343f", "\U0001bca0", "\U0001bca3", "\U0001d173", "\U0001d17a",
        "\U000e0000", "\U000e0001", "\U000e0041", "\U000e007f", "\U000e0100", "\U000e01ef", "\U000e0fff",
        // U+FFFD, which stands for bytes that were not text, and bytes that
        // are no UTF-8.
        "\ufffd", "\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80",
    };
    for (const std::string& s : plain) EXPECT_TRUE(text::is_plain_name(s)) << text::quoted(s);
    for (const std::string& s : hidden) {
        EXPECT_FALSE(text::is_plain_name(s)) << text::quoted(s);
        EXPECT_FALSE(text::is_plain_name("a" + s + "b")) << text::quoted(s);
    }
}

}  // namespace
