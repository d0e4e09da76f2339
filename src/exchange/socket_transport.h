// A TCP connection to a serial device server as a transport: the bus's bytes
// go to the server as they are (socket://).
#pragma once

#include <optional>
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
    // Reads and drops what has arrived, no more than was there when called.
    void discardInput() override;
    // Bytes handed to the network cannot be called back: nothing.
    void discardOutput() override {}
    // The smoothed round trip the kernel has measured, and four times its
    // variation.
    line::Nanos roundTrip() override;
    // The server closed the connection.
    link_error::ErrDisconnected hangUpError() const override { return disconnection(0); }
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
    // How many bytes have arrived and wait to be read.
    std::size_t queued();
    // Throws for the failed call whose errno is current, or for error: a
    // connection the server closed or reset, or one that timed out, as
    // ErrDisconnected.
    [[noreturn]] void fail() const;
    [[noreturn]] void fail(int error) const;
    // The end of the connection: error 0 for an orderly close, else its errno.
    link_error::ErrDisconnected disconnection(int error) const;
    // Ends the link for good: the connection is closed, and every later use
    // throws error.
    [[noreturn]] void end(const link_error::ErrFatal& error);
    // Has the kernel acknowledge what we read at once, until we send again
    // (sending makes it hold its ACKs back to ride on our data): a server
    // that holds small segments until the ones before are acknowledged
    // (Nagle) then sends a reply's rest, or the reply behind an
    // acknowledgement of its own, without waiting 40 ms for our delayed ACK.
    // After every send: one system call a request, however the reply comes.
    void quickAck();

    bool closedByPeer = false;
    // The port is being set up: a connection that ends now may be one the
    // server does not want (its port still held by an earlier client).
    bool opening = false;

private:
    // Throws the error that ended the link, if one has.
    void usable() const {
        if (ended)
            throw *ended;
    }
    // The error pending on the socket, cleared (0: none).
    int pendingError() const;

    Descriptor fd_;
    std::string name_;
    int rate_;
    std::optional<link_error::ErrFatal> ended;
};
