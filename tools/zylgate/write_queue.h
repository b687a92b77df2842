// Writes from the HTTP API (or any other client part) to a line's thread: the
// only thread that touches the line's DeviceContext. The client waits on the
// future; the line answers with the driver's result and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylgate {

struct WriteAnswer {
  bool lineDown = false;  // the line's port was lost before the write was taken
  int32_t result = 0;
  std::vector<std::string> messages;  // the driver's, without its tag
  double latencyMs = 0;
  std::string reason;  // why it failed, in plain words
};

struct WriteRequest {
  size_t gate;  // index among the line's gates
  nlohmann::json value;
  std::promise<WriteAnswer> answer;
};

enum class Submitted { Queued, LineDown, QueueFull };

struct WriteTicket {
  Submitted state = Submitted::Queued;
  std::future<WriteAnswer> answer;  // valid when queued
};

class WriteQueue {
 public:
  // More waiting writes than this on one line answer 503 at once: a client
  // that floods a line must not hold every HTTP thread.
  static constexpr size_t kMaxDepth = 64;

  // False when full; the request is left untouched then.
  bool Push(WriteRequest *request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxDepth) return false;
    queue_.push_back(std::move(*request));
    return true;
  }
  std::optional<WriteRequest> Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    WriteRequest request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  size_t Depth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<WriteRequest> queue_;
};

}  // namespace zylgate
