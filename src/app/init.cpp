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
    model.load_drafts();
    model.read = ops::load_read_marks(dir / "read.txt");
    // The first snapshot runs without a busy state.
    if (model.page == Page::Mail) started.ops.push_back(PendingOp::Snapshot{model.read.ids});
    return started;
}

void Lumetra::load_drafts() {
    drafts = ops::load_drafts(dir / "drafts.txt");
    // A send still running in another process (a window closed moments ago
    // may still wait for one) is that process's to settle: not shown here.
    std::erase_if(drafts, [&](const ops::Draft& d) { return d.sending && ops::send_lease_held(dir, d.owner); });
    // A send whose process is gone was cut short: it may have gone out. The
    // record says so from now on, in place of the dead process's mark.
    ops::DraftChanges cut_short;
    for (ops::Draft& d : drafts) {
        if (!d.sending) continue;
        d.sending = false;
        d.owner.clear();
        d.maybe_delivered = true;
        cut_short.put.push_back(d);
    }
    ops::clear_dead_leases(dir);
    if (cut_short.put.empty()) return;
    note_(std::string(SENDS_CUT_SHORT));
    (void)write_drafts(cut_short);  // unwritten, the next start finds the same
}
