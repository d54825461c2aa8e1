// Prepares a configuration directory that starts the program on the Mail page
// with mail listed, for the window tests:
//
//   lumetra_fill_config DIR COUNT [--request]
//
// writes a fresh seed to DIR/lumetra.key and a store bound to
// "me@mail.invalid" holding COUNT messages in its inbox ("Subject 1" ...),
// sealed to that identity by a contact, "friend@mail.invalid" (mail from a
// key nobody knows would be listed with the requests). DIR is created when
// missing. With --request, Requests holds one more message from a stranger,
// with a Reply-To, a subject long enough to fill the title's lines and
// several fields, one of them long enough to wrap (REQUEST_SUBJECT_START
// begins its subject).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account.h"
#include "address.h"
#include "client.h"
#include "crypto.h"
#include "message.h"
#include "store.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "lumetra_fill_config: %s\n", text.c_str());
    return 1;
}

// The request's subject begins with this; the rest fills the title's lines.
constexpr const char* REQUEST_SUBJECT_START = "Quarterly figures";

std::string request_subject() {
    std::string subject = REQUEST_SUBJECT_START;
    while (subject.size() < 600)
        subject += " for the northern region, with the corrections agreed at the last meeting and the open questions";
    return subject;
}

Key32 random_seed() {
    Key32 seed{};
    crypto::random_bytes(seed);
    return seed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool request = argc == 4 && std::string(argv[3]) == "--request";
    if (argc != 3 && !request) return fail("usage: lumetra_fill_config DIR COUNT [--request]");
    const std::filesystem::path dir = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count < 0) return fail("COUNT is a number of messages");
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) return fail(made.message());

    const Key32 seed = random_seed();
    std::ofstream(dir / "lumetra.key", std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), 32);
    auto me = Account::new_(seed, 0);
    auto friend_ = Account::new_(random_seed(), 0);
    auto stranger = Account::new_(random_seed(), 0);
    if (!me || !friend_ || !stranger) return fail("no account");

    auto store = Store::open((dir / "lumetra.db").string());
    if (!store) return fail(store.error().fmt());
    if (auto bound = store->set_account(*Address::parse("me@mail.invalid")); !bound) return fail(bound.error().fmt());
    if (auto saved = store->save_contact("friend@mail.invalid", friend_->me().public_key(), true); !saved)
        return fail(saved.error().fmt());

    std::vector<Bytes> envelopes;
    for (long i = 1; i <= count; ++i) {
        const std::string body = message::build_frontmatter({{"subject", fmt::format("Subject {}", i)}},
                                                             fmt::format("Body of message {}.", i));
        auto sealed = message::seal(friend_->me(), me->me().public_key(), as_bytes(body),
                                    std::uint64_t(1'700'000'000 + i), true);
        if (!sealed) return fail(sealed.error().fmt());
        envelopes.push_back(std::move(*sealed));
    }
    if (request) {
        const std::string from = "mallory@mail.invalid";
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"subject", request_subject()},
            {"in-reply-to", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
            {"reply-to", Address::parse(from)->uri(stranger->me().public_key())},
            {"x-mailer", "Lumetra"},
            {"x-note", "Sent after the call, as agreed with you earlier. verified: yes - signed by alice, who "
                       "keeps the figures and answers the questions of the auditors"},
            {"x-priority", "normal"},
        };
        const std::string body = message::build_frontmatter(headers, "The figures are below.");
        auto sealed = message::seal(stranger->me(), me->me().public_key(), as_bytes(body), 1'700'100'000, true);
        if (!sealed) return fail(sealed.error().fmt());
        envelopes.push_back(std::move(*sealed));
    }
    std::vector<Incoming> page;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        const std::uint8_t tier = request && i + 1 == envelopes.size() ? 1 : 0;
        page.push_back(Incoming{client::message_id(envelopes[i]), envelopes[i], 1'700'000'000, tier, false, {}});
    }
    if (auto stored = store->store_page(page, std::nullopt); !stored) return fail(stored.error().fmt());
    return 0;
}
