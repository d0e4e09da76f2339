// The binding's object behind RS485: one link, its lock, and what stays
// readable once it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "exchange.h"
#include "slip_link.h"
#include "tty_link.h"
#include "unlocked.h"

// An object inherited by a child process through fork() is closed in the
// child at once without touching the line (the line and its claim are the
// parent's), and any use of it there raises ErrFatal.  The check reads a
// counter of forks, never the object's lock: a thread of the parent may have
// held it at the fork, and that thread does not exist in the child.
class rs485 {
public:
    // urls: whether path may be the URL of a network line (socket://,
    // rfc2217://); otherwise it is a device path whatever it reads.
    rs485(const std::string& path, int baudrate, const LinkOptions& options, bool urls = true);
    ~rs485();
    rs485(const rs485&) = delete;
    rs485& operator=(const rs485&) = delete;

    // Closes every object still open in this process, except those in a call
    // on another thread at that moment.  For the end of the interpreter;
    // called without the interpreter lock.
    static void close_all();

    // What repr() shows.  In a child that inherited the object, closed.
    struct Summary {
        std::string path;
        int bitrate;
        double timeout;
        bool open;
    };
    Summary summary();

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
        if (inherited())
            return true;
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return !link;
    }

    // The options, and what the link has kept of its exchanges; after close
    // the last values stay readable.
    double timeout() { return peek([](SlipLink& t) { return t.timeout(); }, closed.timeout); }
    bool echo() { return peek([](SlipLink& t) { return t.echo(); }, closed.echo); }
    bool matchReply() { return peek([](SlipLink& t) { return t.matchReply(); }, closed.matchReply); }
    std::optional<std::uint32_t> streamTags() {
        return peek([](SlipLink& t) { return t.streamTags(); }, closed.streamTags);
    }
    bool lowLatency() { return peek([](SlipLink& t) { return terminal_of(t) && terminal_of(t)->lowLatency(); }, false); }
    bool exclusive() { return peek([](SlipLink& t) { return terminal_of(t) && terminal_of(t)->exclusive(); }, false); }
    std::string trace() { return peek([](SlipLink& t) { return t.logstr; }, closed.trace); }
    std::uint32_t sentCount() { return peek([](SlipLink& t) { return t.sentCount; }, closed.sentCount); }
    std::uint32_t failCount() { return peek([](SlipLink& t) { return t.failCount; }, closed.failCount); }
    std::uint32_t strayCount() { return peek([](SlipLink& t) { return t.strayCount; }, closed.strayCount); }
    std::uint32_t overrunCount() { return peek([](SlipLink& t) { return t.overrunCount; }, closed.overrunCount); }
    bool reconnect() { return peek([](SlipLink& t) { return t.reconnect(); }, closed.reconnect); }
    std::uint32_t reopenCount() { return peek([](SlipLink& t) { return t.reopenCount(); }, closed.reopenCount); }
    // The kernel's figure for a network line's round trip, in seconds (0: a terminal, or closed).
    double roundTrip() {
        return peek([](SlipLink& t) { return static_cast<double>(t.transport().roundTrip()) / 1e9; }, 0.0);
    }
    // The RS-485 mode the driver applied; none after close and on a network line.
    std::optional<RS485Mode> rs485Mode() {
        return peek([](SlipLink& t) { return terminal_of(t) ? terminal_of(t)->rs485() : std::optional<RS485Mode>(); },
                    std::optional<RS485Mode>());
    }
    void setReconnect(bool on) {
        locked([&](SlipLink& l) { l.setReconnect(on); });
    }
    void reopen() {
        locked([&](SlipLink& l) { l.reopen(); });
    }
    void setTimeout(double seconds) {
        locked([&](SlipLink& l) { l.setTimeout(seconds); });
    }
    void setEcho(bool on) {
        locked([&](SlipLink& l) { l.setEcho(on); });
    }
    void setMatchReply(bool on) {
        locked([&](SlipLink& l) { l.setMatchReply(on); });
    }
    void setStreamTags(std::optional<std::uint32_t> tags) {
        locked([&](SlipLink& l) { l.setStreamTags(tags); });
    }
    void setLowLatency(bool on) {
        locked([&](SlipLink& l) { onTerminal(l, "lowLatency").setLowLatency(on); });
    }
    void setExclusive(bool on) {
        locked([&](SlipLink& l) { onTerminal(l, "exclusive").setExclusive(on); });
    }
    void check_open() {
        locked([](SlipLink&) {});
    }

    // Runs work on the open link without the interpreter lock, one call at a
    // time.  The interpreter lock is never held while waiting for the object's
    // lock, so two threads cannot hold each other up.
    template <class Work>
    auto locked(Work&& work) -> decltype(work(std::declval<SlipLink&>())) {
        refuse_if_inherited();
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
    static const char* reopen_docstring;
    static const char* enter_docstring;
    static const char* exit_docstring;

private:
    // What stays readable once the port is closed.
    struct Closed {
        double timeout = 0.010;
        bool echo = false;
        bool matchReply = false;
        std::optional<std::uint32_t> streamTags;
        std::string trace;
        std::uint32_t sentCount = 0;
        std::uint32_t failCount = 0;
        std::uint32_t strayCount = 0;
        std::uint32_t overrunCount = 0;
        bool reconnect = false;
        std::uint32_t reopenCount = 0;
    };

    template <class Read, class T>
    T peek(Read&& read, T after_close) {
        refuse_if_inherited();
        Unlocked nogil;
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return link ? read(*link) : after_close;
    }
    // True in a child process that inherited the object through fork().
    bool inherited() const { return born != forks.load(std::memory_order_acquire); }
    void refuse_if_inherited() const;
    // Closes the link; the object's lock is held.
    void close_locked();
    // In a child after fork(): drops the descriptor, touching nothing else.
    void abandon();
    static void fork_prepare();
    static void fork_parent();
    static void fork_child();
    static std::atomic<unsigned> forks;

    SlipLink& open() {
        if (!link)
            throw BaseRS485::ErrFatal("Port is closed", 0, path);
        return *link;
    }

    // The link, over a terminal or a network line; none once closed.
    std::unique_ptr<SlipLink> link;

    // The link's terminal; null on a network line.
    static RS485TTYImpl* terminal_of(SlipLink& l) { return dynamic_cast<RS485TTYImpl*>(&l); }
    // The terminal, for an option that only a terminal has.
    static RS485TTYImpl& onTerminal(SlipLink& l, const char* option) {
        RS485TTYImpl* terminal = terminal_of(l);
        if (!terminal)
            throw std::invalid_argument(std::string(option) + " has no meaning on a network line");
        return *terminal;
    }
    // A link closed during readData's wait, destroyed when the wait returns.
    std::unique_ptr<SlipLink> doomed;
    int reading = 0;  // readData calls under way (a signal handler's included)
    std::string path;
    int bitrate;
    unsigned born;  // the count of forks when the object was made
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
extern const char* const matchReply;
extern const char* const streamTags;
extern const char* const strayCount;
extern const char* const overrunCount;
extern const char* const reconnect;
extern const char* const reopenCount;
extern const char* const roundTrip;
extern const char* const rs485;
extern const char* const closed;
}  // namespace property_doc
