// Failures of system calls on the device.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "errors.h"

// Throws ErrFatal for the failed call whose errno is current, naming the
// device file concerned.
[[noreturn]] inline void throw_errno(const std::string& path = {}) {
    int error = errno;
    throw link_error::ErrFatal(std::strerror(error), error, path);
}

// Runs a system call again for as long as a signal interrupts it; returns
// its last result.
template <class Call>
auto again(Call&& call) -> decltype(call()) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}
