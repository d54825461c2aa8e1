// Correspondents (accepting and blocking senders, contacts, the own
// identity) and the settings page (server key, timeout, rotation, pins, the
// backup).
#include <charconv>

#include <fmt/format.h>

#include "crypto.h"
#include "model.h"
#include "text.h"

namespace {
using handling::overloaded;
using Ops = std::vector<PendingOp>;

// Exactly 32 bytes of base32, else none.
std::optional<Key32> key32(std::string_view b32) {
    auto bytes = crypto::unb32(b32);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return to_key(*bytes);
}

// The message's reply-to address, or none when it has none or it did not
// parse.
std::optional<Address> reply_to_of(const OpenedMsg& message) {
    if (!message.reply_to) return std::nullopt;
    auto address = Address::parse(*message.reply_to);
    return address ? std::optional<Address>(std::move(*address)) : std::nullopt;
}

// An unsigned 64-bit decimal number: an optional "+", then digits only.
std::optional<std::uint64_t> seconds(std::string_view text) {
    text = text::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<PendingOp> Lumetra::handle_settings(Message& message) {
    // The snapshot's contact with exactly that address, if any.
    const auto contact_of = [&](const std::string& address) -> const Contact* {
        if (!snapshot) return nullptr;
        for (const auto& c : snapshot->contacts)
            if (c.address == address) return &c;
        return nullptr;
    };
    return std::visit(
        overloaded{
            [&](Message::AcceptPressed&) -> Ops {
                if (!opened || opened->first != Folder::Requests) return {};
                const OpenedMsg& m = opened->second;
                const auto address = reply_to_of(m);
                const auto key = key32(m.key);
                // The sender as the row names it: a contact or an acceptance
                // holding the key is accepted whatever the reply-to says, or
                // without one; an address the signer does not vouch for
                // counts as none.
                const auto sender = key ? sender_of(m, address) : std::nullopt;
                if (sender) return queue(PendingOp::Accept{*sender, *key});
                // The name its Reply-To vouches for is held only by an
                // acceptance of another key: the user's word gives it to
                // this one.
                if (key)
                    if (const auto names = names_now())
                        if (auto over = names->taken_over(*key, address))
                            return queue(PendingOp::Accept{std::move(*over), *key, true});
                if (!m.reply_to) fail("this sender left no address to accept");
                else if (!address) fail("the sender's reply address does not parse");
                else if (!key) fail("the sender's key does not parse");
                else fail("this sender left no address to accept");
                return {};
            },
            [&](Message::BlockPressed&) -> Ops {
                if (!opened) return {};
                const OpenedMsg& m = opened->second;
                const auto address = reply_to_of(m);
                const auto sender = sender_of(m, address);
                // Blocking acts on the key that signed the message.
                if (sender) return queue(PendingOp::Block{*sender, key32(m.key)});
                if (!m.reply_to) fail("this sender left no address to block");
                else if (!address) fail("the sender's reply address does not parse");
                else fail("this sender left no address to block");
                return {};
            },
            [&](Message::ContactSelected& m) -> Ops {
                stash_draft();
                own_selected = false;
                selected_contact = std::move(m.address);
                page = Page::Mail;
                return {};
            },
            [&](Message::OwnSelected&) -> Ops {
                stash_draft();
                own_selected = true;
                selected_contact.reset();
                page = Page::Mail;
                return {};
            },
            [&](Message::ContactImportChanged& m) -> Ops {
                contact_import = std::move(m.text);
                return {};
            },
            [&](Message::ContactImportPressed&) -> Ops {
                const auto text = text::trim(contact_import);
                if (text.empty()) return {};
                return queue(PendingOp::ImportContact{std::string(text)});
            },
            [&](Message::ContactWrite& m) -> Ops {
                // A stored contact is written to by its plain address, so its
                // stored key and verified flag are used as they stand: a key
                // in the address would mark it verified.
                std::string to = contact_of(m.address) ? m.address : fmt::format("pliv://{}/", m.address);
                replace_compose(Compose{std::move(to), {}, {}, {}, std::nullopt});
                return {};
            },
            [&](Message::ContactAccept& m) -> Ops {
                const auto key = key32(m.key);
                if (!key) return {};
                return queue(PendingOp::Accept{std::move(m.address), *key});
            },
            [&](Message::ContactBlock& m) -> Ops {
                const Contact* contact = contact_of(m.address);
                auto key = contact ? key32(contact->key) : std::nullopt;
                return queue(PendingOp::Block{std::move(m.address), key});
            },
            [&](Message::ContactUnblock& m) -> Ops {
                const Contact* contact = contact_of(m.address);
                const auto key = key32(contact ? contact->key : "");
                if (!key) return {};
                return queue(PendingOp::Accept{std::move(m.address), *key});
            },
            [&](Message::CopyExport&) -> Ops {
                if (exported) copy_request = *exported;
                return {};
            },
            [&](Message::SettingsLearnKey&) -> Ops {
                auto address = account_address();
                if (!address) return {};
                return queue(PendingOp::LearnKey{std::move(*address)});
            },
            [&](Message::TimeoutChanged& m) -> Ops {
                if (const auto value = seconds(m.text)) timeout = *value;
                timeout_text = std::move(m.text);
                return {};
            },
            [&](Message::RotatePressed&) -> Ops {
                dialog = Dialog::Rotate{};
                return {};
            },
            [&](Message::RotateConfirmed&) -> Ops {
                // Rotation cannot be undone and is limited: only an answer to
                // a pending rotate question rotates.
                if (!dialog || !std::holds_alternative<Dialog::Rotate>(dialog->v)) return {};
                dialog.reset();
                return queue(PendingOp::Rotate{});
            },
            [&](Message::RotateCancelled&) -> Ops {
                dialog.reset();
                return {};
            },
            [&](Message::UnpinPressed& m) -> Ops { return queue(PendingOp::Unpin{std::move(m.server)}); },
            [&](Message::ExportPressed&) -> Ops { return queue(PendingOp::Export{dir}); },
            [&](Message::ImportBodyChanged& m) -> Ops {
                import_text = std::move(m.text);
                return {};
            },
            [&](Message::ImportPressed&) -> Ops {
                if (text::trim(import_text).empty()) return {};
                return queue(PendingOp::ImportBackup{import_text});
            },
            [](auto&) -> Ops { return {}; },
        },
        message.v);
}
