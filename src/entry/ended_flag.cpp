/*
 * Keeps the ended flag in one atomic; the release store pairs with the acquire load.
 */
#include "entry/ended_flag.h"

#include <atomic>

namespace zyltorm {
namespace {
std::atomic<bool> g_ended{false};
}

bool DriverEnded() { return g_ended.load(std::memory_order_acquire); }
void EndDriver() { g_ended.store(true, std::memory_order_release); }

}  // namespace zyltorm
