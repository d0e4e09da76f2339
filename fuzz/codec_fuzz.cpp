// The frame codec under arbitrary bytes.
//
// The input is decoded to a separate buffer and in place, and must give what
// a plain reading of the SLIP rules gives, never more bytes than it read.
// The input is also taken as a payload: encoded, it is one frame with a
// single END at its end and the size slip_esc_size announces; decoded again,
// it is the payload followed by its CRC, and the CRC over both is 0.  Every
// buffer is a heap block of exactly the size the codec may use, so that
// AddressSanitizer sees any byte read or written outside it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;

// The decoder's rules, written out anew.
Bytes plain_decode(const unsigned char* in, std::size_t len) {
    Bytes out;
    bool escaped = false;
    for (std::size_t i = 0; i < len && in[i] != END; ++i) {
        unsigned char b = in[i];
        if (b == ESC) {
            escaped = true;
        } else if (escaped && b == ESC_END) {
            out.push_back(END);
            escaped = false;
        } else if (escaped && b == ESC_ESC) {
            out.push_back(ESC);
            escaped = false;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// CRC-8 in its augmented form: a 16-bit register, each byte OR-ed into its
// low half and shifted through, then 8 zero bits behind the last.
unsigned char plain_crc(const unsigned char* data, std::size_t len) {
    unsigned reg = 0;
    auto shift = [&reg] {
        bool out = reg & 0x8000;
        reg = (reg << 1) & 0xFFFF;
        if (out)
            reg ^= 0x0700;
    };
    for (std::size_t i = 0; i < len; ++i) {
        reg |= data[i];
        for (int bit = 0; bit < 8; ++bit)
            shift();
    }
    for (int bit = 0; bit < 8; ++bit)
        shift();
    return static_cast<unsigned char>(reg >> 8);
}

// A heap block of exactly n bytes holding a copy of data.
std::unique_ptr<unsigned char[]> block(const unsigned char* data, std::size_t n) {
    auto b = std::make_unique<unsigned char[]>(n);
    if (n)
        std::memcpy(b.get(), data, n);
    return b;
}

void decode(const unsigned char* data, std::size_t size) {
    const int len = static_cast<int>(size);
    const Bytes expected = plain_decode(data, size);

    auto in = block(data, size);
    auto out = std::make_unique<unsigned char[]>(size);  // never more than was read
    int n = codec::slip_unesc(in.get(), out.get(), len);
    CHECK(n >= 0 && n <= len, "decoded count outside 0..len");
    CHECK(Bytes(out.get(), out.get() + n) == expected, "decoded to a separate buffer: " + hex(expected));
    CHECK(std::equal(data, data + size, in.get()), "decoding changed its input");

    auto same = block(data, size);
    int m = codec::slip_unesc(same.get(), same.get(), len);
    CHECK(m == n && Bytes(same.get(), same.get() + m) == expected, "decoding in place differs");

    // No length, nothing read.
    CHECK(codec::slip_unesc(nullptr, nullptr, 0) == 0, "length 0");
    CHECK(codec::slip_unesc(nullptr, nullptr, -len - 1) == 0, "negative length");
}

void round_trip(const unsigned char* payload, std::size_t len) {
    const unsigned char c = codec::crc(payload, len);
    CHECK(c == plain_crc(payload, len), "CRC differs from the augmented form");

    std::size_t size = len + 2 + (c == END || c == ESC);
    for (std::size_t i = 0; i < len; ++i)
        size += payload[i] == END || payload[i] == ESC;
    CHECK(codec::slip_esc_size(payload, len) == size, "slip_esc_size");
    CHECK(size <= 2 * len + 3, "frame larger than 2 * len + 3");

    auto frame = std::make_unique<unsigned char[]>(size);
    std::size_t written = codec::slip_esc(payload, len, frame.get());
    CHECK(written == size, "slip_esc count");
    CHECK(frame[size - 1] == END, "frame does not end with END");
    CHECK(std::memchr(frame.get(), END, size - 1) == nullptr, "END inside the frame");

    Bytes expected(payload, payload + len);
    expected.push_back(c);
    int n = codec::slip_unesc(frame.get(), frame.get(), static_cast<int>(size));
    CHECK(Bytes(frame.get(), frame.get() + n) == expected, "decode(encode(p)) is not p + crc");
    CHECK(codec::crc(frame.get(), static_cast<unsigned long>(n)) == 0, "CRC over payload and CRC");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const unsigned char digits[] = "123456789";
    CHECK(plain_crc(digits, 9) == 0xF4, "the harness's own CRC");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode(data, size);
    round_trip(data, size);
    return 0;
}
