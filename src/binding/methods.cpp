/*
 * Implements the device methods of the Python class as fast-call functions, with argument parsing
 * of their own in place of pybind11's dispatch. A call goes through the guard to a body that
 * checks the arguments, finds the rs485 object behind self, runs the exchange and builds the
 * Python result. A body returns nullptr only with a Python error set, while C++ exceptions pass
 * through it to the guard. add_device_methods ties the bodies to their names, signatures and
 * docstrings and has to run while the class is being set up.
 */
#include "methods.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "calling.h"
#include "guard.h"
#include "kept.h"
#include "pypy.h"

namespace py = pybind11;

namespace {

// The typed operations with the command id as an int and the argument
// narrowed to the width it is sent in.
namespace op {
// These wrappers share one signature, which lets address_command_call take any of them as a
// template argument.
int askByte(BaseRS485& l, unsigned int a, int c) { return l.askByte(a, BaseRS485::AByte(c)); }
int askWord(BaseRS485& l, unsigned int a, int c) { return l.askWord(a, BaseRS485::AWord(c)); }
int askLong(BaseRS485& l, unsigned int a, int c) { return l.askLong(a, BaseRS485::ALong(c)); }
int sendSimpleCommand(BaseRS485& l, unsigned int a, int c) { return l.sendSimpleCommand(a, BaseRS485::SComm(c)); }
int sendByteCommand(BaseRS485& l, unsigned int a, int c, int v) {
    // The cast keeps the low 8 bits: where char is signed, 200 becomes -56, which is the same byte
    // 0xC8 on the line.
    return l.sendByteCommand(a, BaseRS485::SByte(c), static_cast<char>(v));
}
// Here too only the bits count: 40000 becomes the short -25536, and both are 0x9C40.
int sendWordCommand(BaseRS485& l, unsigned int a, int c, int v) {
    return l.sendWordCommand(a, BaseRS485::SWord(c), static_cast<short>(v));
}
}  // namespace op

// The order is that of the positional arguments and of the slots in a[]; the names are the
// keywords a caller may use.
const char* const address_command[] = {"address", "command"};
const char* const address_command_argument[] = {"address", "command", "argument"};

// The (address, command) arguments of a call; false with the error set.
bool address_command_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          unsigned int& address, int& command) {
    PyObject* a[2];
    // The order matters: a[] can be read only after take succeeds, and the first check that fails
    // ends the chain, so its error is the one reported.
    return take(method, address_command, 2, args, nargs, kwnames, a) && address_of(method, a[0], address) &&
           int_of(method, "command", a[1], command);
}

// askByte, askWord, askLong, sendSimpleCommand: (address, command) -> int.
template <int (*Operation)(BaseRS485&, unsigned int, int), const char* Name>
PyObject* address_command_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Left unset on purpose: both get their values from address_command_args and are read only if
    // it returned true.
    unsigned int address;
    int command;
    if (!address_command_args(Name, args, nargs, kwnames, address, command))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    // An exchange that fails throws out of locked and past int_result, and becomes a Python error
    // in guarded.
    return int_result(x->locked([&](BaseRS485& l) { return Operation(l, address, command); }));
}

// sendByteCommand, sendWordCommand: (address, command, argument) -> int.
template <int (*Operation)(BaseRS485&, unsigned int, int, int), const char* Name>
PyObject* argument_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    unsigned int address;
    int command, argument;
    // The same chain with a third slot: the argument is converted last, so a bad address is
    // reported before a bad argument.
    if (!take(Name, address_command_argument, 3, args, nargs, kwnames, a) || !address_of(Name, a[0], address) ||
        !int_of(Name, "command", a[1], command) || !int_of(Name, "argument", a[2], argument))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    return int_result(x->locked([&](BaseRS485& l) { return Operation(l, address, command, argument); }));
}

// A bytes result made straight from the reply's data.
PyObject* bytes_result(const unsigned char* data, int n) {
    // Copies by count, so zero bytes in the data do not end it and the caller's stack buffer may
    // go away. If memory runs out it returns nullptr with the error set, which the callers pass
    // on.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), n);
}

// Named arrays, because a string literal cannot be a template argument. The array's address is
// part of the instance's type, and its text reaches the argument errors.
constexpr char askByte_name[] = "askByte";
constexpr char askWord_name[] = "askWord";
constexpr char askLong_name[] = "askLong";
constexpr char sendSimpleCommand_name[] = "sendSimpleCommand";
constexpr char sendByteCommand_name[] = "sendByteCommand";
constexpr char sendWordCommand_name[] = "sendWordCommand";

PyObject* askData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    unsigned int address;
    int command;
    if (!address_command_args("askData", args, nargs, kwnames, address, command))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    // Sized for the longest reply data, so no length has to be passed; n says how much of it was
    // filled.
    unsigned char data[BaseRS485::max_reply_data];
    int n = x->locked([&](BaseRS485& l) { return l.askData(address, BaseRS485::AData(command), data); });
    return bytes_result(data, n);
}

const char* const bytes_name[] = {"bytes"};

PyObject* askRaw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!take("askRaw", bytes_name, 1, args, nargs, kwnames, a))
        return nullptr;
    // At most this many bytes are copied, while size receives the full length of the argument and
    // may be larger than the buffer.
    unsigned char request[BaseRS485::buffer_size];
    std::size_t size = 0;
    if (!buffer_content(a[0], request, sizeof request, size))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    unsigned char data[BaseRS485::max_reply_data];
    // A request too long for the buffer is refused by the link, by its
    // length alone, before anything is copied.
    int n = x->locked([&](BaseRS485& l) { return l.askRaw(request, size, data); });
    return bytes_result(data, n);
}

const char* const address_bytes[] = {"address", "bytes"};

PyObject* sendData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    unsigned int address;
    if (!take("sendData", address_bytes, 2, args, nargs, kwnames, a) || !address_of("sendData", a[0], address))
        return nullptr;
    // Holds the largest block that can be sent. As in askRaw, size may exceed what was copied
    // here.
    unsigned char block[BaseRS485::max_data_block];
    std::size_t size = 0;
    if (!buffer_content(a[1], block, sizeof block, size))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    // The length byte carries the whole count; the link refuses blocks
    // longer than it can frame, by their count alone.
    auto count = static_cast<int>(std::min<std::size_t>(size, INT32_MAX));
    // The link gets two lengths: the count asked for, on which it decides, and the number of bytes
    // really in block, which keeps it from reading past the end. Capping the count first matters
    // for huge buffers: 3221225472 bytes cast straight to int would give -1073741824.
    return int_result(x->locked(
        [&](BaseRS485& l) { return l.sendData(address, BaseRS485::SData(count), block, std::min(size, sizeof block)); }));
}

const char* const timeout_name[] = {"timeout"};

#ifndef PYPY_VERSION
// An array('H') of count samples: a slice of a kept array of zeros (no
// format to parse, no bytes object between), filled through its buffer.
// (PyPy keeps memory for good on every buffer it exports from an array: see
// pypy::frame_result.)
PyObject* samples_array(const unsigned short* samples, int count) {
    static PyObject* zeros_slot = nullptr;
    // 2 * buffer_size zero bytes make buffer_size items of two bytes, while readData has room for
    // only half as many samples, so the slice below is not cut short.
    PyObject* zeros = kept(zeros_slot, [] {
        return py::module_::import("array").attr("array")(
            "H", py::bytes(std::string(2 * BaseRS485::buffer_size, '\0')));  // more items than a frame has
    }).ptr();
    const auto items = static_cast<Py_ssize_t>(count);
    // Slicing an array makes a new one, so filling it leaves the kept zeros untouched.
    PyObject* out = PySequence_GetSlice(zeros, 0, items);
    // Covers two cases: a failed slice returns nullptr with its error set, and a frame without
    // samples returns the empty array, with nothing to copy.
    if (!out || items == 0)
        return out;
    Py_buffer view;
    if (PyObject_GetBuffer(out, &view, PyBUF_WRITABLE) != 0) {
        Py_DECREF(out);
        return nullptr;
    }
    // Guards the copy: 3 samples need a view of exactly 6 bytes. An array with another item size,
    // or a shorter slice, must not be written to.
    const bool whole = view.len == items * static_cast<Py_ssize_t>(sizeof samples[0]);
    if (whole) {
        std::memcpy(view.buf, samples, static_cast<std::size_t>(count) * sizeof samples[0]);
    }
    // Released on both paths and before out is given up: an array with an exported buffer cannot
    // be resized, so a view left open would hamper the caller.
    PyBuffer_Release(&view);
    if (!whole) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_SystemError, "readData: the samples' array has the wrong size");
        return nullptr;
    }
    return out;
}
#endif

PyObject* readData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    // The 0 is the number of required arguments: timeout may be left out, and a[0] is then null,
    // which the test below relies on.
    if (!take("readData", timeout_name, 0, args, nargs, kwnames, a))
        return nullptr;
    double timeout = 0.0;
    if (a[0] && !seconds_of("readData(): timeout", a[0], timeout))
        return nullptr;
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    // Two bytes a sample, so this array takes buffer_size bytes; the call below gets its size in
    // bytes, not in items.
    unsigned short samples[BaseRS485::buffer_size / 2];
    rs485::Frame frame = x->readData(timeout, samples, sizeof samples);
    // No frame in time is no error. A frame with no samples still gives a tuple, with an empty
    // array in it.
    if (!frame.read)
        Py_RETURN_NONE;
#ifdef PYPY_VERSION
    return pypy::frame_result(frame, samples);
#else
    // Each object is made only if the one before it succeeded, so a null array stands for a
    // failure at any of the three steps, and the error of the first failure is kept.
    PyObject* tag = int_result(frame.tag);
    PyObject* number = tag ? PyLong_FromUnsignedLong(frame.number) : nullptr;
    PyObject* array = number ? samples_array(samples, frame.count) : nullptr;
    if (!array) {
        // The X forms accept null, as number, or both, may not have been made.
        Py_XDECREF(tag);
        Py_XDECREF(number);
        return nullptr;
    }
    PyObject* result = PyTuple_New(3);
    if (!result) {
        Py_DECREF(tag);
        Py_DECREF(number);
        Py_DECREF(array);
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over the references, so tag, number and array are not released after
    // this.
    PyTuple_SET_ITEM(result, 0, tag);
    PyTuple_SET_ITEM(result, 1, number);
    PyTuple_SET_ITEM(result, 2, array);
    return result;
#endif
}

PyObject* resetData(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // kwnames is null or a tuple, perhaps an empty one, so both forms of a call without keywords
    // pass.
    if (nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_SetString(PyExc_TypeError, "resetData() takes no arguments");
        return nullptr;
    }
    rs485* x = self_of(self);
    if (!x)
        return nullptr;
    x->locked([](BaseRS485& l) { l.resetData(); });
    Py_RETURN_NONE;
}

// Adds a method of the fast calling convention to the class, its body F
// behind the entry points' guard.  Its docstring starts with the signature
// line, as pybind11 writes them.  The definitions
// live as long as the process, as the class does.
template <FastMethod F>
void add_method(py::class_<rs485>& cls, const char* name, const char* signature, const char* doc) {
    // Python keeps pointers to the definition and to its text. A deque does not move its elements
    // when it grows, as a vector would, so those pointers stay good. As statics of a template,
    // both containers exist once for each F.
    static std::deque<std::string> docs;
    static std::deque<PyMethodDef> definitions;
    // For resetData this gives "resetData(self: pytavik.RS485) -> None", an empty line, then the
    // text.
    docs.push_back(std::string(name) + signature + "\n\n" + doc + "\n");
#ifdef PYPY_VERSION
    definitions.push_back(PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
                                                pypy::unbound<guarded<F>>)),
                                      METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    py::object method = pypy::method(&definitions.back());
#else
    // The cast goes through void (*)(void) because the function has four parameters and
    // PyCFunction two. The flags tell the interpreter the real form, so they and FastMethod must
    // change together.
    definitions.push_back(PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(guarded<F>)),
                                      METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    // PyDescr_NewMethod returns a new reference, which the object takes over without adding one;
    // null is caught by the test below.
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definitions.back()));
#endif
    if (!method)
        throw py::error_already_set();
    py::setattr(cls, name, method);
}

}  // namespace

void add_device_methods(py::class_<rs485>& cls) {
    // The signature is only text for help(): parsing follows the name arrays and the counts given
    // to take, so a changed parameter has to be changed in both places.
    add_method<address_command_call<op::askByte, askByte_name>>(cls, "askByte",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askByte_docstring);
    add_method<address_command_call<op::askWord, askWord_name>>(cls, "askWord",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askWord_docstring);
    add_method<address_command_call<op::askLong, askLong_name>>(cls, "askLong",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askLong_docstring);
    add_method<askData>(cls, "askData", "(self: pytavik.RS485, address: int, command: int) -> bytes",
               rs485::askData_docstring);
    // Buffer and not bytes, because buffer_content reads the argument through the buffer protocol;
    // the parameter is still named bytes for keyword calls.
    add_method<askRaw>(cls, "askRaw", "(self: pytavik.RS485, bytes: Buffer) -> bytes", rs485::askRaw_docstring);
    add_method<address_command_call<op::sendSimpleCommand, sendSimpleCommand_name>>(cls, "sendSimpleCommand",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::sendSimpleCommand_docstring);
    add_method<argument_call<op::sendByteCommand, sendByteCommand_name>>(cls, "sendByteCommand",
               "(self: pytavik.RS485, address: int, command: int, argument: int) -> int",
               rs485::sendByteCommand_docstring);
    add_method<argument_call<op::sendWordCommand, sendWordCommand_name>>(cls, "sendWordCommand",
               "(self: pytavik.RS485, address: int, command: int, argument: int) -> int",
               rs485::sendWordCommand_docstring);
    add_method<sendData>(cls, "sendData", "(self: pytavik.RS485, address: int, bytes: Buffer) -> int",
               rs485::sendData_docstring);
    // The default shown repeats the 0.0 that timeout starts with in readData, and has to follow
    // it.
    add_method<readData>(cls, "readData", "(self: pytavik.RS485, timeout: float = 0.0) -> object",
               rs485::readData_docstring);
    add_method<resetData>(cls, "resetData", "(self: pytavik.RS485) -> None", rs485::resetData_docstring);
}
