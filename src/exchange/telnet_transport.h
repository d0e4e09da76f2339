// A Telnet connection with the COM-PORT-OPTION (RFC 2217) to a serial device
// server as a transport (rfc2217://): the line's settings are set from here
// when it opens, 0xFF in the data is doubled on the way out and undoubled on
// the way in, and every command, negotiation and subnegotiation the server
// sends is consumed wherever it comes and answered as the option rules say.
#pragma once

#include <string>
#include <vector>

#include "socket_transport.h"
#include "telnet.h"

class TelnetTransport : public SocketTransport {
public:
    // Most bytes of answers and commands that may wait for a server that
    // does not read them; past it the link ends (ErrFatal, ENOBUFS).
    static constexpr std::size_t max_backlog = 1 << 16;

    // Takes over fd, a connected non-blocking stream socket, and opens the
    // port: agrees on BINARY and the COM-PORT-OPTION, then sets the rate, 8
    // data bits, no parity, one stop bit and no flow control, each
    // acknowledged by the server before deadline (on the monotonic clock),
    // whatever the server sends meanwhile.  A server that refuses the option,
    // does not answer in time, or sets other values throws ErrFatal saying
    // which; one that closes or resets the connection ErrDisconnected.
    TelnetTransport(Descriptor fd, std::string name, int rate, line::Nanos deadline);

    void write(const unsigned char* data, std::size_t len, std::size_t& done,
               line::Deadline& deadline) override;
    std::size_t read(unsigned char* buffer, std::size_t len) override;
    // Drops what has arrived; when data were among it, asks the server to
    // drop what it holds of the line's input too (PURGE-DATA, sent ahead of
    // the next write).
    void discardInput() override;
    // PURGE-DATA ahead of the next write.
    void discardRemoteInput() override { purge = true; }

    const telnet::Client& session() const { return client; }
    // Bytes waiting to go ahead of the next write.
    std::size_t backlogSize() const { return backlog.size(); }

private:
    // Sends the client's queued output whole, by the deadline: Telnet
    // commands are never cut.
    void flushCommands(line::Nanos deadline);
    // Waits until done() holds, reading (and dropping any data) meanwhile;
    // throws ErrFatal with message when the deadline passes first.
    template <class Done>
    void await(Done done, line::Nanos deadline, const char* message);
    // Sends the answers the client has queued where the socket takes them
    // now; the rest goes ahead of the next write.
    void answer();
    // Queues what went out only in part, so that the next write completes
    // it; ends the link once the server has left too much unread.
    void keep(const unsigned char* data, std::size_t len);

    telnet::Client client;
    // Wire bytes (commands, escaped data) to go ahead of the next write.
    std::vector<unsigned char> backlog;
    std::vector<unsigned char> wire;
    bool purge = false;
};
