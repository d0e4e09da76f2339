/*
 * Checks the signal table against a second copy of it written out here, so that a changed code,
 * type, abbreviation or message shows up as a failure. Parameterised tests take each row of that
 * copy through the lookups, the map and the error class, and a second set feeds in codes without a
 * row, which must read as the one stored under EER. Plain tests cover the order of the array, the
 * size of the map and the codes an error keeps or replaces. What the tests share is the static
 * table, which lookups must leave unchanged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "exchange.h"

namespace {

struct Row {
    int code;
    int type;
    const char* abbrev;
    const char* message;
};

// The table as the devices and the operations know it, in table order.
const Row rows[] = {
    {0x87, 0, "ACK", "Successful data transmission"},
    {0xA5, 0, "NOD", "Required data are not ready"},
    {0xB4, 0, "ACN", "This command does not exist"},
    {0xC3, 0, "ACY", "Acknowledgement of existing command"},
    {0xD2, 0, "ACW", "Command can't be executed now"},
    {0x84, 1, "DSC", "Module doesn't respond"},
    {0x96, 1, "NAK", "Broken packet was received"},
    {0x86, 1, "COL", "Transmission error or packets collision"},
    {0x90, 1, "UND", "Unexpected data instead of signal "},
    {0x83, 1, "EER", "General exchange error"},
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as, say, ACK;
// without it the row would appear as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.abbrev; }

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.abbrev; }

std::string code_name(const ::testing::TestParamInfo<int>& info) {
    int code = info.param;
    // A test name cannot hold a minus sign, so -1 becomes Minus1. The value is widened before it
    // is negated because 2147483648, the positive of INT_MIN, does not fit in an int.
    if (code < 0)
        return "Minus" + std::to_string(-static_cast<long long>(code));
    return "Code" + std::to_string(code);
}


class SignalRow : public ::testing::TestWithParam<Row> {};

TEST_P(SignalRow, LookupsGiveTheRow) {
    const Row& r = GetParam();
    EXPECT_EQ(Signal::type(r.code), r.type);
    EXPECT_EQ(Signal::abbrev(r.code), r.abbrev);
    EXPECT_EQ(Signal::message(r.code), r.message);
}

TEST_P(SignalRow, MapHoldsTheRowUnderItsCode) {
    const Row& r = GetParam();
    auto it = Signal::sg.find(r.code);
    // Fatal, since the lines below dereference the iterator.
    ASSERT_NE(it, Signal::sg.end());
    EXPECT_EQ(it->second.type, r.type);
    EXPECT_EQ(it->second.abbrev, r.abbrev);
    EXPECT_EQ(it->second.message, r.message);
    // The lookups hand out references into the map.
    EXPECT_EQ(&Signal::abbrev(r.code), &it->second.abbrev);
    EXPECT_EQ(&Signal::message(r.code), &it->second.message);
}

TEST_P(SignalRow, ErrSignalCarriesTheAbbreviationAndTheCode) {
    const Row& r = GetParam();
    try {
        // Built from text, the error has to find the code again: "ACK" must lead back to 0x87.
        throw BaseRS485::ErrSignal(Signal::abbrev(r.code));
    } catch (const BaseRS485::ErrSignal& e) {
        EXPECT_STREQ(e.what(), r.abbrev);
        EXPECT_EQ(e.code(), r.code);
    }
    BaseRS485::ErrSignal from_code(r.code);
    EXPECT_STREQ(from_code.what(), r.abbrev);
    EXPECT_EQ(from_code.code(), r.code);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalRow, ::testing::ValuesIn(rows), row_name);

TEST(SignalTable, ArrayHoldsTheRowsInTableOrder) {
    // Must be fatal: the loop indexes both arrays up to the length of rows.
    ASSERT_EQ(std::size(Signal::p), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].abbrev);
        EXPECT_EQ(Signal::p[i].first, rows[i].code);
        EXPECT_EQ(Signal::p[i].second.type, rows[i].type);
        EXPECT_EQ(Signal::p[i].second.abbrev, rows[i].abbrev);
        EXPECT_EQ(Signal::p[i].second.message, rows[i].message);
    }
}

TEST(SignalTable, CodesAreSignalsAndAbbreviationsAreDistinct) {
    EXPECT_EQ(Signal::sg.size(), 10u);
    std::set<std::string> seen;
    for (const auto& [code, row] : Signal::sg) {
        EXPECT_GT(code, 0x80);
        EXPECT_LE(code, 0xFF);
        EXPECT_EQ(row.abbrev.size(), 3u);
        // insert reports false for a text already in the set, which is how a duplicate
        // abbreviation shows.
        EXPECT_TRUE(seen.insert(row.abbrev).second) << row.abbrev;
    }
}

TEST(SignalTable, UndMessageEndsWithABlank) {
    const std::string& m = Signal::message(signal_code::UND);
    // 33 characters of text and the blank, so trimming the message would fail both checks.
    EXPECT_EQ(m.size(), 34u);
    EXPECT_EQ(m.back(), ' ');
}

TEST(SignalTable, NamedCodesMatchTheTable) {
    using namespace signal_code;
    const std::pair<int, const char*> named[] = {
        {ACK, "ACK"}, {NOD, "NOD"}, {ACN, "ACN"}, {ACY, "ACY"}, {ACW, "ACW"},
        {DSC, "DSC"}, {NAK, "NAK"}, {COL, "COL"}, {UND, "UND"}, {EER, "EER"},
    };
    for (const auto& [code, abbrev] : named)
        EXPECT_EQ(Signal::abbrev(code), abbrev) << std::hex << code;
}

class UnknownCode : public ::testing::TestWithParam<int> {};

TEST_P(UnknownCode, ReadsAsTheGeneralExchangeError) {
    int code = GetParam();
    EXPECT_EQ(Signal::type(code), 1);
    EXPECT_EQ(Signal::abbrev(code), "EER");
    EXPECT_EQ(Signal::message(code), "General exchange error");
    // The very row stored under EER, not a copy.
    EXPECT_EQ(&Signal::abbrev(code), &Signal::abbrev(signal_code::EER));
    EXPECT_EQ(Signal::sg.count(code), 0u);
}

// 0x187 and -0x79 both have 0x87, the code of ACK, as their low byte. A lookup that cut its
// argument down to a byte would find ACK for them instead of EER.
INSTANTIATE_TEST_SUITE_P(NotInTable, UnknownCode,
                         ::testing::Values(0, 1, 3, 0x80, 0x81, 0xC0, 0xDB, 0xFF, 256, 0x187,
                                           -1, -0x79, INT_MIN, INT_MAX),
                         code_name);

TEST(SignalTable, LookupsNeverInsert) {
    // The range covers the ten listed codes and many misses. A lookup through a map's operator[]
    // would add an entry for each miss, and the size would no longer be 10.
    for (int code = -1000; code <= 1000; ++code) {
        Signal::type(code);
        Signal::abbrev(code);
        Signal::message(code);
    }
    EXPECT_EQ(Signal::sg.size(), 10u);
    for (int code = -1000; code <= 1000; ++code) {
        bool listed = false;
        for (const Row& r : rows)
            listed = listed || r.code == code;
        EXPECT_EQ(Signal::sg.count(code), listed ? 1u : 0u) << code;
    }
}

TEST(SignalTable, ErrSignalOfAnUnlistedCodeIsEer) {
    // 0x81 has no row, so the text handed over is already "EER" and the error can only report
    // 0x83.
    BaseRS485::ErrSignal e(Signal::abbrev(0x81));
    EXPECT_STREQ(e.what(), "EER");
    EXPECT_EQ(e.code(), signal_code::EER);
}

// A device's own code stays the code, listed or not; an outcome that is no
// signal (a data length, a short frame) is the general exchange error.
TEST(SignalTable, ErrSignalCodeOfAnOutcome) {
    // Each case holds the outcome, the expected text and the expected code. 0x81 keeps its code
    // although its text is EER, while 0x80 and 256, the neighbours of the range that is kept, turn
    // into 0x83.
    const std::tuple<int, const char*, int> cases[] = {
        {0x81, "EER", 0x81}, {0xFF, "EER", 0xFF}, {0xB4, "ACN", 0xB4}, {0x80, "EER", 0x83},
        {0, "EER", 0x83},    {2, "EER", 0x83},    {-1, "EER", 0x83},   {256, "EER", 0x83},
    };
    for (const auto& [outcome, text, code] : cases) {
        BaseRS485::ErrSignal e(outcome);
        EXPECT_STREQ(e.what(), text) << outcome;
        EXPECT_EQ(e.code(), code) << outcome;
    }
}

}  // namespace
