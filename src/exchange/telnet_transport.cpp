#include "telnet_transport.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "errors.h"
#include "line_io.h"

namespace {

using namespace telnet;

// The settings the link uses and their names for errors.
struct Setting {
    unsigned char code;
    const char* name;
    std::uint32_t value;
};

constexpr Setting byte_settings[] = {
    {comport::SET_DATASIZE, "SET-DATASIZE", 8},
    {comport::SET_PARITY, "SET-PARITY", comport::PARITY_NONE},
    {comport::SET_STOPSIZE, "SET-STOPSIZE", comport::STOPSIZE_1},
    {comport::SET_CONTROL, "SET-CONTROL", comport::CONTROL_NONE},
};

}  // namespace

TelnetTransport::TelnetTransport(Descriptor fd, std::string name, int rate, line::Nanos deadline)
    : SocketTransport(std::move(fd), std::move(name), rate) {
    opening = true;
    backlog.reserve(64);
    wire.reserve(2 * 128 + 64);
    client.open();
    flushCommands(deadline);
    await([&] { return client.local(COM_PORT) != Option::asked; }, deadline,
          "No answer to the COM-PORT-OPTION (RFC 2217) within the connect time-out");
    if (client.local(COM_PORT) != Option::on)
        throw link_error::ErrFatal("The server refused the COM-PORT-OPTION (RFC 2217)", 0, this->name());

    client.setBaudrate(static_cast<std::uint32_t>(rate));
    for (const Setting& s : byte_settings)
        client.setByte(s.code, static_cast<unsigned char>(s.value));
    flushCommands(deadline);
    auto acknowledged = [&](unsigned char code) { return client.acks().count[code] > 0; };
    await([&] { return acknowledged(comport::SET_BAUDRATE); }, deadline,
          "SET-BAUDRATE not acknowledged within the connect time-out (RFC 2217)");
    const std::uint32_t set = client.acks().value[comport::SET_BAUDRATE];
    if (set != static_cast<std::uint32_t>(rate))
        throw link_error::ErrFatal("The server did not confirm the rate: it answered SET-BAUDRATE " +
                                       std::to_string(rate) + " with " + std::to_string(set),
                                   0, this->name());
    for (const Setting& s : byte_settings) {
        await([&] { return acknowledged(s.code); }, deadline,
              (std::string(s.name) + " not acknowledged within the connect time-out (RFC 2217)").c_str());
        if (client.acks().value[s.code] != s.value)
            throw link_error::ErrFatal("The server answered " + std::string(s.name) + " " +
                                           std::to_string(s.value) + " with " +
                                           std::to_string(client.acks().value[s.code]),
                                       0, this->name());
    }
    opening = false;
}

template <class Done>
void TelnetTransport::await(Done done, line::Nanos deadline, const char* message) {
    unsigned char scrap[4096];
    while (!done()) {
        // The clock is read on every round: a server that keeps sending must
        // not hold the opening past its deadline.
        const line::Nanos t = line::now();
        Input input = t < deadline ? wait(deadline, t) : Input::None;
        if (input == Input::None)
            throw link_error::ErrFatal(message, ETIMEDOUT, name());
        if (input == Input::HangUp)
            throw hangUpError();
        read(scrap, sizeof scrap);  // data before the first request are dropped
        if (hungUp())
            throw hangUpError();
    }
}

void TelnetTransport::flushCommands(line::Nanos deadline) {
    // Answers a full socket left behind go first: one may be cut short.
    wire.assign(backlog.begin(), backlog.end());
    const std::vector<unsigned char>& out = client.output();
    wire.insert(wire.end(), out.begin(), out.end());
    client.clearOutput();
    backlog.clear();
    line::Deadline bound(deadline - line::now());
    std::size_t done = 0;
    send(wire.data(), wire.size(), done, bound);
    if (done < wire.size())
        throw link_error::ErrFatal("The server takes no input (RFC 2217)", ETIMEDOUT, name());
}

void TelnetTransport::keep(const unsigned char* data, std::size_t len) {
    if (backlog.size() + len > max_backlog)
        end(link_error::ErrFatal("The server reads nothing of what is sent to it: more than " +
                                     std::to_string(max_backlog) +
                                     " bytes of Telnet answers wait for it (RFC 2217)",
                                 ENOBUFS, name()));
    backlog.insert(backlog.end(), data, data + len);
}

void TelnetTransport::answer() {
    const std::vector<unsigned char>& out = client.output();
    if (out.empty())
        return;
    std::size_t sent = backlog.empty() ? sendNow(out.data(), out.size()) : 0;
    if (sent > 0)
        quickAck();  // what we send is no reason to hold back our ACKs
    keep(out.data() + sent, out.size() - sent);
    client.clearOutput();
}

// The wire carries, in order: what an earlier write left, the client's
// commands and answers, then the escaped data.  What the deadline cuts off
// is dropped, except a command or the second byte of a doubled 0xFF begun on
// the wire: those go ahead of the next write, so that the Telnet stream stays
// whole.  done counts the data bytes that went out whole.
void TelnetTransport::write(const unsigned char* data, std::size_t len, std::size_t& done,
                            line::Deadline& deadline) {
    if (purge) {
        client.setByte(comport::PURGE_DATA, comport::PURGE_RECEIVE);
        purge = false;
    }
    wire.clear();
    wire.insert(wire.end(), backlog.begin(), backlog.end());
    const std::vector<unsigned char>& commands = client.output();
    wire.insert(wire.end(), commands.begin(), commands.end());
    client.clearOutput();
    backlog.clear();
    const std::size_t head = wire.size();
    const std::size_t from = done;
    wire.resize(head + escaped_size(data + from, len - from));
    escape(data + from, len - from, wire.data() + head);

    std::size_t sent = 0;
    send(wire.data(), wire.size(), sent, deadline);
    if (sent < head) {
        keep(wire.data() + sent, head - sent);
        return;
    }
    // Count the data bytes whose wire bytes all went.
    std::size_t at = head;
    while (done < len) {
        std::size_t size = data[done] == IAC ? 2 : 1;
        if (at + size > sent) {
            if (at < sent)
                keep(wire.data() + sent, at + size - sent);  // the rest of a doubled 0xFF
            break;
        }
        at += size;
        ++done;
    }
}

std::size_t TelnetTransport::read(unsigned char* buffer, std::size_t len) {
    std::size_t got = receive(buffer, len);
    if (got == 0)
        return 0;
    std::size_t n = client.receive(buffer, got, buffer);
    answer();
    return n;
}

// No more than what is there when called: a server that floods cannot hold
// the call here.  PURGE-DATA only where there was something stale: sent ahead
// of every request, its acknowledgement would go ahead of every reply.
void TelnetTransport::discardInput() {
    unsigned char scrap[4096];
    bool stale = false;
    for (std::size_t left = queued(); left > 0;) {
        std::size_t n = receive(scrap, std::min(left, sizeof scrap));
        if (n == 0)
            break;
        left -= n;
        stale = client.receive(scrap, n, scrap) > 0 || stale;
        answer();
    }
    if (stale)
        purge = true;
}
