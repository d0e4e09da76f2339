// The module's exception classes and how the core's exceptions become them.
#pragma once

#include <pybind11/pybind11.h>

#include "exchange.h"

// The exception classes, made once at import and kept until the process ends.
extern PyObject* fatal_type;
extern PyObject* disconnected_type;
extern PyObject* signal_type;
extern PyObject* driver_type;

// Makes ErrFatal (and its subclass ErrDisconnected), ErrDriver and ErrSignal
// in m and registers their
// translation for the methods that pybind11 dispatches.
void register_errors(pybind11::module_& m);

// Raises pytavik.ErrFatal (pytavik.ErrDisconnected for a device that went
// away) with the message unchanged, and its errno and the device path as
// attributes, as OSError has them.  For a failure to open (opening), a note
// names the port; for a rate the link does not take, one says the rates it
// does take and their unit.
void raise_fatal(const BaseRS485::ErrFatal& e, bool opening = false);

// Raises pytavik.ErrSignal with the abbreviation as message; the signal byte
// (code), its abbreviation and meaning, and the request's address and
// command are attributes, and a note says them in a line:
// "device 5, command 0x10: Module doesn't respond (DSC)".
void raise_signal(const BaseRS485::ErrSignal& e);

// That line: where the exchange went, what the signal means, its abbreviation.
std::string signal_context(int code, int address, int command);

// Sets the Python error for the exception being handled, as pybind11's
// translation would; returns nullptr for the entry point to return.  Called
// only from a catch block.
PyObject* raise_current() noexcept;
