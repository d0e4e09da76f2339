// The core's exception types.  BaseRS485 names them as its nested
// ErrFatal, ErrSignal and ErrDriver; code that only throws or catches them
// includes this header alone.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "export.h"

namespace link_error {

// A failure of the operating system or the port.  error() is the errno of
// the failed system call (0 where there was none, as at an end of file) and
// path() the device file concerned (empty where unknown).
class PYTAVIK_EXPORT ErrFatal : public std::runtime_error {
public:
    explicit ErrFatal(const std::string& what, int error = 0, std::string path = {})
        : std::runtime_error(what), error_(error), path_(std::move(path)) {}
    int error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    int error_;
    std::string path_;
};

// An exchange whose outcome the operation does not accept; the message is
// the signal's abbreviation.  code() is the signal byte: the device's own
// code, or EER (0x83) for an outcome that is no signal (a data reply of the
// wrong length, say).  address() and command() are the request's first two
// bytes, -1 where the request had no such byte (or there was no request, as
// for a damaged stream frame).
class PYTAVIK_EXPORT ErrSignal : public std::runtime_error {
public:
    explicit ErrSignal(const std::string& what);
    explicit ErrSignal(int outcome, int address = -1, int command = -1);
    int code() const { return code_; }
    int address() const { return address_; }
    int command() const { return command_; }

private:
    int code_;
    int address_ = -1;
    int command_ = -1;
};

// The device has gone away (an adapter pulled out, a terminal hung up): the
// line has been closed, and reopening it is the way on.
class PYTAVIK_EXPORT ErrDisconnected : public ErrFatal {
public:
    using ErrFatal::ErrFatal;
};

class PYTAVIK_EXPORT ErrDriver : public std::runtime_error {
public:
    explicit ErrDriver(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace link_error

// The text of a hung-up line.
constexpr const char* end_of_file = "Unexpected end of file";
