// The POSIX port layer on real pseudo-terminals: open and exclusive use, the
// line it sets, reads against the time-out, flushing, writing, bad handles.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/port.h"

namespace {

using namespace zyltorm::serial;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr LineSettings kDefaultLine{9600, 7, 0, 2};
constexpr uint16_t kDtrRtsOn = 0x0303;

PortResult Open(const std::string &name, uint32_t *handle, const LineSettings &line = kDefaultLine,
                uint16_t handshake = kDtrRtsOn) {
  char field[ZYL_PORT_NAME_SIZE];
  zyltest::PtyPair::CopyName(name, field);
  return OpenPort(field, line, handshake, handle);
}

// Opens the fixture's device and closes it at the end of the test.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle));
    ASSERT_NE(0u, handle);
  }
  void TearDown() override {
    if (handle != 0) {
      EXPECT_EQ(kPortOk, ClosePort(handle));
    }
  }
  // Reads count bytes and reports the result, the bytes and how long it took.
  struct Read {
    PortResult result;
    std::string bytes;
    milliseconds took;
  };
  Read ReadFor(uint32_t count) const {
    std::vector<uint8_t> buffer(count + 1, 0);
    uint32_t got = 99;
    const auto start = Clock::now();
    const PortResult result = ReadBytes(handle, buffer.data(), count, &got);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return {result, std::string(buffer.begin(), buffer.begin() + got), took};
  }

  zyltest::PtyPair pty;
  uint32_t handle = 0;
};

// Whether a second process can open the device: its OpenPort result. An
// unprivileged one meets TIOCEXCL, which root is not stopped by.
int32_t OpenFromChild(const std::string &name, bool unprivileged = false) {
  constexpr uid_t kNobody = 65534;
  const pid_t child = fork();
  if (child == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
    uint32_t handle = 0;
    const PortResult result = Open(name, &handle);
    if (result == kPortOk) ClosePort(handle);
    _exit(result);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PortOpen, ByNameUnderDevAndByPath) {
  zyltest::PtyPair pty;
  for (const std::string &name : {pty.deviceName(), pty.path()}) {
    uint32_t handle = 0;
    EXPECT_EQ(kPortOk, Open(name, &handle)) << name;
    EXPECT_NE(0u, handle);
    EXPECT_EQ(kPortOk, ClosePort(handle));
  }
}

TEST(PortOpen, TwelveByteNameWithoutNul) {
  zyltest::PtyPair pty;
  char link[32];
  std::snprintf(link, sizeof link, "/tmp/zy%05d", static_cast<int>(getpid() % 100000));
  ASSERT_EQ(12u, std::strlen(link));
  unlink(link);
  ASSERT_EQ(0, symlink(pty.path().c_str(), link));
  // Exactly 12 bytes on the heap, so reading past them would be caught.
  auto field = std::make_unique<char[]>(ZYL_PORT_NAME_SIZE);
  std::memcpy(field.get(), link, ZYL_PORT_NAME_SIZE);
  uint32_t handle = 0;
  EXPECT_EQ(kPortOk, OpenPort(*reinterpret_cast<char(*)[ZYL_PORT_NAME_SIZE]>(field.get()), kDefaultLine, kDtrRtsOn,
                              &handle));
  EXPECT_EQ(kPortOk, ClosePort(handle));
  unlink(link);

  std::memcpy(field.get(), "ttyNOSUCHDEV", ZYL_PORT_NAME_SIZE);
  EXPECT_EQ(kPortNotOpened, OpenPort(*reinterpret_cast<char(*)[ZYL_PORT_NAME_SIZE]>(field.get()), kDefaultLine,
                                     kDtrRtsOn, &handle));
  EXPECT_EQ(0u, handle);
}

TEST(PortOpen, MissingDeviceEmptyNameAndNonTerminal) {
  struct Case {
    std::string name;
    PortResult result;
  };
  const Case cases[] = {{"ttyNOSUCH0", kPortNotOpened}, {"", kPortNotOpened}, {"/dev/null", kPortNoLineState}};
  for (const Case &c : cases) {
    uint32_t handle = 12345;
    EXPECT_EQ(c.result, Open(c.name, &handle)) << c.name;
    EXPECT_EQ(0u, handle) << c.name;
  }
}

TEST(PortOpen, SecondOpenRefusedInThisAndAnotherProcessUntilClosed) {
  zyltest::PtyPair pty;
  ASSERT_EQ(0, fchmod(pty.slave(), 0666));  // for the unprivileged opener
  uint32_t first = 0;
  ASSERT_EQ(kPortOk, Open(pty.deviceName(), &first));
  uint32_t second = 0;
  EXPECT_EQ(kPortNotOpened, Open(pty.deviceName(), &second));
  EXPECT_EQ(0u, second);
  EXPECT_EQ(kPortNotOpened, Open(pty.path(), &second));  // the same device by another name
  EXPECT_EQ(kPortNotOpened, OpenFromChild(pty.deviceName()));
  EXPECT_EQ(kPortNotOpened, OpenFromChild(pty.deviceName(), true));

  // Released for everyone, although the pty's own slave stays open.
  ASSERT_EQ(kPortOk, ClosePort(first));
  EXPECT_EQ(kPortOk, OpenFromChild(pty.deviceName()));
  EXPECT_EQ(kPortOk, OpenFromChild(pty.deviceName(), true));
  EXPECT_EQ(kPortOk, Open(pty.deviceName(), &second));
  EXPECT_EQ(kPortOk, ClosePort(second));
}

// Another program that holds the device with TIOCEXCL but no lock: root is
// not stopped by the flag itself, so the driver looks at it before it takes
// the port.
TEST(PortOpen, DeviceHeldWithTheExclusiveFlagAloneIsRefused) {
  zyltest::PtyPair pty;
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCEXCL));
  uint32_t handle = 0;
  EXPECT_EQ(kPortNotOpened, Open(pty.deviceName(), &handle));
  EXPECT_EQ(0u, handle);
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCNXCL));
  ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle));
  EXPECT_EQ(kPortOk, ClosePort(handle));
}

// A host that keeps thousands of files open still opens its ports, with
// descriptors beyond 4096, and they work like any other.
TEST(PortOpen, PortsWithDescriptorsBeyond4096) {
  constexpr int kBeyond = 4200;
  rlimit before{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
  if (before.rlim_max < static_cast<rlim_t>(kBeyond + 100)) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit raised = before;
  raised.rlim_cur = kBeyond + 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < kBeyond;
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    held.push_back(fd);
  }
  {
    zyltest::PtyPair pty;
    uint32_t handle = 0;
    ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle));
    EXPECT_GT(handle, 4097u);
    const uint8_t poll = 0x05;
    EXPECT_EQ(kPortOk, WriteBytes(handle, &poll, 1, nullptr));
    EXPECT_EQ("\x05", pty.Receive(1));
    pty.Send("R");
    uint8_t reply = 0;
    uint32_t got = 0;
    EXPECT_EQ(kPortOk, ReadBytes(handle, &reply, 1, &got));
    EXPECT_EQ('R', reply);
    EXPECT_EQ(kPortOk, ClosePort(handle));
  }
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST(PortOpen, RawEightBitCleanLineAtTheAskedSpeed) {
  zyltest::PtyPair pty;
  uint32_t handle = 0;
  ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle, {19200, 7, 0, 2}));
  const termios line = pty.LineState();
  EXPECT_EQ(B19200, cfgetospeed(&line));
  EXPECT_EQ(B19200, cfgetispeed(&line));
  EXPECT_EQ(0u, line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_EQ(0u, line.c_oflag & OPOST);
  EXPECT_EQ(0u, line.c_iflag & (ISTRIP | ICRNL | INLCR | IGNCR | IXON | IXOFF | PARMRK));
  EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), line.c_cflag & (CLOCAL | CREAD | CRTSCTS));
  EXPECT_EQ(1, line.c_cc[VMIN]);
  EXPECT_EQ(kPortOk, ClosePort(handle));
}

// A pseudo-terminal drops the data size and the parity enable, but keeps the
// parity sense, mark/space and stop bits: enough to see what was asked.
TEST(PortOpen, ParityAndStopBitsAsAsked) {
  struct Case {
    LineSettings line;
    tcflag_t bits;
  };
  const Case cases[] = {
      {{9600, 8, 0, 0}, 0},
      {{9600, 7, 0, 1}, PARODD},
      {{9600, 7, 0, 2}, 0},
      {{9600, 7, 0, 3}, PARODD | CMSPAR},
      {{9600, 7, 0, 4}, CMSPAR},
      {{9600, 8, 2, 0}, CSTOPB},
      {{9600, 5, 1, 0}, CSTOPB},            // one and a half at 5 data bits
      {{9600, 0x0107, 0x0100, 0x0201}, PARODD},  // only the low bytes count
  };
  zyltest::PtyPair pty;
  for (const Case &c : cases) {
    uint32_t handle = 0;
    ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle, c.line)) << c.line.dataBits << c.line.parity;
    const termios line = pty.LineState();
    EXPECT_EQ(c.bits, line.c_cflag & (PARODD | CMSPAR | CSTOPB)) << c.line.dataBits << " " << c.line.parity;
    EXPECT_EQ(kPortOk, ClosePort(handle));
  }
}

TEST(PortOpen, EveryHandshakeOpensAPtyWithoutModemLines) {
  zyltest::PtyPair pty;
  for (uint16_t handshake : std::initializer_list<uint16_t>{0x0000, 0x0303, 0x8000, 0x3000, 0x2000, 0xFFFF}) {
    uint32_t handle = 0;
    EXPECT_EQ(kPortOk, Open(pty.deviceName(), &handle, kDefaultLine, handshake)) << std::hex << handshake;
    EXPECT_EQ(kPortOk, ClosePort(handle));
  }
}

TEST(PortOpen, LineItCannotCarryIsRefusedAndTheDeviceLeftFree) {
  const LineSettings refused[] = {
      {12345, 8, 0, 0},  // no such rate
      {0, 8, 0, 0},      // 0 would hang up the line
      {65535, 8, 0, 0},
      {9600, 9, 0, 0},
      {9600, 4, 0, 0},
      {9600, 0x0009, 0, 0},
      {9600, 8, 0, 5},  // parity codes end at 4 (space)
      {9600, 8, 3, 0},
      {9600, 8, 1, 0},  // one and a half stop bits only at 5 data bits
      {9600, 5, 2, 0},  // two at 5 data bits would be one and a half
  };
  zyltest::PtyPair pty;
  for (const LineSettings &line : refused) {
    uint32_t handle = 0;
    EXPECT_EQ(kPortLineRefused, Open(pty.deviceName(), &handle, line))
        << line.baudRate << " " << line.dataBits << " " << line.stopBits << " " << line.parity;
    EXPECT_EQ(0u, handle);
  }
  uint32_t handle = 0;
  EXPECT_EQ(kPortOk, Open(pty.deviceName(), &handle));
  EXPECT_EQ(kPortOk, ClosePort(handle));
}

TEST(PortHandle, OnlyPortsOpenedHereAreServed) {
  zyltest::PtyPair pty;
  uint32_t closed = 0;
  ASSERT_EQ(kPortOk, Open(pty.deviceName(), &closed));
  ASSERT_EQ(kPortOk, ClosePort(closed));
  // The master is a descriptor of this process but no port: it must stay untouched.
  const uint32_t foreign = static_cast<uint32_t>(pty.master()) + 1;
  for (uint32_t handle : {0u, 0xFFFFFFFFu, 4097u, closed, foreign}) {
    uint8_t byte = 0x55;
    uint32_t count = 77;
    EXPECT_EQ(kPortIoFailed, ReadBytes(handle, &byte, 1, &count)) << handle;
    EXPECT_EQ(0u, count);
    EXPECT_EQ(kPortIoFailed, WriteBytes(handle, &byte, 1, nullptr)) << handle;
    EXPECT_EQ(kPortNotOpened, FlushInput(handle)) << handle;
    EXPECT_EQ(0, SetReadTimeout(handle, 5)) << handle;
    EXPECT_EQ(kPortIoFailed, ClosePort(handle)) << handle;
  }
  EXPECT_NE(-1, fcntl(pty.master(), F_GETFD));
}

TEST_F(PortTest, SetReadTimeoutAnswersThePreviousOne) {
  EXPECT_EQ(100, SetReadTimeout(handle, 25));  // 1 s from the open
  EXPECT_EQ(25, SetReadTimeout(handle, 25));
  EXPECT_EQ(25, SetReadTimeout(handle, 3));
  EXPECT_EQ(3, SetReadTimeout(handle, INT32_MAX));
  EXPECT_EQ(214748364, SetReadTimeout(handle, 0));
  EXPECT_EQ(100, SetReadTimeout(handle, 7));  // 0 stood for the 1 s of the open
}

TEST_F(PortTest, ReadReturnsOnceAllBytesArrived) {
  SetReadTimeout(handle, 1000);  // 10 s: the read must not wait for it
  std::thread instrument([this] {
    pty.Send("AB");
    std::this_thread::sleep_for(milliseconds(30));
    pty.Send("CD");
  });
  const Read read = ReadFor(4);
  instrument.join();
  EXPECT_EQ(kPortOk, read.result);
  EXPECT_EQ("ABCD", read.bytes);
  EXPECT_LT(read.took, milliseconds(5000));
}

TEST_F(PortTest, ReadIsEightBitClean) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  pty.Send(all);
  EXPECT_EQ(all, ReadFor(256).bytes);
}

// The link reads replies one byte per call while the layer takes a burst from
// the kernel at once: every byte comes out once and in order, whatever the
// mix of one-byte and larger reads, also right after a write, and nothing is
// made up once the burst is used.
TEST_F(PortTest, BurstReadOneByteAtATimeComesOutWholeAndInOrder) {
  SetReadTimeout(handle, 5);
  std::string burst;
  for (int i = 0; i < 300; ++i) burst.push_back(static_cast<char>(i * 31));
  const uint8_t poll = 0x05;
  ASSERT_EQ(kPortOk, WriteBytes(handle, &poll, 1, nullptr));
  pty.Send(burst);
  ASSERT_TRUE(pty.WaitWaiting(static_cast<int>(burst.size())));
  std::string got;
  while (got.size() < 150) got += ReadFor(1).bytes;
  got += ReadFor(100).bytes;
  while (got.size() < burst.size()) {
    const Read read = ReadFor(1);
    ASSERT_EQ(kPortOk, read.result) << got.size();
    got += read.bytes;
  }
  EXPECT_TRUE(got == burst);
  const Read after = ReadFor(1);
  EXPECT_EQ(kPortIoFailed, after.result);
  EXPECT_EQ("", after.bytes);
}

// How long the wait lasts is the deadline's arithmetic (tests/unit/serial);
// here, that a silent line ends the read with nothing.
TEST_F(PortTest, SilentLineEndsTheReadAfterTheTimeOut) {
  SetReadTimeout(handle, 10);
  const Read read = ReadFor(1);
  EXPECT_EQ(kPortIoFailed, read.result);
  EXPECT_EQ("", read.bytes);
  EXPECT_LT(read.took, milliseconds(5000));
}

TEST_F(PortTest, ShortReplyEndsWithWhatArrived) {
  SetReadTimeout(handle, 5);
  pty.Send("xy");
  ASSERT_TRUE(pty.WaitWaiting(2));
  const Read read = ReadFor(5);
  EXPECT_EQ(kPortIoFailed, read.result);
  EXPECT_EQ("xy", read.bytes);
}

TEST_F(PortTest, TimeOutOfZeroOrBelowNeverWaitsForever) {
  for (int32_t timeout : {0, -1}) {
    SetReadTimeout(handle, timeout);
    const Read read = ReadFor(1);
    EXPECT_EQ(kPortIoFailed, read.result) << timeout;
    EXPECT_LT(read.took, milliseconds(5000)) << timeout;
  }
}

TEST_F(PortTest, HangUpEndsTheReadAtOnce) {
  SetReadTimeout(handle, 1000);
  pty.CloseMaster();
  const Read read = ReadFor(1);
  EXPECT_EQ(kPortIoFailed, read.result);
  EXPECT_LT(read.took, milliseconds(5000));
}

TEST_F(PortTest, FlushDiscardsWhatIsWaitingAndRestoresTheTimeOut) {
  for (int waiting : {0, 1, 512, 1000}) {
    SetReadTimeout(handle, 25);
    pty.Send(std::string(static_cast<size_t>(waiting), 'z'));
    ASSERT_TRUE(pty.WaitWaiting(waiting));
    EXPECT_EQ(kPortOk, FlushInput(handle)) << waiting;
    EXPECT_EQ(0, pty.Waiting()) << waiting;
    EXPECT_EQ(25, SetReadTimeout(handle, 25)) << waiting;
  }
  // What arrives after the flush is read as usual.
  pty.Send("Q");
  EXPECT_EQ("Q", ReadFor(1).bytes);
}

// Input already taken from the kernel (the rest of a burst of which one byte
// was read) is waiting input: a flush drops it, and so does closing the port,
// so that neither reaches the next reply.
TEST_F(PortTest, FlushAndCloseDropInputAlreadyTakenFromTheKernel) {
  SetReadTimeout(handle, 25);
  pty.Send("ABCDEF");
  ASSERT_TRUE(pty.WaitWaiting(6));
  ASSERT_EQ("A", ReadFor(1).bytes);
  EXPECT_EQ(kPortOk, FlushInput(handle));
  EXPECT_EQ(25, SetReadTimeout(handle, 25));
  pty.Send("QRS");
  ASSERT_TRUE(pty.WaitWaiting(3));
  EXPECT_EQ("Q", ReadFor(1).bytes);

  ASSERT_EQ(kPortOk, ClosePort(handle));
  ASSERT_EQ(kPortOk, Open(pty.deviceName(), &handle));
  pty.Send("T");
  EXPECT_EQ("T", ReadFor(1).bytes);
}

TEST_F(PortTest, FlushAfterHangUpReportsTheFailedRead) {
  pty.Send("abc");
  ASSERT_TRUE(pty.WaitWaiting(3));
  pty.CloseMaster();
  EXPECT_EQ(kPortNotOpened, FlushInput(handle));
}

TEST_F(PortTest, WriteSendsEveryByte) {
  const uint8_t message[] = {0x04, '0', '0', '1', '1', 'P', 'V', 0x05, 0x00, 0xFF};
  uint32_t written = 0;
  EXPECT_EQ(kPortOk, WriteBytes(handle, message, sizeof message, &written));
  EXPECT_EQ(sizeof message, written);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(message), sizeof message), pty.Receive(sizeof message));
  EXPECT_EQ(kPortOk, WriteBytes(handle, message, 1, nullptr));
  EXPECT_EQ("\x04", pty.Receive(1));
}

TEST_F(PortTest, LongWriteWaitsForRoomUntilAllIsWritten) {
  std::string message(64 * 1024, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread instrument([&] { received = pty.Receive(message.size()); });
  uint32_t written = 0;
  EXPECT_EQ(kPortOk, WriteBytes(handle, reinterpret_cast<const uint8_t *>(message.data()),
                                static_cast<uint32_t>(message.size()), &written));
  instrument.join();
  EXPECT_EQ(message.size(), written);
  EXPECT_TRUE(received == message);
}

// A peer that holds the line open and never reads: the write that finds no
// room ends (when is the deadline's rule, tests/unit/serial) and drops what
// it queued; once the peer reads again, writes go through whole.
TEST_F(PortTest, WriteToAPeerThatNeverReadsEnds) {
  SetReadTimeout(handle, 10);
  const std::string frame(1024, 'w');  // about 1.1 s on the wire at 9600 7E1
  PortResult result = kPortOk;
  milliseconds took{};
  for (int i = 0; i < 1000 && result == kPortOk; ++i) {
    const auto start = Clock::now();
    result = WriteBytes(handle, reinterpret_cast<const uint8_t *>(frame.data()), 1024, nullptr);
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
  EXPECT_TRUE(result == kPortShortWrite || result == kPortIoFailed) << result;
  EXPECT_LT(took, milliseconds(10000));

  while (!pty.Receive(1 << 20, 200).empty()) {
  }
  const uint8_t poll[] = {0x04, '0', '0', '1', '1', 'P', 'V', 0x05};
  EXPECT_EQ(kPortOk, WriteBytes(handle, poll, sizeof poll, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(poll), sizeof poll), pty.Receive(sizeof poll));
}

// A peer that sends without a pause cannot hold a discard: it ends within
// its bound (about 150 ms), keeps the read time-out, and what comes after
// the peer stopped is read as usual.
TEST_F(PortTest, FlushAgainstAStreamingPeerEndsWithinItsBound) {
  SetReadTimeout(handle, 25);
  const int flags = fcntl(pty.master(), F_GETFL);
  ASSERT_EQ(0, fcntl(pty.master(), F_SETFL, flags | O_NONBLOCK));
  std::atomic<bool> streaming{true};
  std::thread peer([&] {
    const std::string chunk(256, 's');
    while (streaming) {
      pollfd out{pty.master(), POLLOUT, 0};
      if (poll(&out, 1, 10) > 0 && write(pty.master(), chunk.data(), chunk.size()) < 0) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
  });
  ASSERT_TRUE(pty.WaitWaiting(1024));
  const auto start = Clock::now();
  EXPECT_EQ(kPortOk, FlushInput(handle));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  streaming = false;
  peer.join();
  ASSERT_EQ(0, fcntl(pty.master(), F_SETFL, flags));

  // The pseudo-terminal hands over what the peer wrote last a little later.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(kPortOk, FlushInput(handle));
  EXPECT_EQ(25, SetReadTimeout(handle, 25));
  pty.Send("Q");
  EXPECT_EQ("Q", ReadFor(1).bytes);
}

TEST(PortPause, WaitsAtLeastTheTime) {
  const auto start = Clock::now();
  PauseMs(30);
  EXPECT_GE(Clock::now() - start, milliseconds(30));
}

}  // namespace
