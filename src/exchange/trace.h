// The text trace of one exchange, kept in its link's logstr.
#pragma once

#include <cstddef>
#include <string>

#include "exchange.h"

// Stored in the owner's logstr when the trace is destroyed, on every way out
// of the exchange.  The text is built in a buffer inside the trace and copied
// into logstr, whose capacity is reused: once logstr has held a record as
// long, an exchange allocates nothing for its trace.  It stays inside the
// core: a shared library of it does not export it with the link.
class __attribute__((visibility("hidden"))) BaseRS485::RS485log {
public:
    RS485log(const unsigned char* data, int len, BaseRS485* owner);
    ~RS485log();
    RS485log(const RS485log&) = delete;
    RS485log& operator=(const RS485log&) = delete;

    void log(const std::string& s);
    void log(const unsigned char* data, int len);
    static void set_logstr(BaseRS485* link, const std::string& s);

    // Room for the longest record of an exchange: "-> ", a whole request
    // buffer of bytes, "<- " and the largest reply's data, three characters
    // a byte.  A longer record goes on in overflow.
    static constexpr std::size_t room = 3 + 3 * buffer_size + 3 + 3 * (buffer_size - 4);

private:
    void append(const char* s, std::size_t n);
    void bytes(const unsigned char* data, int len);
    char text[room];
    std::size_t used;
    bool spilled;  // the record outgrew text and goes on in overflow
    std::string overflow;
    BaseRS485* owner;
};
