#include "codec.h"

#include <cstring>

namespace codec {

namespace {

// One byte through the CRC register, eight single-bit steps.
constexpr unsigned char crc_step(unsigned char c) {
    for (int bit = 0; bit < 8; ++bit)
        c = static_cast<unsigned char>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    return c;
}

// The eight steps of every register value, worked out by the compiler from
// crc_step: the register after a byte b is table[register ^ b], so the table
// gives the bitwise CRC exactly, at one look-up a byte instead of eight
// shifts (a stream frame of 127 bytes costs a tenth of the instructions).
struct Table {
    unsigned char value[256];
    constexpr Table() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = crc_step(static_cast<unsigned char>(i));
    }
};
constexpr Table table;

bool needs_escape(unsigned char b) { return b == END || b == ESC; }

unsigned char* put_escaped(unsigned char* out, unsigned char b) {
    if (b == END) {
        *out++ = ESC;
        *out++ = ESC_END;
    } else if (b == ESC) {
        *out++ = ESC;
        *out++ = ESC_ESC;
    } else {
        *out++ = b;
    }
    return out;
}

}  // namespace

unsigned char crc_bitwise(const unsigned char* data, unsigned long len) {
    unsigned char c = 0;
    for (unsigned long i = 0; i < len; ++i)
        c = crc_step(static_cast<unsigned char>(c ^ data[i]));
    return c;
}

unsigned char crc(const unsigned char* data, unsigned long len) {
    unsigned char c = 0;
    for (unsigned long i = 0; i < len; ++i)
        c = table.value[c ^ data[i]];
    return c;
}

unsigned long slip_esc_size(const unsigned char* payload, unsigned long len) {
    unsigned long size = len + 2;  // payload, CRC, END
    for (unsigned long i = 0; i < len; ++i)
        size += needs_escape(payload[i]);
    return size + needs_escape(crc(payload, len));
}

unsigned long slip_esc(const unsigned char* payload, unsigned long len, unsigned char* out) {
    unsigned char* start = out;
    unsigned char c = 0;
    for (unsigned long i = 0; i < len; ++i) {
        c = table.value[c ^ payload[i]];
        out = put_escaped(out, payload[i]);
    }
    out = put_escaped(out, c);
    *out++ = END;
    return static_cast<unsigned long>(out - start);
}

// Runs without ESC are found with memchr and moved whole; only the bytes
// after an ESC go one by one.  An ESC marks the next ESC_END or ESC_ESC,
// however many other bytes come between (they pass unchanged).
int slip_unesc(unsigned char* in, unsigned char* out, int len) {
    if (len <= 0)
        return 0;
    const auto* end = static_cast<const unsigned char*>(std::memchr(in, END, static_cast<std::size_t>(len)));
    const std::size_t n = end ? static_cast<std::size_t>(end - in) : static_cast<std::size_t>(len);
    std::size_t i = 0, written = 0;
    while (i < n) {
        // A run up to the next ESC.
        const auto* esc = static_cast<const unsigned char*>(std::memchr(in + i, ESC, n - i));
        const std::size_t run = (esc ? static_cast<std::size_t>(esc - in) : n) - i;
        if (run > 0 && out + written != in + i)
            std::memmove(out + written, in + i, run);  // out never runs ahead of in
        written += run;
        i += run + 1;  // past the ESC
        // Marked: until an ESC_END or ESC_ESC takes the mark.
        while (i < n) {
            unsigned char b = in[i++];
            if (b == ESC)
                continue;
            if (b == ESC_END || b == ESC_ESC) {
                out[written++] = b == ESC_END ? END : ESC;
                break;
            }
            out[written++] = b;
        }
    }
    return static_cast<int>(written);
}

}  // namespace codec
