// exchange: the bus link to RS-485 devices.
//
// A request [address, command, arguments] goes out as a SLIP frame with a
// CRC-8; a device answers with a data frame or a one-byte signal.  This is
// the header for users of the core (the Python binding, programs and tests):
// the link and its errors, the signal table, the options and the factory.
// The links themselves, over a serial terminal (tty_link.h) or a network line
// (net_link.h), are the core's own: programs make them with the factory and
// use them as a BaseRS485.  This header and the few it includes are the ones
// installed, under include/pytavik/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "export.h"
#include "rs485_mode.h"
#include "signals.h"

// The abstract bus link: buffers of one exchange, counters, stream state and
// the trace of the latest exchange.  The typed operations work through the
// virtual transaction alone.
class PYTAVIK_EXPORT BaseRS485 {
public:
    static constexpr unsigned long buffer_size = 128;
    // Largest sendData block: the request buffer less address and length byte.
    static constexpr unsigned long max_data_block = buffer_size - 2;

    // Command ids; only their low 8 bits reach the wire.
    enum AByte : int {};
    enum AWord : int {};
    enum ALong : int {};
    enum AData : int {};
    enum SComm : int {};
    enum SByte : int {};
    enum SWord : int {};
    enum SData : int {};

    using ErrFatal = link_error::ErrFatal;
    using ErrDisconnected = link_error::ErrDisconnected;
    using ErrSignal = link_error::ErrSignal;
    using ErrDriver = link_error::ErrDriver;

    // The text trace of one exchange (trace.h).
    class RS485log;

    BaseRS485();
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    // Sends reqlen request bytes as one frame and collects the answer: the
    // number of data bytes placed in reply, or a signal code above 0x80.
    virtual int transaction(const unsigned char* req, unsigned long reqlen,
                            unsigned char* reply, unsigned long replymax) = 0;
    virtual ~BaseRS485() = 0;
    virtual std::string protocol() = 0;
    // Delivers at most one stream frame: copies its data, at most capacity
    // bytes, to samples and returns the number of whole samples copied; 0
    // when no frame is complete; EER for a damaged frame.
    virtual int readData(unsigned int& tag, unsigned int& frameNumber,
                         unsigned short* samples, unsigned long capacity) = 0;
    virtual void resetData();
    // An operation refused the outcome of the latest transaction although it
    // was no signal (a data reply of the wrong length, a frame too short for
    // data): it may not have been the answer to the request, and the real
    // answer may still be on its way.  A link over a line counts the exchange
    // in failCount and lets the line fall quiet before the next request; this
    // one, without a line, does nothing.
    virtual void refused();
    // Lets go of the line without touching it: nothing is written back or
    // released, the descriptors are only closed (for a forked child, whose
    // copy must not undo what the parent has set up).  Every later operation
    // throws ErrFatal.
    virtual void abandon();
    bool abandoned() const { return abandoned_; }

    int askByte(unsigned int address, AByte command);
    int askWord(unsigned int address, AWord command);
    int askLong(unsigned int address, ALong command);
    std::vector<unsigned char> askData(unsigned int address, AData command);
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& request);
    int sendSimpleCommand(unsigned int address, SComm command);
    int sendByteCommand(unsigned int address, SByte command, char argument);
    int sendWordCommand(unsigned int address, SWord command, short argument);
    int sendData(unsigned int address, SData command,
                 const std::vector<unsigned char>& data);

    // The same operations on the caller's buffers, allocating nothing: the
    // reply's data go to out, which has room for max_reply_data bytes, and
    // their count is returned.
    static constexpr int max_reply_data = 31;
    int askData(unsigned int address, AData command, unsigned char* out);
    int askRaw(const unsigned char* raw, unsigned long len, unsigned char* out);
    int sendData(unsigned int address, SData command, const unsigned char* data, unsigned long len);

    unsigned char request[buffer_size];
    unsigned char reply[buffer_size];
    unsigned char stream[buffer_size];
    std::uint32_t sentCount;
    std::uint32_t failCount;
    std::uint32_t frameNumber;
    std::uint32_t lastSequence;
    std::uint64_t pending;
    std::string logstr;
    // Complete frames that were not what a call waited for: with matchReply,
    // those that came while an exchange waited and were not its answer (set
    // aside for the stream reader when they may be the stream's, dropped
    // otherwise); and those the stream reader dropped as not the stream's (a
    // repeated reply, a tag outside streamTags).
    std::uint32_t strayCount = 0;
    // Stream frames set aside for the stream reader and dropped unread, the
    // oldest first, because more came while calls waited than a link keeps
    // (see SlipLink::keptLimit); counted in strayCount as well when they came.
    std::uint32_t overrunCount = 0;

protected:
    // Throws ErrFatal once the link has been abandoned.
    void checkHeld() const {
        if (abandoned_)
            abandonedError();
    }
    [[noreturn]] void abandonedError() const;

private:
    int exchange(unsigned long reqlen);
    int block(int outcome, unsigned char* out);
    int commandOutcome(unsigned long reqlen);
    [[noreturn]] void reject(int outcome);

    bool abandoned_ = false;
    // The length of the latest request, for the address and command an
    // ErrSignal names.
    unsigned long requestLength_ = 0;
};

// How a link uses its line, beyond the rate.
struct LinkOptions {
    // Silence window in seconds: a reply must start, and go on, with no pause
    // this long.  Above 0 and at most max_timeout.
    double timeout = 0.010;
    // Ask the driver for its low-latency mode (USB adapters hold received
    // bytes for a latency timer otherwise).
    bool lowLatency = false;
    // The line echoes what is sent: take the request's echo off the line
    // before the reply.
    bool echo = false;
    // Claim the port with an advisory lock for as long as the link is open.
    bool exclusive = false;
    // A data reply must carry the request's address and command in its two
    // header bytes; other frames that come meanwhile are not the answer.
    bool matchReply = false;
    // The tags of the stream's frames, bit n for tag n: readData delivers, and
    // an exchange sets aside for it, only frames of these tags (none: any).
    std::optional<std::uint32_t> streamTags;
    // Put the port in the kernel's RS-485 mode for as long as the link has
    // it (none: the driver's mode is left alone).
    std::optional<RS485Mode> rs485;
    // After the device went away, the next call opens it again first.
    bool reconnect = false;
    // Network lines: how long connecting to the server (and, for RFC 2217,
    // setting up its port) may take, in seconds.  Above 0 and at most
    // max_connect_timeout.
    double connectTimeout = 3.0;

    static constexpr double max_timeout = 10.0;
    static constexpr double max_connect_timeout = 600.0;
    // The default silence window of a terminal and of a network line: a
    // serial device server holds bytes from the line for a few milliseconds
    // before it sends them on, and a reply may come in several TCP segments.
    static constexpr double terminal_timeout = 0.010;
    static constexpr double network_timeout = 0.100;
};

// Creates links from a device path, or the URL of a serial device server
// (socket://HOST:PORT, rfc2217://HOST:PORT), and a rate in kbit/s.  With
// urls false every name is a path.
class PYTAVIK_EXPORT RS485ImplFactory {
public:
    RS485ImplFactory(const std::string& path, int kbps, const LinkOptions& options = {}, bool urls = true)
        : path(path), kbps(kbps), options(options), urls(urls) {}
    static bool is_tty(int fd);
    // Whether name is the URL of a network line.
    static bool is_url(const std::string& name);
    // The default silence window of the line that name reaches, in seconds.
    static double default_timeout(const std::string& name, bool urls = true) {
        return urls && is_url(name) ? LinkOptions::network_timeout : LinkOptions::terminal_timeout;
    }
    // Opens and configures the device, or connects to the server; every call
    // opens it anew.
    std::unique_ptr<BaseRS485> create() const;

private:
    std::string path;
    int kbps;
    LinkOptions options;
    bool urls;
};
