// The compose form: opening, editing, closing, sending, and replying to the
// opened message with or without its fields.
#include <algorithm>

#include <fmt/format.h>

#include "client.h"
#include "compose_headers.h"
#include "crypto.h"
#include "model.h"
#include "text.h"

namespace {
using handling::overloaded;
using Ops = std::vector<PendingOp>;
}  // namespace

std::vector<PendingOp> Lumetra::handle_compose(Message& message) {
    return std::visit(
        overloaded{
            [&](Message::ComposePressed&) -> Ops {
                stash_draft();
                replace_compose(Compose{});
                return {};
            },
            [&](Message::ComposeToChanged& m) -> Ops {
                if (compose) edit(compose->to, std::move(m.text));
                return {};
            },
            [&](Message::ComposeSubjectChanged& m) -> Ops {
                if (compose) edit(compose->subject, std::move(m.text));
                return {};
            },
            [&](Message::ComposeBodyChanged& m) -> Ops {
                if (compose) edit(compose->body, std::move(m.text));
                return {};
            },
            [&](Message::ComposeHeaderAdded&) -> Ops {
                if (!compose) return {};
                compose->headers.emplace_back();
                edited();
                return {};
            },
            [&](Message::ComposeHeaderChanged& m) -> Ops {
                if (compose && m.index < compose->headers.size()) edit(compose->headers[m.index], std::move(m.text));
                return {};
            },
            [&](Message::ComposeHeaderRemoved& m) -> Ops {
                if (compose && m.index < compose->headers.size()) {
                    compose->headers.erase(compose->headers.begin() + std::ptrdiff_t(m.index));
                    edited();
                }
                return {};
            },
            [&](Message::ComposeClosed&) -> Ops {
                throw_away_compose();
                return {};
            },
            [&](Message::SendPressed&) -> Ops { return send_compose(); },
            [&](Message::ReplyPressed&) -> Ops {
                if (!opened) return {};
                const OpenedMsg& answered = opened->second;
                std::string to = answered.counterpart;
                if (answered.reply_to) {
                    // A reply address that does not parse, or that passes for
                    // someone known, is never copied into the form: as
                    // written it may draw as another.
                    auto address = reply_address(answered);
                    if (!address) fail(std::move(address.error()));
                    to = std::move(address).value_or("");
                } else if (to.starts_with("<")) {
                    fail("this sender left no address to reply to");
                    return {};
                }
                // The subject goes into a field the user sends: as the
                // window shows it, never with the stranger's characters
                // that reorder it or break its line.
                std::string subject = text::free_text(answered.subject);
                if (!subject.empty() && !subject.starts_with("Re:")) subject = fmt::format("Re: {}", subject);
                auto fields = ops::reply_rows(answered.headers);
                if (fields.empty()) {
                    replace_compose(Compose{std::move(to), std::move(subject), {}, {}, answered.id});
                    return {};
                }
                dialog = Dialog::Reply{std::move(to), std::move(subject), answered.id, std::move(fields)};
                return {};
            },
            [&](Message::ReplyCancelled&) -> Ops {
                dialog.reset();
                return {};
            },
            [&](Message::ReplyConfirmed& m) -> Ops {
                auto taken = std::exchange(dialog, std::nullopt);
                if (!taken) return {};
                auto* d = std::get_if<Dialog::Reply>(&taken->v);
                if (!d) return {};
                replace_compose(Compose{std::move(d->to), std::move(d->subject), {},
                                        m.copy ? std::move(d->headers) : std::vector<std::string>{},
                                        std::move(d->reply)});
                return {};
            },
            [](auto&) -> Ops { return {}; },
        },
        message.v);
}

// The address a reply goes to when the message names one. A reply-to that
// its signer vouches for (it carries exactly the signer's key) goes to whom
// the message's row names, as stored (the contact holding the key, the
// acceptance holding it, the user, or the reply-to itself), with the
// signer's key: never to the text as written, which could give a
// look-alike's key to the one it mimics, or learn an accepted sender under a
// name of its choosing. One that its signer does not vouch for is copied
// only when it passes for no one: one that reads like the user, a contact or
// an accepted sender, or whose host may name no one, is not written at all,
// and the note says why; any other is written without its key, so that
// sending settles the key through the server (or uses the stored contact)
// rather than taking a stranger's word for it.
Outcome<std::string> Lumetra::reply_address(const OpenedMsg& answered) const {
    auto parsed = Address::parse(*answered.reply_to);
    if (!parsed) return std::unexpected("the sender's reply address does not parse");
    const auto scheme = [](Scheme s) { return s == Scheme::Rns ? "pliv+rns://" : "pliv://"; };
    auto names = names_now();
    auto signer = crypto::unb32(answered.key);
    if (names && signer && signer->size() == 32 && parsed->identity == to_key(*signer)) {
        if (auto sender = names->sender(to_key(*signer), std::optional<Address>(*parsed))) {
            // The stored text is a short form, which tells no scheme: the
            // reply-to's own when it names itself.
            const Scheme kept = *sender == parsed->short_() ? parsed->scheme : Scheme::Tcp;
            return fmt::format("{}{}/{}", scheme(kept), *sender, crypto::b32(*parsed->identity));
        }
    }
    // Without the names of the moment nothing can be told apart: nothing is
    // copied.
    if (!names) return std::unexpected("the sender's reply address cannot be checked");
    if (auto like = names->read_like(*parsed))
        return std::unexpected(fmt::format("the sender's reply address reads like {}", text::isolated(*like)));
    if (!address::hint_of(*parsed).fit)
        return std::unexpected("the sender's reply address has a host that may not name anyone");
    if (parsed->scheme == Scheme::Rns) return fmt::format("{}{}", scheme(Scheme::Rns), parsed->short_());
    return parsed->short_();
}

std::vector<PendingOp> Lumetra::send_compose() {
    if (!compose) return {};
    const auto to = text::trim(compose->to);
    if (to.empty()) {
        fail("enter a recipient");
        return {};
    }
    std::vector<ops::Header> headers;
    for (std::size_t i = 0; i < compose->headers.size(); ++i) {
        auto row = ops::header_row(compose->headers[i]);
        if (!row) {
            fail(fmt::format("header {}: {}", i + 1, row.error()));
            return {};
        }
        if (*row) headers.push_back(std::move(**row));
    }
    if (auto valid = ops::validate_headers(headers); !valid) {
        fail(std::move(valid.error()));
        return {};
    }
    if (!seed) {
        fail(std::string(NO_IDENTITY));
        return {};
    }
    PendingOp::Send send{std::string(to), std::string(text::trim(compose->subject)), compose->body,
                         std::move(headers), compose->reply, new_draft_id()};
    // The message is written down, marked as being sent, before the send
    // starts: a failed send brings it back to Drafts, and one that the end of
    // the process cuts short comes back with a caution instead of silently
    // as an ordinary draft (it may have gone out). Its sending record takes
    // the place of the draft it was opened from, in the same rewrite.
    const Compose& c = *compose;
    outbox.push_back(ops::Draft{send.draft, c.to, c.subject, c.body, c.headers, c.reply, now(), true,
                                c.maybe_delivered});
    std::optional<std::pair<std::ptrdiff_t, ops::Draft>> replaced;
    if (const auto own = record_of(c); own != drafts.end()) {
        replaced.emplace(own - drafts.begin(), std::move(*own));
        drafts.erase(own);
    }
    auto news = write_drafts();
    if (news && news->failed) {
        // Not written down, not sent: everything stays as it was, the form
        // included, and the note says why.
        outbox.pop_back();
        if (replaced) drafts.insert(drafts.begin() + replaced->first, std::move(replaced->second));
        std::string refused = fmt::format("message not sent: the draft could not be saved ({}).", news->cause);
        if (!news->set_aside.empty()) refused += " " + news->set_aside;
        fail(std::move(refused));
        return {};
    }
    compose.reset();
    typed_first_.reset();
    typed_last_.reset();
    send_timeout = std::max(send_timeout, timeout);
    if (news) tell(std::move(*news), false);
    return queue(std::move(send));
}
