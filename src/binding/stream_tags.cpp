/*
 * Converts between a Python collection of tags and a 32-bit mask, in both directions. An absent
 * mask and an empty one stay distinct: None gives no mask, while an empty set gives 0 and comes
 * back as an empty frozenset. Duplicates set the same bit again and change nothing.
 */
#include "stream_tags.h"

#include <string>

namespace py = pybind11;

namespace {

constexpr int tag_count = 32;

[[noreturn]] void not_a_set(py::handle value) {
    throw py::type_error(std::string("streamTags takes a set of tags (ints from 0 to 31) or None, not ") +
                         Py_TYPE(value.ptr())->tp_name);
}

}  // namespace

std::optional<std::uint32_t> stream_tags_argument(py::handle value) {
    if (value.is_none())
        return std::nullopt;
    // Text and bytes iterate too, but name no tags.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        not_a_set(value);
    py::iterator items;
    try {
        items = py::iter(value);
    } catch (py::error_already_set& e) {
        // Only a TypeError is taken to mean that the value cannot be iterated; whatever else its
        // __iter__ raises goes on to the caller unchanged.
        if (!e.matches(PyExc_TypeError))
            throw;
        not_a_set(value);
    }
    std::uint32_t mask = 0;
    for (py::handle item : items) {
        if (PyBool_Check(item.ptr()) || !PyLong_Check(item.ptr()))
            throw py::type_error(std::string("streamTags: a tag is an int from 0 to 31, not ") +
                                 Py_TYPE(item.ptr())->tp_name);
        int overflow = 0;
        long long tag = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (tag == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (overflow || tag < 0 || tag >= tag_count)
            throw py::value_error("streamTags: a tag is an int from 0 to 31, not " +
                                  py::repr(item).cast<std::string>());
        // Tags 0 and 3 give 1 | 8 = 9. The shifted one is unsigned, so tag 31 reaches the top bit
        // without signed overflow.
        mask |= std::uint32_t{1} << tag;
    }
    return mask;
}

py::object stream_tags_object(const std::optional<std::uint32_t>& tags) {
    if (!tags)
        return py::none();
    py::list members;
    for (int tag = 0; tag < tag_count; ++tag)
        if ((*tags >> tag) & 1)
            members.append(tag);
    PyObject* set = PyFrozenSet_New(members.ptr());
    if (!set)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(set);
}
