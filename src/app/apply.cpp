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
                       if (r.account_change && account_changes_running > 0) {
                           if (!r.value) ++failed_account_changes;
                           if (--account_changes_running == 0) account_change_timeout = 0;
                       }
                       // A drafts file that cannot be rewritten is told after
                       // the operation's own line, which it must not hide.
                       const bool done = r.value.has_value();
                       std::optional<DraftsNews> drafts_news;
                       if (r.draft) drafts_news = settle_send(*r.draft, done, r.maybe_delivered);
                       std::string text = done ? std::move(*r.value) : std::move(r.value.error());
                       // Back in Drafts, perhaps delivered (now or by an
                       // earlier try): said, so that a failure is never
                       // taken for a send, and before it is sent again.
                       const auto back = std::ranges::find(drafts, r.draft, [](const ops::Draft& d) {
                           return std::optional(d.id);
                       });
                       if (r.draft && !done && back != drafts.end())
                           text = fmt::format("{}. {}", text, back->maybe_delivered ? SEND_UNANSWERED : SEND_REFUSED);
                       const bool unsaved = drafts_news && drafts_news->failed;
                       // A story of its own, which a rewrite that makes it
                       // good can take the place of.
                       if (drafts_news)
                           text = fmt::format("{}{} {}", text, text.ends_with('.') ? "" : ".", drafts_news->text);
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
                       if (exports_running > 0) --exports_running;
                       if (!r.value) {
                           ++failed_exports;
                           return fail(std::move(r.value.error()));
                       }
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
// server all the same (or had before). What rewriting drafts.txt has to
// tell, if anything (after a failure the file still holds the draft marked
// as being sent, until a later rewrite succeeds).
std::optional<Lumetra::DraftsNews> Lumetra::settle_send(const std::string& draft, bool sent, bool maybe_delivered) {
    const auto it = std::ranges::find(outbox, draft, &ops::Draft::id);
    if (it == outbox.end()) return std::nullopt;
    if (!sent) {
        it->sending = false;
        it->maybe_delivered = it->maybe_delivered || maybe_delivered;
        drafts.push_back(std::move(*it));
        ++failed_sends;
    }
    outbox.erase(it);
    if (outbox.empty()) send_timeout = 0;
    auto news = write_drafts();
    if (news && news->failed) behind();
    return news;
}
