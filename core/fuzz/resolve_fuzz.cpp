/*
 * Gives client::resolve the fuzz input as the body of every response from a stub transport, and
 * traps when a resolve succeeds without accounting for every byte of that body.
 */
#include <cstdint>

#include "client.h"

// RESOLVE replies come from any server the user writes to.
namespace {

class CannedTransport final : public Transport {
  public:
    explicit CannedTransport(Bytes body) : body_(std::move(body)) {}
    // Any request gets status 0 and the same body.
    Result<Response> request(std::uint8_t, ByteView) override { return Response{0, body_}; }
    const TransportBindValues& bind() const override { return bind_; }
    bool pinned() const override { return false; }
    void close() override {}

  private:
    Bytes body_;
    TransportBindValues bind_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CannedTransport transport(Bytes(data, data + size));
    auto resolved = client::resolve(transport, "bob");
    // On success the body must be exactly 33 bytes plus one RotationCert::SIZE per returned cert.
    if (resolved && 33 + resolved->certs.size() * RotationCert::SIZE != size) __builtin_trap();
    return 0;
}
