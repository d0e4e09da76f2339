// exchange: the bus link to RS-485 devices behind a serial terminal.
//
// A request [address, command, arguments] goes out as a SLIP frame with a
// CRC-8; a device answers with a data frame or a one-byte signal.  This header
// is all that users of the core (the Python binding, the tests) include.
#pragma once

#include <termios.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// One row of the signal table.
struct Signl {
    Signl(int type, const std::string& abbrev, const std::string& message)
        : type(type), abbrev(abbrev), message(message) {}
    int type;
    std::string abbrev;
    std::string message;
};

// The one-byte signals that devices (and the link itself) use in place of data.
// Every code the table does not hold reads as the EER row.
class Signal {
public:
    Signal() = delete;

    static int type(int code);
    static const std::string& abbrev(int code);
    static const std::string& message(int code);

    static const std::pair<int, Signl> p[10];
    static const std::map<int, Signl> sg;

private:
    static const Signl& row(int code);
};

// Signal codes the link and the operations act on.
namespace signal_code {
constexpr int ACK = 0x87;  // successful data transmission
constexpr int NOD = 0xA5;  // required data are not ready
constexpr int ACN = 0xB4;  // this command does not exist
constexpr int ACY = 0xC3;  // acknowledgement of existing command
constexpr int ACW = 0xD2;  // command can't be executed now
constexpr int DSC = 0x84;  // module doesn't respond
constexpr int NAK = 0x96;  // broken packet was received
constexpr int COL = 0x86;  // transmission error or packets collision
constexpr int UND = 0x90;  // unexpected data instead of signal
constexpr int EER = 0x83;  // general exchange error
}  // namespace signal_code

// The abstract bus link: buffers of one exchange, counters, stream state and
// the trace of the latest exchange.  The typed operations work through the
// virtual transaction alone.
class BaseRS485 {
public:
    static constexpr unsigned long buffer_size = 128;
    // Largest sendData block: the request buffer less address and length byte.
    static constexpr unsigned long max_data_block = buffer_size - 2;

    // Command ids; only their low 8 bits reach the wire.
    enum AByte : int {};
    enum AWord : int {};
    enum ALong : int {};
    enum AData : int {};
    enum SComm : int {};
    enum SByte : int {};
    enum SWord : int {};
    enum SData : int {};

    // A failure of the operating system or the port.  error() is the errno
    // of the failed system call (0 where there was none, as at an end of
    // file) and path() the device file concerned (empty where unknown).
    class ErrFatal : public std::runtime_error {
    public:
        explicit ErrFatal(const std::string& what, int error = 0, std::string path = {})
            : std::runtime_error(what), error_(error), path_(std::move(path)) {}
        int error() const { return error_; }
        const std::string& path() const { return path_; }

    private:
        int error_;
        std::string path_;
    };
    // An exchange whose outcome the operation does not accept; the message is
    // the signal's abbreviation.  code() is the signal byte: the device's own
    // code, or EER (0x83) for an outcome that is no signal (a data reply of
    // the wrong length, say).
    class ErrSignal : public std::runtime_error {
    public:
        explicit ErrSignal(const std::string& what);
        explicit ErrSignal(int outcome);
        int code() const { return code_; }

    private:
        int code_;
    };
    class ErrDriver : public std::runtime_error {
    public:
        explicit ErrDriver(const std::string& what) : std::runtime_error(what) {}
    };

    // The text trace of one exchange; stored in the owner's logstr when the
    // trace is destroyed, on every way out of the exchange.  The text is
    // built in a buffer inside the trace and copied into logstr, whose
    // capacity is reused: once logstr has held a record as long, an exchange
    // allocates nothing for its trace.
    class RS485log {
    public:
        RS485log(const unsigned char* data, int len, BaseRS485* owner);
        ~RS485log();
        RS485log(const RS485log&) = delete;
        RS485log& operator=(const RS485log&) = delete;

        void log(const std::string& s);
        void log(const unsigned char* data, int len);
        static void set_logstr(BaseRS485* link, const std::string& s);

        // Room for the longest record of an exchange: "-> ", a whole request
        // buffer of bytes, "<- " and the largest reply's data, three
        // characters a byte.  A longer record goes on in overflow.
        static constexpr std::size_t room = 3 + 3 * buffer_size + 3 + 3 * (buffer_size - 4);

    private:
        void append(const char* s, std::size_t n);
        void bytes(const unsigned char* data, int len);
        char text[room];
        std::size_t used;
        bool spilled;          // the record outgrew text and goes on in overflow
        std::string overflow;
        BaseRS485* owner;
    };

    BaseRS485();
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    // Sends reqlen request bytes as one frame and collects the answer: the
    // number of data bytes placed in reply, or a signal code above 0x80.
    virtual int transaction(const unsigned char* req, unsigned long reqlen,
                            unsigned char* reply, unsigned long replymax) = 0;
    virtual ~BaseRS485() = 0;
    virtual std::string protocol() = 0;
    // Delivers at most one stream frame: copies its data, at most capacity
    // bytes, to samples and returns the number of whole samples copied; 0
    // when no frame is complete; EER for a damaged frame.
    virtual int readData(unsigned int& tag, unsigned int& frameNumber,
                         unsigned short* samples, unsigned long capacity) = 0;
    virtual void resetData();
    // Waits up to timeout_ms for input on the line: true when some is there,
    // false after the time or an interrupting signal.  A hung-up line throws
    // ErrFatal.
    virtual bool waitInput(int timeout_ms) = 0;

    int askByte(unsigned int address, AByte command);
    int askWord(unsigned int address, AWord command);
    int askLong(unsigned int address, ALong command);
    std::vector<unsigned char> askData(unsigned int address, AData command);
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& request);
    int sendSimpleCommand(unsigned int address, SComm command);
    int sendByteCommand(unsigned int address, SByte command, char argument);
    int sendWordCommand(unsigned int address, SWord command, short argument);
    int sendData(unsigned int address, SData command,
                 const std::vector<unsigned char>& data);

    // The same operations on the caller's buffers, allocating nothing: the
    // reply's data go to out, which has room for max_reply_data bytes, and
    // their count is returned.
    static constexpr int max_reply_data = 31;
    int askData(unsigned int address, AData command, unsigned char* out);
    int askRaw(const unsigned char* raw, unsigned long len, unsigned char* out);
    int sendData(unsigned int address, SData command, const unsigned char* data, unsigned long len);

    unsigned char request[buffer_size];
    unsigned char reply[buffer_size];
    unsigned char stream[buffer_size];
    std::uint32_t sentCount;
    std::uint32_t failCount;
    std::uint32_t frameNumber;
    std::uint32_t lastSequence;
    std::uint64_t pending;
    std::string logstr;

private:
    int exchange(unsigned long reqlen);
    int block(int outcome, unsigned char* out);
};

// Owns one open file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor();
    int get() const { return fd; }
    // Closes the descriptor now; get() is -1 afterwards.
    void reset();

private:
    int fd;
};

// How a link uses its line, beyond the rate.
struct LinkOptions {
    // Silence window in seconds: a reply must start, and go on, with no pause
    // this long.  Above 0 and at most max_timeout.
    double timeout = 0.010;
    // Ask the driver for its low-latency mode (USB adapters hold received
    // bytes for a latency timer otherwise).
    bool lowLatency = false;
    // The line echoes what is sent: take the request's echo off the line
    // before the reply.
    bool echo = false;
    // Claim the port with an advisory lock for as long as the link is open.
    bool exclusive = false;

    static constexpr double max_timeout = 10.0;
};

// The link over a serial terminal in raw mode; restores the terminal's former
// settings and closes it when destroyed.
class RS485TTYImpl : public BaseRS485 {
public:
    // Takes over fd, which is closed when the constructor throws.
    RS485TTYImpl(Descriptor fd, int kbps, const LinkOptions& options = {}, std::string path = {});
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* req, unsigned long reqlen,
                    unsigned char* reply, unsigned long replymax) override;
    std::string protocol() override;
    int readData(unsigned int& tag, unsigned int& frameNumber,
                 unsigned short* samples, unsigned long capacity) override;
    bool waitInput(int timeout_ms) override;

    // The default silence window, in milliseconds.
    static constexpr int silence_ms = 10;

    // The line rate in bit/s that kbps selects, or 0 when it is not one of
    // 115200, 230400, 460800 and 921600.
    static int line_rate(int kbps);

    // The options in force; each setter applies at once and throws, changing
    // nothing, when it cannot.
    double timeout() const { return timeoutSeconds; }
    void setTimeout(double seconds);
    bool echo() const { return echoOn; }
    void setEcho(bool on) { echoOn = on; }
    bool lowLatency() const { return lowLatencyOn; }
    void setLowLatency(bool on);
    bool exclusive() const { return exclusiveOn; }
    void setExclusive(bool on);
    const std::string& path() const { return devicePath; }

    // Closes the descriptor without touching the line: no settings written
    // back, no claim given up (for a copy of the link inherited by a child
    // process, whose line is its parent's).  Later operations throw ErrFatal.
    void abandon();

    // Bound on the wait for one whole reply, in milliseconds.
    int replyDeadlineMs() const { return static_cast<int>(replyDeadline / 1000000); }

private:
    using Nanos = std::int64_t;

    void send(const unsigned char* frame, unsigned long len);
    void resynchronise();
    int takeEcho(const unsigned char* frame, unsigned long len, Nanos deadline);
    [[noreturn]] void fail() const;
    void hung_up() const;
    [[noreturn]] void noOutput(Nanos waited) const;

    Descriptor fd;
    std::string devicePath;
    struct termios savedTermios;
    int rate;
    double timeoutSeconds;
    Nanos silence;        // the silence window
    Nanos replyDeadline;  // bound on one whole reply
    bool echoOn;
    bool lowLatencyOn = false;
    bool exclusiveOn = false;
    // The driver's low-latency flag as it was before the link changed it.
    bool serialSaved = false;
    bool savedLowLatency = false;
    // After an exchange that ended in silence or a damaged reply, a late
    // answer may still be on its way: the next exchange waits for a quiet line.
    bool unsettled = false;
    Nanos lastFailure = 0;
    // Part of a frame went out and the rest could not: the device holds a
    // partial frame that an END must close before the next request.
    bool partialFrame = false;
    bool abandoned = false;
};

// Creates links from a device path and a rate in kbit/s.
class RS485ImplFactory {
public:
    RS485ImplFactory(const std::string& path, int kbps, const LinkOptions& options = {})
        : path(path), kbps(kbps), options(options) {}
    static bool is_tty(int fd);
    // Opens and configures the device; every call opens it anew.
    std::unique_ptr<BaseRS485> create() const;

private:
    std::string path;
    int kbps;
    LinkOptions options;
};

// A one-shot alarm: expired turns true when SIGALRM arrives.  Destroying the
// timer disarms it.
class RSTimer {
public:
    // Arms the alarm for seconds (0 arms nothing).  Throws
    // std::invalid_argument, before anything is armed, for a negative, NaN,
    // infinite or too long duration (2^32 s or more), and ErrFatal when the
    // system refuses the handler or the setting.
    explicit RSTimer(double seconds);
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    static std::atomic<bool> expired;
    static void catch_alarm(int);

    // The setting armed by the constructor (for inspection).
    const struct itimerval& armed() const { return current; }

private:
    struct itimerval previous;
    struct itimerval current;
};
