// Onboarding (creating or restoring the seed), the sign-up page and the
// server-key offer.
#include <fmt/format.h>

#include "crypto.h"
#include "model.h"
#include "text.h"

namespace {

// The seed of a bound account names the user at its server; replacing it
// would strand the address and every message sealed to it.
constexpr std::string_view SEED_BOUND = "an address is bound to this seed; it cannot be replaced";
// A registration or recall binds the address to the seed it was queued with,
// whatever the key file holds by the time the server answers.
constexpr std::string_view SEED_BINDING = "an address is being bound to this seed; wait for the outcome";
// A seed replaced without an account in the store may still be the one a
// server bound a name to (a registration whose answer was lost, a restore
// not yet bound): it is kept, and the note says where.
constexpr std::string_view SEED_KEPT = "The seed it replaces is kept as {}.";
// A create or restore that failed: what was not done, why, and where the
// former seed is, which the failure left where it was.
constexpr std::string_view NOT_CREATED = "No identity was created";
constexpr std::string_view NOT_RESTORED = "The seed was not restored";
constexpr std::string_view KEY_NOT_WRITTEN = "{}: could not write lumetra.key: {}.";
constexpr std::string_view SEED_NOT_KEPT = "{}: the seed in lumetra.key could not be kept aside ({}).";
constexpr std::string_view FORMER_SEED_HELD = "lumetra.key still holds the former seed.";
constexpr std::string_view FORMER_SEED_KEPT = "The former seed is kept as {}.";

// The note, with where the replaced seed went, if one was.
std::string with_kept(std::string_view note, const std::optional<std::filesystem::path>& kept) {
    if (!kept) return std::string(note);
    return fmt::format("{} {}", note, fmt::format(fmt::runtime(SEED_KEPT), kept->string()));
}

using handling::overloaded;

}  // namespace

// True, with the refusal on the note line, when a registration or recall is
// running, or the store is bound to an account (or cannot tell).
bool Lumetra::seed_is_held() {
    if (bindings_running > 0) {
        fail(std::string(SEED_BINDING));
        return true;
    }
    auto account = store.account();
    if (!account) {
        fail(ops::explain(std::move(account.error())));
        return true;
    }
    if (!*account) return false;
    fail(std::string(SEED_BOUND));
    return true;
}

Outcome<std::optional<std::filesystem::path>> Lumetra::write_seed(const Key32& next, std::string_view not_done) {
    const auto key_path = dir / "lumetra.key";
    // The same seed again, and the file holds it still (it may have gone
    // meanwhile): nothing to write, nothing to keep.
    if (seed == next && ops::load_key(key_path) == next) return std::nullopt;
    auto written = ops::replace_key(key_path, next, now());
    if (written) return std::move(*written);
    const ops::SeedNotWritten& failed = written.error();
    std::string text = fmt::format(fmt::runtime(failed.keeping ? SEED_NOT_KEPT : KEY_NOT_WRITTEN), not_done,
                                   failed.error);
    if (failed.kept)
        text += " " + fmt::format(fmt::runtime(FORMER_SEED_KEPT), failed.kept->string());
    else if (ops::load_key(key_path))
        text += fmt::format(" {}", FORMER_SEED_HELD);
    return std::unexpected(std::move(text));
}

std::vector<PendingOp> Lumetra::handle_onboard(Message& message) {
    return std::visit(
        overloaded{
            [&](Message::OnboardCreate&) -> std::vector<PendingOp> {
                if (seed_is_held()) return {};
                const Key32 fresh = hooks.new_seed();
                auto written = write_seed(fresh, NOT_CREATED);
                if (!written) {
                    fail(std::move(written.error()));
                    return {};
                }
                seed = fresh;
                onboard.created = crypto::b32(fresh);
                onboard.stage = OnboardStage::Created;
                note_(with_kept("Identity created. Write the seed down; it is the only secret.", *written));
                return {};
            },
            [&](Message::OnboardRestore&) -> std::vector<PendingOp> {
                onboard.stage = OnboardStage::Restore;
                return {};
            },
            [&](Message::OnboardBack&) -> std::vector<PendingOp> {
                onboard.stage = OnboardStage::Start;
                return {};
            },
            [&](Message::OnboardSeedChanged& m) -> std::vector<PendingOp> {
                onboard.seed_text = std::move(m.text);
                return {};
            },
            [&](Message::OnboardRestoreFromSeed&) -> std::vector<PendingOp> {
                auto parsed = ops::parse_seed(onboard.seed_text);
                if (!parsed) {
                    fail(std::move(parsed.error()));
                    return {};
                }
                // Only a seed held now can be replaced: without one (the key
                // file lost or damaged) restoring is how the user recovers a
                // bound account. Typing the held seed itself again is harmless.
                if (seed && seed != *parsed && seed_is_held()) return {};
                auto written = write_seed(*parsed, NOT_RESTORED);
                if (!written) {
                    fail(std::move(written.error()));
                    return {};
                }
                seed = *parsed;
                signup.from_onboarding = true;
                page = Page::Signup;
                note_(with_kept("Seed restored. Bind a username or recall an address.", *written));
                return {};
            },
            [&](Message::OnboardSeedSaved&) -> std::vector<PendingOp> {
                signup.from_onboarding = true;
                page = Page::Signup;
                return {};
            },
            [&](Message::SignupUserChanged& m) -> std::vector<PendingOp> {
                signup.user = std::move(m.text);
                return {};
            },
            [&](Message::SignupHostChanged& m) -> std::vector<PendingOp> {
                signup.host = std::move(m.text);
                return {};
            },
            [&](Message::SignupInviteChanged& m) -> std::vector<PendingOp> {
                signup.invite = std::move(m.text);
                return {};
            },
            [&](Message::SignupKeyChanged& m) -> std::vector<PendingOp> {
                signup.key = std::move(m.text);
                return {};
            },
            [&](Message::SignupBack&) -> std::vector<PendingOp> {
                page = Page::Onboard;
                return {};
            },
            [&](Message::SignupLearnKey&) -> std::vector<PendingOp> {
                auto address = signup_address();
                if (!address) {
                    fail("enter user and host first");
                    return {};
                }
                return queue(PendingOp::LearnKey{std::move(*address)});
            },
            [&](Message::SignupRegister&) -> std::vector<PendingOp> {
                auto address = signup_address();
                if (!address) {
                    fail("enter user and host");
                    return {};
                }
                std::optional<std::string> invite;
                if (!signup.invite.empty()) invite = signup.invite;
                return queue(PendingOp::Register{std::move(*address), std::string(text::trim(signup.key)),
                                                 std::move(invite)});
            },
            [&](Message::SignupRecall&) -> std::vector<PendingOp> {
                auto address = signup_address();
                if (!address) {
                    fail("enter user and host");
                    return {};
                }
                // The typed server key is pinned first, as for registering:
                // the recalled address then fetches at once.
                return queue(PendingOp::Recall{std::move(*address), std::string(text::trim(signup.key))});
            },
            [&](Message::PinAccept&) -> std::vector<PendingOp> {
                auto taken = std::exchange(offer, std::nullopt);
                if (!taken) return {};
                return queue(PendingOp::Pin{std::move(taken->first), taken->second});
            },
            [&](Message::PinDiscard&) -> std::vector<PendingOp> {
                offer.reset();
                return {};
            },
            [](auto&) -> std::vector<PendingOp> { return {}; },
        },
        message.v);
}
