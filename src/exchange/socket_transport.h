// A TCP connection to a serial device server as a transport: the bus's bytes
// go to the server as they are (socket://).
#pragma once

#include <string>

#include "descriptor.h"
#include "transport.h"

class SocketTransport : public Transport {
public:
    // Takes over fd, a connected non-blocking stream socket; name is the URL
    // for errors, rate the line's rate in bit/s for transmit-time bounds.
    SocketTransport(Descriptor fd, std::string name, int rate);
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    void write(const unsigned char* data, std::size_t len, std::size_t& done,
               line::Deadline& deadline) override;
    // What went out is the server's to send on: nothing to wait for.
    bool drain(line::Deadline& deadline) override;
    Input wait(line::Nanos deadline, line::Nanos now) override;
    std::size_t read(unsigned char* buffer, std::size_t len) override;
    // True once the server has closed the connection.
    bool hungUp() override;
    // Reads and drops what has arrived.
    void discardInput() override;
    // Bytes handed to the network cannot be called back: nothing.
    void discardOutput() override {}
    int rate() const override { return rate_; }
    const std::string& name() const override { return name_; }
    void abandon() override;

    int fd() const { return fd_.get(); }

protected:
    // Sends data[done, len) until all has gone or the deadline passes.
    void send(const unsigned char* data, std::size_t len, std::size_t& done, line::Deadline& deadline);
    // Sends what the socket takes now, without waiting; the count sent.
    std::size_t sendNow(const unsigned char* data, std::size_t len);
    // One receive of at most len bytes: the count, 0 for none now (the end
    // of the stream marks the connection closed).
    std::size_t receive(unsigned char* buffer, std::size_t len);
    [[noreturn]] void fail() const;
    [[noreturn]] void fail(int error) const;

    bool closedByPeer = false;

private:
    Descriptor fd_;
    std::string name_;
    int rate_;
};
