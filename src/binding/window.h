// The reply window argument of the constructor: seconds, or not given at
// all.  The constructor's default is an object of its own (line_default),
// which stands for the default of the line the name reaches: 10 ms on a
// terminal, 100 ms on a network line.  None is no number: a TypeError.
#pragma once

#include <pybind11/pybind11.h>

struct Window {
    bool given = false;
    double seconds = 0.0;
    // Made once at import, kept until the process ends.
    static PyObject* line_default;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<Window> {
    PYBIND11_TYPE_CASTER(Window, const_name("float"));

    bool load(handle src, bool convert) {
        if (src.ptr() == Window::line_default) {
            value.given = false;
            return true;
        }
        make_caster<double> seconds;
        if (!seconds.load(src, convert))
            return false;
        value.given = true;
        value.seconds = cast_op<double>(seconds);
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11
