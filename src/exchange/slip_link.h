// The link's protocol over any transport: one exchange (trace, frame, flush,
// write, drain, collect under the silence window within the reply deadline,
// echo, the late-reply guard, resynchronising, matching replies to requests)
// and the stream reader with its deadline loop.  It makes no system call of
// its own; the line is the transport's.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exchange.h"
#include "frame_store.h"
#include "timing.h"
#include "transport.h"

// What a waiting readData returns, and the hook it runs while it waits.
struct StreamWait {
    enum class Result { Frame, Nothing, Stopped };
    struct Frame {
        Result result = Result::Nothing;
        unsigned int tag = 0;
        unsigned int number = 0;
        int count = 0;
    };

    // Called at least every interval while the wait goes on (with nothing
    // held of the line).  Returns false when the wait must stop; may throw
    // to abort it.
    class Hook {
    public:
        Hook() = default;
        template <class F>
        Hook(F& f) : context(&f), call([](void* c) { return (*static_cast<F*>(c))(); }) {}
        bool operator()() const { return call ? call(context) : true; }

    private:
        void* context = nullptr;
        bool (*call)(void*) = nullptr;
    };

    static constexpr line::Nanos interval = 50 * line::ms;
};

class SlipLink : public BaseRS485 {
public:
    // The default silence window, in milliseconds.
    static constexpr int silence_ms = 10;

    // Checks the options; throws std::invalid_argument for a bad timeout.
    static void check(const LinkOptions& options);

    SlipLink(std::unique_ptr<Transport> transport, const LinkOptions& options);
    ~SlipLink() override;

    int transaction(const unsigned char* req, unsigned long reqlen,
                    unsigned char* reply, unsigned long replymax) override;
    int readData(unsigned int& tag, unsigned int& frameNumber,
                 unsigned short* samples, unsigned long capacity) override;
    // Waits up to timeout seconds for one stream frame, running hook at
    // least every StreamWait::interval meanwhile.  A damaged frame throws
    // ErrSignal (EER), a hung-up line ErrFatal; a negative or NaN timeout
    // std::invalid_argument.
    StreamWait::Frame readData(double timeout, unsigned short* samples, unsigned long capacity,
                               StreamWait::Hook hook = {});
    void resetData() override;
    void refused() override;
    void abandon() override;

    // A device that went away (its line hung up, or failed with EIO, ENODEV
    // or ENXIO): the call that finds it throws ErrDisconnected and the line
    // is closed at once, so that the device can come back under its old
    // name.  Every later call throws the same, until reopen(); with
    // reconnect on, the next call reopens first.  No exchange is repeated.
    //
    // Opens the line again with the same options and what the first opening
    // saved (closing it first if it is open); the stream reader starts
    // afresh.  Throws (ErrDisconnected while the device is absent) when it
    // cannot, and the link then has no line.
    void reopen();
    bool disconnected() const { return disconnection.has_value(); }
    bool reconnect() const { return reconnectOn; }
    void setReconnect(bool on) { reconnectOn = on; }
    // Number of reopenings.
    std::uint32_t reopenCount() const { return reopens; }

    // The options in force; each setter applies at once and throws, changing
    // nothing, when it cannot.
    double timeout() const { return timeoutSeconds; }
    void setTimeout(double seconds);
    bool echo() const { return echoOn; }
    void setEcho(bool on) { echoOn = on; }
    bool matchReply() const { return matchReplyOn; }
    void setMatchReply(bool on) { matchReplyOn = on; }
    // The stream's tags, bit n for tag n; none: frames of any tag.
    std::optional<std::uint32_t> streamTags() const { return streamTagSet; }
    void setStreamTags(std::optional<std::uint32_t> tags) { streamTagSet = tags; }
    const std::string& path() const { return transport_->name(); }

    // Bound on the wait for one whole reply, in milliseconds.  A call lasts
    // at most this long, the wait for a quiet line after a failed exchange
    // included, plus the time to send its request (and the END that closes
    // a frame cut short), each bounded by twice its time on the line and
    // output_margin_ms.
    int replyDeadlineMs() const { return static_cast<int>(replyDeadline / line::ms); }
    static constexpr int output_margin_ms = 100;

    // Bound on the stream frames that calls set aside for the stream reader,
    // in bytes as they came on the line: what a line at the fastest rate
    // carries during the longest call (its reply deadline and the longest
    // send of a request).  Past it the oldest go, counted in overrunCount.
    std::size_t keptLimit() const { return setAside.limit(); }
    // The bytes set aside now.
    std::size_t keptBytes() const { return setAside.size(); }

    Transport& transport() { return *transport_; }
    const Transport& transport() const { return *transport_; }

protected:
    // A new line in place of the closed one, for reopen(); none by default.
    virtual std::unique_ptr<Transport> openAgain();
    // Runs work on a line that is there (see reopen): a failure that says
    // the device has gone closes the line and throws ErrDisconnected.
    template <class Work>
    auto onLine(Work&& work) -> decltype(work()) {
        ready();
        try {
            return work();
        } catch (const ErrFatal& e) {
            if (gone(e))
                disconnect(e);
            throw;
        }
    }

private:
    using Nanos = line::Nanos;

    int transact(const unsigned char* req, unsigned long reqlen, unsigned char* reply, unsigned long replymax);
    int readFrame(unsigned int& tag, unsigned int& frameNumber, unsigned short* samples, unsigned long capacity);
    std::optional<ErrFatal> fill(bool& heard);
    int deliver(int L, unsigned int& tag, unsigned int& frameNumber, unsigned short* samples, unsigned long capacity);
    StreamWait::Frame waitFrame(double timeout, unsigned short* samples, unsigned long capacity,
                                StreamWait::Hook hook);
    // Throws when the link has no line, reopening it first with reconnect on.
    void ready() {
        checkHeld();
        if (disconnection)
            recover();
    }
    void recover();
    static bool gone(const ErrFatal& e) {
        return dynamic_cast<const ErrDisconnected*>(&e) || e.error() == EIO || e.error() == ENODEV ||
               e.error() == ENXIO;
    }
    [[noreturn]] void disconnect(const ErrFatal& e);

    void send(const unsigned char* frame, unsigned long len);
    Nanos resynchronise();
    int takeEcho(const unsigned char* frame, unsigned long len, Nanos deadline);
    long receive(unsigned char* buf, std::size_t room, Nanos t, Nanos windowEnd, Nanos deadline);

    // One exchange's reply as it is collected: the request it answers, where
    // its data go, the raw bytes held (kept of them) and where a frame is
    // decoded (the raw bytes themselves without matchReply).
    struct __attribute__((visibility("hidden"))) Reply {
        const unsigned char* req;
        unsigned long reqlen;
        unsigned char* reply;
        unsigned long replymax;
        RS485log& trace;
        bool& settled;  // a reply has been judged: the line is settled
        unsigned char* raw;
        unsigned char* decoded;
        unsigned long kept = 0;
    };
    static void checkFits(const unsigned char* req, unsigned long reqlen);
    int collect(Reply& r, Nanos t, Nanos deadline);
    std::optional<int> scanFrames(Reply& r, unsigned long scan);
    std::optional<int> judge(Reply& r, unsigned long size, int n);
    void settle(Reply& r);
    int failure(RS485log& trace, int code);
    bool answers(const unsigned char* req, unsigned long reqlen, const unsigned char* frame, int n) const;
    void stray(const unsigned char* raw, unsigned long rawlen, const unsigned char* frame, int n);
    void keepBehind(unsigned char* bytes, unsigned long len);
    void remember(const unsigned char* req, unsigned long reqlen, Nanos sent);
    // Whether a frame that passed its CRC test (3 bytes or more) may be the
    // stream's: its tag is one of streamTags, and with matchReply it is no
    // repeat of a recent request's answer.
    bool ofStream(const unsigned char* frame) const {
        if (streamTagSet && !((*streamTagSet >> (frame[0] & 0x1F)) & 1))
            return false;
        return !matchReplyOn || !repeated(frame);
    }
    bool repeated(const unsigned char* frame) const;
    [[noreturn]] void noOutput(Nanos waited) const;
    [[noreturn]] void endOfFile() const;
    void failed();

    std::unique_ptr<Transport> transport_;
    double timeoutSeconds;
    Nanos silence;        // the silence window
    Nanos replyDeadline;  // bound on one whole call's wait, guard included
    bool echoOn;
    bool matchReplyOn;
    std::optional<std::uint32_t> streamTagSet;
    // Stream frames that came while calls waited, for the stream reader.
    FrameStore setAside;
    // The address and command of the latest requests, and until when a frame
    // that carries them is taken, with matchReply, for a repeat of their
    // answer (or a late one), never for the stream's.
    struct Recent {
        unsigned char address = 0, command = 0;
        Nanos until = 0;
    };
    static constexpr std::size_t recent_requests = 4;
    Recent recent[recent_requests];
    std::size_t nextRecent = 0;
    // After an exchange that ended in silence, a damaged reply or an outcome
    // that an operation refused, a late answer may still be on its way: the
    // next exchange waits for a quiet line.
    bool unsettled = false;
    Nanos lastFailure = 0;
    // Part of a frame went out and the rest could not: the device holds a
    // partial frame that an END must close before the next request.
    bool partialFrame = false;
    // How the device went away, while the link has no line.
    std::optional<ErrDisconnected> disconnection;
    bool reconnectOn;
    std::uint32_t reopens = 0;
};
