// Failures of system calls on the device.
#pragma once

#include <cerrno>
#include <cstring>

#include "exchange.h"

[[noreturn]] inline void throw_errno() {
    throw BaseRS485::ErrFatal(std::strerror(errno));
}
