// The reduction of a gate's history for a chart: peaks survive and failed
// reads still break the line, however many samples fall in a bucket.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trend.h"

namespace zylgate {
namespace {

// A sample as (time, value); no value: a failed read.
using Point = std::pair<int64_t, std::optional<double>>;

// Turns each point into a sample, with result 0 and the value for a read, or result 2 with no
// value for a failure. The reduced samples are mapped back the same way, a null value becoming a
// failure. Points are fed in the order listed.
std::vector<Point> Reduce(const std::vector<Point> &points, int64_t from, int64_t to, size_t buckets) {
  TrendReducer reducer(from, to, buckets);
  for (const auto &[time, value] : points) {
    Sample sample;
    sample.timeMs = time;
    sample.result = value ? 0 : 2;
    if (value) sample.value = *value;
    reducer.Add(sample);
  }
  std::vector<Point> reduced;
  for (const Sample &sample : reducer.Finish())
    reduced.emplace_back(sample.timeMs, sample.value.is_null() ? std::nullopt : std::optional<double>(sample.value.get<double>()));
  return reduced;
}

struct TrendCase {
  const char *what;
  std::vector<Point> samples;
  std::vector<Point> expected;
};

constexpr std::nullopt_t kFailed = std::nullopt;

// Buckets of 10 ms over [0, 99].
const TrendCase kCases[] = {
    {"one sample per bucket passes as it is", {{0, 1.0}, {10, 2.0}, {25, kFailed}, {30, 4.0}},
     {{0, 1.0}, {10, 2.0}, {25, kFailed}, {30, 4.0}}},
    {"a bucket keeps its lowest and highest, in time order", {{0, 5.0}, {2, 9.0}, {4, 1.0}, {6, 7.0}},
     {{2, 9.0}, {4, 1.0}}},
    {"a failure inside a bucket stays between its values", {{10, 1.0}, {12, kFailed}, {14, 3.0}, {16, 2.0}},
     {{10, 1.0}, {12, kFailed}, {14, 3.0}}},
    {"a bucket that ends in failure ends with it", {{20, 2.0}, {21, 4.0}, {22, kFailed}, {23, kFailed}, {30, 5.0}},
     {{20, 2.0}, {21, 4.0}, {22, kFailed}, {23, kFailed}, {30, 5.0}}},
    {"a bucket of failures only is one gap", {{40, kFailed}, {41, kFailed}, {42, kFailed}, {50, 1.0}},
     {{40, kFailed}, {42, kFailed}, {50, 1.0}}},
    {"equal values keep the first of them", {{60, 3.0}, {61, 3.0}, {62, 3.0}}, {{60, 3.0}}},
};

// Ten buckets over 0 to 99 make each one 10 ms wide. For example, in the second case all four
// points fall in bucket 0: the highest, 9 at 2 ms, and the lowest, 1 at 4 ms, are kept in time
// order.
TEST(TrendReducer, KeepsPeaksAndGapsOfEachBucket) {
  for (const TrendCase &c : kCases) EXPECT_EQ(Reduce(c.samples, 0, 99, 10), c.expected) << c.what;
}

// For each range the width must satisfy three rules: width times count covers every millisecond of
// the inclusive range, the width is at least 1 ms, and no more buckets are used than asked. For 0
// to 100 with 10 buckets, 101 ms means a width of at least 11. For 5 to 7 with 1000 buckets, the
// width is 1 ms and three buckets are used.
TEST(TrendReducer, BucketsCoverTheWholeRange) {
  for (const auto &[from, to, points] : std::vector<std::tuple<int64_t, int64_t, size_t>>{
           {0, 99, 10}, {0, 100, 10}, {1000, 1000, 5}, {0, 604800000, 800}, {5, 7, 1000}}) {
    const int64_t bucket = TrendReducer(from, to, points).BucketMs();
    EXPECT_GE(bucket * static_cast<int64_t>(points), to - from + 1) << from << ".." << to;
    EXPECT_GE(bucket, 1);
    // Never more buckets than asked for.
    EXPECT_LE((to - from) / bucket + 1, static_cast<int64_t>(points)) << from << ".." << to;
  }
}

}  // namespace
}  // namespace zylgate
