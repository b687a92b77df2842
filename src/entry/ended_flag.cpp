#include "entry/ended_flag.h"

namespace zyltorm {
namespace {
bool g_ended = false;
}

bool DriverEnded() { return g_ended; }
void SetDriverEnded(bool ended) { g_ended = ended; }

}  // namespace zyltorm
