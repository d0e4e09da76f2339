#include "rs485_kernel.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os_error.h"

namespace {

int call(int fd, unsigned long request, struct serial_rs485* s) {
    int result;
    do
        result = ::ioctl(fd, request, s);
    while (result < 0 && errno == EINTR);
    return result;
}

[[noreturn]] void no_mode(const std::string& path) {
    throw link_error::ErrFatal(kernel_rs485::no_mode_message(path), ENOTTY, path);
}

// Throws for the failed call whose errno is current: a driver without the
// mode answers ENOTTY.
[[noreturn]] void refused(const std::string& path) {
    if (errno == ENOTTY)
        no_mode(path);
    throw_errno(path);
}

}  // namespace

namespace kernel_rs485 {

struct serial_rs485 to_driver(const RS485Mode& mode) {
    struct serial_rs485 s;
    std::memset(&s, 0, sizeof s);
    s.flags = SER_RS485_ENABLED | (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : 0) |
              (mode.rtsAfterSend ? SER_RS485_RTS_AFTER_SEND : 0) | (mode.rxDuringTx ? SER_RS485_RX_DURING_TX : 0) |
              (mode.terminateBus ? SER_RS485_TERMINATE_BUS : 0);
    s.delay_rts_before_send = static_cast<__u32>(mode.delayBeforeSend);
    s.delay_rts_after_send = static_cast<__u32>(mode.delayAfterSend);
    return s;
}

RS485Mode from_driver(const struct serial_rs485& s) {
    RS485Mode mode;
    mode.rtsOnSend = (s.flags & SER_RS485_RTS_ON_SEND) != 0;
    mode.rtsAfterSend = (s.flags & SER_RS485_RTS_AFTER_SEND) != 0;
    mode.rxDuringTx = (s.flags & SER_RS485_RX_DURING_TX) != 0;
    mode.terminateBus = (s.flags & SER_RS485_TERMINATE_BUS) != 0;
    // The kernel keeps its delays within 0..100 ms; a driver's larger value
    // is reported as the largest.
    mode.delayBeforeSend = static_cast<int>(std::min<__u32>(s.delay_rts_before_send, RS485Mode::max_delay_ms));
    mode.delayAfterSend = static_cast<int>(std::min<__u32>(s.delay_rts_after_send, RS485Mode::max_delay_ms));
    return mode;
}

std::string no_mode_message(const std::string& path) {
    return "The driver of " + path +
           " has no RS-485 mode (USB to RS-485 adapters switch the direction themselves and need none)";
}

}  // namespace kernel_rs485

KernelRS485::KernelRS485(int fd, const RS485Mode& mode, const std::string& path,
                         const struct serial_rs485* former) {
    mode.check();
    if (former) {
        kept_ = *former;
    } else if (call(fd, TIOCGRS485, &kept_) < 0) {
        refused(path);
    }
    struct serial_rs485 wanted = kernel_rs485::to_driver(mode);
    if (call(fd, TIOCSRS485, &wanted) < 0)
        refused(path);
    // From here on the port holds the new mode: any failure puts the kept
    // one back.
    struct serial_rs485 now;
    std::memset(&now, 0, sizeof now);
    if (call(fd, TIOCGRS485, &now) < 0) {
        int error = errno;
        restore(fd);
        errno = error;
        refused(path);
    }
    // A driver that takes the call but not the mode drops the flag.
    if (!(now.flags & SER_RS485_ENABLED)) {
        restore(fd);
        no_mode(path);
    }
    applied_ = kernel_rs485::from_driver(now);
}

void KernelRS485::restore(int fd) const {
    struct serial_rs485 kept = kept_;
    call(fd, TIOCSRS485, &kept);
}
