// A transport played by a script, for driving the real protocol without a
// pseudo-terminal.
//
// Input comes in pieces, in order.  A piece arrives when the protocol waits
// for input and is then read whole (or as much of it as the read asks for):
// one piece per wait, so a reply in three pieces takes three waits, as a
// reply split on a real line does.  A piece marked late arrives only after
// a wait that found nothing: the protocol first sees the line silent.
// Discarding input drops what has arrived, not what is still to come.  With
// arrivesOnRead, the next piece (late or not) also arrives when the protocol
// reads and finds nothing: a host slower than its devices, as a loaded
// machine is, finds on the line what they sent meanwhile.  A
// wait with nothing to deliver sleeps until its deadline, as a silent line
// would; nothing else depends on the clock.
//
// The device is a function called with each request frame as it is
// written (decoded, its CRC checked by the test); it schedules the answer.
#pragma once

#include <time.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "peer.h"
#include "transport.h"

class ScriptLine : public Transport {
public:
    struct Piece {
        Bytes bytes;
        bool late = false;    // arrives only after a wait that found nothing
        bool stolen = false;  // wakes the line, but another reader takes it
        bool hangup = false;  // the line hangs up when it arrives
    };

    // The request frames written so far, as on the wire.
    std::vector<Bytes> requests;
    // Called with each request frame (END included) as it is written.
    std::function<void(const Bytes& frame, ScriptLine& line)> device;

    void schedule(Bytes bytes) { pieces.push_back({std::move(bytes)}); }
    void scheduleLate(Bytes bytes) { pieces.push_back({std::move(bytes), true}); }
    void scheduleStolen(Bytes bytes) { pieces.push_back({std::move(bytes), false, true}); }
    void scheduleHangUp() { pieces.push_back({{}, false, false, true}); }
    // Bytes that have arrived already.
    void arrive(Bytes bytes) { arrived.push_back(std::move(bytes)); }

    std::size_t scheduled() const { return pieces.size(); }
    int discards = 0;
    int waits = 0;
    bool arrivesOnRead = false;

    void write(const unsigned char* data, std::size_t len, std::size_t& done, line::Deadline&) override {
        for (; done < len; ++done) {
            partial.push_back(data[done]);
            if (data[done] == wire::END) {
                Bytes frame;
                frame.swap(partial);
                requests.push_back(frame);
                if (device)
                    device(frame, *this);
            }
        }
    }
    bool drain(line::Deadline&) override { return true; }
    Input wait(line::Nanos deadline, line::Nanos) override {
        ++waits;
        if (hung)
            return Input::HangUp;
        if (!arrived.empty())
            return Input::Ready;
        if (!pieces.empty() && !pieces.front().late) {
            Piece piece = std::move(pieces.front());
            pieces.pop_front();
            if (piece.hangup) {
                hung = true;
                return Input::Ready;  // as a hung-up terminal: it reads nothing
            }
            if (!piece.stolen)
                arrived.push_back(std::move(piece.bytes));
            return Input::Ready;
        }
        if (!pieces.empty())
            pieces.front().late = false;
        sleep_until(deadline);
        return Input::None;
    }
    std::size_t read(unsigned char* buffer, std::size_t len) override {
        if (arrived.empty() && arrivesOnRead && !pieces.empty() && !pieces.front().stolen &&
            !pieces.front().hangup) {
            arrived.push_back(std::move(pieces.front().bytes));
            pieces.pop_front();
        }
        if (arrived.empty() || len == 0)
            return 0;
        Bytes& front = arrived.front();
        std::size_t n = std::min(len, front.size());
        std::copy(front.begin(), front.begin() + static_cast<long>(n), buffer);
        front.erase(front.begin(), front.begin() + static_cast<long>(n));
        if (front.empty())
            arrived.pop_front();
        return n;
    }
    bool hungUp() override { return hung; }
    void discardInput() override {
        ++discards;
        arrived.clear();
    }
    void discardOutput() override { partial.clear(); }
    int rate() const override { return 115200; }
    const std::string& name() const override { return name_; }
    void abandon() override { abandoned = true; }

    bool abandoned = false;

private:
    static void sleep_until(line::Nanos deadline) {
        line::Nanos left = deadline - line::now();
        if (left <= 0)
            return;
        struct timespec ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        while (::nanosleep(&ts, &ts) < 0) {
        }
    }

    std::deque<Piece> pieces;
    std::deque<Bytes> arrived;
    Bytes partial;
    bool hung = false;
    std::string name_ = "script";
};
