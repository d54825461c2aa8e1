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
        if (account && *account) model.bound_at_start = (*account)->short_();
        model.page = model.bound_at_start ? Page::Mail : Page::Signup;
    }
    model.load_drafts();
    // An export cut short left its temporary file; no backup is under its
    // name but a whole one.
    ops::remove_write_leftovers(dir, ops::is_backup_name);
    model.read = ops::load_read_marks(dir / "read.txt");
    // The first snapshot runs without a busy state.
    if (model.page == Page::Mail) started.ops.push_back(PendingOp::Snapshot{model.read.ids});
    return started;
}

void Lumetra::load_drafts() {
    const auto path = dir / "drafts.txt";
    // A rewrite that was cut short left its temporary file; drafts.txt
    // itself is the old file or the new one, whole.
    ops::remove_write_leftovers(path);
    auto read = ops::read_drafts(path);
    drafts = std::move(read.drafts);
    unread_drafts_ = !read.whole;
    // A send still marked as running was cut short by the end of its
    // process: it may have gone out. The record says so from now on.
    bool cut_short = false;
    for (ops::Draft& d : drafts) {
        if (!d.sending) continue;
        d.sending = false;
        d.maybe_delivered = true;
        cut_short = true;
    }
    if (cut_short) note_(std::string(SENDS_CUT_SHORT));
    // A file that could not be read whole is set aside now and rewritten
    // from what was read, so that the user hears of it at once. Unwritten,
    // the next start finds the same.
    if (cut_short || unread_drafts_) save_drafts(/*keep_note=*/true);
}
