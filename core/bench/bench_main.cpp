// Measures the core library against the raw operations it is built from, in
// one run, and prints the ratios.
//   make bench
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "mail_server.h"
#include "message.h"
#include "store.h"
#include "temp_dir.h"

namespace {

constexpr std::int64_t NOW = 1'700'000'000;

Key32 filled(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

const Account& alice() {
    static const Account a = *Account::new_(filled(1), 0);
    return a;
}
const Account& bob() {
    static const Account b = *Account::new_(filled(2), 0);
    return b;
}

void BM_Seal(benchmark::State& state) {
    Bytes body(std::size_t(state.range(0)), 'x');
    for (auto _ : state) {
        auto envelope = message::seal(alice().me(), bob().me().public_key(), body, NOW, true);
        benchmark::DoNotOptimize(envelope);
    }
}

// What sealing consists of: the ephemeral key pair, the recipient key
// conversion, one X25519, one HKDF, one Ed25519 signature over the signed
// message and one ChaCha20-Poly1305 pass over the padded payload.
void BM_SealRaw(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    Bytes signed_message(14 + 64 + 45 + n, 'x');
    Bytes payload((109 + n + 1023) / 1024 * 1024, 'x');
    Bytes out(payload.size() + 16);
    Key32 eph_secret = filled(9), eph_public, x_recipient, shared;
    std::uint8_t header[69] = {};
    std::uint8_t nonce[12] = {};
    for (auto _ : state) {
        crypto_scalarmult_base(eph_public.data(), eph_secret.data());
        if (crypto_sign_ed25519_pk_to_curve25519(x_recipient.data(), bob().me().public_key().data()) != 0 ||
            crypto_scalarmult(shared.data(), eph_secret.data(), x_recipient.data()) != 0)
            state.SkipWithError("raw seal failed");
        Key32 key = crypto::hkdf_key(shared, eph_public, as_bytes("plivmail/1 seal"));
        Sig64 sig = alice().me().sign(signed_message);
        benchmark::DoNotOptimize(sig);
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, payload.data(), payload.size(), header, 69,
                                                  nullptr, nonce, key.data());
        benchmark::DoNotOptimize(out);
    }
}

void BM_Open(benchmark::State& state) {
    Bytes body(std::size_t(state.range(0)), 'x');
    Bytes envelope = *message::seal(alice().me(), bob().me().public_key(), body, NOW, true);
    for (auto _ : state) {
        auto opened = message::unseal(bob().keys(), envelope, NOW);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
}

// What opening consists of: one X25519, one HKDF, one ChaCha20-Poly1305
// pass and one Ed25519 verification.
void BM_OpenRaw(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    Bytes signed_message(14 + 64 + 45 + n, 'x');
    Sig64 sig = alice().me().sign(signed_message);
    Bytes payload((109 + n + 1023) / 1024 * 1024, 'x');
    Bytes sealed(payload.size() + 16), opened(payload.size());
    Key32 eph_public;
    crypto_scalarmult_base(eph_public.data(), filled(9).data());
    std::uint8_t header[69] = {};
    std::uint8_t nonce[12] = {};
    Key32 fixed_key = filled(3);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, payload.data(), payload.size(), header, 69,
                                              nullptr, nonce, fixed_key.data());
    Key32 shared;
    for (auto _ : state) {
        if (crypto_scalarmult(shared.data(), bob().me().x25519().data(), eph_public.data()) != 0)
            state.SkipWithError("raw open failed");
        Key32 key = crypto::hkdf_key(shared, eph_public, as_bytes("plivmail/1 seal"));
        benchmark::DoNotOptimize(key);
        int rc = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                           sealed.size(), header, 69, nonce, fixed_key.data());
        bool ok = crypto_sign_verify_detached(sig.data(), signed_message.data(), signed_message.size(),
                                              alice().me().public_key().data()) == 0;
        if (rc != 0 || !ok) state.SkipWithError("raw open failed");
    }
}

constexpr int MAILBOX = 10'000;

// A fresh store file in a directory of its own, removed afterwards.
class FreshStore {
  public:
    FreshStore() : store_(*Store::open(dir_.file("lumetra.db"))) {}
    const Store& operator*() const { return store_; }
    const Store* operator->() const { return &store_; }

  private:
    TempDir dir_{"lumetra-bench"};
    Store store_;
};

// 10,000 envelopes from alice to bob, small bodies with a subject line.
const std::vector<Bytes>& mailbox() {
    static const std::vector<Bytes> envelopes = [] {
        std::vector<Bytes> out;
        for (int i = 0; i < MAILBOX; ++i) {
            std::string body = message::build_frontmatter({{"Subject", fmt::format("note {}", i)}}, "hello, bob");
            out.push_back(*message::seal(alice().me(), bob().me().public_key(), as_bytes(body), NOW, true));
        }
        return out;
    }();
    return envelopes;
}

constexpr int CONTACTS = 500;

// The same envelopes as the application sends them to a correspondent it has
// accepted: each carries its sender's address as Reply-To and an accept
// token, so that the fetch names the signer of every one to file the token.
const std::vector<Bytes>& accepting_mailbox() {
    static const std::vector<Bytes> envelopes = [] {
        const std::string reply_to = Address::parse("alice@mail.example")->uri(alice().me().public_key());
        const std::string token = crypto::b32(filled(0x42));
        std::vector<Bytes> out;
        for (int i = 0; i < MAILBOX; ++i) {
            std::string body = message::build_frontmatter(
                {{"Subject", fmt::format("note {}", i)}, {"Reply-To", reply_to}, {"Accept", token}}, "hello, bob");
            out.push_back(*message::seal(alice().me(), bob().me().public_key(), as_bytes(body), NOW, true));
        }
        return out;
    }();
    return envelopes;
}

// A fetch as the application runs it: over loopback from the stand-in
// server into a fresh store file (on disk, unless TMPDIR names a memory file
// system) holding `contacts` contacts, deleting on the server.
void fetch_mailbox(benchmark::State& state, const std::vector<Bytes>& envelopes, int contacts) {
    MailServer server;
    if (!server.start()) return state.SkipWithError("server did not start");
    server.add_user("bob", bob().me().public_key());
    std::unique_ptr<FreshStore> store;
    for (auto _ : state) {
        state.PauseTiming();
        store.reset();
        store = std::make_unique<FreshStore>();
        for (const Bytes& envelope : envelopes) server.deliver("bob", envelope);
        (void)(*store)->pin_server("127.0.0.1", server.port(), server.static_key());
        (void)(*store)->set_account(*Address::parse(fmt::format("bob@127.0.0.1:{}", server.port())));
        for (int i = 0; i < contacts; ++i) {
            Key32 key = filled(std::uint8_t(i));
            key[1] = std::uint8_t(i >> 8);
            (void)(*store)->save_contact(fmt::format("user{}@host{}.example", i, i % 7), key, i % 2 == 0);
        }
        state.ResumeTiming();
        auto fetched = client::fetch_with(**store, bob(), FetchOptions{});
        if (!fetched || fetched->stored != MAILBOX) state.SkipWithError("fetch failed");
    }
    state.counters["envelopes/s"] = benchmark::Counter(double(MAILBOX) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_FetchMailbox(benchmark::State& state) { fetch_mailbox(state, mailbox(), 0); }

// The signer is no contact, so each token's address is the Reply-To, held
// against every contact's and the user's.
void BM_FetchAccepting(benchmark::State& state) { fetch_mailbox(state, accepting_mailbox(), CONTACTS); }

// The same envelopes checked and opened in memory: no network, no store.
void BM_OpenMailbox(benchmark::State& state) {
    for (auto _ : state) {
        for (const Bytes& envelope : mailbox()) {
            Key32 id = client::message_id(envelope);
            benchmark::DoNotOptimize(id);
            auto opened = message::unseal(bob().keys(), envelope, NOW);
            if (!opened) state.SkipWithError("open failed");
        }
    }
    state.counters["envelopes/s"] = benchmark::Counter(double(MAILBOX) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// A message list as the application shows it: list the folder, describe each.
void BM_DescribeInbox(benchmark::State& state) {
    FreshStore store;
    for (const Bytes& envelope : mailbox())
        (void)store->store_inbox(client::message_id(envelope), envelope, NOW, 0, false);
    for (auto _ : state) {
        auto rows = store->mail("inbox");
        if (!rows || rows->size() != std::size_t(MAILBOX)) return state.SkipWithError("listing failed");
        for (const Stored& row : *rows) {
            auto described = client::describe(*store, bob(), row);
            if (!described) state.SkipWithError("describe failed");
        }
    }
    state.counters["messages/s"] = benchmark::Counter(double(MAILBOX) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Seal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SealRaw)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Open)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenRaw)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FetchMailbox)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FetchAccepting)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenMailbox)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DescribeInbox)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps every run's time per iteration so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds_[run.benchmark_name()] = seconds_per_iteration(run);
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

  private:
    static double seconds_per_iteration(const Run& run) {
        return run.real_accumulated_time / double(run.iterations);
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (library / raw operations, within 1.15 is the goal):\n");
    for (const char* size : {"1024", "65536"}) {
        for (const char* op : {"Seal", "Open"}) {
            double lib = reporter.get(std::string("BM_") + op + "/" + size);
            double raw = reporter.get(std::string("BM_") + op + "Raw/" + size);
            if (lib > 0 && raw > 0) std::printf("  %-4s %6s bytes: %.3f\n", op, size, lib / raw);
        }
    }
    double fetch = reporter.get("BM_FetchMailbox/iterations:3/real_time");
    double accepting = reporter.get("BM_FetchAccepting/iterations:3/real_time");
    double open = reporter.get("BM_OpenMailbox/iterations:3/real_time");
    double list = reporter.get("BM_DescribeInbox/iterations:3/real_time");
    // A fetch commits and syncs each page before acknowledging it; the goal
    // is half the rate at which the same envelopes open in memory, or more.
    if (fetch > 0 && open > 0)
        std::printf("  fetch of %d envelopes over loopback into a store on disk: %.0f envelopes/s, against %.0f/s "
                    "opened in memory: %.2f of the opening rate (goal: 0.50 or more)\n",
                    MAILBOX, MAILBOX / fetch, MAILBOX / open, open / fetch);
    if (accepting > 0 && open > 0)
        std::printf("  fetch of %d envelopes that all carry an accept token into a store with %d contacts: %.0f "
                    "envelopes/s, against %.0f/s opened in memory: %.2f of the opening rate (goal: 0.50 or more)\n",
                    MAILBOX, CONTACTS, MAILBOX / accepting, MAILBOX / open, open / accepting);
    if (list > 0)
        std::printf("  message list of %d described messages: %.1f ms (%.1f us a message)\n", MAILBOX, list * 1e3,
                    list * 1e6 / MAILBOX);
    benchmark::Shutdown();
    return 0;
}
