/*
 * Tests pin down the byte reader and the transport binding values. Reader takes big-endian
 * integers and raw spans from a byte view in order. A short read fails with a truncation message
 * and does not move the position. done() fails while any byte is left. TransportBindValues::tcp
 * accepts only a 32-byte handshake hash and places it before the server key.
 */
#include "transport.h"

#include <gtest/gtest.h>

namespace {

// Requires a plain message error whose formatted text is exactly the given one; the ASSERT returns
// from the helper before fmt() when the kind differs.
void expect_message(const Error& e, std::string_view text) {
    ASSERT_TRUE(e.is<Error::Message>());
    EXPECT_EQ(e.fmt(), text);
}

}  // namespace

TEST(Reader, ReadsBigEndianFieldsInOrder) {
    const Bytes body = {0xAB, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 1, 0, 7, 8};
    Reader r(body);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u32(), 0x01020304u);
    // The eight bytes 0,0,0,0,0,0,1,0 read big-endian give 0x100.
    EXPECT_EQ(r.u64(), 0x100u);
    auto rest = r.bytes(2);
    ASSERT_TRUE(rest);
    EXPECT_EQ(Bytes(rest->begin(), rest->end()), (Bytes{7, 8}));
    EXPECT_TRUE(r.done());
}

TEST(Reader, U16OnTwoBytesIsDoneOnOneIsTruncated) {
    const Bytes two = {0x12, 0x34};
    Reader r(two);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_TRUE(r.done());

    const Bytes one = {0x12};
    Reader s(one);
    auto v = s.u16();
    ASSERT_FALSE(v);
    expect_message(v.error(), "truncated response from server");
}

TEST(Reader, AFailedReadLeavesThePosition) {
    const Bytes body(32, 9);
    Reader r(body);
    ASSERT_TRUE(r.u8());
    auto k = r.key();  // 31 remain
    ASSERT_FALSE(k);
    expect_message(k.error(), "truncated response from server");
    EXPECT_EQ(r.position(), 1u);
    // Three u64 reads take 24 of the 31 bytes, and the fourth finds only 7 and fails, so 7 are
    // left.
    EXPECT_FALSE(r.u64() && r.u64() && r.u64() && r.u64());
    EXPECT_EQ(r.remaining(), 7u);
    EXPECT_TRUE(r.bytes(7));
    EXPECT_TRUE(r.done());
}

TEST(Reader, DoneRefusesTrailingBytes) {
    Reader empty(ByteView{});
    EXPECT_TRUE(empty.done());
    EXPECT_TRUE(empty.bytes(0));

    const Bytes body = {1, 2, 3};
    Reader r(body);
    ASSERT_TRUE(r.bytes(2));
    auto d = r.done();
    ASSERT_FALSE(d);
    expect_message(d.error(), "trailing bytes in response");
}

TEST(TransportBindValues, HashMustBe32Bytes) {
    Key32 server{};
    server.fill(0xEE);
    for (std::size_t len : {0u, 31u, 33u, 64u}) {
        auto b = TransportBindValues::tcp(Bytes(len, 1), server);
        ASSERT_FALSE(b) << len;
        expect_message(b.error(), "handshake hash not 32 bytes");
    }
    Bytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = std::uint8_t(i);
    auto b = TransportBindValues::tcp(hash, server);
    ASSERT_TRUE(b);
    const Bytes all = b->bytes();
    ASSERT_EQ(all.size(), 64u);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), all.begin()));
    EXPECT_TRUE(std::equal(server.begin(), server.end(), all.begin() + 32));
}
