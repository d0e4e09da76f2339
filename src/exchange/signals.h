// The one-byte signals that devices (and the link itself) use in place of
// data, and the table of their abbreviations and meanings.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "export.h"

// One row of the signal table.
struct Signl {
    Signl(int type, const std::string& abbrev, const std::string& message)
        : type(type), abbrev(abbrev), message(message) {}
    int type;
    std::string abbrev;
    std::string message;
};

// Every code the table does not hold reads as the EER row.
class PYTAVIK_EXPORT Signal {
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
