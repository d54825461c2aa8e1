// Applying the result of a background operation to the model.
#include <algorithm>

#include "model.h"

namespace {
using handling::overloaded;
}  // namespace

std::vector<PendingOp> Lumetra::apply(OpResult result) {
    // A fetch stops only when the user cancels it or its own result lands;
    // the result of any other operation leaves it running.
    if (const auto* g = std::get_if<OpResult::Generic>(&result.v); g && g->fetch) fetching = false;
    if (!fetching) stop->store(true);
    busy.reset();

    std::vector<PendingOp> next;
    std::visit(overloaded{
                   [&](OpResult::SnapshotLoaded& r) {
                       if (!r.value) return fail(std::move(r.value.error()));
                       lists = r.value->lists;
                       snapshot = std::move(*r.value);
                   },
                   [&](OpResult::Generic& r) {
                       if (r.binding && bindings_running > 0) --bindings_running;
                       if (!r.value) return fail(std::move(r.value.error()));
                       // The message was sent: its draft has done its work.
                       if (r.draft) {
                           const auto it = std::ranges::find(drafts, *r.draft, &ops::Draft::id);
                           if (it != drafts.end()) {
                               drafts.erase(it);
                               save_drafts();
                           }
                       }
                       note_(std::move(*r.value));
                       if (auto op = refresh()) next.push_back(std::move(*op));
                   },
                   [&](OpResult::PinOffered& r) {
                       if (!r.value) return fail(std::move(r.value.error()));
                       if (!*r.value) return note_("This server's key is already pinned.");
                       offer = std::move(**r.value);
                       note_("The server presented this key. Pin it only if the fingerprint matches what the "
                             "operator published.");
                   },
                   [&](OpResult::Pinned& r) {
                       if (!r.value) return fail(std::move(r.value.error()));
                       note_("server key pinned");
                   },
                   [&](OpResult::Exported& r) {
                       if (!r.value) return fail(std::move(r.value.error()));
                       exported = std::move(r.value->second);
                       note_(std::move(r.value->first));
                   },
               },
               result.v);

    // A fetch still in flight keeps its busy state: no second fetch starts
    // beside it, and its ticks go on growing the lists.
    if (fetching) busy = "fetching";
    return next;
}
