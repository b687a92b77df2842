// The deadline arithmetic of the POSIX port layer, on times the test gives:
// where a deadline starts, what a wait cut short by a signal waits next, and
// how the wait is rounded and bounded.
#include <gtest/gtest.h>

#include <climits>

#include "serial/deadline.h"

namespace {

using zyltorm::serial::Deadline;
using zyltorm::serial::kNsPerMs;

constexpr int64_t kStart = 5000 * kNsPerMs;  // any point on the monotonic clock
constexpr int64_t kTimeout = 100 * kNsPerMs;

// A read's deadline counts from its first wait: started again at each later
// wait it would never run out while a peer keeps the waits short.
TEST(Deadline, CountsFromTheFirstStartOnly) {
  Deadline deadline = Deadline::Unstarted(kTimeout);
  deadline.StartAt(kStart);
  EXPECT_EQ(100, deadline.PollMs(kStart));
  deadline.StartAt(kStart + 60 * kNsPerMs);  // a later wait of the same read
  EXPECT_EQ(40, deadline.PollMs(kStart + 60 * kNsPerMs));
  EXPECT_FALSE(deadline.Passed(kStart + kTimeout - 1));
  EXPECT_TRUE(deadline.Passed(kStart + kTimeout));
  EXPECT_EQ(0, deadline.PollMs(kStart + kTimeout));
}

// A poll that a signal interrupted waits for what is left, not the whole
// time-out again, however often it is interrupted.
TEST(Deadline, ASignalNeverStretchesTheWait) {
  const Deadline deadline = Deadline::After(kStart, kTimeout);
  int64_t now = kStart;
  int64_t waited = 0;
  for (int signal = 0; signal < 10; ++signal) {
    const int wait = deadline.PollMs(now);
    ASSERT_GT(wait, 0);
    now += 10 * kNsPerMs;  // interrupted after 10 ms
    waited += 10;
  }
  EXPECT_EQ(100, waited);
  EXPECT_TRUE(deadline.Passed(now));
}

TEST(Deadline, WaitsAreRoundedUpAndBounded) {
  const struct {
    int64_t lengthNs;
    int64_t nowNs;
    int pollMs;
  } cases[] = {
      {kTimeout, kStart + kTimeout - 1, 1},                // 1 ns left: 1 ms, never 0 before the end
      {kTimeout, kStart + kTimeout - kNsPerMs - 1, 2},     // 1 ms and 1 ns
      {kTimeout, kStart + kTimeout + kNsPerMs, 0},         // passed
      {kTimeout, kStart - 10000 * kNsPerMs, 100},          // a clock that stepped back: no longer than the length
      {int64_t{INT_MAX} * 4 * kNsPerMs, kStart, INT_MAX},  // longer than poll can take
  };
  for (const auto &c : cases) {
    const Deadline deadline = Deadline::After(kStart, c.lengthNs);
    EXPECT_EQ(c.pollMs, deadline.PollMs(c.nowNs)) << c.lengthNs << " " << c.nowNs;
  }
}

}  // namespace
