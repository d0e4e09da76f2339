// The link the harnesses drive: opened once per fuzzing process on a real
// pseudo-terminal, whose descriptor the fake line then plays.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "exchange.h"
#include "tty_link.h"

class PtyLink {
public:
    static PtyLink& get() {
        static PtyLink once;
        return once;
    }

    RS485TTYImpl& link() { return *link_; }
    // The link's descriptor (another one after the link reopened its port).
    int fd() const { return link_->terminal().fd(); }

private:
    PtyLink() {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            fail("openpty");
        master_ = master;
        slave_ = slave;
        bool before[max_fd];
        for (int fd = 0; fd < max_fd; ++fd)
            before[fd] = ::fcntl(fd, F_GETFD) != -1;
        std::unique_ptr<BaseRS485> link = RS485ImplFactory(::ttyname(slave), 115).create();
        for (int fd = 0; fd < max_fd && fd_ < 0; ++fd)
            if (!before[fd] && ::fcntl(fd, F_GETFD) != -1)
                fd_ = fd;
        link_.reset(dynamic_cast<RS485TTYImpl*>(link.release()));
        if (fd_ < 0 || !link_ || fd_ != link_->terminal().fd())
            fail("finding the link's descriptor");
    }
    ~PtyLink() {
        link_.reset();
        ::close(slave_);
        ::close(master_);
    }

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "harness set-up failed: %s\n", what);
        std::exit(1);
    }

    static constexpr int max_fd = 1024;
    int master_ = -1;
    int slave_ = -1;
    int fd_ = -1;
    std::unique_ptr<RS485TTYImpl> link_;
};
