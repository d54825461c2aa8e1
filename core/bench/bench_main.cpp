// Measures the core library against the raw operations it is built from, in
// one run, and prints the ratios.
//   make bench
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>

#include "account.h"
#include "crypto.h"
#include "message.h"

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
        crypto_sign_ed25519_pk_to_curve25519(x_recipient.data(), bob().me().public_key().data());
        crypto_scalarmult(shared.data(), eph_secret.data(), x_recipient.data());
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
        crypto_scalarmult(shared.data(), bob().me().x25519().data(), eph_public.data());
        Key32 key = crypto::hkdf_key(shared, eph_public, as_bytes("plivmail/1 seal"));
        benchmark::DoNotOptimize(key);
        int rc = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                           sealed.size(), header, 69, nonce, fixed_key.data());
        bool ok = crypto_sign_verify_detached(sig.data(), signed_message.data(), signed_message.size(),
                                              alice().me().public_key().data()) == 0;
        if (rc != 0 || !ok) state.SkipWithError("raw open failed");
    }
}

BENCHMARK(BM_Seal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SealRaw)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Open)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenRaw)->Arg(1024)->Arg(64 * 1024);

// Keeps every run's time per iteration so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-9 * 1;
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

  private:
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
    benchmark::Shutdown();
    return 0;
}
