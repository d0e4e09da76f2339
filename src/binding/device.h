// The binding's object behind RS485: one link, its lock, and what stays
// readable once it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "exchange.h"
#include "unlocked.h"

class rs485 {
public:
    rs485(const std::string& path, int baudrate, const LinkOptions& options)
        : link(RS485ImplFactory(path, baudrate, options).create()),
          tty(static_cast<RS485TTYImpl*>(link.get())), path(path) {}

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

    void close();
    bool isClosed() {
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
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

    // The docstrings of the class and its methods.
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
    // What stays readable once the port is closed.
    struct Closed {
        double timeout = 0.010;
        bool echo = false;
        std::string trace;
        std::uint32_t sentCount = 0;
        std::uint32_t failCount = 0;
    };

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
    std::string path;
    // One call at a time; the thread that holds it may take it again, as a
    // signal handler run during readData's wait does.
    std::recursive_mutex mutex;
    Closed closed;
};

// The docstrings of the properties.
namespace property_doc {
extern const char* const timeout;
extern const char* const lowLatency;
extern const char* const echo;
extern const char* const exclusive;
extern const char* const trace;
extern const char* const sentCount;
extern const char* const failCount;
extern const char* const closed;
}  // namespace property_doc
