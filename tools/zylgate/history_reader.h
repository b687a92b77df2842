// What an output may ask of the stored history: a gate's samples over a span
// of time. The store answers it; an output that reads history holds this and
// never the store itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sample_bus.h"

namespace zylgate {

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // Samples of a gate in [fromMs, toMs], the newest `limit` of them, oldest
  // first; blockValues: the values as arrays. False with a message.
  virtual bool History(const std::string &gate, int64_t fromMs, int64_t toMs, size_t limit, bool blockValues,
                       std::vector<Sample> *samples, std::string *error) const = 0;
  // Every sample of a gate in [fromMs, toMs], oldest first, one at a time: a
  // week of them is never held at once.
  virtual bool Scan(const std::string &gate, int64_t fromMs, int64_t toMs, bool blockValues,
                    const std::function<void(Sample)> &each, std::string *error) const = 0;
};

}  // namespace zylgate
