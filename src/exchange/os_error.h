// Failures of system calls on the device.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "exchange.h"

// Throws ErrFatal for the failed call whose errno is current, naming the
// device file concerned.
[[noreturn]] inline void throw_errno(const std::string& path = {}) {
    int error = errno;
    throw BaseRS485::ErrFatal(std::strerror(error), error, path);
}

// The text of a hung-up line.
constexpr const char* end_of_file = "Unexpected end of file";
