// Stream frames that came while calls waited, kept for the stream reader:
// raw as they came on the line, each closed by its END, oldest first.  The
// room grows as frames come, up to a bound in bytes; past it the oldest
// frames make room for the new, and are counted.
#pragma once

#include <cstddef>
#include <vector>

class FrameStore {
public:
    // No bound is below one frame buffer: the longest frame always fits.
    static constexpr std::size_t least_limit = 128;

    // The bound in bytes (at least one frame buffer's worth).  A lower bound
    // than the bytes kept drops the oldest frames at once, and gives the room
    // above it back; returns how many frames went.
    std::size_t setLimit(std::size_t bytes);
    std::size_t limit() const { return limit_; }

    // Keeps one whole frame (its bytes up to and including its END) behind
    // those kept; returns how many of the oldest frames went to make room.
    std::size_t keepFrame(const unsigned char* frame, std::size_t len);
    // Keeps the start of a frame whose rest is still on the line: the last
    // thing kept until close().
    std::size_t keepStart(const unsigned char* start, std::size_t len);
    // The line was flushed under a start kept last: an END closes it, so
    // that it reads as the damaged frame it is, joined to nothing after it.
    // Returns how many of the oldest frames went to make room.
    std::size_t close();

    // Moves whole frames from the front to out, as many as fit in room, and
    // the start kept last once it is all that is left and fits; returns the
    // bytes moved.
    std::size_t take(unsigned char* out, std::size_t room);

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The room the store holds now (it grows as frames come, up to the bound).
    std::size_t capacity() const { return ring_.size(); }
    // Drops everything kept; the room stays.
    void clear();

private:
    std::size_t keep(const unsigned char* bytes, std::size_t len);
    // The length of the oldest frame, END included; the start kept last
    // counts whole.
    std::size_t front() const;
    void drop(std::size_t len);
    std::size_t dropOldest(std::size_t room);
    // Copies the first len bytes kept to out.
    void copyOut(unsigned char* out, std::size_t len) const;
    void resize(std::size_t capacity);

    // The bytes kept are ring_[head_, head_ + size_) modulo its size.
    std::vector<unsigned char> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t limit_ = least_limit;
    bool open_ = false;  // the last bytes kept are the start of a frame
};
