// The methods of RS485 that talk to the devices, as entry points of the fast
// calling convention (see calling.h).
#pragma once

#include <pybind11/pybind11.h>

#include "device.h"

// Adds askByte ... sendData, readData and resetData to the class, in that
// order.
void add_device_methods(pybind11::class_<rs485>& cls);
