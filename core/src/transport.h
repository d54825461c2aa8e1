// The secure channel as the protocol client sees it: one request answered by
// one response, the values that bind signatures to this connection, and a
// reader for response bodies.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "error.h"

// Binds AUTH and REGISTER signatures to one connection.
struct TransportBindValues {
    Key32 hash{};        // the Noise handshake hash
    Key32 server_key{};  // the static key the server proved in the handshake

    static Result<TransportBindValues> tcp(ByteView hash, const Key32& server_key);
    // The hash, then the server key: 64 bytes.
    Bytes bytes() const;
};

// A response frame: the status byte and the body.
struct Response {
    std::uint8_t status = 0;
    Bytes body;
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends one request frame and waits for the response frame that answers it.
    virtual Result<Response> request(std::uint8_t opcode, ByteView body) = 0;
    virtual const TransportBindValues& bind() const = 0;
    // True when the connection was opened with a pinned server key supplied.
    virtual bool pinned() const = 0;
    // Whether the last request's frame went out whole: a request that failed
    // after that may still have been acted on by the server. A transport
    // that cannot tell says it did.
    virtual bool request_written() const { return true; }
    // Shuts the connection down in both directions; never fails.
    virtual void close() = 0;
};

// A cursor over one response body. Every multi-byte integer is big-endian; a
// read that runs past the end fails and leaves the position where it was.
class Reader {
  public:
    explicit Reader(ByteView body) : body_(body) {}

    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<ByteView> bytes(std::size_t n);
    Result<Key32> key();
    // Refuses a body longer than the fields read from it.
    Result<void> done() const;

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return body_.size() - pos_; }

  private:
    ByteView body_;
    std::size_t pos_ = 0;
};
