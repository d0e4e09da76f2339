// The Python module pytavik: the class RS485 over one bus link, its
// exception classes and result codes.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "exchange.h"

namespace py = pybind11;

namespace {

// Copies a buffer's whole content in C order, as bytes(memoryview(x)) does,
// whatever its item size and strides.
std::vector<unsigned char> contents(const py::buffer& buffer) {
    py::buffer_info view = buffer.request();
    std::vector<unsigned char> out;
    out.reserve(static_cast<size_t>(view.size * view.itemsize));
    const auto item = static_cast<size_t>(view.itemsize);
    std::function<void(const unsigned char*, size_t)> copy = [&](const unsigned char* at, size_t dim) {
        if (dim == view.shape.size()) {
            out.insert(out.end(), at, at + item);
            return;
        }
        for (py::ssize_t i = 0; i < view.shape[dim]; ++i)
            copy(at + i * view.strides[dim], dim + 1);
    };
    copy(static_cast<const unsigned char*>(view.ptr), 0);
    return out;
}

py::bytes to_bytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

class rs485 {
public:
    rs485(const std::string& filename, int baudrate)
        : link(RS485ImplFactory(filename, baudrate).create()) {}

    int askByte(unsigned int address, int command) {
        return link->askByte(address, BaseRS485::AByte(command));
    }
    int askWord(unsigned int address, int command) {
        return link->askWord(address, BaseRS485::AWord(command));
    }
    int askLong(unsigned int address, int command) {
        return link->askLong(address, BaseRS485::ALong(command));
    }
    py::bytes askData(unsigned int address, int command) {
        return to_bytes(link->askData(address, BaseRS485::AData(command)));
    }
    py::bytes askRaw(const py::buffer& bytes) { return to_bytes(link->askRaw(contents(bytes))); }
    int sendSimpleCommand(unsigned int address, int command) {
        return link->sendSimpleCommand(address, BaseRS485::SComm(command));
    }
    int sendByteCommand(unsigned int address, int command, int argument) {
        return link->sendByteCommand(address, BaseRS485::SByte(command), static_cast<char>(argument));
    }
    int sendWordCommand(unsigned int address, int command, int argument) {
        return link->sendWordCommand(address, BaseRS485::SWord(command), static_cast<short>(argument));
    }
    int sendData(unsigned int address, const py::buffer& bytes) {
        std::vector<unsigned char> data = contents(bytes);
        // The length byte carries the whole count; the link refuses blocks
        // longer than it can frame.
        auto count = static_cast<int>(std::min<size_t>(data.size(), INT32_MAX));
        return link->sendData(address, BaseRS485::SData(count), data);
    }
    py::object readData(double timeout);
    void resetData() { link->resetData(); }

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

private:
    std::unique_ptr<BaseRS485> link;
};

py::object rs485::readData(double timeout) {
    if (!(timeout >= 0))
        throw std::invalid_argument("timeout must be a non-negative number of seconds");
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::min(timeout, 1e9)));
    constexpr unsigned int no_tag = ~0u;
    unsigned short samples[BaseRS485::buffer_size / 2];
    for (;;) {
        unsigned int tag = no_tag, frame = 0;
        int count = link->readData(tag, frame, samples, sizeof samples);
        if (count == signal_code::EER)
            throw BaseRS485::ErrSignal(Signal::abbrev(count));
        if (tag != no_tag) {
            py::object array = py::module_::import("array").attr("array")("H");
            array.attr("frombytes")(py::bytes(reinterpret_cast<const char*>(samples),
                                              static_cast<size_t>(count) * sizeof samples[0]));
            return py::make_tuple(tag, frame, array);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return py::none();
        // Wait in slices so that Ctrl-C and other signals are served.
        link->waitInput(static_cast<int>(std::min<long long>(left.count(), 50)));
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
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

#undef ADDRESS_COMMAND
#undef RAISES
#undef RESULT_CODE

PYBIND11_MODULE(pytavik, m) {
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    cls.def(py::init<const std::string&, int>(), rs485::init_docstring,
            py::arg("filename"), py::arg("baudrate"));
    cls.def("askByte", &rs485::askByte, rs485::askByte_docstring, py::arg("address"), py::arg("command"));
    cls.def("askWord", &rs485::askWord, rs485::askWord_docstring, py::arg("address"), py::arg("command"));
    cls.def("askLong", &rs485::askLong, rs485::askLong_docstring, py::arg("address"), py::arg("command"));
    cls.def("askData", &rs485::askData, rs485::askData_docstring, py::arg("address"), py::arg("command"));
    cls.def("askRaw", &rs485::askRaw, rs485::askRaw_docstring, py::arg("bytes"));
    cls.def("sendSimpleCommand", &rs485::sendSimpleCommand, rs485::sendSimpleCommand_docstring,
            py::arg("address"), py::arg("command"));
    cls.def("sendByteCommand", &rs485::sendByteCommand, rs485::sendByteCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendWordCommand", &rs485::sendWordCommand, rs485::sendWordCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendData", &rs485::sendData, rs485::sendData_docstring, py::arg("address"), py::arg("bytes"));
    cls.def("readData", &rs485::readData, rs485::readData_docstring, py::arg("timeout") = 0.0);
    cls.def("resetData", &rs485::resetData, rs485::resetData_docstring);
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}
