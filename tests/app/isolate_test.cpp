// A stranger's name inside a line: whatever it holds, it stays one isolated
// piece that cannot reorder the text around it.
#include <gtest/gtest.h>

#include <string>

#include "isolate.h"

namespace {

const std::string FSI = "\u2068";  // first strong isolate
const std::string PDI = "\u2069";  // pop directional isolate
const std::string RLI = "\u2067";
const std::string RLO = "\u202E";  // right-to-left override
const std::string BAD = "\uFFFD";

TEST(Isolated, EveryIsolateItOpensClosesInsideItsOwn) {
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
    };
    for (const Case& c : cases) EXPECT_EQ(isolated(c.in), c.out) << c.what;
}

}  // namespace
