/*
 * Checks the codec's CRC and SLIP framing through small helpers that turn its pointer-and-length
 * calls into vector ones. An encoded frame is the escaped payload, its escaped CRC and a closing
 * 0xC0; decoding stops at that END and leaves the CRC on the end. A round trip therefore gives one
 * byte more than the payload, and the CRC over the whole decoded result is zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.h"

using Bytes = std::vector<unsigned char>;

namespace {

Bytes encode(const Bytes& payload) {
    // Room for the worst case: each payload byte and the CRC doubled by escaping, plus one END, so
    // 2 * n + 2 + 1. The returned length then trims it.
    Bytes out(2 * payload.size() + 3);
    out.resize(codec::slip_esc(payload.data(), payload.size(), out.data()));
    return out;
}

Bytes decode(Bytes in) {
    // Input and output are the same buffer, which relies on the decoder never writing ahead of
    // what it has read.
    int n = codec::slip_unesc(in.data(), in.data(), static_cast<int>(in.size()));
    return Bytes(in.begin(), in.begin() + n);
}

unsigned char crc_of(const std::string& s) {
    return codec::crc(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

TEST(Crc, KnownValues) {
    EXPECT_EQ(crc_of("123456789"), 0xF4);
    EXPECT_EQ(crc_of("abc"), 0x5F);
    EXPECT_EQ(crc_of(""), 0x00);
}

TEST(Crc, PayloadFollowedByItsCrcChecksToZero) {
    for (int len = 0; len < 40; ++len) {
        Bytes p;
        for (int i = 0; i < len; ++i)
            p.push_back(static_cast<unsigned char>(i * 37 + len));
        // At length 0 this appends 0x00, the CRC of nothing, and the check runs over that one
        // byte.
        p.push_back(codec::crc(p.data(), p.size()));
        EXPECT_EQ(codec::crc(p.data(), p.size()), 0) << "length " << len;
    }
}

// The table form takes one step per byte from the register and the byte
// alone.  Every register value follows exactly one first byte (eight CRC
// steps are a bijection), so the 65,536 two-byte inputs meet every pair of
// register and byte: equal on all of them, the two forms are equal on every
// input, whatever its length.
TEST(Crc, TableGivesTheBitwiseValueForEveryRegisterAndByte) {
    bool registers[256] = {};
    for (int x = 0; x < 256; ++x) {
        for (int b = 0; b < 256; ++b) {
            const unsigned char in[2] = {static_cast<unsigned char>(x), static_cast<unsigned char>(b)};
            ASSERT_EQ(codec::crc(in, 2), codec::crc_bitwise(in, 2)) << x << " " << b;
        }
        const unsigned char one = static_cast<unsigned char>(x);
        ASSERT_EQ(codec::crc(&one, 1), codec::crc_bitwise(&one, 1)) << x;
        registers[codec::crc(&one, 1)] = true;
    }
    // 256 first bytes filling all 256 slots means that no two share a register value.
    for (int c = 0; c < 256; ++c)
        EXPECT_TRUE(registers[c]) << "no first byte leaves the register at " << c;
    EXPECT_EQ(codec::crc_bitwise(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xF4);
}

TEST(Crc, OnlyZeroHasZeroCrcAmongSingleBytes) {
    for (int b = 0; b < 256; ++b) {
        unsigned char byte = static_cast<unsigned char>(b);
        EXPECT_EQ(codec::crc(&byte, 1) == 0, b == 0) << b;
    }
}

TEST(SlipEsc, Vectors) {
    // C0 becomes DB DC and DB becomes DB DD, in the CRC as well as in the payload.
    struct Case {
        Bytes payload, frame;
    } cases[] = {
        {{0x01, 0x02}, {0x01, 0x02, 0x1B, 0xC0}},
        {{0x01, 0x46}, {0x01, 0x46, 0xDB, 0xDC, 0xC0}},  // CRC 0xC0
        {{0x01, 0x43}, {0x01, 0x43, 0xDB, 0xDD, 0xC0}},  // CRC 0xDB
        {{0x01, 0xC0}, {0x01, 0xDB, 0xDC, 0x5B, 0xC0}},
        {{0x01, 0xDB}, {0x01, 0xDB, 0xDD, 0x1A, 0xC0}},
        {{}, {0x00, 0xC0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.payload), c.frame);
        EXPECT_EQ(codec::slip_esc_size(c.payload.data(), c.payload.size()), c.frame.size());
    }
}

TEST(SlipEsc, WorstCaseFitsTwiceThePayloadPlusThree) {
    // 62 escaped bytes make 124; a CRC of one or two bytes and the END bring that to 126 or 127.
    Bytes payload(62, 0xC0);
    Bytes frame = encode(payload);
    EXPECT_LE(frame.size(), 127u);
    EXPECT_EQ(decode(frame).size(), 63u);
}

TEST(SlipUnesc, Vectors) {
    // An ESC leaves a mark that lasts until a DC or DD uses it; without the mark, DC stays DC. END
    // stops decoding even straight after an ESC.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{0xDB, 0xDC}, {0xC0}},
        {{0xDB, 0xDD}, {0xDB}},
        {{0xDC}, {0xDC}},
        {{0xDB, 0xDB, 0xDC}, {0xC0}},
        {{0xDB, 0x41, 0xDC}, {0x41, 0xC0}},  // the mark survives the 41
        {{0x41, 0xC0, 0x42}, {0x41}},
        {{0xC0, 0x41}, {}},
        {{0x41, 0xDB}, {0x41}},  // a trailing ESC is dropped
        {{0xDB, 0xC0}, {}},
        {{0x01, 0x02, 0x2A, 0x97, 0xC0}, {0x01, 0x02, 0x2A, 0x97}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out);
}

TEST(SlipUnesc, NonPositiveLengthReadsNothing) {
    unsigned char in[] = {0x41, 0x42};
    unsigned char out[2] = {0, 0};
    EXPECT_EQ(codec::slip_unesc(in, out, 0), 0);
    EXPECT_EQ(codec::slip_unesc(in, out, -5), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(SlipUnesc, ReplyFrameChecksToZero) {
    Bytes frame = decode({0x01, 0x02, 0x2A, 0x97, 0xC0});
    EXPECT_EQ(codec::crc(frame.data(), frame.size()), 0);
}

TEST(Slip, RoundTripOfEveryByte) {
    Bytes payload;
    // The | binds last, so every fifth byte gets its top two bits set: b = 0 gives 0xC0, which
    // must be escaped, and b = 5 gives 0x41 | 0xC0 = 0xC1.
    for (int b = 0; b < 60; ++b)
        payload.push_back(static_cast<unsigned char>(b * 13 % 256 | (b % 5 == 0 ? 0xC0 : 0)));
    payload.push_back(0xDB);
    Bytes decoded = decode(encode(payload));
    ASSERT_EQ(decoded.size(), payload.size() + 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded.begin()));
    EXPECT_EQ(codec::crc(decoded.data(), decoded.size()), 0);
}
