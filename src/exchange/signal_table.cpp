/*
 * Translates signal codes into type, abbreviation and message, and builds ErrSignal from an
 * abbreviation or a transaction's outcome, all from one table.
 */
#include "errors.h"
#include "signals.h"

const std::pair<int, Signl> Signal::p[10] = {
    {0x87, Signl(0, "ACK", "Successful data transmission")},
    {0xA5, Signl(0, "NOD", "Required data are not ready")},
    {0xB4, Signl(0, "ACN", "This command does not exist")},
    {0xC3, Signl(0, "ACY", "Acknowledgement of existing command")},
    {0xD2, Signl(0, "ACW", "Command can't be executed now")},
    {0x84, Signl(1, "DSC", "Module doesn't respond")},
    {0x96, Signl(1, "NAK", "Broken packet was received")},
    {0x86, Signl(1, "COL", "Transmission error or packets collision")},
    // The trailing blank belongs to the message: callers compare it whole.
    {0x90, Signl(1, "UND", "Unexpected data instead of signal ")},
    {0x83, Signl(1, "EER", "General exchange error")},
};

// Must stay below p: statics in one source file are initialised in order of definition, and this
// copies p's rows.
const std::map<int, Signl> Signal::sg(std::begin(Signal::p), std::end(Signal::p));

const Signl& Signal::row(int code) {
    auto it = sg.find(code);
    // The fallback is dereferenced untested, so the table must keep its EER row.
    return it != sg.end() ? it->second : sg.find(signal_code::EER)->second;
}

int Signal::type(int code) { return row(code).type; }

const std::string& Signal::abbrev(int code) { return row(code).abbrev; }

const std::string& Signal::message(int code) { return row(code).message; }

link_error::ErrSignal::ErrSignal(const std::string& what)
    : std::runtime_error(what), code_(signal_code::EER) {
    // Text matching no abbreviation leaves the code at EER, while what() still returns that text.
    for (const auto& entry : Signal::p)
        if (entry.second.abbrev == what) {
            code_ = entry.first;
            break;
        }
}

// Outcome 5, a data length, gives text EER and code 0x83; 0xFF, which has no row, also reads EER
// but keeps code 0xFF.
link_error::ErrSignal::ErrSignal(int outcome, int address, int command)
    : std::runtime_error(Signal::abbrev(outcome)),
      code_(outcome > 0x80 && outcome <= 0xFF ? outcome : signal_code::EER),
      address_(address),
      command_(command) {}
