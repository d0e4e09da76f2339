// The typed queries and commands: one transaction each, the outcome turned
// into a value or an ErrSignal carrying the signal's abbreviation.
#include <cstring>

#include "exchange.h"
#include "signals.h"

namespace {

unsigned char low8(long long value) { return static_cast<unsigned char>(value & 0xFF); }

}  // namespace

int BaseRS485::exchange(unsigned long reqlen) {
    checkHeld();
    requestLength_ = reqlen;
    return transaction(request, reqlen, reply, buffer_size);
}

// An outcome that is no signal and still not what the operation takes (data
// of the wrong length, a frame too short for data) may be some other frame
// than the answer: the link is told, so that the answer, should it still
// come, is not taken for the next request's.
void BaseRS485::reject(int outcome) {
    if (outcome <= 0x80)
        refused();
    throw ErrSignal(outcome, requestLength_ > 0 ? request[0] : -1, requestLength_ > 1 ? request[1] : -1);
}

int BaseRS485::block(int outcome, unsigned char* out) {
    if (outcome < 0) {
        refused();
        // The text of std::vector's own length error, which callers rely on.
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (outcome > max_reply_data)
        reject(outcome);
    std::memcpy(out, reply, static_cast<std::size_t>(outcome));
    return outcome;
}

int BaseRS485::askByte(unsigned int address, AByte command) {
    request[0] = low8(address);
    request[1] = low8(command);
    int outcome = exchange(2);
    if (outcome != 1)
        reject(outcome);
    return reply[0];
}

int BaseRS485::askWord(unsigned int address, AWord command) {
    request[0] = low8(address);
    request[1] = low8(command);
    int outcome = exchange(2);
    if (outcome != 2)
        reject(outcome);
    return reply[0] | reply[1] << 8;
}

int BaseRS485::askLong(unsigned int address, ALong command) {
    request[0] = low8(address);
    request[1] = low8(command);
    int outcome = exchange(2);
    if (outcome != 3)
        reject(outcome);
    reply[3] = (reply[2] & 0x80) ? 0xFF : 0x00;
    std::int32_t value;
    std::memcpy(&value, reply, sizeof value);  // little-endian target
    return value;
}

int BaseRS485::askData(unsigned int address, AData command, unsigned char* out) {
    request[0] = low8(address);
    request[1] = low8(command);
    int outcome = exchange(2);
    if (outcome == signal_code::NOD)
        return 0;
    return block(outcome, out);
}

std::vector<unsigned char> BaseRS485::askData(unsigned int address, AData command) {
    unsigned char out[max_reply_data];
    int n = askData(address, command, out);
    return std::vector<unsigned char>(out, out + n);
}

int BaseRS485::askRaw(const unsigned char* raw, unsigned long len, unsigned char* out) {
    if (len > buffer_size)
        throw std::invalid_argument("Raw request of " + std::to_string(len) +
                                    " bytes exceeds the " + std::to_string(buffer_size) +
                                    "-byte request buffer");
    if (len > 0)
        std::memmove(request, raw, len);
    return block(exchange(len), out);
}

std::vector<unsigned char> BaseRS485::askRaw(const std::vector<unsigned char>& raw) {
    unsigned char out[max_reply_data];
    int n = askRaw(raw.data(), raw.size(), out);
    return std::vector<unsigned char>(out, out + n);
}

namespace {

// DONE or BUSY, or -1 for an outcome to reject.
int command_result(int outcome) {
    switch (outcome) {
    case signal_code::ACK:
    case signal_code::ACY:
        return 0;
    case signal_code::ACW:
        return 1;
    default:
        return -1;
    }
}

}  // namespace

int BaseRS485::commandOutcome(unsigned long reqlen) {
    int outcome = exchange(reqlen);
    int result = command_result(outcome);
    if (result < 0)
        reject(outcome);
    return result;
}

int BaseRS485::sendSimpleCommand(unsigned int address, SComm command) {
    request[0] = low8(address);
    request[1] = low8(command);
    return commandOutcome(2);
}

int BaseRS485::sendByteCommand(unsigned int address, SByte command, char argument) {
    request[0] = low8(address);
    request[1] = low8(command);
    request[2] = static_cast<unsigned char>(argument);
    return commandOutcome(3);
}

int BaseRS485::sendWordCommand(unsigned int address, SWord command, short argument) {
    auto bits = static_cast<unsigned short>(argument);
    request[0] = low8(address);
    request[1] = low8(command);
    request[2] = low8(bits);
    request[3] = low8(bits >> 8);
    return commandOutcome(4);
}

int BaseRS485::sendData(unsigned int address, SData command,
                        const std::vector<unsigned char>& data) {
    return sendData(address, command, data.data(), data.size());
}

int BaseRS485::sendData(unsigned int address, SData command, const unsigned char* data,
                        unsigned long len) {
    // The length byte is the whole count: a larger one would silently send
    // fewer bytes than the caller handed over.
    long n = command;
    if (n < 0 || n > static_cast<long>(max_data_block))
        throw std::invalid_argument("Data block of " + std::to_string(n) +
                                    " bytes exceeds the " + std::to_string(max_data_block) +
                                    "-byte limit");
    if (len < static_cast<unsigned long>(n))
        throw std::invalid_argument("Data block holds " + std::to_string(len) +
                                    " bytes, fewer than the " + std::to_string(n) +
                                    " its length byte announces");
    request[0] = low8(address);
    request[1] = static_cast<unsigned char>(n);
    if (n > 0)
        std::memmove(request + 2, data, static_cast<std::size_t>(n));
    return commandOutcome(static_cast<unsigned long>(n) + 2);
}
