// A scripted device on the master side of a Pty.
//
// The peer thread is started and ready before the link writes its request.  It
// waits until it has read a whole request frame (up to and including END),
// keeps those bytes, and then plays its script at once: bytes to write,
// pauses, a steady drip of one byte, a wait until the caller listens, a
// hang-up.  After the script the peer falls silent but keeps the line open.
//
// A device must answer within 10 ms of the request, so the thread asks for a
// real-time priority; where that is not allowed it runs at normal priority.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pty.h"

using Bytes = std::vector<unsigned char>;

// The device's side of the frame format, written independently of the core's
// codec so that the tests do not check the core against itself.
namespace wire {

constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;

// CRC-8: polynomial 0x07, initial value 0, no reflection, no final XOR.
inline unsigned char crc8(const Bytes& data) {
    unsigned char c = 0;
    for (unsigned char b : data) {
        c ^= b;
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<unsigned char>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

inline void put_escaped(Bytes& out, unsigned char b) {
    if (b == END) {
        out.push_back(ESC);
        out.push_back(0xDC);
    } else if (b == ESC) {
        out.push_back(ESC);
        out.push_back(0xDD);
    } else {
        out.push_back(b);
    }
}

// payload, its CRC, escaped, then END: a request as the host sends it, or a
// data reply when the payload starts with the two header bytes.
inline Bytes frame(const Bytes& payload) {
    Bytes out;
    for (unsigned char b : payload)
        put_escaped(out, b);
    put_escaped(out, crc8(payload));
    out.push_back(END);
    return out;
}

// A data reply: header 01 02, the data, the CRC over both.
inline Bytes data_reply(const Bytes& data) {
    Bytes payload = {0x01, 0x02};
    payload.insert(payload.end(), data.begin(), data.end());
    return frame(payload);
}

// A one-byte signal: the code, escaped, then END.
inline Bytes signal(unsigned char code) {
    Bytes out;
    put_escaped(out, code);
    out.push_back(END);
    return out;
}

inline Bytes repeat(unsigned char b, std::size_t n) { return Bytes(n, b); }

inline Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes as the trace writes them: two lower-case hex digits and a blank each.
inline std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    char pair[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02x ", bytes[i]);
        out += pair;
    }
    return out;
}

inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

// A system call, made again for as long as a signal interrupts it: the test
// peers and helpers run beside signal storms and a loaded machine's timers.
template <class Call>
auto retried(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Writes all the bytes to a blocking descriptor; false when it fails.
inline bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = retried([&] { return ::write(fd, bytes + done, size - done); });
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace wire

struct Step {
    enum class Kind { Write, Pause, Drip, UntilListening, HangUp };
    Kind kind;
    Bytes bytes;
    int ms = 0;     // Pause: length; Drip: how long at most
    int every = 0;  // Drip: interval between bytes
};

namespace play {
inline Step send(Bytes bytes) { return {Step::Kind::Write, std::move(bytes)}; }
inline Step pause(int ms) { return {Step::Kind::Pause, {}, ms}; }
// One byte every `every` ms for up to `for_ms` ms, or until Peer::stop().
inline Step drip(unsigned char b, int every, int for_ms) {
    return {Step::Kind::Drip, {b}, for_ms, every};
}
// Waits until the thread that built the Peer is blocked waiting for input, so
// that what follows reaches a caller that has finished writing its request.
inline Step until_listening() { return {Step::Kind::UntilListening, {}}; }
// Closes the master: the terminal side reads end of file.
inline Step hang_up() { return {Step::Kind::HangUp, {}}; }
}  // namespace play

class Peer {
public:
    Peer(Pty& pty, std::vector<Step> script)
        : pty_(pty), master_(pty.master()), script_(std::move(script)),
          caller_(static_cast<pid_t>(::syscall(SYS_gettid))) {
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable {
            raise_priority();
            ready.set_value();
            run();
        });
        started.wait();
    }
    ~Peer() {
        stop();
        join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Ends a drip early, and gives up waiting for a request that never comes.
    void stop() { stopping_ = true; }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // After join: the bytes read before the script started, the request
    // frame up to and including its END (and anything that came with it).
    const Bytes& request() const { return request_; }
    bool heard_request() const { return heard_; }

private:
    using Clock = std::chrono::steady_clock;

    static void raise_priority() {
        struct sched_param param {};
        param.sched_priority = 10;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    }

    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    bool write_all(const Bytes& bytes) { return wire::write_all(master_, bytes.data(), bytes.size()); }

    bool read_request() {
        // Until stop(): the link may first wait for a quiet line, a window
        // long, after a failed exchange.
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!stopping_ && Clock::now() < give_up) {
            struct pollfd entry = {master_, POLLIN, 0};
            int ready = wire::retried([&] { return ::poll(&entry, 1, 20); });
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;
            unsigned char buf[512];
            ssize_t n = wire::retried([&] { return ::read(master_, buf, sizeof buf); });
            if (n <= 0)
                return false;
            request_.insert(request_.end(), buf, buf + n);
            if (std::find(buf, buf + n, wire::END) != buf + n)
                return true;
        }
        return false;
    }

    enum class Caller { Listening, Busy, Unknown };

    // Whether the caller's thread sits in poll (or ppoll), read from the
    // system call it is blocked in.
    Caller caller_state() const {
        std::ifstream in("/proc/self/task/" + std::to_string(caller_) + "/syscall");
        if (!in)
            return Caller::Unknown;
        long number = -1;
        if (!(in >> number))
            return Caller::Busy;  // "running"
#ifdef SYS_poll
        if (number == SYS_poll)
            return Caller::Listening;
#endif
#ifdef SYS_ppoll
        if (number == SYS_ppoll)
            return Caller::Listening;
#endif
        return Caller::Busy;
    }

    void until_caller_listens() const {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            switch (caller_state()) {
            case Caller::Listening:
                return;
            case Caller::Unknown:
                // No way to look: a request of a few bytes is drained well
                // within this, and the caller then listens for 10 ms.
                sleep_ms(3);
                return;
            case Caller::Busy:
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                break;
            }
        }
    }

    void run() {
        heard_ = read_request();
        if (!heard_)
            return;
        for (const Step& step : script_) {
            switch (step.kind) {
            case Step::Kind::Write:
                if (!write_all(step.bytes))
                    return;
                break;
            case Step::Kind::Pause:
                sleep_ms(step.ms);
                break;
            case Step::Kind::Drip: {
                const auto until = Clock::now() + std::chrono::milliseconds(step.ms);
                while (!stopping_ && Clock::now() < until) {
                    if (!write_all(step.bytes))
                        return;
                    sleep_ms(step.every);
                }
                break;
            }
            case Step::Kind::UntilListening:
                until_caller_listens();
                break;
            case Step::Kind::HangUp:
                pty_.close_master();
                master_ = -1;
                return;
            }
        }
    }

    Pty& pty_;
    int master_;
    std::vector<Step> script_;
    pid_t caller_;
    std::atomic<bool> stopping_{false};
    bool heard_ = false;
    Bytes request_;
    std::thread thread_;
};

// Puts bytes into the terminal's input queue ahead of an exchange, as a late
// answer to an earlier request would.  The line must already be raw (a link
// open on it).  True once all of them are waiting to be read.
inline bool preload(const Pty& pty, const Bytes& stale) {
    if (!wire::write_all(pty.master(), stale.data(), stale.size()))
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        int queued = 0;
        struct pollfd entry = {pty.slave(), POLLIN, 0};
        if (wire::retried([&] { return ::poll(&entry, 1, 10); }) > 0 &&
            ::ioctl(pty.slave(), FIONREAD, &queued) == 0 && queued >= static_cast<int>(stale.size()))
            return true;
    }
    return false;
}

// True when nothing arrives on the master within ms milliseconds (of the
// clock this reads: an interrupted poll waits for the time left).
inline bool master_quiet(const Pty& pty, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        struct pollfd entry = {pty.master(), POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            return false;
        if (ready == 0 || errno != EINTR)
            return ready == 0;
    }
}
