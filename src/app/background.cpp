#include "background.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "client.h"
#include "text.h"
#include "ops.h"

namespace background {

namespace {

template <class>
inline constexpr bool always_false = false;

// A core error as the note line shows it.
template <class T>
Outcome<T> explained(Result<T> result) {
    if (!result) return std::unexpected(ops::explain(std::move(result.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The note of a registration that found the name bound to the user's key
// already (an earlier one whose answer was lost).
constexpr std::string_view REGISTERED_BEFORE = "registered; the name was already bound to this key";

// The first characters of a key's base32 text that the rotation note shows.
constexpr std::size_t ROTATED_KEY_PREFIX = 12;

// A server key typed at sign-up is pinned before the server is contacted, so
// that registering or recalling runs over a pinned channel and the address
// can fetch at once; the pin stays when the operation then fails. An empty
// text pins nothing.
Outcome<void> pin_typed_key(const Captures& c, const Address& address, const std::string& text) {
    if (text.empty()) return {};
    auto key = ops::parse_key(text);
    if (!key) return std::unexpected(std::move(key.error()));
    return explained(c.store.pin_server(address.host, address.port, *key));
}

// A change of the account that failed after its request went out says that
// the server may hold it all the same, as a send says that its message may
// have been delivered.
Outcome<std::string> maybe_changed(Outcome<std::string> outcome, SendStage stage, std::string_view what,
                                   std::string_view next) {
    if (outcome || stage == SendStage::NotSent) return outcome;
    const auto caution = stage == SendStage::Unanswered ? CHANGE_UNANSWERED : CHANGE_NOT_KEPT;
    std::string& text = outcome.error();
    text = fmt::format("{}{} {}", text, text.ends_with('.') ? "" : ".",
                       fmt::format(fmt::runtime(caution), what, next));
    return outcome;
}

constexpr std::string_view NEXT_OPERATION = "the next operation on the server";
constexpr std::string_view TOKENS = "new set of accept tokens";

Outcome<std::string> register_(const Captures& c, const PendingOp::Register& op) {
    if (!c.seed) return std::unexpected(std::string(NO_IDENTITY));
    if (auto pinned = pin_typed_key(c, op.address, op.key); !pinned) return std::unexpected(std::move(pinned.error()));
    std::optional<std::string_view> invite;
    if (op.invite) invite = *op.invite;
    auto stage = SendStage::NotSent;
    auto registered = ops::register_(c.store, c.seed, op.address, invite, c.timeout, &stage);
    if (!registered)
        return maybe_changed(std::unexpected(std::move(registered.error())), stage, "registration", "registering again");
    return *registered ? std::string(REGISTERED_BEFORE) : std::string("registered");
}

Outcome<std::string> recall(const Captures& c, const PendingOp::Recall& op) {
    if (!c.seed) return std::unexpected(std::string(NO_IDENTITY));
    if (auto pinned = pin_typed_key(c, op.address, op.key); !pinned) return std::unexpected(std::move(pinned.error()));
    auto index = explained(client::restore(c.store, *c.seed, op.address, c.timeout));
    if (!index) return std::unexpected(std::move(index.error()));
    return fmt::format("restored at rotation {}", *index);
}

// Adds to an operation's note, its success or its failure, that it brought
// the store up to the own server's rotation before it went on.
Outcome<std::string> with_catch_up(Outcome<std::string> outcome, const ops::CaughtUp& caught_up) {
    if (!caught_up) return outcome;
    const std::string said = "; " + fmt::format(fmt::runtime(ops::CAUGHT_UP_NOTE), *caught_up);
    (outcome ? *outcome : outcome.error()) += said;
    return outcome;
}

// Runs an operation that may learn or import a contact, then brings the
// server's accept tokens in line with what that contact took (a name that an
// acceptance held under another key); a failed upload is added to the note.
// An operation that failed may have learned its contact first (a send that
// fails after the recipient's key was saved), so it is followed too.
Outcome<std::string> following_tokens(const Captures& c, const std::function<Outcome<std::string>()>& operation) {
    const auto before = ops::tokens_due(c.store, c.seed);
    auto outcome = operation();
    if (auto failed = ops::follow_tokens(c.store, c.seed, before, c.timeout))
        (outcome ? *outcome : outcome.error()) += fmt::format("; {}", *failed);
    return outcome;
}

// Turns an outcome into the note text `describe` gives its value.
template <class T, class F>
Outcome<std::string> noted(Outcome<T> outcome, F describe) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>)
        return describe();
    else
        return describe(*outcome);
}

OpResult run(const Captures& c, const PendingOp& pending) {
    return std::visit(
        [&](const auto& op) -> OpResult {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, PendingOp::Snapshot>) {
                return OpResult::SnapshotLoaded{ops::snapshot(c.store, c.seed, op.read)};
            } else if constexpr (std::is_same_v<Op, PendingOp::Register>) {
                return OpResult::generic(pending, register_(c, op));
            } else if constexpr (std::is_same_v<Op, PendingOp::Recall>) {
                return OpResult::generic(pending, recall(c, op));
            } else if constexpr (std::is_same_v<Op, PendingOp::LearnKey>) {
                auto learnt = ops::learn_key(c.store, op.address, LEARN_KEY_TIMEOUT);
                if (!learnt) return OpResult::PinOffered{std::unexpected(std::move(learnt.error()))};
                std::optional<std::pair<Address, Key32>> offer;
                if (*learnt) offer.emplace(op.address, **learnt);
                return OpResult::PinOffered{std::move(offer)};
            } else if constexpr (std::is_same_v<Op, PendingOp::Pin>) {
                return OpResult::Pinned{explained(c.store.pin_server(op.address.host, op.address.port, op.key))};
            } else if constexpr (std::is_same_v<Op, PendingOp::Fetch>) {
                // A fetch always has the model's flag; a lone one never stops.
                static const std::atomic<bool> never{false};
                const std::atomic<bool>& stop = op.stop ? *op.stop : never;
                ops::CaughtUp caught_up;
                auto fetched = ops::fetch(c.store, c.seed, stop, c.timeout, &caught_up);
                return OpResult::generic(pending, with_catch_up(std::move(fetched), caught_up));
            } else if constexpr (std::is_same_v<Op, PendingOp::Send>) {
                std::optional<std::string> subject;
                if (!op.subject.empty()) subject = op.subject;
                auto stage = SendStage::NotSent;
                auto sent = following_tokens(c, [&] {
                    return ops::send(c.store, c.seed, op.to, std::move(subject), op.body, op.reply, op.headers,
                                     c.timeout, &stage);
                });
                const bool maybe_delivered = !sent && stage != SendStage::NotSent;
                OpResult result = OpResult::generic(pending, std::move(sent));
                std::get<OpResult::Generic>(result.v).maybe_delivered = maybe_delivered;
                return result;
            } else if constexpr (std::is_same_v<Op, PendingOp::Delete>) {
                ops::CaughtUp caught_up;
                auto deleted = noted(
                    ops::delete_(c.store, c.seed, op.id, op.folder, op.everywhere, c.timeout, &caught_up),
                    [] { return std::string("deleted"); });
                return OpResult::generic(pending, with_catch_up(std::move(deleted), caught_up));
            } else if constexpr (std::is_same_v<Op, PendingOp::Accept>) {
                ops::CaughtUp caught_up;
                auto stage = SendStage::NotSent;
                auto accepted =
                    noted(ops::accept_contact(c.store, c.seed, op.address, op.key, c.timeout, &caught_up, &stage),
                          [&] {
                              return fmt::format("accepted {}{}", text::isolated(op.address),
                                                 op.over_another
                                                     ? "; another key was accepted under that name before"
                                                     : "");
                          });
                return OpResult::generic(
                    pending, maybe_changed(with_catch_up(std::move(accepted), caught_up), stage, TOKENS, NEXT_OPERATION));
            } else if constexpr (std::is_same_v<Op, PendingOp::Block>) {
                ops::CaughtUp caught_up;
                auto stage = SendStage::NotSent;
                auto blocked =
                    noted(ops::block_contact(c.store, c.seed, op.address, op.key, c.timeout, &caught_up, &stage),
                          [&](bool changed) {
                              return changed ? fmt::format("blocked {}", text::isolated(op.address))
                                             : fmt::format("{} was not blocked", text::isolated(op.address));
                          });
                return OpResult::generic(
                    pending, maybe_changed(with_catch_up(std::move(blocked), caught_up), stage, TOKENS, NEXT_OPERATION));
            } else if constexpr (std::is_same_v<Op, PendingOp::ImportContact>) {
                return OpResult::generic(pending, following_tokens(c, [&] {
                                             return noted(ops::import_contact(c.store, op.text), [](const auto& got) {
                                                 return fmt::format("imported {} (verified)",
                                                                    text::isolated(got.first));
                                             });
                                         }));
            } else if constexpr (std::is_same_v<Op, PendingOp::Rotate>) {
                ops::CaughtUp caught_up;
                auto stage = SendStage::NotSent;
                auto rotated = noted(ops::rotate(c.store, c.seed, c.timeout, &caught_up, &stage), [](const auto& done) {
                    return fmt::format("rotated to index {}; new key {}\u2026", done.first,
                                       done.second.substr(0, ROTATED_KEY_PREFIX));
                });
                return OpResult::generic(pending, maybe_changed(with_catch_up(std::move(rotated), caught_up), stage,
                                                                "rotation", NEXT_OPERATION));
            } else if constexpr (std::is_same_v<Op, PendingOp::Unpin>) {
                return OpResult::generic(pending, noted(ops::unpin(c.store, op.server),
                                                        [&] { return fmt::format("unpinned {}", text::isolated(op.server)); }));
            } else if constexpr (std::is_same_v<Op, PendingOp::Export>) {
                if (before_export) before_export();
                auto exported = ops::export_backup(c.store, c.seed, op.dir.string());
                if (!exported) return OpResult::Exported{std::unexpected(std::move(exported.error()))};
                return OpResult::Exported{std::pair(fmt::format("backup written to {}", exported->first),
                                                    std::move(exported->second))};
            } else if constexpr (std::is_same_v<Op, PendingOp::ImportBackup>) {
                return OpResult::generic(pending,
                                         following_tokens(c, [&] { return ops::import_backup(c.store, c.seed, op.text); }));
            } else {
                static_assert(always_false<Op>, "every operation kind has its task");
            }
        },
        pending.v);
}

// The failure result that stands in for a task that faulted. The fault's
// own text also goes to standard error, as every fault's does.
OpResult fault(const PendingOp& op, const char* what) noexcept {
    std::fprintf(stderr, "%s\n", what ? what : "internal error");
    try {
        return OpResult::failure(op, what ? fmt::format("internal error: {}", what) : "internal error");
    } catch (...) {
        // Out of memory even for the text: the model still learns that
        // the operation ended.
        return OpResult::failure(op, {});
    }
}

}  // namespace

OpResult run_op(const Captures& captures, const PendingOp& op) noexcept {
    try {
        return run(captures, op);
    } catch (const std::exception& e) {
        return fault(op, e.what());
    } catch (...) {
        return fault(op, nullptr);
    }
}

void spawn_task(PendingOp op, runtime::Sender sender, std::function<OpResult(const PendingOp&)> body) {
    runtime::spawn_blocking([op = std::move(op), sender = std::move(sender), body = std::move(body)]() mutable {
        std::optional<OpResult> result;
        try {
            result.emplace(body(op));
        } catch (const std::exception& e) {
            result.emplace(fault(op, e.what()));
        } catch (...) {
            result.emplace(fault(op, nullptr));
        }
        try {
            sender.post(std::move(*result));  // refused once the component is gone: dropped
        } catch (...) {
        }
    });
}

void run_fetch_ticker(const std::atomic<bool>& stop, std::chrono::milliseconds period,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<void()>& tick) {
    auto raised = [&] { return stop.load(std::memory_order_relaxed); };
    if (raised()) return;
    for (;;) {
        sleep(period);
        if (raised()) return;
        tick();
        if (raised()) return;
    }
}

void start_fetch_ticker(std::shared_ptr<const std::atomic<bool>> stop, runtime::Sender sender,
                        std::chrono::milliseconds period) {
    runtime::spawn_thread([stop = std::move(stop), sender = std::move(sender), period] {
        run_fetch_ticker(
            *stop, period, [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); },
            [&] {
                try {
                    sender.post(Message::FetchTick{});  // refused after shutdown: ignored
                } catch (...) {
                }
            });
    });
}

}  // namespace background

namespace view {

namespace {

// The kinds that never touch the identity get no copy of the seed (an
// imported contact may change the accept tokens, which take it).
bool uses_seed(const PendingOp& op) {
    return !std::holds_alternative<PendingOp::LearnKey>(op.v) && !std::holds_alternative<PendingOp::Pin>(op.v) &&
           !std::holds_alternative<PendingOp::Unpin>(op.v);
}

}  // namespace

void spawn_op(const Lumetra& model, PendingOp op, const runtime::Sender& sender) {
    background::Captures captures{model.store, uses_seed(op) ? model.seed : Seed(), model.timeout};
    if (auto* fetch = std::get_if<PendingOp::Fetch>(&op.v); fetch && fetch->stop)
        background::start_fetch_ticker(fetch->stop, sender);
    background::spawn_task(std::move(op), sender, [captures = std::move(captures)](const PendingOp& pending) {
        return background::run_op(captures, pending);
    });
}

}  // namespace view
