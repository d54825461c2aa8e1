// Applying the result of a background operation to the model.
#include <algorithm>

#include <fmt/format.h>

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
                       name_opened_afresh();
                       snapshot = std::move(*r.value);
                   },
                   [&](OpResult::Generic& r) {
                       if (r.binding && bindings_running > 0) --bindings_running;
                       // A drafts file that cannot be rewritten is told after
                       // the operation's own line, which it must not hide.
                       const bool done = r.value.has_value();
                       std::optional<std::string> unsaved;
                       if (r.draft) unsaved = settle_send(*r.draft, done, r.maybe_delivered);
                       std::string text = done ? std::move(*r.value) : std::move(r.value.error());
                       // Back in Drafts but perhaps delivered, now or by an
                       // earlier try: say so before it is sent again.
                       const bool marked = r.draft && !done && std::ranges::any_of(drafts, [&](const ops::Draft& d) {
                                               return d.id == *r.draft && d.maybe_delivered;
                                           });
                       if (marked) text = fmt::format("{}. {}", text, SEND_UNANSWERED);
                       if (unsaved) text = fmt::format("{}; {}", text, *unsaved);
                       if (!done || unsaved)
                           fail(std::move(text));
                       else
                           note_(std::move(text));
                       if (!done) return;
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

// The outcome of a send reaches its draft: sent, it has done its work; not
// sent, it is a draft again, marked when the message may have reached the
// server all the same (or had before). The failure of rewriting drafts.txt,
// if any (the file then still holds the draft marked as being sent).
std::optional<std::string> Lumetra::settle_send(const std::string& draft, bool sent, bool maybe_delivered) {
    const auto it = std::ranges::find(outbox, draft, &ops::Draft::id);
    if (it == outbox.end()) return std::nullopt;
    ops::DraftChanges changes;
    if (sent) {
        changes.remove.push_back(it->id);
    } else {
        it->sending = false;
        it->owner.clear();
        it->maybe_delivered = it->maybe_delivered || maybe_delivered;
        drafts.push_back(*it);
        changes.put.push_back(std::move(*it));
    }
    outbox.erase(it);
    if (outbox.empty()) send_timeout = 0;
    if (auto saved = write_drafts(changes); !saved) return std::move(saved.error());
    return std::nullopt;
}
