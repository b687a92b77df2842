// One run of zylpoll: set-up with every input checked before the line is
// touched, the polling rounds, and the summary.
#pragma once

#include "options.h"

namespace zylpoll {

// Returns the exit code.
int RunSession(const Options &options);

}  // namespace zylpoll
