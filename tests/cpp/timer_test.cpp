// The one-shot alarm.  The real-time interval timer and SIGALRM belong to the
// whole process: every test leaves the timer disarmed.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <thread>

#include "exchange.h"

namespace {

using namespace std::chrono_literals;

struct itimerval current_itimer() {
    struct itimerval t;
    EXPECT_EQ(::getitimer(ITIMER_REAL, &t), 0);
    return t;
}

bool disarmed() {
    struct itimerval t = current_itimer();
    return t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0 && t.it_interval.tv_sec == 0 &&
           t.it_interval.tv_usec == 0;
}

long long usec(const struct timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Polls the flag for up to `limit`; true as soon as it is set.
bool wait_expired(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (RSTimer::expired.load())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return RSTimer::expired.load();
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(disarmed()) << "an alarm is armed before the test"; }
    void TearDown() override {
        struct itimerval zero = {};
        ::setitimer(ITIMER_REAL, &zero, nullptr);
        RSTimer::expired.store(false);
    }
};

struct DurationCase {
    const char* name;
    double seconds;
    long sec;
    long usec;
};

class TimerDuration : public Timer, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(TimerDuration, ArmsWholeSecondsAndMicroseconds) {
    const DurationCase& c = GetParam();
    RSTimer timer(c.seconds);
    const struct itimerval& armed = timer.armed();
    EXPECT_EQ(armed.it_value.tv_sec, c.sec);
    EXPECT_EQ(armed.it_value.tv_usec, c.usec);
    EXPECT_EQ(armed.it_interval.tv_sec, 0);
    EXPECT_EQ(armed.it_interval.tv_usec, 0);

    // The process timer runs down from the armed value and fires once.
    struct itimerval now = current_itimer();
    long long armed_us = usec(armed.it_value);
    EXPECT_LE(usec(now.it_value), armed_us);
    // Close to it, allowing for a slow machine between the two calls; a
    // microsecond alarm may well have gone off already.
    if (armed_us > 200000) {
        EXPECT_GT(usec(now.it_value), armed_us - 200000);
    }
    EXPECT_EQ(usec(now.it_interval), 0);
}

INSTANTIATE_TEST_SUITE_P(Durations, TimerDuration, ::testing::Values(
    DurationCase{"OneAndAHalf", 1.5, 1, 500000},
    DurationCase{"AQuarter", 0.25, 0, 250000},
    DurationCase{"WholeSeconds", 3.0, 3, 0},
    DurationCase{"OneMicrosecond", 0.000001, 0, 1},
    DurationCase{"RoundsUpToAMicrosecond", 0.0000006, 0, 1},
    DurationCase{"JustBelowTheNextSecond", 1.9999995, 1, 999999},
    DurationCase{"LongDuration", 100.125, 100, 125000}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

TEST_F(Timer, AlarmSetsExpired) {
    RSTimer timer(0.05);
    EXPECT_FALSE(RSTimer::expired.load());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_expired(2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // One shot: nothing is armed again.
    EXPECT_TRUE(disarmed());
}

struct ZeroCase {
    const char* name;
    double seconds;
};

class TimerZero : public Timer, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(TimerZero, ArmsNothing) {
    RSTimer timer(GetParam().seconds);
    EXPECT_EQ(usec(timer.armed().it_value), 0);
    EXPECT_TRUE(disarmed());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

INSTANTIATE_TEST_SUITE_P(Durations, TimerZero, ::testing::Values(
    ZeroCase{"Zero", 0.0},
    ZeroCase{"BelowHalfAMicrosecond", 0.0000004},
    ZeroCase{"HalfAMicrosecondTiesToEven", 0.0000005}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

TEST_F(Timer, ZeroDurationDisarmsAnEarlierAlarm) {
    RSTimer first(0.3);
    ASSERT_FALSE(disarmed());
    RSTimer second(0.0);
    EXPECT_TRUE(disarmed());
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

class TimerRefused : public Timer, public ::testing::WithParamInterface<double> {};

TEST_P(TimerRefused, FractionRoundingToAWholeSecondIsRejected) {
    try {
        RSTimer timer(GetParam());
        ADD_FAILURE() << "timer set for " << GetParam();
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "RS timer wasn't set");
    }
    EXPECT_TRUE(disarmed());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

INSTANTIATE_TEST_SUITE_P(Durations, TimerRefused, ::testing::Values(0.9999995, 0.9999999, 2.9999996));

TEST_F(Timer, RefusalLeavesAnEarlierAlarmRunning) {
    RSTimer first(0.05);
    EXPECT_THROW(RSTimer(0.9999995), BaseRS485::ErrFatal);
    EXPECT_TRUE(wait_expired(2000ms));
}

TEST_F(Timer, ConstructionClearsAnEarlierExpiry) {
    RSTimer::expired.store(true);
    RSTimer timer(5.0);
    EXPECT_FALSE(RSTimer::expired.load());
}

TEST_F(Timer, ConstructionAfterARealAlarmClearsIt) {
    RSTimer first(0.02);
    ASSERT_TRUE(wait_expired(2000ms));
    RSTimer second(5.0);
    EXPECT_FALSE(RSTimer::expired.load());
}

TEST_F(Timer, DestructionBeforeTheAlarmDisarmsIt) {
    {
        RSTimer timer(0.3);
        ASSERT_FALSE(disarmed());
    }
    EXPECT_TRUE(disarmed());
    EXPECT_FALSE(RSTimer::expired.load());
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

TEST_F(Timer, DestructionAfterTheAlarmClearsExpired) {
    {
        RSTimer timer(0.02);
        ASSERT_TRUE(wait_expired(2000ms));
    }
    EXPECT_FALSE(RSTimer::expired.load());
    EXPECT_TRUE(disarmed());
}

TEST_F(Timer, SecondTimerReplacesTheFirstAlarm) {
    RSTimer first(5.0);
    RSTimer second(0.03);
    EXPECT_LE(usec(current_itimer().it_value), 30000);
    EXPECT_TRUE(wait_expired(2000ms));
}

TEST(TimerFlag, IsOneLockFreeByte) {
    EXPECT_TRUE(std::atomic<bool>::is_always_lock_free);
    EXPECT_TRUE(RSTimer::expired.is_lock_free());
    EXPECT_EQ(sizeof RSTimer::expired, 1u);
}

}  // namespace
