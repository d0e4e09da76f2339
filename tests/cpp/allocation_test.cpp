// A transaction allocates nothing on the heap but the text of its trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "exchange.h"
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

TEST_P(Allocations, TransactionAllocatesOnlyWhatItsTraceDoes) {
    const AllocationCase& c = GetParam();
    Pty pty;
    auto link = RS485ImplFactory(pty.path(), 115).create();
    unsigned char reply[128];
    auto exchange = [&] {
        Peer peer(pty, {play::send(c.reply)});
        return link->transaction(c.request.data(), c.request.size(), reply, sizeof reply);
    };
    exchange();  // leaves the same record in logstr as the next one
    std::string record = link->logstr;

    long traced = allocations_in([&] {
        BaseRS485::RS485log trace(c.request.data(), static_cast<int>(c.request.size()), link.get());
        if (c.abbrev)
            trace.log(c.abbrev);
        else
            trace.log(c.data.data(), static_cast<int>(c.data.size()));
    });
    ASSERT_EQ(link->logstr, record);

    Peer peer(pty, {play::send(c.reply)});
    long used = allocations_in([&] {
        link->transaction(c.request.data(), c.request.size(), reply, sizeof reply);
    });
    EXPECT_EQ(link->logstr, record);
    EXPECT_EQ(used, traced);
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
