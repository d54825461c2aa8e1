// Start-up of the model: the store, the seed, the account, the drafts, the
// read marks and the first page.
#include <algorithm>

#include <fmt/format.h>

#include "model.h"

Outcome<Lumetra::Started> Lumetra::init(const std::filesystem::path& dir, Hooks hooks) {
    const auto db = dir / "lumetra.db";
    auto store = Store::open(db.string());
    if (!store) return std::unexpected(fmt::format("cannot open {}: {}", db.string(), store.error().fmt()));

    Started started{Lumetra(dir, std::move(*store), std::move(hooks)), {}};
    Lumetra& model = started.model;
    // A key file that is missing or damaged leaves the model without a
    // seed; the file is left as it is until an identity is made.
    if (auto seed = ops::load_key(dir / "lumetra.key")) model.seed = *seed;
    if (!model.seed) {
        model.page = Page::Onboard;
    } else {
        auto account = model.store.account();
        model.page = account && *account ? Page::Mail : Page::Signup;
    }
    model.drafts = ops::load_drafts(dir / "drafts.txt");
    if (std::ranges::any_of(model.drafts, &ops::Draft::sending)) model.note_(std::string(SENDS_CUT_SHORT));
    model.read = ops::load_read_marks(dir / "read.txt");
    // The first snapshot runs without a busy state.
    if (model.page == Page::Mail) started.ops.push_back(PendingOp::Snapshot{model.read.ids});
    return started;
}
