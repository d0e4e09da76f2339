// pytavik.RS485Mode: the kernel RS-485 mode as an immutable Python value.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "rs485_mode.h"

// Adds the class RS485Mode to the module.
void bind_rs485_mode(pybind11::module_& m);

// The mode an rs485= argument asks for: None and False ask for none, True for
// the defaults, an RS485Mode for itself; anything else raises TypeError.
std::optional<RS485Mode> rs485_mode_argument(pybind11::handle value);

// The Python value of a mode, None for none.
pybind11::object rs485_mode_object(const std::optional<RS485Mode>& mode);
