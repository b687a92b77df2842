// Signals: SIGINT, SIGTERM and SIGHUP ask zylsim to stop, SIGUSR1 to dump its values. The
// handlers only set flags; the signals are blocked except while zylsim waits, so a request is
// never lost between a check and a wait.
#pragma once

#include <poll.h>

#include "bisync.h"

namespace zylsim {

void InstallSignals();
bool StopRequested();
// True once for each SIGUSR1 received since the last call.
bool TakeDumpRequest();

// Waits for the descriptors, the deadline or a signal; gives back what ppoll gives (0 when the
// deadline passed, -1 with EINTR when a signal came).
int WaitFor(pollfd *fds, nfds_t count, Clock::time_point deadline);
// Sleeps until the deadline; false when a stop was asked for meanwhile.
bool SleepUntil(Clock::time_point deadline);

}  // namespace zylsim
