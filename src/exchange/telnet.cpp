/*
 * Splits a Telnet byte stream into data and commands with a state machine whose state is kept
 * between calls. receive() walks the input, passes option requests to negotiate() and finished
 * subnegotiations to subnegotiation(), which records acknowledgements and notified states.
 * Requests and answers are appended to one queue, which grows until the caller clears it. Data
 * going out do not pass through the queue: escape() prepares them in the caller's buffer.
 */
#include "telnet.h"

namespace telnet {

std::size_t escaped_size(const unsigned char* data, std::size_t len) {
    std::size_t n = len;
    for (std::size_t i = 0; i < len; ++i)
        n += data[i] == IAC;
    return n;
}

// out must not overlap data: a doubled byte would overwrite input not yet read.
std::size_t escape(const unsigned char* data, std::size_t len, unsigned char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        out[n++] = data[i];
        if (data[i] == IAC)
            out[n++] = IAC;
    }
    return n;
}

Client::Client() { out.reserve(64); }

// The result indexes us, so callers must check for -1 first.
int Client::slot(unsigned char option) {
    switch (option) {
    case BINARY:
        return 0;
    case COM_PORT:
        return 1;
    default:
        return -1;
    }
}

Option Client::local(unsigned char option) const {
    int s = slot(option);
    return s < 0 ? Option::off : us[s];
}

Option Client::remote(unsigned char option) const {
    // The server's side of COM-PORT-OPTION is not used: only BINARY.
    return option == BINARY ? him[0] : Option::off;
}

void Client::queue(unsigned char verb, unsigned char option) {
    out.push_back(IAC);
    out.push_back(verb);
    out.push_back(option);
}

void Client::open() {
    // The state must be asked before the answer comes in: negotiate() would take a DO in state off
    // for the server's own request and answer it with a second WILL.
    us[0] = Option::asked;
    queue(WILL, BINARY);
    him[0] = Option::asked;
    queue(DO, BINARY);
    us[1] = Option::asked;
    queue(WILL, COM_PORT);
}

void Client::command(unsigned char code, const unsigned char* value, std::size_t len) {
    out.push_back(IAC);
    out.push_back(SB);
    out.push_back(COM_PORT);
    out.push_back(code);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(value[i]);
        // A lone 0xFF in the value would be read as the start of a command. A rate of 255
        // therefore goes out as 0, 0, 0, 255, 255.
        if (value[i] == IAC)
            out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
}

void Client::setBaudrate(std::uint32_t rate) {
    // Most significant byte first: 115200 is 0x0001C200 and becomes 00 01 C2 00.
    const unsigned char value[4] = {static_cast<unsigned char>(rate >> 24),
                                    static_cast<unsigned char>(rate >> 16),
                                    static_cast<unsigned char>(rate >> 8),
                                    static_cast<unsigned char>(rate)};
    command(comport::SET_BAUDRATE, value, 4);
}

void Client::setByte(unsigned char code, unsigned char value) { command(code, &value, 1); }

// Answers by the Q method's rules, simplified to one outstanding request an
// option: an answer to our own request is not answered again, a request for
// the state already in force is not answered, and an option we do not know is
// refused.
void Client::negotiate(unsigned char verb, unsigned char option) {
    if (verb == DO || verb == DONT) {
        int s = slot(option);
        if (s < 0) {
            if (verb == DO)
                queue(WONT, option);
            return;
        }
        Option& o = us[s];
        if (verb == DO) {
            // Only a request that changes the state is answered. In state asked the DO is the
            // reply to our WILL, and in state on it is a repeat; answering either could set both
            // sides replying to each other without end.
            if (o == Option::off || o == Option::refused)
                queue(WILL, option);
            o = Option::on;
        } else if (o == Option::asked) {
            o = Option::refused;
        } else if (o == Option::on) {
            o = Option::off;
            queue(WONT, option);
        }
        return;
    }
    // WILL or WONT: the server offers (or withdraws) an option of its own.
    if (option != BINARY) {
        // COM_PORT is refused here as well, since only our own side of it is used. A WONT needs no
        // answer, as the option was never on.
        if (verb == WILL)
            queue(DONT, option);
        return;
    }
    Option& o = him[0];
    if (verb == WILL) {
        if (o == Option::off || o == Option::refused)
            queue(DO, option);
        o = Option::on;
    } else if (o == Option::asked) {
        o = Option::refused;
    } else if (o == Option::on) {
        o = Option::off;
        queue(DONT, option);
    }
}

void Client::subnegotiation() {
    // Counted before the checks, so ignored subnegotiations are included.
    ++subCount;
    if (sbOverflow || sbLength < 2 || sb[0] != COM_PORT)
        return;
    const unsigned char code = sb[1];
    // Lets through codes 100 to 112, which keeps c within 0 to 12, the range of the arrays in
    // acknowledged.
    if (code < comport::server_offset || code - comport::server_offset >= comport::commands)
        return;
    const unsigned c = code - comport::server_offset;
    std::uint32_t value = 0;
    // Takes up to four bytes after the two of the header: 00 01 C2 00 gives 115200, a single 1
    // gives 1, and no bytes give 0.
    for (std::size_t i = 2; i < sbLength && i < 6; ++i)
        value = (value << 8) | sb[i];
    // The count rises even when the value stays the same, so a fresh acknowledgement can be told
    // from an earlier one.
    acknowledged.count[c] += 1;
    acknowledged.value[c] = value;
    if (c == comport::NOTIFY_MODEMSTATE)
        modem = static_cast<unsigned char>(value);
    else if (c == comport::NOTIFY_LINESTATE)
        line = static_cast<unsigned char>(value);
}

std::size_t Client::receive(const unsigned char* in, std::size_t len, unsigned char* dest) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        // Read before anything is written: each input byte yields at most one byte of data, so n
        // never passes i and dest may be the input buffer.
        const unsigned char b = in[i];
        switch (state) {
        case State::data:
            if (b == IAC)
                state = State::iac;
            else
                dest[n++] = b;
            break;
        case State::sb_iac:
            if (b == IAC) {
                if (sbLength < max_subnegotiation)
                    sb[sbLength++] = IAC;
                else
                    sbOverflow = true;
                state = State::sb;
                break;
            }
            if (b == SE) {
                subnegotiation();
                state = State::data;
                break;
            }
            // Any other command ends a subnegotiation left unterminated: it
            // is dropped and the command taken as it stands.
            ++subCount;
            state = State::iac;
            [[fallthrough]];
        case State::iac:
            if (b == IAC) {
                dest[n++] = IAC;
                state = State::data;
            } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                // Kept in a member because the option byte may only arrive with the next call.
                verbByte = b;
                state = State::verb;
            } else if (b == SB) {
                sbLength = 0;
                sbOverflow = false;
                state = State::sb;
            } else {
                ++commandCount;
                state = State::data;
            }
            break;
        case State::verb:
            negotiate(verbByte, b);
            state = State::data;
            break;
        case State::sb:
            // An IAC here may be the first half of a doubled 0xFF or the start of the closing IAC
            // SE; the next byte decides.
            if (b == IAC)
                state = State::sb_iac;
            else if (sbLength < max_subnegotiation)
                sb[sbLength++] = b;
            else
                sbOverflow = true;
            break;
        }
    }
    return n;
}

}  // namespace telnet
