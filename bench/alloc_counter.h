// Counts heap allocations made by anything in the process (the driver, a
// dlopen'd libzyltorm.so, the C library on its behalf): malloc and its kin
// and every operator new are replaced in the benchmark programs.
#pragma once

#include <cstdint>

namespace zylbench {

// Allocations since the program started; read it before and after a run.
uint64_t AllocationCount();

}  // namespace zylbench
