/*
 * Starts the link's counters at zero and supplies the defaults for links without a line; abandon()
 * only sets the flag that checkHeld() tests.
 */
#include "exchange.h"

BaseRS485::BaseRS485()
    : sentCount(0), failCount(0), frameNumber(0), lastSequence(0), pending(0) {}

BaseRS485::~BaseRS485() = default;

void BaseRS485::resetData() {
    frameNumber = 0;
    lastSequence = 0;
    pending = 0;
}

void BaseRS485::refused() {}

void BaseRS485::abandon() { abandoned_ = true; }

void BaseRS485::abandonedError() const {
    throw ErrFatal("Port was abandoned: the line belongs to the process that opened it");
}
