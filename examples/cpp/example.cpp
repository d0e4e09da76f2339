// pytavik from C++: opens a port (or the URL of a serial device server),
// asks a sensor for a value of every kind and sends an actuator a command.
//
//   pytavik_example [--window SECONDS] [--sensor ADDRESS] [--actuator ADDRESS] PORT-OR-URL
//
// The command ids are those of the sample bus that `pytavik emulate` serves:
//
//   pytavik emulate --link /tmp/bus &
//   ./pytavik_example /tmp/bus
//
// Exit status as the `pytavik` command's: 0 done, 2 wrong arguments, 4 a
// device answered a signal in place of what was asked for, 5 no response,
// 6 a broken or unexpected reply, 7 the port cannot be opened or used.
#include <pytavik/exchange.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The sample bus's command ids.
constexpr BaseRS485::AByte status{0x10};
constexpr BaseRS485::AWord serial{0x12};
constexpr BaseRS485::ALong offset{0x14};
constexpr BaseRS485::AData name{0x16};
constexpr BaseRS485::SWord setSetpoint{0x22};
constexpr BaseRS485::AWord getSetpoint{0x31};

constexpr int exit_usage = 2;
constexpr int exit_signal = 4;
constexpr int exit_silent = 5;
constexpr int exit_exchange = 6;
constexpr int exit_port = 7;

struct Arguments {
    std::string port;
    std::optional<double> window;  // none: the line's default
    unsigned int sensor = 1;
    unsigned int actuator = 2;
};

double number(const std::string& option, const std::string& value) {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0')
        throw std::invalid_argument(option + ": not a number: " + value);
    return v;
}

unsigned int address(const std::string& option, const std::string& value) {
    double v = number(option, value);
    if (!(v >= 0 && v <= 255) || v != static_cast<unsigned int>(v))
        throw std::invalid_argument(option + ": an address is a whole number from 0 to 255, not " + value);
    return static_cast<unsigned int>(v);
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 == argc)
                throw std::invalid_argument(arg + " needs a value");
            std::string value = argv[++i];
            if (arg == "--window")
                args.window = number(arg, value);
            else if (arg == "--sensor")
                args.sensor = address(arg, value);
            else if (arg == "--actuator")
                args.actuator = address(arg, value);
            else
                throw std::invalid_argument("no option " + arg);
        } else if (args.port.empty()) {
            args.port = arg;
        } else {
            throw std::invalid_argument("one port only: " + arg);
        }
    }
    if (args.port.empty())
        throw std::invalid_argument("which port?");
    return args;
}

// A signal in place of an answer: the exit status of its kind.
int signal_status(const BaseRS485::ErrSignal& e) {
    switch (e.code()) {
    case signal_code::DSC:
        return exit_silent;
    case signal_code::NOD:
    case signal_code::ACN:
    case signal_code::ACY:
    case signal_code::ACW:
        return exit_signal;
    default:
        return exit_exchange;
    }
}

int run(const Arguments& args) {
    LinkOptions options;
    options.timeout = args.window ? *args.window : RS485ImplFactory::default_timeout(args.port);
    std::unique_ptr<BaseRS485> link = RS485ImplFactory(args.port, 115, options).create();
    std::cout << args.port << ": " << link->protocol() << ", window " << options.timeout << " s\n";

    // Each call is one exchange; a refusal or silence throws ErrSignal, and
    // the link stays usable for the next call.
    unsigned int address = args.sensor;
    try {
        int s = link->askByte(address, status);
        int n = link->askWord(address, serial);
        int o = link->askLong(address, offset);
        std::vector<unsigned char> text = link->askData(address, name);
        std::cout << "sensor " << address << ": status " << s << ", serial " << n << ", offset " << o
                  << ", name \"" << std::string(text.begin(), text.end()) << "\"\n";

        address = args.actuator;
        int before = link->askWord(address, getSetpoint);
        int result = link->sendWordCommand(address, setSetpoint, 1500);
        int after = link->askWord(address, getSetpoint);
        std::cout << "actuator " << address << ": setpoint " << before << ", set to 1500: "
                  << (result == 0 ? "DONE" : "BUSY") << ", reads back " << after << "\n";
    } catch (const BaseRS485::ErrSignal& e) {
        std::cerr << "pytavik_example: address " << address << ": " << e.what() << " ("
                  << Signal::message(e.code()) << "), signal 0x" << std::hex << e.code() << std::dec
                  << "\n";
        return signal_status(e);
    } catch (const std::length_error& e) {
        // A data reply too short to hold its header and check byte.
        std::cerr << "pytavik_example: address " << address << ": broken reply: " << e.what() << "\n";
        return exit_exchange;
    }
    std::cout << link->sentCount << " requests sent, " << link->failCount << " failed\n";
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "pytavik_example: " << e.what() << "\nusage: pytavik_example [--window SECONDS] "
                  << "[--sensor ADDRESS] [--actuator ADDRESS] PORT-OR-URL\n";
        return exit_usage;
    }
    try {
        return run(args);
    } catch (const BaseRS485::ErrDisconnected& e) {
        // The adapter went away (pulled out, hung up): opening it again is the way on.
        std::cerr << "pytavik_example: " << e.path() << ": the device went away: " << e.what() << "\n";
        return exit_port;
    } catch (const BaseRS485::ErrFatal& e) {
        // The operating system's failure; error() is its errno (0 for none).
        std::cerr << "pytavik_example: " << (e.path().empty() ? args.port : e.path()) << ": " << e.what();
        if (e.error() != 0)
            std::cerr << " (errno " << e.error() << ")";
        std::cerr << "\n";
        return exit_port;
    } catch (const std::invalid_argument& e) {
        // Options the link refuses: a window out of range, a malformed URL.
        std::cerr << "pytavik_example: " << e.what() << "\n";
        return exit_usage;
    } catch (const std::runtime_error& e) {
        // A file that is no terminal.
        std::cerr << "pytavik_example: " << args.port << ": " << e.what() << "\n";
        return exit_port;
    }
}
