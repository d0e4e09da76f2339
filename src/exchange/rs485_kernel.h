// A port's kernel RS-485 mode while a link holds it: the mode the link asks
// for is set and read back, and the port's former one written back at the end.
#pragma once

#include <linux/serial.h>

#include <string>

#include "rs485_mode.h"

namespace kernel_rs485 {

// The driver's struct for mode: SER_RS485_ENABLED with the mode's flags and
// delays.
struct serial_rs485 to_driver(const RS485Mode& mode);
// The mode that a driver's struct describes.
RS485Mode from_driver(const struct serial_rs485& driver);

// The message of a port whose driver has no RS-485 mode.
std::string no_mode_message(const std::string& path);

}  // namespace kernel_rs485

class KernelRS485 {
public:
    // Keeps the port's current struct (or former, the one kept when the port
    // was first opened), sets the mode's and reads back what the driver made
    // of it.  A driver without RS-485 mode throws ErrFatal with errno ENOTTY;
    // on every failure the port is left with the struct it had.
    KernelRS485(int fd, const RS485Mode& mode, const std::string& path,
                const struct serial_rs485* former = nullptr);

    // What the driver applied.
    const RS485Mode& applied() const { return applied_; }
    // What the port had before.
    const struct serial_rs485& kept() const { return kept_; }
    // Writes the kept struct back, ignoring failures.
    void restore(int fd) const;

private:
    struct serial_rs485 kept_;
    RS485Mode applied_;
};
