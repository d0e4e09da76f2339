#include "device.h"

void rs485::close() {
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!link)
        return;
    closed.timeout = tty->timeout();
    closed.echo = tty->echo();
    closed.trace = link->logstr;
    closed.sentCount = link->sentCount;
    closed.failCount = link->failCount;
    tty = nullptr;
    link.reset();  // restores the settings and closes the descriptor
}
