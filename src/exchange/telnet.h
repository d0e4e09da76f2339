// The client side of Telnet with the COM-PORT-OPTION, as serial device servers
// speak it: BINARY both ways, the port's settings set from the client and
// acknowledged by the server.  No I/O here: bytes from the server go through
// receive(), which keeps the data and takes out every command, negotiation and
// subnegotiation, wherever the input was cut; the answers the negotiation calls
// for, and the commands the client sends, gather in an output queue that the
// caller sends and clears.  Data going out have their 0xFF doubled by escape().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

// Commands.
constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;

// Options.
constexpr unsigned char BINARY = 0;
constexpr unsigned char COM_PORT = 44;

// COM-PORT-OPTION commands, as the client sends them; the server's
// acknowledgement of each carries the code plus server_offset.
namespace comport {
constexpr unsigned char SIGNATURE = 0;
constexpr unsigned char SET_BAUDRATE = 1;
constexpr unsigned char SET_DATASIZE = 2;
constexpr unsigned char SET_PARITY = 3;
constexpr unsigned char SET_STOPSIZE = 4;
constexpr unsigned char SET_CONTROL = 5;
constexpr unsigned char NOTIFY_LINESTATE = 6;
constexpr unsigned char NOTIFY_MODEMSTATE = 7;
constexpr unsigned char FLOWCONTROL_SUSPEND = 8;
constexpr unsigned char FLOWCONTROL_RESUME = 9;
constexpr unsigned char SET_LINESTATE_MASK = 10;
constexpr unsigned char SET_MODEMSTATE_MASK = 11;
constexpr unsigned char PURGE_DATA = 12;
constexpr unsigned char commands = 13;
constexpr unsigned char server_offset = 100;

// Values of the settings the link uses.
constexpr unsigned char PARITY_NONE = 1;
constexpr unsigned char STOPSIZE_1 = 1;
constexpr unsigned char CONTROL_NONE = 1;
constexpr unsigned char PURGE_RECEIVE = 1;
}  // namespace comport

// Where an option stands on one side of the connection.
enum class Option : unsigned char {
    off,        // not in use, nothing asked
    asked,      // asked for, no answer yet
    on,         // agreed
    refused,    // asked for and refused by the other side
};

// Doubles every 0xFF of data into out, which must hold escaped_size(data,
// len) bytes (2 * len always suffice); returns the count written.
std::size_t escaped_size(const unsigned char* data, std::size_t len);
std::size_t escape(const unsigned char* data, std::size_t len, unsigned char* out);

class Client {
public:
    // Acknowledgements of the COM-PORT-OPTION commands received so far:
    // count[c] of them for command c, with the value of the latest (up to
    // four bytes, most significant first, as on the wire).
    struct Acks {
        std::uint32_t count[comport::commands] = {};
        std::uint32_t value[comport::commands] = {};
    };

    // Longest subnegotiation kept whole; the bytes of a longer one are
    // consumed and it is ignored.
    static constexpr std::size_t max_subnegotiation = 64;

    Client();

    // Queues the client's opening: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION.
    void open();
    // Queues a COM-PORT-OPTION command with its value (0xFF in it doubled).
    void command(unsigned char code, const unsigned char* value, std::size_t len);
    void setBaudrate(std::uint32_t rate);
    void setByte(unsigned char code, unsigned char value);

    // Takes len bytes from the server: the data among them go to out (which
    // may equal in: data never run ahead of the input) and their count is
    // returned; everything else is consumed, its answers queued.  A command
    // cut anywhere goes on in the next call.
    std::size_t receive(const unsigned char* in, std::size_t len, unsigned char* out);

    // Bytes waiting to go to the server.
    const std::vector<unsigned char>& output() const { return out; }
    void clearOutput() { out.clear(); }

    Option local(unsigned char option) const;   // what the client does (WILL)
    Option remote(unsigned char option) const;  // what the server does (DO)
    const Acks& acks() const { return acknowledged; }
    // Subnegotiations received (any option), and other commands (NOP, DM, ...).
    std::uint32_t subnegotiations() const { return subCount; }
    std::uint32_t commands() const { return commandCount; }
    // The latest modem and line states the server notified, and how many.
    unsigned char modemState() const { return modem; }
    unsigned char lineState() const { return line; }

private:
    enum class State : unsigned char { data, iac, verb, sb, sb_iac };

    void queue(unsigned char verb, unsigned char option);
    void negotiate(unsigned char verb, unsigned char option);
    void subnegotiation();
    static int slot(unsigned char option);

    State state = State::data;
    unsigned char verbByte = 0;
    bool sbOverflow = false;
    std::size_t sbLength = 0;
    unsigned char sb[max_subnegotiation];
    // [0] BINARY, [1] COM-PORT-OPTION; every other option stays off.
    Option us[2] = {Option::off, Option::off};
    Option him[2] = {Option::off, Option::off};
    Acks acknowledged;
    std::uint32_t subCount = 0;
    std::uint32_t commandCount = 0;
    unsigned char modem = 0;
    unsigned char line = 0;
    std::vector<unsigned char> out;
};

}  // namespace telnet
