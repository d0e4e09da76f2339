// The line under the link's protocol: it moves bytes and waits for them.
//
// One protocol (framing, the silence window, the reply deadline, the
// late-reply guard, echo, the stream reader) runs over any kind of line
// through this interface: a serial terminal (terminal.h), and whatever else
// carries the bus's bytes.  A transport knows nothing of frames or of the
// protocol's timing rules; it honours the deadlines it is given and handles
// interrupted calls itself.  Failures throw ErrFatal (errors.h) carrying the
// errno and the line's name.
#pragma once

#include <cstddef>
#include <string>

#include "errors.h"
#include "timing.h"

class Transport {
public:
    // What a wait for input found.
    enum class Input {
        Ready,   // input is there, or an error that a read will report
        None,    // nothing until the deadline
        HangUp,  // the line has hung up and holds no input
    };

    virtual ~Transport() = default;

    // Writes data[done, len), moving done on, until all of it has gone or
    // the deadline passes (done < len on return).  The deadline is started
    // only when the line does not take the bytes at once.  Throws when the
    // line fails or hangs up; done then counts what did go out.
    virtual void write(const unsigned char* data, std::size_t len, std::size_t& done,
                       line::Deadline& deadline) = 0;
    // Waits until what was written has left the line, whatever that means
    // for it: false when the deadline passes first.
    virtual bool drain(line::Deadline& deadline) = 0;
    // Waits for input until the deadline; now is the caller's fresh reading
    // of the clock, from which the wait runs.
    virtual Input wait(line::Nanos deadline, line::Nanos now) = 0;
    // Reads what is there, at most len bytes.  0 means nothing now, also
    // after a wait that reported input (another reader took it, or the line
    // woke for bytes that carry no data); only hungUp() tells an end of file.
    virtual std::size_t read(unsigned char* buffer, std::size_t len) = 0;
    // Whether the line has hung up: a look that does not wait.
    virtual bool hungUp() = 0;
    // Drops input that has arrived and not been read: what is there now, not
    // what keeps coming meanwhile.
    virtual void discardInput() = 0;
    // Asks the far end of the line, where there is one (a serial device
    // server), to drop what it holds of the line's input; the request goes
    // with the next write.
    virtual void discardRemoteInput() {}
    // How much later than on the line itself an answer may reach us: on a
    // network line its round trip, with room for its variation; 0 here.
    virtual line::Nanos roundTrip() { return 0; }
    // The error a hung-up line reports.
    virtual link_error::ErrDisconnected hangUpError() const {
        return link_error::ErrDisconnected(end_of_file, 0, name());
    }
    // Drops output not yet sent, where the line can.
    virtual void discardOutput() = 0;

    // The line's rate in bit/s, for bounds on transmit times.
    virtual int rate() const = 0;
    // The line's name (a device path) for errors.
    virtual const std::string& name() const = 0;

    // Closes the line without touching it: no setting written back, no claim
    // given up (see BaseRS485::abandon).
    virtual void abandon() = 0;
    // Writes back what was changed on the line and closes it (before the
    // object goes, as for reopening it); nothing once it is closed.
    virtual void close() { abandon(); }
};
