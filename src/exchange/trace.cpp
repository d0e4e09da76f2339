// The text trace of the latest exchange: "-> ", the request bytes, "<- ",
// then the reply's data bytes or a signal's abbreviation.  Every byte reads as
// two lower-case hex digits and a blank.
//
// It runs on every exchange, so it formats by hand into a buffer of its own
// and touches the heap only where logstr has to grow.
#include <algorithm>
#include <cstring>

#include "trace.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

BaseRS485::RS485log::RS485log(const unsigned char* data, int len, BaseRS485* owner)
    : used(0), spilled(false), owner(owner) {
    append("-> ", 3);
    bytes(data, len);
    append("<- ", 3);
}

BaseRS485::RS485log::~RS485log() {
    try {
        if (!spilled || overflow.empty())
            owner->logstr.assign(text, used);  // reuses logstr's capacity
        else
            owner->logstr.swap(overflow);
    } catch (...) {
        // Out of memory: keep the previous record rather than end the process.
    }
}

void BaseRS485::RS485log::log(const std::string& s) {
    append(s.data(), s.size());
    append(" ", 1);
}

void BaseRS485::RS485log::log(const unsigned char* data, int len) { bytes(data, len); }

void BaseRS485::RS485log::set_logstr(BaseRS485* link, const std::string& s) {
    link->logstr = s;
}

void BaseRS485::RS485log::append(const char* s, std::size_t n) {
    if (!spilled && n <= room - used) {
        std::memcpy(text + used, s, n);
        used += n;
        return;
    }
    // Longer than any exchange writes: only direct users of the trace get
    // here.  Spilled with nothing in overflow marks a failed allocation: the
    // record is then what text holds, cut short.
    if (spilled && overflow.empty())
        return;
    try {
        if (!spilled) {
            spilled = true;
            overflow.assign(text, used);
        }
        overflow.append(s, n);
    } catch (...) {
        overflow.clear();
    }
}

namespace {

// Writes len bytes as "xx " each; out has room for 3 * len characters.
void hex_into(char* out, const unsigned char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        *out++ = hex_digits[data[i] >> 4];
        *out++ = hex_digits[data[i] & 0x0F];
        *out++ = ' ';
    }
}

}  // namespace

void BaseRS485::RS485log::bytes(const unsigned char* data, int len) {
    if (len <= 0)
        return;
    auto count = static_cast<std::size_t>(len);
    if (!spilled && 3 * count <= room - used) {
        hex_into(text + used, data, count);
        used += 3 * count;
        return;
    }
    constexpr std::size_t chunk = 32;
    char piece[3 * chunk];
    for (std::size_t i = 0; i < count; i += chunk) {
        std::size_t n = std::min(chunk, count - i);
        hex_into(piece, data + i, n);
        append(piece, 3 * n);
    }
}
