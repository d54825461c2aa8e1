// Moving between folders and pages, opening messages and drafts, the fetch
// and its ticks, and deleting.
#include "model.h"

namespace {
using handling::overloaded;
using Ops = std::vector<PendingOp>;

// Turns an optional operation into a list of zero or one.
Ops maybe(std::optional<PendingOp> op) {
    Ops out;
    if (op) out.push_back(std::move(*op));
    return out;
}

}  // namespace

std::vector<PendingOp> Lumetra::handle_mail(Message& message) {
    // Stashes the draft, drops the opened message and both selections; pages at or after
    // Page::Mail in enum order also ask for a refresh.
    auto go = [&](Page next) -> Ops {
        stash_draft();
        page = next;
        opened.reset();
        own_selected = false;
        selected_contact.reset();
        if (page >= Page::Mail) return maybe(refresh());
        return {};
    };
    return std::visit(
        overloaded{
            [&](Message::GotoMail& m) -> Ops {
                stash_draft();
                // The draft is stashed even when the same folder is already shown, which returns
                // without a refresh.
                if (page == Page::Mail && folder == m.folder) return {};
                page = Page::Mail;
                folder = m.folder;
                opened.reset();
                own_selected = false;
                selected_contact.reset();
                return maybe(refresh());
            },
            [&](Message::Goto& m) -> Ops { return go(m.page); },
            [&](Message::SetUpPressed&) -> Ops {
                // With nothing missing the page stays as it is.
                switch (missing()) {
                    case Missing::Identity: return go(Page::Onboard);
                    case Missing::Address: return go(Page::Signup);
                    case Missing::Nothing: break;
                }
                return {};
            },
            [&](Message::MessageSelected& m) -> Ops {
                own_selected = false;
                selected_contact.reset();
                // Drafts open through open_draft; every other folder goes through select_message.
                if (m.folder == Folder::Drafts)
                    open_draft(m.id);
                else
                    select_message(m.folder, m.id);
                return {};
            },
            [&](Message::FetchPressed&) -> Ops {
                stash_draft();
                if (!seed) {
                    fail(std::string(NO_IDENTITY));
                    return {};
                }
                // Queued only when start() allows; the op carries the shared stop flag that
                // FetchCancelled raises.
                if (!start()) return {};
                return queue(PendingOp::Fetch{stop});
            },
            [&](Message::FetchCancelled&) -> Ops {
                // Raised only while busy; otherwise a cancel does nothing.
                if (busy) stop->store(true);
                return {};
            },
            [&](Message::FetchTick&) -> Ops {
                // Ticks reread the lists only while busy is "fetching"; a tick that arrives after
                // the fetch has ended changes nothing.
                if (busy == "fetching") reread_lists();
                return {};
            },
            [&](Message::DeletePressed&) -> Ops {
                if (!opened) return {};
                dialog = Dialog::Delete{opened->second.id, opened->second.kept, opened->first};
                return {};
            },
            [&](Message::DeleteConfirmed& m) -> Ops {
                // The dialog is cleared whatever its kind, so a confirm meeting another dialog
                // discards it and queues nothing.
                auto taken = std::exchange(dialog, std::nullopt);
                if (!taken) return {};
                const auto* d = std::get_if<Dialog::Delete>(&taken->v);
                if (!d) return {};
                // Deleting everywhere needs both the user's choice and a message that is kept.
                return queue(PendingOp::Delete{d->id, d->kept && m.everywhere, d->folder});
            },
            [&](Message::DeleteCancelled&) -> Ops {
                dialog.reset();
                return {};
            },
            [](auto&) -> Ops { return {}; },
        },
        message.v);
}
