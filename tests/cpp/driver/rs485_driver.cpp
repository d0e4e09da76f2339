/*
 * Plays a serial driver beneath ioctl: __wrap_ioctl hands the two RS-485 requests on the played
 * device to the live RS485Driver and everything else to the real call. The driver decides the
 * outcome from its public settings, keeps the port's struct and logs the call, failed or not. One
 * file-wide pointer names the driver, so only one can play at a time.
 */
#include "rs485_driver.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace {

RS485Driver* playing = nullptr;

bool is_raw(int fd) {
    struct termios t;
    return ::tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON);
}

}  // namespace

RS485Driver::RS485Driver(int fd) {
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))
        throw std::runtime_error("RS485Driver: not a terminal device");
    device = st.st_rdev;
    std::memset(&port, 0, sizeof port);
    playing = this;
}

RS485Driver::~RS485Driver() { playing = nullptr; }

bool RS485Driver::handles(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

int RS485Driver::call(int fd, unsigned long request, struct serial_rs485* s) {
    Call c{request, {}, is_raw(fd), true};
    int error = 0;
    if (support == Support::None || (support == Support::GetOnly && request == TIOCSRS485)) {
        error = ENOTTY;
    } else if (request == TIOCGRS485) {
        // Looks at the last logged call, so the current one must not be logged until the end.
        bool after_set = !calls.empty() && calls.back().request == TIOCSRS485;
        if (after_set && failGetAfterSet) {
            error = failGetAfterSet;
            failGetAfterSet = 0;
        } else {
            *s = port;
        }
    } else {
        struct serial_rs485 set = *s;
        if (adjust)
            adjust(set);
        if (support == Support::DropsFlag)
            set.flags &= ~SER_RS485_ENABLED;
        port = set;
        *s = set;
    }
    // A failed call neither set nor read anything, so it is logged with a zeroed struct.
    c.value = error ? serial_rs485{} : *s;
    c.failed = error != 0;
    calls.push_back(c);
    if (error) {
        // Set last, because the push_back above may allocate and change errno.
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" {

int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...) {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (playing && (request == TIOCGRS485 || request == TIOCSRS485) && playing->handles(fd))
        return playing->call(fd, request, static_cast<struct serial_rs485*>(arg));
    return __real_ioctl(fd, request, arg);
}

}  // extern "C"
