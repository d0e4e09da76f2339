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
    // (ErrDisconnected for a device that is absent when opened again), a
    // file that is no terminal std::runtime_error.
    static Descriptor open_device(const std::string& path, bool again = false);

protected:
    std::unique_ptr<Transport> openAgain() override;

private:
    int kbps;
    std::optional<RS485Mode> rs485Mode;
};
