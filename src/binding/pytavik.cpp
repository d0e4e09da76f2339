// The Python module pytavik: the class RS485 over one bus link, its
// exception classes, result codes and signal table.
//
// Every method converts its arguments, lets go of the interpreter lock while
// it works on the line, and takes the lock back only to build its result or
// raise.  An object's own lock makes calls on it from several threads run one
// whole call after another.
//
// The methods that talk to the devices are entry points of the interpreter's
// own calling convention (vectorcall: the arguments as an array, keywords by
// name), registered as method descriptors beside pybind11's class machinery:
// pybind11's generic dispatch costs more than the exchange's own work, and
// under PyPy every object that crosses into C costs a proxy that its
// collector frees late, so these build as few objects as they can.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>

#include "exchange.h"
#include "tty_link.h"

#ifndef PYTAVIK_VERSION
#define PYTAVIK_VERSION "unknown"
#endif

namespace py = pybind11;

// A device path as the caller gave it: str (taken as UTF-8), bytes (taken as
// they are) or any path-like object.
struct DevicePath {
    std::string bytes;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<DevicePath> {
    PYBIND11_TYPE_CASTER(DevicePath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool) {
        object path;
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
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
        if (!text) {
            PyErr_Clear();
            return false;
        }
        value.bytes = std::string(text, static_cast<size_t>(size));
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11

namespace {

// The exception classes, made once at import and kept until the process ends.
PyObject* fatal_type = nullptr;
PyObject* signal_type = nullptr;
PyObject* driver_type = nullptr;

// Raises pytavik.ErrFatal with the message unchanged, and its errno and the
// device path as attributes, as OSError has them.
void raise_fatal(const BaseRS485::ErrFatal& e) {
    py::object exc = py::handle(fatal_type)(e.what());
    exc.attr("errno") = e.error() ? py::object(py::int_(e.error())) : py::none();
    exc.attr("filename") = e.path().empty()
                               ? py::object(py::none())
                               : py::module_::import("os").attr("fsdecode")(py::bytes(e.path()));
    PyErr_SetObject(fatal_type, exc.ptr());
}

// Raises pytavik.ErrSignal with the abbreviation as message, and the signal
// byte and its meaning as attributes.
void raise_signal(const BaseRS485::ErrSignal& e) {
    py::object exc = py::handle(signal_type)(e.what());
    exc.attr("code") = e.code();
    exc.attr("message") = Signal::message(e.code());
    PyErr_SetObject(signal_type, exc.ptr());
}

// Runs the Python signal handlers that are due; raises what they raise.
void serve_signals() {
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
#ifdef PYPY_VERSION
    // PyPy runs due handlers only when Python code runs, not when C asks.
    static py::handle point = py::eval("lambda: None").release();
    point();
#endif
}

// What stays readable once the port is closed.
struct Closed {
    double timeout = 0.010;
    bool echo = false;
    bool matchReply = false;
    std::string trace;
    std::uint32_t sentCount = 0;
    std::uint32_t failCount = 0;
    std::uint32_t strayCount = 0;
};

// Lets go of the interpreter lock for the life of the object; takes it back
// for a moment (again) when asked.
class Unlocked {
public:
    Unlocked() : state(PyEval_SaveThread()) {}
    ~Unlocked() {
        if (state)
            PyEval_RestoreThread(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    // Runs f with the interpreter lock held.
    template <class F>
    void locked(F&& f) {
        PyEval_RestoreThread(state);
        state = nullptr;
        struct Again {
            PyThreadState*& state;
            ~Again() { state = PyEval_SaveThread(); }
        } again{state};
        f();
    }

private:
    PyThreadState* state;
};

}  // namespace

class rs485 {
public:
    rs485(const DevicePath& filename, int baudrate, const LinkOptions& options)
        : link(RS485ImplFactory(filename.bytes, baudrate, options).create()),
          tty(static_cast<RS485TTYImpl*>(link.get())), path(filename.bytes) {}

    // The tag, the running frame number and the sample count of a frame read
    // by readData, its samples in the caller's buffer; nothing after a
    // timeout.
    struct Frame {
        bool read = false;
        unsigned int tag = 0;
        unsigned int number = 0;
        int count = 0;
    };
    Frame readData(double timeout, unsigned short* samples, unsigned long capacity);

    void close() {
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        if (!link)
            return;
        closed.timeout = tty->timeout();
        closed.echo = tty->echo();
        closed.matchReply = tty->matchReply();
        closed.trace = link->logstr;
        closed.sentCount = link->sentCount;
        closed.failCount = link->failCount;
        closed.strayCount = link->strayCount;
        tty = nullptr;
        // Restores the settings and closes the descriptor; while readData's
        // wait runs (a signal handler closes the object), once it returns.
        if (reading > 0)
            doomed = std::move(link);
        else
            link.reset();
    }
    bool isClosed() {
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return !link;
    }

    // The options, and what the link has kept of its exchanges; after close
    // the last values stay readable.
    double timeout() { return peek([](RS485TTYImpl& t) { return t.timeout(); }, closed.timeout); }
    bool echo() { return peek([](RS485TTYImpl& t) { return t.echo(); }, closed.echo); }
    bool matchReply() { return peek([](RS485TTYImpl& t) { return t.matchReply(); }, closed.matchReply); }
    bool lowLatency() { return peek([](RS485TTYImpl& t) { return t.lowLatency(); }, false); }
    bool exclusive() { return peek([](RS485TTYImpl& t) { return t.exclusive(); }, false); }
    std::string trace() { return peek([](RS485TTYImpl& t) { return t.logstr; }, closed.trace); }
    std::uint32_t sentCount() { return peek([](RS485TTYImpl& t) { return t.sentCount; }, closed.sentCount); }
    std::uint32_t failCount() { return peek([](RS485TTYImpl& t) { return t.failCount; }, closed.failCount); }
    std::uint32_t strayCount() { return peek([](RS485TTYImpl& t) { return t.strayCount; }, closed.strayCount); }
    void setTimeout(double seconds) {
        locked([&](BaseRS485&) { tty->setTimeout(seconds); });
    }
    void setEcho(bool on) {
        locked([&](BaseRS485&) { tty->setEcho(on); });
    }
    void setMatchReply(bool on) {
        locked([&](BaseRS485&) { tty->setMatchReply(on); });
    }
    void setLowLatency(bool on) {
        locked([&](BaseRS485&) { tty->setLowLatency(on); });
    }
    void setExclusive(bool on) {
        locked([&](BaseRS485&) { tty->setExclusive(on); });
    }
    void check_open() {
        locked([](BaseRS485&) {});
    }

    // Runs work on the open link without the interpreter lock, one call at a
    // time.  The interpreter lock is never held while waiting for the object's
    // lock, so two threads cannot hold each other up.
    template <class Work>
    auto locked(Work&& work) -> decltype(work(std::declval<BaseRS485&>())) {
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return work(open());
    }

    static const char* docstring;
    static const char* init_docstring;
    static const char* askByte_docstring;
    static const char* askWord_docstring;
    static const char* askLong_docstring;
    static const char* askData_docstring;
    static const char* askRaw_docstring;
    static const char* sendSimpleCommand_docstring;
    static const char* sendByteCommand_docstring;
    static const char* sendWordCommand_docstring;
    static const char* sendData_docstring;
    static const char* readData_docstring;
    static const char* resetData_docstring;
    static const char* close_docstring;
    static const char* enter_docstring;
    static const char* exit_docstring;

private:
    template <class Read, class T>
    T peek(Read&& read, T after_close) {
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return link ? read(*tty) : after_close;
    }
    BaseRS485& open() {
        if (!link)
            throw BaseRS485::ErrFatal("Port is closed", 0, path);
        return *link;
    }

    std::unique_ptr<BaseRS485> link;
    RS485TTYImpl* tty;  // the same link, for its options
    // A link closed during readData's wait, destroyed when the wait returns.
    std::unique_ptr<BaseRS485> doomed;
    int reading = 0;  // readData calls under way (a signal handler's included)
    std::string path;
    // One call at a time; the thread that holds it may take it again, as a
    // signal handler run during readData's wait does.
    std::recursive_mutex mutex;
    Closed closed;
};

namespace {

// The class RS485 and pybind11's record of it, found once at import.
PyTypeObject* rs485_type = nullptr;
py::detail::type_info* rs485_info = nullptr;

const char* const never_initialised = "Port is not open: the RS485 object was never initialised";

// The rs485 of an RS485 instance; nullptr when its constructor never ran
// (RS485.__new__(RS485)), where pybind11 would hand over raw memory.
rs485* object_of(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(rs485_info, false);
    return v_h && v_h.holder_constructed() ? v_h.value_ptr<rs485>() : nullptr;
}

bool is_rs485(PyObject* o) {
    return Py_TYPE(o) == rs485_type || PyType_IsSubtype(Py_TYPE(o), rs485_type);
}

}  // namespace

// The object a method is called on.
struct Self {
    rs485* object;
    py::handle handle;

    rs485& get() const {
        if (!object)
            throw BaseRS485::ErrFatal(never_initialised);
        return *object;
    }
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<Self> {
    PYBIND11_TYPE_CASTER(Self, const_name("pytavik.RS485"));

    bool load(handle src, bool) {
        if (!is_rs485(src.ptr()))
            return false;
        value.object = object_of(src.ptr());
        value.handle = src;
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11

namespace {

// A member function of rs485 as a method of RS485.
template <class R, class... Args>
auto method(R (rs485::*f)(Args...)) {
    return [f](Self self, Args... args) -> R { return (self.get().*f)(std::forward<Args>(args)...); };
}

// ------------------------------------------------------------ entry points

// Sets the Python error for the exception being handled, as pybind11's
// translation would; returns nullptr for the entry point to return.
PyObject* raise_current() noexcept {
    try {
        try {
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e);
        } catch (const BaseRS485::ErrSignal& e) {
            raise_signal(e);
        } catch (const BaseRS485::ErrDriver& e) {
            PyErr_SetString(driver_type, e.what());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::domain_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const std::range_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    } catch (py::error_already_set& e) {  // raised while raising
        e.restore();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    return nullptr;
}

// The arguments of a call by position and keyword, matched to the method's
// parameter names; false with TypeError set, as Python's own functions do.
template <std::size_t N>
bool take(const char* method, const char* const (&names)[N], std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) {
    for (auto& o : out)
        o = nullptr;
    if (nargs > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", method, static_cast<int>(N),
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < N && PyUnicode_CompareWithASCIIString(key, names[i]) != 0)
            ++i;
        if (i == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
            return false;
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method, names[i]);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method, names[i]);
            return false;
        }
    return true;
}

// An integer argument as pybind11 converts one: an int (a bool too) or an
// object with __index__, never a float, within [low, high]; TypeError
// otherwise.
bool integer(const char* method, const char* name, PyObject* o, long long low, long long high, long long& out) {
    long long value = 0;
    bool good = false;
    if (!PyFloat_Check(o) && (PyLong_Check(o) || PyIndex_Check(o))) {
        PyObject* number = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
        if (number) {
            // Not PyLong_AsLongLongAndOverflow: under PyPy it makes objects
            // on every call.  Too large a value raises OverflowError here.
            static_assert(sizeof(long long) == 8, "64-bit values");
            value = sizeof(long) == 8 ? PyLong_AsLong(number) : PyLong_AsLongLong(number);
            good = !(value == -1 && PyErr_Occurred()) && value >= low && value <= high;
            Py_DECREF(number);
        }
        if (!good)
            PyErr_Clear();
    }
    if (!good) {
        PyErr_Format(PyExc_TypeError, "%s(): %s must be an int from %lld to %lld, not %.200s", method, name, low,
                     high, Py_TYPE(o)->tp_name);
        return false;
    }
    out = value;
    return true;
}

bool address_of(const char* method, PyObject* o, unsigned int& out) {
    long long v;
    if (!integer(method, "address", o, 0, UINT32_MAX, v))
        return false;
    out = static_cast<unsigned int>(v);
    return true;
}

bool int_of(const char* method, const char* name, PyObject* o, int& out) {
    long long v;
    if (!integer(method, name, o, INT32_MIN, INT32_MAX, v))
        return false;
    out = static_cast<int>(v);
    return true;
}

// The self of a call; nullptr with the error set.
rs485* self_of(PyObject* self) {
    if (!is_rs485(self)) {
        PyErr_Format(PyExc_TypeError, "a method of 'pytavik.RS485' called on a '%.200s' object",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    rs485* x = object_of(self);
    if (!x)
        raise_fatal(BaseRS485::ErrFatal(never_initialised));
    return x;
}

// An int result.  The values the methods return most (bytes, words, result
// codes, tags, sample counts) are made once and kept (at most 65,536 ints,
// 2 MiB): making and freeing one costs a tenth of an exchange's instructions
// under CPython, and under PyPy every int made in C costs a proxy object
// that the collector frees late.
PyObject* int_result(long value) {
    constexpr long kept = 1 << 16;
    static PyObject* made[kept];
    if (value >= 0 && value < kept) {
        PyObject*& o = made[value];
        if (!o && !(o = PyLong_FromLong(value)))
            return nullptr;
        Py_INCREF(o);
        return o;
    }
    return PyLong_FromLong(value);
}

// A buffer argument's whole content, in C order as bytes(memoryview(x))
// has it, copied into room (which holds capacity bytes) when it fits; its
// byte count in any case.  False with the exporter's error set when it
// gives no view.
bool buffer_content(PyObject* o, unsigned char* room, std::size_t capacity, std::size_t& size) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
        return false;
    struct Release {
        Py_buffer& view;
        ~Release() { PyBuffer_Release(&view); }
    } release{view};
    size = static_cast<std::size_t>(view.len);
    if (size > capacity || size == 0)
        return true;
    if (PyBuffer_IsContiguous(&view, 'C')) {
        std::memcpy(room, view.buf, size);
        return true;
    }
    return PyBuffer_ToContiguous(room, &view, view.len, 'C') == 0;
}

// ------------------------------------------------------------ the methods

// The typed operations with the command id as an int and the argument
// narrowed to the width it is sent in.
namespace op {
int askByte(BaseRS485& l, unsigned int a, int c) { return l.askByte(a, BaseRS485::AByte(c)); }
int askWord(BaseRS485& l, unsigned int a, int c) { return l.askWord(a, BaseRS485::AWord(c)); }
int askLong(BaseRS485& l, unsigned int a, int c) { return l.askLong(a, BaseRS485::ALong(c)); }
int sendSimpleCommand(BaseRS485& l, unsigned int a, int c) { return l.sendSimpleCommand(a, BaseRS485::SComm(c)); }
int sendByteCommand(BaseRS485& l, unsigned int a, int c, int v) {
    return l.sendByteCommand(a, BaseRS485::SByte(c), static_cast<char>(v));
}
int sendWordCommand(BaseRS485& l, unsigned int a, int c, int v) {
    return l.sendWordCommand(a, BaseRS485::SWord(c), static_cast<short>(v));
}
}  // namespace op

const char* const address_command[] = {"address", "command"};
const char* const address_command_argument[] = {"address", "command", "argument"};

// The (address, command) arguments of a call; false with the error set.
bool address_command_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          unsigned int& address, int& command) {
    PyObject* a[2];
    return take(method, address_command, 2, args, nargs, kwnames, a) && address_of(method, a[0], address) &&
           int_of(method, "command", a[1], command);
}

// askByte, askWord, askLong, sendSimpleCommand: (address, command) -> int.
template <int (*Operation)(BaseRS485&, unsigned int, int), const char* Name>
PyObject* address_command_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        unsigned int address;
        int command;
        if (!address_command_args(Name, args, nargs, kwnames, address, command))
            return nullptr;
        rs485* x = self_of(self);
        if (!x)
            return nullptr;
        return int_result(x->locked([&](BaseRS485& l) { return Operation(l, address, command); }));
    } catch (...) {
        return raise_current();
    }
}

// sendByteCommand, sendWordCommand: (address, command, argument) -> int.
template <int (*Operation)(BaseRS485&, unsigned int, int, int), const char* Name>
PyObject* argument_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        PyObject* a[3];
        unsigned int address;
        int command, argument;
        if (!take(Name, address_command_argument, 3, args, nargs, kwnames, a) || !address_of(Name, a[0], address) ||
            !int_of(Name, "command", a[1], command) || !int_of(Name, "argument", a[2], argument))
            return nullptr;
        rs485* x = self_of(self);
        if (!x)
            return nullptr;
        return int_result(x->locked([&](BaseRS485& l) { return Operation(l, address, command, argument); }));
    } catch (...) {
        return raise_current();
    }
}

// A bytes result made straight from the reply's data.
PyObject* bytes_result(const unsigned char* data, int n) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), n);
}

constexpr char askByte_name[] = "askByte";
constexpr char askWord_name[] = "askWord";
constexpr char askLong_name[] = "askLong";
constexpr char sendSimpleCommand_name[] = "sendSimpleCommand";
constexpr char sendByteCommand_name[] = "sendByteCommand";
constexpr char sendWordCommand_name[] = "sendWordCommand";

PyObject* askData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        unsigned int address;
        int command;
        if (!address_command_args("askData", args, nargs, kwnames, address, command))
            return nullptr;
        rs485* x = self_of(self);
        if (!x)
            return nullptr;
        unsigned char data[BaseRS485::max_reply_data];
        int n = x->locked([&](BaseRS485& l) { return l.askData(address, BaseRS485::AData(command), data); });
        return bytes_result(data, n);
    } catch (...) {
        return raise_current();
    }
}

const char* const bytes_name[] = {"bytes"};

PyObject* askRaw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        PyObject* a[1];
        if (!take("askRaw", bytes_name, 1, args, nargs, kwnames, a))
            return nullptr;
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
    } catch (...) {
        return raise_current();
    }
}

const char* const address_bytes[] = {"address", "bytes"};

PyObject* sendData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        PyObject* a[2];
        unsigned int address;
        if (!take("sendData", address_bytes, 2, args, nargs, kwnames, a) || !address_of("sendData", a[0], address))
            return nullptr;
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
        return int_result(x->locked(
            [&](BaseRS485& l) { return l.sendData(address, BaseRS485::SData(count), block, std::min(size, sizeof block)); }));
    } catch (...) {
        return raise_current();
    }
}

const char* const timeout_name[] = {"timeout"};

// An array('H') of the head's items and then count samples: a slice of a
// kept array of zeros (no format to parse, no bytes object between), filled
// through its buffer.
PyObject* samples_array(const unsigned short* samples, int count,
                        std::initializer_list<unsigned short> head = {}) {
    static PyObject* zeros = [] {
        py::object array = py::module_::import("array").attr("array")(
            "H", py::bytes(std::string(2 * BaseRS485::buffer_size, '\0')));  // more items than a frame has
        return array.release().ptr();
    }();
    const auto items = static_cast<Py_ssize_t>(head.size()) + count;
    PyObject* out = PySequence_GetSlice(zeros, 0, items);
    if (!out || items == 0)
        return out;
    Py_buffer view;
    if (PyObject_GetBuffer(out, &view, PyBUF_WRITABLE) != 0) {
        Py_DECREF(out);
        return nullptr;
    }
    const bool whole = view.len == items * static_cast<Py_ssize_t>(sizeof samples[0]);
    if (whole) {
        auto* at = static_cast<unsigned char*>(view.buf);
        if (head.size())
            std::memcpy(at, head.begin(), head.size() * sizeof samples[0]);
        std::memcpy(at + head.size() * sizeof samples[0], samples, static_cast<std::size_t>(count) * sizeof samples[0]);
    }
    PyBuffer_Release(&view);
    if (!whole) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_SystemError, "readData: the samples' array has the wrong size");
        return nullptr;
    }
    return out;
}

PyObject* readData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        PyObject* a[1];
        if (!take("readData", timeout_name, 0, args, nargs, kwnames, a))
            return nullptr;
        double timeout = 0.0;
        if (a[0]) {
            timeout = PyFloat_Check(a[0]) ? PyFloat_AS_DOUBLE(a[0]) : PyFloat_AsDouble(a[0]);
            if (timeout == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "readData(): timeout must be a number, not %.200s",
                             Py_TYPE(a[0])->tp_name);
                return nullptr;
            }
        }
        rs485* x = self_of(self);
        if (!x)
            return nullptr;
        unsigned short samples[BaseRS485::buffer_size / 2];
        rs485::Frame frame = x->readData(timeout, samples, sizeof samples);
        if (!frame.read)
            Py_RETURN_NONE;
#ifdef PYPY_VERSION
        // The tuple and the frame number are made in Python (see the module
        // body): one object made in C instead of four.
        return samples_array(samples, frame.count,
                             {static_cast<unsigned short>(frame.tag), static_cast<unsigned short>(frame.number),
                              static_cast<unsigned short>(frame.number >> 16)});
#else
        PyObject* tag = int_result(frame.tag);
        PyObject* number = tag ? PyLong_FromUnsignedLong(frame.number) : nullptr;
        PyObject* array = number ? samples_array(samples, frame.count) : nullptr;
        if (!array) {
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
        PyTuple_SET_ITEM(result, 0, tag);
        PyTuple_SET_ITEM(result, 1, number);
        PyTuple_SET_ITEM(result, 2, array);
        return result;
#endif
    } catch (...) {
        return raise_current();
    }
}

PyObject* resetData(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        if (nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
            PyErr_SetString(PyExc_TypeError, "resetData() takes no arguments");
            return nullptr;
        }
        rs485* x = self_of(self);
        if (!x)
            return nullptr;
        x->locked([](BaseRS485& l) { l.resetData(); });
        Py_RETURN_NONE;
    } catch (...) {
        return raise_current();
    }
}

}  // namespace

rs485::Frame rs485::readData(double timeout, unsigned short* samples, unsigned long capacity) {
    Frame frame;
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    open();
    RS485TTYImpl* link_ = tty;
    struct Reading {
        rs485& x;
        ~Reading() {
            if (--x.reading == 0)
                x.doomed.reset();
        }
    } reading_{*this};
    ++reading;
    // Python's signal handlers run on this thread while the core waits.  It
    // holds the object's lock, so a handler that uses the object (reads its
    // trace, closes it) takes the lock again instead of waiting for it
    // forever; a handler that closed it ends the wait.
    auto serve = [&] {
        nogil.locked(serve_signals);
        return static_cast<bool>(link);
    };
    StreamWait::Frame got = link_->readData(timeout, samples, capacity, StreamWait::Hook(serve));
    if (got.result == StreamWait::Result::Stopped)
        open();
    if (got.result == StreamWait::Result::Frame) {
        frame.read = true;
        frame.tag = got.tag;
        frame.number = got.number;
        frame.count = got.count;
    }
    return frame;
}

const char* rs485::docstring =
    "\nRS485 device object\n\nMethods\n-------\n"
    "askByte(address, command)\n\tAsk the device for a byte of data.\n"
    "askWord(address, command)\n\tAsk the device for a word of data.\n"
    "askLong(address, command)\n\tAsk the device for a double word of data.\n"
    "askData(address, command)\n\tAsk the device for a variable length data.\n"
    "askRaw(bytes)\n\tAsk the device for a variable length data using raw encoded command.\n"
    "sendSimpleCommand(address, command)\n\tSend a nullary command to the device.\n"
    "sendByteCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendWordCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendData(address, bytes)\n\tSend variable length data to the device.\n"
    "\nAttributes\n----------\n"
    "DONE : int\n\t\"Success\" result code\n"
    "BUSY : int\n\t\"The device is busy\" result code\n"
    "NONE : int\n\t\"None\" return code\n"
    "\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n\n";

const char* rs485::init_docstring =
    "\nCreate RS485 object\n\nParameters\n----------\n"
    "filenames : str\n\tThe path to the device file.\n"
    "baudrate : int\n\tWorking baudrate in Kbps.\n"
    "\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n"
    "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

#define ADDRESS_COMMAND                                                   \
    "\nParameters\n----------\n"                                          \
    "address : int\n\tThe device address, 8-bit unsigned integer.\n"      \
    "command : int\n\tThe command id, 8-bit unsigned integer.\n"
#define RAISES "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
#define RESULT_CODE                                                                      \
    "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n" \
    "\t\t- RS485.NONE = 2\n"

const char* rs485::askByte_docstring =
    "\nAsk the device for a byte of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 8-bit unsigned integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskWord, askLong\n";

const char* rs485::askWord_docstring =
    "\nAsk the device for a word of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 16-bit unsigned integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskByte, askLong\n";

const char* rs485::askLong_docstring =
    "\nAsk the device for a double word of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 24-bit signed integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskByte, askWord\n";

const char* rs485::askData_docstring =
    "\nAsk the device for a variable length data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nbytes\n\tThe data associated with the command id.\n" RAISES;

const char* rs485::askRaw_docstring =
    "\nAsk the device for a variable length data using raw encoded command.\n"
    "\nYou are discouraged to use this function in your code. The only case when the\n"
    "function can be useful is implementing tools similar to ``quorvel``.\n"
    "\nParameters\n----------\n"
    "bytes : bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n"
    "\tprocotol format, including the device address and the command id. The SLIP\n"
    "\tencoding are performed by the library.\n"
    "\nReturns\n-------\nbytes\n\tThe data associated with the request.\n" RAISES;

const char* rs485::sendSimpleCommand_docstring =
    "\nSend a nullary command to the device.\n" ADDRESS_COMMAND RESULT_CODE RAISES
    "\nSee Also\n--------\nsendByteCommand, sendWordCommand\n";

const char* rs485::sendByteCommand_docstring =
    "\nSend an unary command to the device.\n" ADDRESS_COMMAND
    "argument : int\n\tThe argument for the command, 8-bit unsigned integer.\n" RESULT_CODE RAISES
    "\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n";

const char* rs485::sendWordCommand_docstring =
    "\nSend an unary command to the device.\n" ADDRESS_COMMAND
    "argument : int\n\tThe argument for the command, 16-bit unsigned integer.\n" RESULT_CODE RAISES
    "\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n";

const char* rs485::sendData_docstring =
    "\nSend variable length data to the device.\n"
    "\nParameters\n----------\n"
    "address : int\n\tThe device address, 8-bit unsigned integer.\n"
    "bytes : bytes\n\tThe data to be sent to the device.\n" RESULT_CODE RAISES;

const char* rs485::readData_docstring =
    "\nRead one frame of the devices' data stream.\n"
    "\nParameters\n----------\n"
    "timeout : float\n\tSeconds to wait for a complete frame; 0 looks once without waiting.\n"
    "\nReturns\n-------\ntuple or None\n\t(tag, frameNumber, samples) for a frame: the 5-bit tag, the running\n"
    "\tframe number and the 16-bit samples as array.array('H'). None when no\n"
    "\tcomplete frame arrived within the timeout.\n"
    "\nRaises\n------\nErrSignal\n\t\"EER\" when a frame failed its CRC check; it is dropped.\n"
    "ValueError\n\tA negative timeout.\n"
    "\nSee Also\n--------\nresetData\n";

const char* rs485::resetData_docstring =
    "\nForget the data stream's state.\n"
    "\nThe running frame number starts again from 0 and the bytes held from the\n"
    "stream are dropped.\n"
    "\nSee Also\n--------\nreadData\n";

const char* rs485::close_docstring =
    "\nClose the port.\n"
    "\nThe terminal's former settings are written back and the device file is\n"
    "closed at once; an exclusive claim on the port goes with it. A call in\n"
    "progress on another thread is finished first. A second close does nothing;\n"
    "any later call raises ErrFatal.\n"
    "\nSee Also\n--------\nclosed\n";

const char* rs485::enter_docstring = "\nUse the object in a with statement; the port is closed at its end.\n";

const char* rs485::exit_docstring = "\nClose the port at the end of a with statement, exceptions included.\n";

#undef ADDRESS_COMMAND
#undef RAISES
#undef RESULT_CODE

namespace {

const char* timeout_doc =
    "\nSilence window in seconds (float, default 0.010).\n"
    "\nA reply must start, and go on, with no pause this long; one whole reply may\n"
    "take 25 windows (or longer on a slow line). Above 0 and at most 10.\n";
const char* lowLatency_doc =
    "\nThe driver's low-latency mode (bool).\n"
    "\nUSB adapters otherwise hold received bytes for their latency timer (16 ms\n"
    "on FTDI chips). Setting it on a driver without the mode raises ErrFatal\n"
    "and changes nothing. The former mode comes back on close.\n";
const char* echo_doc =
    "\nThe line echoes what is sent (bool).\n"
    "\nWhen True, each exchange first takes the echo of its own request off the\n"
    "line; an echo that differs from the request ends it as EER.\n";
const char* exclusive_doc =
    "\nThe port is claimed with an advisory lock (bool).\n"
    "\nWhile claimed, another exclusive open of the port, from this or another\n"
    "process, raises ErrFatal. The claim goes with close.\n";
const char* trace_doc =
    "\nThe text of the latest exchange (str).\n"
    "\nThe request bytes, then the reply data or the signal that ended it:\n"
    "'-> 01 10 <- 2a ' or '-> 09 10 <- DSC '.\n";
const char* sentCount_doc = "\nNumber of requests written and drained (int).\n";
const char* failCount_doc =
    "\nNumber of exchanges that ended with no reply in time, a bad reply, or a reply\n"
    "the call refused (int).\n";
const char* matchReply_doc =
    "\nA data reply must carry the request's address and command (bool).\n"
    "\nOther frames that come while a call waits are not its answer: stream frames\n"
    "are kept for readData, anything else is dropped; strayCount counts both.\n";
const char* strayCount_doc =
    "\nNumber of frames that came while a call waited and were not its answer (int).\n";
const char* closed_doc = "\nTrue once the port has been closed (bool).\n";

[[noreturn]] void refuse_copy(const char* what) {
    throw py::type_error(std::string("cannot ") + what + " 'pytavik.RS485' object");
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

#ifdef PYPY_VERSION
// PyPy gives method descriptors made in C no docstring: there a method is a
// function in an instancemethod, as pybind11 makes them, and self comes
// first among the arguments.
template <FastMethod F>
PyObject* unbound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "a method of 'pytavik.RS485' called without its object");
        return nullptr;
    }
    return F(args[0], args + 1, nargs - 1, kwnames);
}
#endif

// Adds a method of the fast calling convention to the class.  Its docstring
// starts with the signature line, as pybind11 writes them.  The definitions
// live as long as the process, as the class does.
template <FastMethod F>
void add_method(py::class_<rs485>& cls, const char* name, const char* signature, const char* doc) {
    static std::deque<std::string> docs;
    static std::deque<PyMethodDef> definitions;
    docs.push_back(std::string(name) + signature + "\n\n" + doc + "\n");
#ifdef PYPY_VERSION
    FastMethod entry = unbound<F>;
#else
    FastMethod entry = F;
#endif
    definitions.push_back(PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
                                      METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
#ifdef PYPY_VERSION
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definitions.back(), nullptr, nullptr));
    py::object method =
        function ? py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr())) : py::object();
#else
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definitions.back()));
#endif
    if (!method)
        throw py::error_already_set();
    py::setattr(cls, name, method);
}

}  // namespace

PYBIND11_MODULE(pytavik, m) {
    // PyPy gives a module without a docstring the module type's own.
    m.attr("__doc__") = py::none();

    fatal_type = py::exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError).release().ptr();
    driver_type = py::exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError).release().ptr();
    signal_type = py::exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError).release().ptr();
    py::handle(fatal_type).attr("errno") = py::none();
    py::handle(fatal_type).attr("filename") = py::none();
    py::handle(signal_type).attr("code") = py::none();
    py::handle(signal_type).attr("message") = py::none();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e);
        } catch (const BaseRS485::ErrSignal& e) {
            raise_signal(e);
        }
    });

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    cls.def(py::init([](const DevicePath& filename, int baudrate, double timeout, bool lowLatency,
                        bool echo, bool exclusive, bool matchReply) {
                LinkOptions options;
                options.matchReply = matchReply;
                options.timeout = timeout;
                options.lowLatency = lowLatency;
                options.echo = echo;
                options.exclusive = exclusive;
                py::gil_scoped_release nogil;
                return std::make_unique<rs485>(filename, baudrate, options);
            }),
            rs485::init_docstring, py::arg("filename"), py::arg("baudrate"), py::kw_only(),
            py::arg("timeout") = 0.010, py::arg("lowLatency").noconvert() = false,
            py::arg("echo").noconvert() = false, py::arg("exclusive").noconvert() = false,
            py::arg("matchReply").noconvert() = false);
    rs485_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    rs485_info = py::detail::get_type_info(typeid(rs485));
    add_method<address_command_call<op::askByte, askByte_name>>(cls, "askByte",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askByte_docstring);
    add_method<address_command_call<op::askWord, askWord_name>>(cls, "askWord",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askWord_docstring);
    add_method<address_command_call<op::askLong, askLong_name>>(cls, "askLong",
               "(self: pytavik.RS485, address: int, command: int) -> int", rs485::askLong_docstring);
    add_method<askData>(cls, "askData", "(self: pytavik.RS485, address: int, command: int) -> bytes",
               rs485::askData_docstring);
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
    add_method<readData>(cls, "readData", "(self: pytavik.RS485, timeout: float = 0.0) -> object",
               rs485::readData_docstring);
    add_method<resetData>(cls, "resetData", "(self: pytavik.RS485) -> None", rs485::resetData_docstring);
    // An object that was never initialised has nothing to close.
    cls.def("close", [](Self self) {
        if (self.object)
            self.object->close();
    }, rs485::close_docstring);
    cls.def("__enter__", [](Self self) {
        self.get().check_open();
        return py::reinterpret_borrow<py::object>(self.handle);
    }, rs485::enter_docstring);
    cls.def("__exit__", [](Self self, py::handle, py::handle, py::handle) {
        if (self.object)
            self.object->close();
    }, rs485::exit_docstring, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    cls.def_property("timeout", method(&rs485::timeout), method(&rs485::setTimeout), timeout_doc);
    cls.def_property("lowLatency", method(&rs485::lowLatency), method(&rs485::setLowLatency), lowLatency_doc);
    cls.def_property("echo", method(&rs485::echo), method(&rs485::setEcho), echo_doc);
    cls.def_property("exclusive", method(&rs485::exclusive), method(&rs485::setExclusive), exclusive_doc);
    cls.def_property("matchReply", method(&rs485::matchReply), method(&rs485::setMatchReply), matchReply_doc);
    cls.def_property_readonly("trace", method(&rs485::trace), trace_doc);
    cls.def_property_readonly("sentCount", method(&rs485::sentCount), sentCount_doc);
    cls.def_property_readonly("failCount", method(&rs485::failCount), failCount_doc);
    cls.def_property_readonly("strayCount", method(&rs485::strayCount), strayCount_doc);
    cls.def_property_readonly("closed", [](Self self) { return !self.object || self.object->isClosed(); },
                              closed_doc);
    // The object owns an open port: it can be neither pickled nor copied.
    cls.def("__reduce_ex__", [](py::handle, py::handle) { refuse_copy("pickle"); }, py::arg("protocol"));
    cls.def("__reduce__", [](py::handle) { refuse_copy("pickle"); });
    cls.def("__copy__", [](py::handle) { refuse_copy("copy"); });
    cls.def("__deepcopy__", [](py::handle, py::handle) { refuse_copy("copy"); }, py::arg("memo"));
#ifdef PYPY_VERSION
    // PyPy's C-API emulation crashes as it hands a released memoryview to C,
    // before any check here could run: the methods that take buffers look at
    // the argument in Python first (asking a released view for its size
    // raises the error that exporting it should).
    py::dict scope;
    scope["RS485"] = cls;
    py::exec(R"(
def _look_first(name, method):
    def guarded(self, *args, **kwargs):
        for value in args + tuple(kwargs.values()):
            if type(value) is memoryview:
                value.nbytes
        return method(self, *args, **kwargs)
    guarded.__name__ = name
    guarded.__qualname__ = "RS485." + name
    guarded.__module__ = "pytavik"
    guarded.__doc__ = method.__doc__
    return guarded

for _name in ("askRaw", "sendData"):
    setattr(RS485, _name, _look_first(_name, getattr(RS485, _name)))
)", scope);
    // Every object that C makes costs a proxy under PyPy, which its collector
    // frees late: readData's C part returns one array, the tag and the frame
    // number (low and high 16 bits) ahead of the samples, and the tuple is
    // made here.
    py::exec(R"(
def _frames(read):
    def readData(self, timeout=0.0):
        frame = read(self, timeout)
        if frame is None:
            return None
        tag = frame[0]
        number = frame[1] | frame[2] << 16
        del frame[:3]
        return tag, number, frame
    readData.__name__ = "readData"
    readData.__qualname__ = "RS485.readData"
    readData.__module__ = "pytavik"
    readData.__doc__ = read.__doc__
    return readData

RS485.readData = _frames(RS485.readData)
)", scope);
    // PyPy lets instances take new attributes; CPython does not.
    cls.def("__setattr__", [](py::handle self, const py::str& name, py::handle value) {
        py::object attribute = py::getattr(py::type::handle_of(self), name, py::none());
        if (attribute.is_none() || !py::hasattr(attribute, "__set__"))
            throw py::attribute_error("'pytavik.RS485' object has no attribute '" +
                                      name.cast<std::string>() + "'");
        attribute.attr("__set__")(self, value);
    });
#endif
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;

    py::dict signals;
    for (const auto& entry : Signal::p)
        signals[py::int_(entry.first)] = py::make_tuple(entry.second.abbrev, entry.second.message);
    m.attr("signals") = py::module_::import("types").attr("MappingProxyType")(signals);
    m.attr("__version__") = PYTAVIK_VERSION;
}
