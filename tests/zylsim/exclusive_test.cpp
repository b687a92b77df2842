// A client that takes zylsim's terminal for exclusive use, as the driver does
// (TIOCEXCL and an advisory lock), and is killed before it can give it back.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "zylsim_fixture.h"

namespace {

using namespace std::chrono_literals;

bool MarkedExclusive(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

bool WaitUntilClear(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (MarkedExclusive(fd)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// In a child: opens the device, takes it, says so on the pipe, waits to be killed.
pid_t StartHolder(const std::string &device, int ready) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
    const char answer = taken ? 'y' : 'n';
    if (write(ready, &answer, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return pid;
}

TEST(ZylsimExclusive, ADeadClientsMarkIsClearedAndALiveOnesIsKept) {
  zyltest::Zylsim sim;
  // Opened before the holder takes it: an unprivileged open after would be refused.
  const int watcher = open(sim.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watcher, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t holder = StartHolder(sim.device(), pipeEnds[1]);
  ASSERT_GT(holder, 0);
  char answer = 0;
  ASSERT_EQ(read(pipeEnds[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  // Several of zylsim's ticks: the holder lives, its mark stays.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(MarkedExclusive(watcher));
  EXPECT_NE(flock(watcher, LOCK_EX | LOCK_NB), 0);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(WaitUntilClear(watcher, 10s)) << "the dead client's mark stays on " << sim.device();
  // And the next client takes it as the first did.
  EXPECT_EQ(flock(watcher, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(ioctl(watcher, TIOCEXCL), 0);
  EXPECT_EQ(ioctl(watcher, TIOCNXCL), 0);
  close(watcher);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
