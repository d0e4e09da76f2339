#include "exchange.h"

#include <iomanip>

BaseRS485::RS485log::RS485log(const unsigned char* data, int len, BaseRS485* owner)
    : owner(owner) {
    text << std::hex << std::setfill('0');
    bytes(data, len);
    text << "<- ";
}

BaseRS485::RS485log::~RS485log() {
    try {
        owner->logstr = "-> " + text.str();
    } catch (...) {
        // Out of memory: keep the previous record rather than end the process.
    }
}

void BaseRS485::RS485log::log(const std::string& s) { text << s << ' '; }

void BaseRS485::RS485log::log(const unsigned char* data, int len) { bytes(data, len); }

void BaseRS485::RS485log::set_logstr(BaseRS485* link, const std::string& s) {
    link->logstr = s;
}

void BaseRS485::RS485log::bytes(const unsigned char* data, int len) {
    for (int i = 0; i < len; ++i)
        text << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
}
