// A real pseudo-terminal for tests: the link opens the terminal side by its
// path, the test plays the device on the master side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

class Pty {
public:
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0)
            throw std::runtime_error("openpty failed");
        path_ = ::ttyname(slave_);
    }
    ~Pty() {
        close_master();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // The test's own descriptor on the terminal side, open for the whole test
    // so that the terminal's settings outlive the link.
    int slave() const { return slave_; }

    struct termios settings() const {
        struct termios t;
        if (::tcgetattr(slave_, &t) < 0)
            throw std::runtime_error("tcgetattr failed");
        return t;
    }
    void apply(const struct termios& t) const {
        if (::tcsetattr(slave_, TCSANOW, &t) < 0)
            throw std::runtime_error("tcsetattr failed");
    }
    // Hangs the line up: the terminal side then reads end of file.
    void close_master() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Number of descriptors this process has open.
inline int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++count;
    return count;
}
