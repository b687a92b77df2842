/*
 * Turns stop and dump signals into flags and keeps those signals blocked except inside ppoll,
 * which swaps in a mask that lets them through. InstallSignals must run first: it blocks the four
 * signals and stores the previous mask, minus them, as the waiting mask. A signal that arrives
 * after StopRequested was checked stays pending until WaitFor starts, then wakes it.
 */
#include "signals.h"

#include <signal.h>

namespace zylsim {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_dump = 0;
sigset_t g_wait_mask;  // the mask while waiting: the handled signals let through

void OnStop(int) { g_stop = 1; }
void OnDump(int) { g_dump = 1; }

void Handle(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

timespec Remaining(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  // A deadline already past gives a zero timeout, so ppoll only looks at the descriptors and
  // returns.
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

void InstallSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&handled, number);
  sigprocmask(SIG_BLOCK, &handled, &g_wait_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&g_wait_mask, number);
  sigdelset(&g_wait_mask, SIGUSR1);
  Handle(SIGINT, OnStop);
  Handle(SIGTERM, OnStop);
  Handle(SIGHUP, OnStop);
  Handle(SIGUSR1, OnDump);
  // A reader of the trace or of standard output that goes away must not kill the simulator.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop != 0; }

bool TakeDumpRequest() {
  if (g_dump == 0) return false;
  g_dump = 0;
  return true;
}

int WaitFor(pollfd *fds, nfds_t count, Clock::time_point deadline) {
  timespec timeout = Remaining(deadline);
  return ppoll(fds, count, &timeout, &g_wait_mask);
}

bool SleepUntil(Clock::time_point deadline) {
  while (!StopRequested() && Clock::now() < deadline) WaitFor(nullptr, 0, deadline);
  return !StopRequested();
}

}  // namespace zylsim
