// The device path argument of the constructor: str (encoded as open() does,
// with the file system's encoding and surrogateescape, so that a name from
// os.fsdecode() comes back as the bytes it was), bytes (taken as they are)
// or any path-like object.  Only a str or bytes name can be the URL of a
// network line: a path-like object is always a path.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

struct DevicePath {
    std::string bytes;
    bool pathLike = false;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<DevicePath> {
    PYBIND11_TYPE_CASTER(DevicePath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool) {
        object path;
        value.pathLike = !PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr());
        try {
            path = module_::import("os").attr("fspath")(src);
        } catch (error_already_set&) {
            return false;  // not path-like: a TypeError for the call
        }
        if (PyBytes_Check(path.ptr())) {
            value.bytes = std::string(PyBytes_AS_STRING(path.ptr()),
                                      static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
            return true;
        }
        // os.fsencode, under PyPy too; a str that the encoding cannot take
        // (a lone surrogate that is no escaped byte) raises its
        // UnicodeEncodeError, as open() does.
        object encoded = module_::import("os").attr("fsencode")(path);
        if (!PyBytes_Check(encoded.ptr()))
            return false;
        value.bytes = std::string(PyBytes_AS_STRING(encoded.ptr()),
                                  static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11
