// A numeric gate's history reduced for a chart: a week of a noisy value polled
// twice a second is over a million samples, far more than a chart has pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sample_bus.h"
#include "history_reader.h"

namespace zylgate {

// Cuts [fromMs, toMs] into about `points` buckets of time. Each bucket keeps
// its lowest and highest good sample, its first failed read and, when the
// bucket ends in failure, its last one; in time order. Peaks survive, and the
// chart still breaks wherever reads failed.
class TrendReducer {
 public:
  TrendReducer(int64_t fromMs, int64_t toMs, size_t points);
  int64_t BucketMs() const { return bucketMs_; }
  // Samples in time order.
  void Add(Sample sample);
  std::vector<Sample> Finish();

 private:
  struct Kept {
    Sample sample;
    uint64_t order;  // within the bucket: ties of time keep their order
  };
  void Flush();

  int64_t fromMs_;
  int64_t bucketMs_;
  int64_t bucket_ = 0;
  uint64_t added_ = 0;
  std::optional<Kept> low_, high_, firstFailed_, last_;
  std::vector<Sample> reduced_;
};

// A numeric gate's samples in [fromMs, toMs] read through the reducer: about
// `points` of them, the bucket's length in bucketMs. False with a message.
bool ReadTrend(const HistoryReader &history, const std::string &gate, int64_t fromMs, int64_t toMs, size_t points,
               std::vector<Sample> *samples, int64_t *bucketMs, std::string *error);

}  // namespace zylgate
