// The one-shot alarm.  The real-time interval timer and SIGALRM belong to the
// whole process: every test leaves the timer disarmed.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "exchange.h"
#include "timer.h"

namespace {

using namespace std::chrono_literals;

// The kernel reports the time left until the alarm, not the value it was set to, so a running
// timer can only be compared by bounds.
struct itimerval current_itimer() {
    struct itimerval t;
    EXPECT_EQ(::getitimer(ITIMER_REAL, &t), 0);
    return t;
}

// The interval counts as well as the value: a non-zero interval would arm the timer again after
// each alarm.
bool disarmed() {
    struct itimerval t = current_itimer();
    return t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0 && t.it_interval.tv_sec == 0 &&
           t.it_interval.tv_usec == 0;
}

// The seconds are widened before they are multiplied, since a 32-bit product would overflow beyond
// 2147 s. For example, 1 s and 500000 us give 1500000.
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
    // One last look, so that a flag set during the final sleep still counts even though the
    // deadline has passed.
    return RSTimer::expired.load();
}

class Timer : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so an alarm left over from elsewhere
    // is reported as such and not as a fault of the timer under test.
    void SetUp() override { ASSERT_TRUE(disarmed()) << "an alarm is armed before the test"; }
    void TearDown() override {
        struct itimerval zero = {};
        ::setitimer(ITIMER_REAL, &zero, nullptr);
        // Cleared after the timer is disarmed: in the other order an alarm between the two steps
        // could set the flag again and leak into the next test.
        RSTimer::expired.store(false);
    }
};

// A duration as the caller gives it, with the whole seconds and the microseconds it must be split
// into.
struct DurationCase {
    const char* name;
    double seconds;
    long sec;
    long usec;
};

class TimerDuration : public Timer, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(TimerDuration, ArmsWholeSecondsAndMicroseconds) {
    const DurationCase& c = GetParam();
    // Taken before the timer is armed, so that the time measured from here covers all of the time
    // the alarm has been running.
    const auto before = std::chrono::steady_clock::now();
    RSTimer timer(c.seconds);
    const struct itimerval& armed = timer.armed();
    EXPECT_EQ(armed.it_value.tv_sec, c.sec);
    EXPECT_EQ(armed.it_value.tv_usec, c.usec);
    EXPECT_EQ(armed.it_interval.tv_sec, 0);
    EXPECT_EQ(armed.it_interval.tv_usec, 0);

    // The process timer runs down from the armed value and fires once.
    struct itimerval now = current_itimer();
    // Read after the timer, which makes took_us an upper bound on the run-down.
    const long long took_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
    long long armed_us = usec(armed.it_value);
    EXPECT_LE(usec(now.it_value), armed_us);
    // It has run down by no more than the time the test saw pass (and a
    // millisecond for the clocks' rounding); a microsecond alarm may well
    // have gone off already.
    if (armed_us > took_us + 1000) {
        // With 250000 us armed and 300 us seen to pass, at least 248700 us must be left. The
        // one-microsecond cases never get here, as took_us + 1000 is already larger than they are.
        EXPECT_GE(usec(now.it_value), armed_us - took_us - 1000);
    }
    EXPECT_EQ(usec(now.it_interval), 0);
}

// Fractions are rounded to the nearest microsecond: 0.6 us becomes 1. Decimal fractions are rarely
// exact in binary, so the nominal tie of 1.9999995 at 999999.5 us comes out as 999999, while
// 0.9999995 goes up and is refused in TimerRefused.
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
    // The clock is started only after the alarm was armed, so a little less than the full 50 ms
    // may be measured; 10 ms are allowed for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // One shot: nothing is armed again.
    EXPECT_TRUE(disarmed());
}

struct ZeroCase {
    const char* name;
    double seconds;
};

class TimerZero : public Timer, public ::testing::WithParamInterface<ZeroCase> {};

// A duration that rounds to zero microseconds behaves like zero itself: 0.4 us rounds down, and
// 0.5 us ties to the even neighbour, 0.
TEST_P(TimerZero, ArmsNothing) {
    RSTimer timer(GetParam().seconds);
    EXPECT_EQ(usec(timer.armed().it_value), 0);
    EXPECT_TRUE(disarmed());
    // Gives an alarm armed by mistake, however short, the time to show itself in the flag.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

INSTANTIATE_TEST_SUITE_P(Durations, TimerZero, ::testing::Values(
    ZeroCase{"Zero", 0.0},
    ZeroCase{"BelowHalfAMicrosecond", 0.0000004},
    ZeroCase{"HalfAMicrosecondTiesToEven", 0.0000005}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

// The earlier alarms are long enough that no stall of a busy machine lets
// them go off before the test looks.
TEST_F(Timer, ZeroDurationDisarmsAnEarlierAlarm) {
    RSTimer first(3.0);
    ASSERT_FALSE(disarmed());
    // Both objects are alive here. They share the one process timer, so arming with zero cancels
    // what the first one set.
    RSTimer second(0.0);
    EXPECT_TRUE(disarmed());
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

class TimerRefused : public Timer, public ::testing::WithParamInterface<double> {};

// A fraction such as 0.9999996 rounds to 1000000 us, which is not a valid tv_usec, and it is not
// carried into the seconds. The constructor throws instead, and nothing is left armed.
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
    // An object whose constructor throws is never destroyed, so the destructor, which would disarm
    // the process timer, does not run and the first alarm goes on.
    EXPECT_THROW(RSTimer(0.9999995), BaseRS485::ErrFatal);
    EXPECT_TRUE(wait_expired(2000ms));
}

// Durations with no unsigned 32-bit count of seconds are the caller's mistake:
// refused before the handler is installed or anything armed, leaving the flag
// and an alarm already running as they were.
struct BadDurationCase {
    const char* name;
    double seconds;
    const char* shown;  // the duration as the message gives it
};

class TimerBadDuration : public Timer, public ::testing::WithParamInterface<BadDurationCase> {
protected:
    // Does nothing when called; its address serves to recognise whether SIGALRM still has the
    // handler that the test put there.
    static void mark(int) {}
    void SetUp() override {
        Timer::SetUp();
        before = std::signal(SIGALRM, mark);
        ASSERT_NE(before, SIG_ERR);
    }
    void TearDown() override {
        // The alarm is disarmed before the old handler returns: under the default action a SIGALRM
        // arriving in between would end the process.
        Timer::TearDown();
        std::signal(SIGALRM, before);
    }
    void (*before)(int) = SIG_DFL;
};

TEST_P(TimerBadDuration, IsRefusedBeforeAnythingIsArmed) {
    const BadDurationCase& c = GetParam();
    // The order of this setup matters. Constructing this timer installs its own handler and clears
    // the flag, so the marker and the true flag have to be set after it.
    RSTimer running(5.0);
    std::signal(SIGALRM, mark);  // so that installing the handler shows
    const long long running_us = usec(current_itimer().it_value);
    RSTimer::expired.store(true);
    try {
        RSTimer timer(c.seconds);
        ADD_FAILURE() << "timer set for " << c.seconds;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("RSTimer duration must be at least 0 and below 4294967296 seconds, not ") +
                      c.shown);
    }
    // std::signal returns the handler it replaces, so setting the marker once more reveals which
    // one was in place.
    EXPECT_EQ(std::signal(SIGALRM, mark), &mark) << "the handler was installed";
    EXPECT_TRUE(RSTimer::expired.load());
    long long left_us = usec(current_itimer().it_value);
    EXPECT_LE(left_us, running_us);
    // Up to a second of the 5 s may have run down on a slow machine; a lower value means that the
    // alarm was touched.
    EXPECT_GT(left_us, 4000000) << "the running alarm was changed";
}

// The limits are tested on the duration as given, before rounding: -1e-9 would round to zero
// microseconds, yet it is refused. 4294967296 is the first value past the unsigned 32-bit range.
INSTANTIATE_TEST_SUITE_P(Durations, TimerBadDuration, ::testing::Values(
    BadDurationCase{"MinusOne", -1.0, "-1"},
    BadDurationCase{"BarelyNegative", -1e-9, "-1e-09"},
    BadDurationCase{"MinusInfinity", -HUGE_VAL, "-inf"},
    BadDurationCase{"Infinity", HUGE_VAL, "inf"},
    BadDurationCase{"NaN", std::nan(""), "nan"},
    BadDurationCase{"TwoToThe32", 4294967296.0, "4294967296"},
    BadDurationCase{"Huge", 1e300, "1e+300"}),
    [](const ::testing::TestParamInfo<BadDurationCase>& info) { return std::string(info.param.name); });

TEST_F(Timer, LongestDurationIsArmed) {
    RSTimer timer(4294967295.0);
    EXPECT_EQ(timer.armed().it_value.tv_sec, 4294967295);
    EXPECT_EQ(timer.armed().it_value.tv_usec, 0);
    // The kernel's value is already running down, so a minute is allowed for delays.
    EXPECT_GT(current_itimer().it_value.tv_sec, 4294967295 - 60);
}

// Negative zero compares equal to zero, so it passes the lower limit and counts as a zero
// duration.
TEST_F(Timer, NegativeZeroArmsNothing) {
    RSTimer timer(-0.0);
    EXPECT_TRUE(disarmed());
}

TEST_F(Timer, ConstructionClearsAnEarlierExpiry) {
    RSTimer::expired.store(true);
    RSTimer timer(5.0);
    EXPECT_FALSE(RSTimer::expired.load());
}

// Here the flag is set by the handler itself, not by the test, before the second constructor
// clears it.
TEST_F(Timer, ConstructionAfterARealAlarmClearsIt) {
    RSTimer first(0.02);
    ASSERT_TRUE(wait_expired(2000ms));
    RSTimer second(5.0);
    EXPECT_FALSE(RSTimer::expired.load());
}

// The inner block ends the timer's life while its alarm is still pending; the later sleep looks
// for a late signal.
TEST_F(Timer, DestructionBeforeTheAlarmDisarmsIt) {
    {
        RSTimer timer(3.0);
        ASSERT_FALSE(disarmed());
    }
    EXPECT_TRUE(disarmed());
    EXPECT_FALSE(RSTimer::expired.load());
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

// The destructor clears the flag too, so code that wants to know about an expiry must read it
// while the timer still exists.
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
    // Had the first alarm survived, nearly 5000000 us would be left.
    EXPECT_LE(usec(current_itimer().it_value), 30000);
    EXPECT_TRUE(wait_expired(2000ms));
}

// The flag is written from a signal handler, where only lock-free atomics may be used: a lock held
// by the interrupted code could never be released.
TEST(TimerFlag, IsOneLockFreeByte) {
    EXPECT_TRUE(std::atomic<bool>::is_always_lock_free);
    EXPECT_TRUE(RSTimer::expired.is_lock_free());
    EXPECT_EQ(sizeof RSTimer::expired, 1u);
}

}  // namespace
