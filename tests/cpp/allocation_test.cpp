// A transaction allocates nothing on the heap once its link's trace text has
// held a record as long: the trace is formatted in place and copied into the
// capacity that logstr already has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "exchange.h"
#include "trace.h"
#include "tty_link.h"
#include "peer.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

template <class F>
long allocations_in(F&& f) {
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations;
}

}  // namespace

void* operator new(std::size_t size) {
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

struct AllocationCase {
    const char* name;
    Bytes request;
    Bytes reply;       // on the wire
    Bytes data;        // what the trace records as the reply's data
    const char* abbrev;  // or the signal it records
};

class Allocations : public ::testing::TestWithParam<AllocationCase> {};

// A window a loaded machine does not miss: a reply ends the wait at once.
static LinkOptions generous() {
    LinkOptions o;
    o.timeout = 5.0;
    return o;
}

// One exchange of the case, with the device's reply ready before the call.
static int run_exchange(Pty& pty, BaseRS485& link, const AllocationCase& c) {
    unsigned char reply[128];
    Peer peer(pty, {play::send(c.reply)});
    return link.transaction(c.request.data(), c.request.size(), reply, sizeof reply);
}

static std::string expected_record(const AllocationCase& c) {
    return "-> " + wire::hex(c.request) + "<- " + (c.abbrev ? std::string(c.abbrev) + " " : wire::hex(c.data));
}

TEST_P(Allocations, NoneOnceTheTraceTextHasRoom) {
    const AllocationCase& c = GetParam();
    Pty pty;
    auto link = RS485ImplFactory(pty.path(), 115, generous()).create();
    run_exchange(pty, *link, c);  // logstr grows to this record's length
    ASSERT_EQ(link->logstr, expected_record(c));

    long traced = allocations_in([&] {
        BaseRS485::RS485log trace(c.request.data(), static_cast<int>(c.request.size()), link.get());
        if (c.abbrev)
            trace.log(c.abbrev);
        else
            trace.log(c.data.data(), static_cast<int>(c.data.size()));
    });
    EXPECT_EQ(traced, 0);
    EXPECT_EQ(link->logstr, expected_record(c));

    unsigned char reply[128];
    // A damaged reply makes the next exchange first wait a window for a
    // quiet line: a second, not five.
    if (c.abbrev && std::string(c.abbrev) == "EER")
        static_cast<RS485TTYImpl&>(*link).setTimeout(1.0);
    Peer peer(pty, {play::send(c.reply)});
    long used = allocations_in([&] {
        link->transaction(c.request.data(), c.request.size(), reply, sizeof reply);
    });
    EXPECT_EQ(used, 0);
    EXPECT_EQ(link->logstr, expected_record(c));
}

static Bytes bytes_up_to(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<unsigned char>(i));  // nothing to escape
    return b;
}

INSTANTIATE_TEST_SUITE_P(Replies, Allocations, ::testing::Values(
    AllocationCase{"OneByte", {0x01, 0x02}, wire::data_reply({0x2A}), {0x2A}, nullptr},
    AllocationCase{"Largest", bytes_up_to(62), wire::data_reply(bytes_up_to(124)), bytes_up_to(124), nullptr},
    AllocationCase{"Signal", {0x01, 0x02}, wire::signal(0x87), {}, "ACK"},
    AllocationCase{"BadCrc", {0x01, 0x02}, {0x41, 0xC0}, {}, "EER"}),
    [](const auto& info) { return std::string(info.param.name); });

// After the longest record any shorter one fits: a link that has traced it
// allocates nothing for any exchange.
TEST(Allocations, NoneForShorterRecordsAfterTheLongest) {
    Pty pty;
    auto link = RS485ImplFactory(pty.path(), 115, generous()).create();
    const AllocationCase longest{"Largest", bytes_up_to(62), wire::data_reply(bytes_up_to(124)),
                                 bytes_up_to(124), nullptr};
    run_exchange(pty, *link, longest);
    for (const AllocationCase& c : {
             AllocationCase{"OneByte", {0x01, 0x02}, wire::data_reply({0x2A}), {0x2A}, nullptr},
             AllocationCase{"Signal", {0x01, 0x02}, wire::signal(0x87), {}, "ACK"},
             AllocationCase{"Silence", {0x01, 0x02}, {}, {}, "DSC"}}) {
        unsigned char reply[128];
        if (c.reply.empty())  // silence waits its whole window
            static_cast<RS485TTYImpl&>(*link).setTimeout(0.05);
        Peer peer(pty, {play::send(c.reply)});
        long used = allocations_in([&] {
            link->transaction(c.request.data(), c.request.size(), reply, sizeof reply);
        });
        EXPECT_EQ(used, 0) << c.name;
        EXPECT_EQ(link->logstr, expected_record(c)) << c.name;
    }
}
