// The Python module pytavik: the class RS485 over one bus link, its
// exception classes, result codes and signal table.
//
// Every method converts its arguments, lets go of the interpreter lock while
// it works on the line, and takes the lock back only to build its result or
// raise.  An object's own lock makes calls on it from several threads run one
// whole call after another.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "exchange.h"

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

// Copies a buffer's whole content in C order, as bytes(memoryview(x)) does,
// whatever its item size and strides.
std::vector<unsigned char> contents(const py::buffer& buffer) {
    py::buffer_info view = buffer.request();
    const auto item = static_cast<size_t>(view.itemsize);
    const auto* start = static_cast<const unsigned char*>(view.ptr);
    if (view.ndim == 1 && view.strides[0] == view.itemsize)
        return std::vector<unsigned char>(start, start + view.size * view.itemsize);
    std::vector<unsigned char> out;
    out.reserve(static_cast<size_t>(view.size) * item);
    // Walks the indices in C order, the last one fastest.
    std::vector<py::ssize_t> index(static_cast<size_t>(view.ndim), 0);
    if (view.size == 0)
        return out;
    for (;;) {
        const unsigned char* at = start;
        for (size_t d = 0; d < index.size(); ++d)
            at += index[d] * view.strides[d];
        out.insert(out.end(), at, at + item);
        size_t d = index.size();
        while (d > 0 && ++index[d - 1] == view.shape[d - 1])
            index[--d] = 0;
        if (d == 0)
            return out;
    }
}

py::bytes to_bytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// What stays readable once the port is closed.
struct Closed {
    double timeout = 0.010;
    bool echo = false;
    std::string trace;
    std::uint32_t sentCount = 0;
    std::uint32_t failCount = 0;
};

}  // namespace

class rs485 {
public:
    rs485(const DevicePath& filename, int baudrate, const LinkOptions& options)
        : link(RS485ImplFactory(filename.bytes, baudrate, options).create()),
          tty(static_cast<RS485TTYImpl*>(link.get())), path(filename.bytes) {}

    int askByte(unsigned int address, int command) {
        return locked([&](BaseRS485& l) { return l.askByte(address, BaseRS485::AByte(command)); });
    }
    int askWord(unsigned int address, int command) {
        return locked([&](BaseRS485& l) { return l.askWord(address, BaseRS485::AWord(command)); });
    }
    int askLong(unsigned int address, int command) {
        return locked([&](BaseRS485& l) { return l.askLong(address, BaseRS485::ALong(command)); });
    }
    py::bytes askData(unsigned int address, int command) {
        return to_bytes(locked([&](BaseRS485& l) { return l.askData(address, BaseRS485::AData(command)); }));
    }
    py::bytes askRaw(const py::buffer& bytes) {
        std::vector<unsigned char> request = contents(bytes);
        return to_bytes(locked([&](BaseRS485& l) { return l.askRaw(request); }));
    }
    int sendSimpleCommand(unsigned int address, int command) {
        return locked([&](BaseRS485& l) { return l.sendSimpleCommand(address, BaseRS485::SComm(command)); });
    }
    int sendByteCommand(unsigned int address, int command, int argument) {
        return locked([&](BaseRS485& l) {
            return l.sendByteCommand(address, BaseRS485::SByte(command), static_cast<char>(argument));
        });
    }
    int sendWordCommand(unsigned int address, int command, int argument) {
        return locked([&](BaseRS485& l) {
            return l.sendWordCommand(address, BaseRS485::SWord(command), static_cast<short>(argument));
        });
    }
    int sendData(unsigned int address, const py::buffer& bytes) {
        std::vector<unsigned char> data = contents(bytes);
        // The length byte carries the whole count; the link refuses blocks
        // longer than it can frame.
        auto count = static_cast<int>(std::min<size_t>(data.size(), INT32_MAX));
        return locked([&](BaseRS485& l) { return l.sendData(address, BaseRS485::SData(count), data); });
    }
    py::object readData(double timeout);
    void resetData() {
        locked([](BaseRS485& l) { l.resetData(); });
    }

    void close() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        if (!link)
            return;
        closed.timeout = tty->timeout();
        closed.echo = tty->echo();
        closed.trace = link->logstr;
        closed.sentCount = link->sentCount;
        closed.failCount = link->failCount;
        tty = nullptr;
        link.reset();  // restores the settings and closes the descriptor
    }
    bool isClosed() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        return !link;
    }

    // The options, and what the link has kept of its exchanges; after close
    // the last values stay readable.
    double timeout() { return peek([](RS485TTYImpl& t) { return t.timeout(); }, closed.timeout); }
    bool echo() { return peek([](RS485TTYImpl& t) { return t.echo(); }, closed.echo); }
    bool lowLatency() { return peek([](RS485TTYImpl& t) { return t.lowLatency(); }, false); }
    bool exclusive() { return peek([](RS485TTYImpl& t) { return t.exclusive(); }, false); }
    std::string trace() { return peek([](RS485TTYImpl& t) { return t.logstr; }, closed.trace); }
    std::uint32_t sentCount() { return peek([](RS485TTYImpl& t) { return t.sentCount; }, closed.sentCount); }
    std::uint32_t failCount() { return peek([](RS485TTYImpl& t) { return t.failCount; }, closed.failCount); }
    void setTimeout(double seconds) {
        locked([&](BaseRS485&) { tty->setTimeout(seconds); });
    }
    void setEcho(bool on) {
        locked([&](BaseRS485&) { tty->setEcho(on); });
    }
    void setLowLatency(bool on) {
        locked([&](BaseRS485&) { tty->setLowLatency(on); });
    }
    void setExclusive(bool on) {
        locked([&](BaseRS485&) { tty->setExclusive(on); });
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
    // Runs work on the open link without the interpreter lock, one call at a
    // time.  The interpreter lock is never held while waiting for the object's
    // lock, so two threads cannot hold each other up.
    template <class Work>
    auto locked(Work&& work) -> decltype(work(std::declval<BaseRS485&>())) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        return work(open());
    }
    template <class Read, class T>
    T peek(Read&& read, T after_close) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        return link ? read(*tty) : after_close;
    }
    BaseRS485& open() {
        if (!link)
            throw BaseRS485::ErrFatal("Port is closed", 0, path);
        return *link;
    }

public:
    void check_open() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        open();
    }

private:

    std::unique_ptr<BaseRS485> link;
    RS485TTYImpl* tty;  // the same link, for its options
    std::string path;
    std::mutex mutex;
    Closed closed;
};

// The object a method is called on.  pybind11 would hand a method the raw
// memory of an instance whose constructor never ran (RS485.__new__(RS485));
// this says so instead.
struct Self {
    rs485* object;
    py::handle handle;

    rs485& get() const {
        if (!object)
            throw BaseRS485::ErrFatal("Port is not open: the RS485 object was never initialised");
        return *object;
    }
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<Self> {
    PYBIND11_TYPE_CASTER(Self, const_name("pytavik.RS485"));

    bool load(handle src, bool) {
        if (!isinstance<rs485>(src))
            return false;
        auto* inst = reinterpret_cast<instance*>(src.ptr());
        value_and_holder v_h = inst->get_value_and_holder(get_type_info(typeid(rs485)));
        value.object = v_h.holder_constructed() ? v_h.value_ptr<rs485>() : nullptr;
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

}  // namespace

py::object rs485::readData(double timeout) {
    if (!(timeout >= 0))
        throw std::invalid_argument("timeout must be a non-negative number of seconds");
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::min(timeout, 1e9)));
    // Python's signal handlers run at least this often while the call waits.
    constexpr auto signal_interval = std::chrono::milliseconds(50);
    constexpr unsigned int no_tag = ~0u;
    unsigned short samples[BaseRS485::buffer_size / 2];
    unsigned int tag = no_tag, frame = 0;
    int count = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(mutex);
        BaseRS485& l = open();
        auto served = clock::now();
        for (;;) {
            count = l.readData(tag, frame, samples, sizeof samples);
            if (count == signal_code::EER)
                throw BaseRS485::ErrSignal(count);
            if (tag != no_tag)
                break;
            auto now = clock::now();
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (left.count() <= 0)
                break;
            bool input = l.waitInput(static_cast<int>(std::min<long long>(left.count(), signal_interval.count())));
            if (!input || clock::now() - served >= signal_interval) {
                py::gil_scoped_acquire gil;
                serve_signals();
                served = clock::now();
            }
        }
    }
    if (tag == no_tag)
        return py::none();
    static py::handle array_type = py::object(py::module_::import("array").attr("array")).release();
    py::bytes data(reinterpret_cast<const char*>(samples), static_cast<size_t>(count) * sizeof samples[0]);
    return py::make_tuple(tag, frame, array_type("H", data));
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
const char* failCount_doc = "\nNumber of exchanges that ended with no reply in time or a bad reply (int).\n";
const char* closed_doc = "\nTrue once the port has been closed (bool).\n";

[[noreturn]] void refuse_copy(const char* what) {
    throw py::type_error(std::string("cannot ") + what + " 'pytavik.RS485' object");
}

}  // namespace

PYBIND11_MODULE(pytavik, m) {
    // PyPy gives a module without a docstring the module type's own.
    m.attr("__doc__") = py::none();

    fatal_type = py::exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError).release().ptr();
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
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
                        bool echo, bool exclusive) {
                LinkOptions options;
                options.timeout = timeout;
                options.lowLatency = lowLatency;
                options.echo = echo;
                options.exclusive = exclusive;
                py::gil_scoped_release nogil;
                return std::make_unique<rs485>(filename, baudrate, options);
            }),
            rs485::init_docstring, py::arg("filename"), py::arg("baudrate"), py::kw_only(),
            py::arg("timeout") = 0.010, py::arg("lowLatency").noconvert() = false,
            py::arg("echo").noconvert() = false, py::arg("exclusive").noconvert() = false);
    cls.def("askByte", method(&rs485::askByte), rs485::askByte_docstring, py::arg("address"), py::arg("command"));
    cls.def("askWord", method(&rs485::askWord), rs485::askWord_docstring, py::arg("address"), py::arg("command"));
    cls.def("askLong", method(&rs485::askLong), rs485::askLong_docstring, py::arg("address"), py::arg("command"));
    cls.def("askData", method(&rs485::askData), rs485::askData_docstring, py::arg("address"), py::arg("command"));
    cls.def("askRaw", method(&rs485::askRaw), rs485::askRaw_docstring, py::arg("bytes"));
    cls.def("sendSimpleCommand", method(&rs485::sendSimpleCommand), rs485::sendSimpleCommand_docstring,
            py::arg("address"), py::arg("command"));
    cls.def("sendByteCommand", method(&rs485::sendByteCommand), rs485::sendByteCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendWordCommand", method(&rs485::sendWordCommand), rs485::sendWordCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendData", method(&rs485::sendData), rs485::sendData_docstring, py::arg("address"), py::arg("bytes"));
    cls.def("readData", method(&rs485::readData), rs485::readData_docstring, py::arg("timeout") = 0.0);
    cls.def("resetData", method(&rs485::resetData), rs485::resetData_docstring);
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
    cls.def_property_readonly("trace", method(&rs485::trace), trace_doc);
    cls.def_property_readonly("sentCount", method(&rs485::sentCount), sentCount_doc);
    cls.def_property_readonly("failCount", method(&rs485::failCount), failCount_doc);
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
