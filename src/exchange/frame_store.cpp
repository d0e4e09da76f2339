/*
 * Keeps raw frames in a byte ring that grows by doubling up to a bound. What is added first closes
 * a frame start left open, then drops the oldest frames until it fits, then is copied behind the
 * rest, in two pieces where the ring wraps. Frames are not indexed: their ends are found again by
 * searching for END, so the ring must begin at a frame boundary.
 */
#include "frame_store.h"

#include <algorithm>
#include <cstring>

#include "codec.h"

namespace {

// The room taken when the first frame comes: 32 frame buffers.
constexpr std::size_t first_room = 4096;
const unsigned char end_byte = codec::END;

}  // namespace

std::size_t FrameStore::setLimit(std::size_t bytes) {
    limit_ = std::max(bytes, least_limit);
    // Dropping comes first: resize() copies everything kept, so that must already fit the smaller
    // ring.
    std::size_t dropped = dropOldest(0);
    if (ring_.size() > limit_)
        resize(limit_);
    return dropped;
}

std::size_t FrameStore::keepFrame(const unsigned char* frame, std::size_t len) {
    std::size_t dropped = close();
    return dropped + keep(frame, len);
}

std::size_t FrameStore::keepStart(const unsigned char* start, std::size_t len) {
    std::size_t dropped = close();
    dropped += keep(start, len);
    // Set only after keep(), whose dropping clears the flag when it empties the ring; an empty or
    // oversized start was not kept and leaves nothing open.
    open_ = len > 0 && len <= limit_;
    return dropped;
}

std::size_t FrameStore::close() {
    if (!open_)
        return 0;
    open_ = false;
    return keep(&end_byte, 1);
}

// Keeps bytes behind those kept, dropping the oldest frames to make room;
// returns how many went (bytes longer than the bound go themselves).
std::size_t FrameStore::keep(const unsigned char* bytes, std::size_t len) {
    if (len == 0)
        return 0;
    if (len > limit_)
        return 1;
    std::size_t dropped = dropOldest(len);
    // dropOldest() has made size_ + len fit limit_, so capping the doubled size at the bound still
    // leaves enough room.
    if (size_ + len > ring_.size())
        resize(std::min(limit_, std::max({2 * ring_.size(), size_ + len, first_room})));
    const std::size_t room = ring_.size();
    const std::size_t tail = (head_ + size_) % room;
    const std::size_t first = std::min(len, room - tail);
    std::memcpy(ring_.data() + tail, bytes, first);
    if (len > first)
        std::memcpy(ring_.data(), bytes + first, len - first);
    size_ += len;
    return dropped;
}

std::size_t FrameStore::take(unsigned char* out, std::size_t room) {
    std::size_t moved = 0;
    while (size_ > 0) {
        const std::size_t len = front();
        // Frames of 40 and 50 bytes with room for 80: the first goes, 50 exceeds the 40 left, and
        // 40 is returned.
        if (len > room - moved)
            break;
        copyOut(out + moved, len);
        drop(len);
        moved += len;
    }
    return moved;
}

void FrameStore::clear() {
    head_ = 0;
    size_ = 0;
    open_ = false;
}

std::size_t FrameStore::front() const {
    const std::size_t room = ring_.size();
    const std::size_t first = std::min(size_, room - head_);
    const unsigned char* start = ring_.data() + head_;
    if (auto end = static_cast<const unsigned char*>(std::memchr(start, codec::END, first)))
        return static_cast<std::size_t>(end - start) + 1;
    // The frame may wrap: with head_ 120 in a ring of 128, 8 bytes were searched above, and an END
    // at index 3 makes the length 8 + 3 + 1 = 12.
    if (auto end = static_cast<const unsigned char*>(std::memchr(ring_.data(), codec::END, size_ - first)))
        return first + static_cast<std::size_t>(end - ring_.data()) + 1;
    return size_;  // the start kept last
}

void FrameStore::drop(std::size_t len) {
    size_ -= len;
    head_ = size_ == 0 ? 0 : (head_ + len) % ring_.size();
    if (size_ == 0)
        open_ = false;
}

// Drops the oldest frames until room more bytes fit within the bound;
// returns how many went.
std::size_t FrameStore::dropOldest(std::size_t room) {
    std::size_t dropped = 0;
    while (size_ > 0 && size_ + room > limit_) {
        drop(front());
        ++dropped;
    }
    return dropped;
}

void FrameStore::copyOut(unsigned char* out, std::size_t len) const {
    const std::size_t first = std::min(len, ring_.size() - head_);
    std::memcpy(out, ring_.data() + head_, first);
    if (len > first)
        std::memcpy(out + first, ring_.data(), len - first);
}

void FrameStore::resize(std::size_t capacity) {
    std::vector<unsigned char> larger(capacity);
    // copyOut() reads by the old ring's size and head_, so it runs before the swap; the bytes land
    // unwrapped from index 0.
    if (size_ > 0)
        copyOut(larger.data(), size_);
    ring_.swap(larger);
    head_ = 0;
}
