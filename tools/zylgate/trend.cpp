/*
 * Reduces samples that come in time order to a few per bucket of time for a chart. ReadTrend feeds
 * the rows of a Scan into Add, which tracks for the current bucket the lowest and highest good
 * values, the first failed sample and the last sample. Flush runs when a sample falls in a new
 * bucket and again at Finish, and appends those samples in the order they came.
 */
#include "trend.h"

#include <algorithm>

namespace zylgate {
namespace {

bool Good(const Sample &sample) { return sample.result == 0 && sample.value.is_number(); }

}  // namespace

// Range plus points, divided by points, at least 1 ms. From 0 to 1000 with 100 points gives 11 ms
// buckets, 91 in all; 0 points count as 1 and give one 1000 ms bucket.
TrendReducer::TrendReducer(int64_t fromMs, int64_t toMs, size_t points)
    : fromMs_(fromMs),
      bucketMs_(std::max<int64_t>(1, (toMs - fromMs + static_cast<int64_t>(points)) /
                                         static_cast<int64_t>(std::max<size_t>(points, 1)))) {}

void TrendReducer::Add(Sample sample) {
  const int64_t bucket = (sample.timeMs - fromMs_) / bucketMs_;
  // A last_ that is set shows the current bucket already holds samples.
  if (last_ && bucket != bucket_) Flush();
  bucket_ = bucket;
  // The order counts every sample added, so after sorting, samples with equal times keep their
  // arrival order.
  Kept kept{std::move(sample), added_++};
  if (Good(kept.sample)) {
    const double value = kept.sample.value.get<double>();
    // Strict comparisons keep the first of equal values as low or high.
    if (!low_ || value < low_->sample.value.get<double>()) low_ = kept;
    if (!high_ || value > high_->sample.value.get<double>()) high_ = kept;
  } else if (!firstFailed_) {
    firstFailed_ = kept;
  }
  last_ = std::move(kept);
}

void TrendReducer::Flush() {
  std::vector<Kept> kept;
  for (auto *candidate : {&low_, &high_, &firstFailed_}) {
    if (*candidate) kept.push_back(**candidate);
  }
  // The last sample is kept only when it failed, so the line also breaks where a bucket ends in
  // failure.
  if (last_ && !Good(last_->sample)) kept.push_back(*last_);
  std::sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.order < b.order; });
  // One sample can be low and high at once, as in a bucket with a single good read. The sort puts
  // such copies side by side so that unique removes them.
  kept.erase(std::unique(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.order == b.order; }),
             kept.end());
  for (Kept &one : kept) reduced_.push_back(std::move(one.sample));
  low_.reset();
  high_.reset();
  firstFailed_.reset();
  last_.reset();
}

std::vector<Sample> TrendReducer::Finish() {
  // With nothing added there is nothing to flush, and the result is empty.
  if (last_) Flush();
  return std::move(reduced_);
}

bool ReadTrend(const HistoryReader &history, const std::string &gate, int64_t fromMs, int64_t toMs, size_t points,
               std::vector<Sample> *samples, int64_t *bucketMs, std::string *error) {
  TrendReducer reducer(fromMs, toMs, points);
  if (!history.Scan(gate, fromMs, toMs, false, [&reducer](Sample sample) { reducer.Add(std::move(sample)); }, error))
    return false;
  *samples = reducer.Finish();
  *bucketMs = reducer.BucketMs();
  return true;
}

}  // namespace zylgate
