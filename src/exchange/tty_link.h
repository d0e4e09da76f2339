// The link over a serial terminal: the protocol over a terminal transport.
#pragma once

#include <string>

#include "slip_link.h"
#include "terminal.h"

// Restores the terminal's former settings and closes it when destroyed.
class RS485TTYImpl : public SlipLink {
public:
    // Takes over fd, which is closed when the constructor throws.
    RS485TTYImpl(Descriptor fd, int kbps, const LinkOptions& options = {}, std::string path = {});

    std::string protocol() override;

    // The line rate in bit/s that kbps selects, or 0 when it is not one of
    // 115200, 230400, 460800 and 921600.
    static int line_rate(int kbps) { return TerminalTransport::line_rate(kbps); }

    TerminalTransport& terminal() { return static_cast<TerminalTransport&>(transport()); }
    const TerminalTransport& terminal() const {
        return static_cast<const TerminalTransport&>(transport());
    }
    bool lowLatency() const { return terminal().lowLatency(); }
    void setLowLatency(bool on);
    bool exclusive() const { return terminal().exclusive(); }
    void setExclusive(bool on);
    // The RS-485 mode that the driver applied; none when none was asked for.
    std::optional<RS485Mode> rs485() const { return terminal().rs485(); }

    // Opens the device file at path for a link: a failure throws ErrFatal
    // (ErrDisconnected for a device that is absent, or gone again, when
    // opened again), a file that is no terminal std::runtime_error at the
    // first opening (again false) and ErrFatal when opened again.
    static Descriptor open_device(const std::string& path, bool again = false);
    // The terminal check of open_device on the open descriptor fd.
    static void check_terminal(int fd, const std::string& path, bool again);
    // The text and its plain std::runtime_error (RuntimeError in Python) are
    // what callers match on: keep both as they are.
    static constexpr const char* not_a_terminal = "Device file is neither tty nor legacy rs485 device";

protected:
    std::unique_ptr<Transport> openAgain() override;

private:
    int kbps;
    std::optional<RS485Mode> rs485Mode;
};
