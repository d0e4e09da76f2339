// Kernel RS-485 mode of a UART whose transceiver's driver-enable pin is wired
// to RTS: the driver raises and drops RTS around each transmission itself.
#pragma once

#include <stdexcept>
#include <string>

struct RS485Mode {
    // RTS level while sending (true: high) and after sending.
    bool rtsOnSend = true;
    bool rtsAfterSend = false;
    // Milliseconds between RTS and the first bit, and between the last bit
    // and RTS going back.
    int delayBeforeSend = 0;
    int delayAfterSend = 0;
    // Keep receiving while sending (the line's echo then reaches the reader).
    bool rxDuringTx = false;
    // Switch on the bus termination, where the board has one under control.
    bool terminateBus = false;

    // The longest delay the kernel accepts.
    static constexpr int max_delay_ms = 100;

    // Throws std::invalid_argument naming the field when a delay is outside
    // 0..max_delay_ms.
    void check() const {
        check_delay("delayBeforeSend", delayBeforeSend);
        check_delay("delayAfterSend", delayAfterSend);
    }
    static void check_delay(const char* name, long long ms) {
        if (ms < 0 || ms > max_delay_ms)
            throw std::invalid_argument(std::string(name) + " must be a whole number of milliseconds from 0 to " +
                                        std::to_string(max_delay_ms) + ", not " + std::to_string(ms));
    }

    bool operator==(const RS485Mode& o) const {
        return rtsOnSend == o.rtsOnSend && rtsAfterSend == o.rtsAfterSend && delayBeforeSend == o.delayBeforeSend &&
               delayAfterSend == o.delayAfterSend && rxDuringTx == o.rxDuringTx && terminateBus == o.terminateBus;
    }
    bool operator!=(const RS485Mode& o) const { return !(*this == o); }
};
