#include "codec.h"

namespace codec {

unsigned char crc(const unsigned char* data, unsigned long len) {
    unsigned char c = 0;
    for (unsigned long i = 0; i < len; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<unsigned char>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

namespace {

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

unsigned long slip_esc_size(const unsigned char* payload, unsigned long len) {
    unsigned long size = len + 2;  // payload, CRC, END
    for (unsigned long i = 0; i < len; ++i)
        size += needs_escape(payload[i]);
    return size + needs_escape(crc(payload, len));
}

unsigned long slip_esc(const unsigned char* payload, unsigned long len, unsigned char* out) {
    unsigned char* start = out;
    for (unsigned long i = 0; i < len; ++i)
        out = put_escaped(out, payload[i]);
    out = put_escaped(out, crc(payload, len));
    *out++ = END;
    return static_cast<unsigned long>(out - start);
}

int slip_unesc(unsigned char* in, unsigned char* out, int len) {
    int written = 0;
    bool escaped = false;
    for (int i = 0; i < len; ++i) {
        unsigned char b = in[i];
        if (b == END)
            break;
        if (b == ESC) {
            escaped = true;
            continue;
        }
        if (escaped && b == ESC_END) {
            b = END;
            escaped = false;
        } else if (escaped && b == ESC_ESC) {
            b = ESC;
            escaped = false;
        }
        out[written++] = b;
    }
    return written;
}

}  // namespace codec
