// A serial terminal as a transport: raw mode at one of four rates, its
// former settings restored when it is closed.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "descriptor.h"
#include "rs485_kernel.h"
#include "rs485_mode.h"
#include "transport.h"

class TerminalTransport : public Transport {
public:
    // The line rate in bit/s that kbps selects, or 0 when it is not one of
    // 115200, 230400, 460800 and 921600.
    static int line_rate(int kbps);

    // What the terminal had before the link changed it, written back when it
    // is closed.
    struct Former {
        struct termios settings;
        bool lowLatencyKnown = false;  // set when the link changed the flag
        bool lowLatency = false;
        bool rs485Known = false;       // set when the link set an RS-485 mode
        struct serial_rs485 rs485;
    };

    // Takes over fd (closed when the constructor throws), claims it when
    // exclusive, saves its settings, puts it in the RS-485 mode asked for and
    // makes it raw at the rate kbps selects.  With former (a terminal opened
    // again), what the first opening saved is kept in place of what the
    // terminal has now, and the raw settings are made from it.
    TerminalTransport(Descriptor fd, int kbps, std::string path, bool lowLatency, bool exclusive,
                      const std::optional<RS485Mode>& rs485 = std::nullopt, const Former* former = nullptr);
    // Gives up the claim, restores the driver's low-latency flag, the RS-485
    // mode and the settings, and closes the terminal.
    ~TerminalTransport() override;
    TerminalTransport(const TerminalTransport&) = delete;
    TerminalTransport& operator=(const TerminalTransport&) = delete;

    void write(const unsigned char* data, std::size_t len, std::size_t& done,
               line::Deadline& deadline) override;
    bool drain(line::Deadline& deadline) override;
    Input wait(line::Nanos deadline, line::Nanos now) override;
    std::size_t read(unsigned char* buffer, std::size_t len) override;
    bool hungUp() override;
    void discardInput() override;
    void discardOutput() override;
    int rate() const override { return rate_; }
    const std::string& name() const override { return path_; }
    void abandon() override;
    // Writes back what the link changed and closes the terminal (at once,
    // before the object goes); nothing once it is closed.
    void close() override;

    // What the terminal had before the link changed it.
    Former former() const;
    // The RS-485 mode that the driver applied; none when none was asked for.
    std::optional<RS485Mode> rs485() const;

    bool lowLatency() const { return lowLatencyOn; }
    void setLowLatency(bool on);
    bool exclusive() const { return exclusiveOn; }
    void setExclusive(bool on);

    int fd() const { return fd_.get(); }

private:
    [[noreturn]] void fail() const;

    Descriptor fd_;
    std::string path_;
    int rate_;
    struct termios savedTermios;
    bool lowLatencyOn = false;
    bool exclusiveOn = false;
    // The driver's low-latency flag as it was before the link changed it.
    bool serialSaved = false;
    bool savedLowLatency = false;
    // The RS-485 mode set, and the one the port had before.
    std::unique_ptr<KernelRS485> rs485_;
};
