// The ports a backend opened, by handle. A context the host never started may
// hold any word as its handle, and the host's own files are no ports: only a
// handle found here is read, written or closed.
//
// A fixed number of entries, not one per possible descriptor or handle value:
// any handle the system gives out works, however many other files the host
// keeps open. Entries are claimed and released atomically, since lines run on
// the host's threads; the state of an entry is touched only by requests on its
// own port, which the host serialises.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zyltorm::serial {

// Ports open at once; far more serial lines than a host drives.
inline constexpr uint32_t kMaxOpenPorts = 1024;

template <typename State>
class PortTable {
 public:
  // The entry of a port just opened; null when every entry is taken. A handle
  // that is still listed (the system reused it after someone else closed the
  // port behind the driver's back) gets its entry afresh.
  State *Claim(uint32_t handle) {
    if (handle == 0) return nullptr;
    if (State *stale = Find(handle)) {
      *stale = State{};
      return stale;
    }
    for (uint32_t i = 0; i < kMaxOpenPorts; ++i) {
      Entry &entry = entries_[Slot(handle, i)];
      uint32_t free = 0;
      if (entry.handle.compare_exchange_strong(free, handle, std::memory_order_acq_rel)) {
        entry.state = State{};
        return &entry.state;
      }
    }
    return nullptr;
  }

  // The entry of an open port; null for any other handle.
  State *Find(uint32_t handle) {
    if (handle == 0) return nullptr;
    for (uint32_t i = 0; i < kMaxOpenPorts; ++i) {
      Entry &entry = entries_[Slot(handle, i)];
      if (entry.handle.load(std::memory_order_acquire) == handle) return &entry.state;
    }
    return nullptr;
  }

  void Release(uint32_t handle) {
    for (uint32_t i = 0; i < kMaxOpenPorts; ++i) {
      Entry &entry = entries_[Slot(handle, i)];
      if (entry.handle.load(std::memory_order_acquire) == handle) {
        entry.state = State{};
        entry.handle.store(0, std::memory_order_release);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::atomic<uint32_t> handle{0};  // 0: free
    State state{};
  };
  static_assert(kMaxOpenPorts == 1024, "the slot is the top ten bits of the hash");

  // Descriptors are small and consecutive, Win32 handles multiples of 4: a
  // multiplicative hash spreads both, so a port is usually found at once.
  static uint32_t Slot(uint32_t handle, uint32_t probe) {
    return (((handle * 2654435761u) >> 22) + probe) % kMaxOpenPorts;
  }

  Entry entries_[kMaxOpenPorts];
};

}  // namespace zyltorm::serial
