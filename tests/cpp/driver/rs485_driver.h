// A serial driver with kernel RS-485 mode, played under the real ioctl: the
// test binary links with --wrap=ioctl, and TIOCGRS485 and TIOCSRS485 on the
// terminal device that a RS485Driver plays reach it, every other call the
// system.  The device is told by its device number, so that every
// descriptor opened on it (by path, again after a reopen) is the same port.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <functional>
#include <vector>

class RS485Driver {
public:
    enum class Support {
        Full,        // both calls work
        None,        // both fail with ENOTTY: a pseudo-terminal, most USB serial drivers
        GetOnly,     // the serial core of a UART without the mode: it reads, setting fails with ENOTTY
        DropsFlag,   // setting succeeds but the driver clears SER_RS485_ENABLED
    };

    // Plays the terminal device that fd is open on, for as long as it lives.
    explicit RS485Driver(int fd);
    ~RS485Driver();
    RS485Driver(const RS485Driver&) = delete;
    RS485Driver& operator=(const RS485Driver&) = delete;

    Support support = Support::Full;
    // What the driver makes of a struct being set (the kernel clamps delays,
    // for one); nothing by default.
    std::function<void(struct serial_rs485&)> adjust;
    // The errno of the next call to fail, 0 for none; taken by that call.
    int failGetAfterSet = 0;

    // What the port holds.
    struct serial_rs485 port;

    struct Call {
        unsigned long request;
        struct serial_rs485 value;  // what was set, or read
        bool raw;                   // the terminal's settings were raw at the time
        bool failed;
    };
    std::vector<Call> calls;

    // Handles a call on a descriptor of this device; false for any other.
    bool handles(int fd) const;
    int call(int fd, unsigned long request, struct serial_rs485* s);

private:
    dev_t device;
};
