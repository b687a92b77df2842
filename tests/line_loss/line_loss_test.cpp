// A lost line: the device is pulled (the pseudo-terminal's master closes, as
// when a USB adapter comes out) between operations, during a read and during
// a write. The driver answers 2 with its messages, spends next to no CPU
// while it fails (a hang-up must be an error, never a busy loop), and once
// the device is back ReOpenCom, or CloseCom then ReOpenCom, gives a working
// line again, with no descriptor left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "line_settings.h"
#include "log_capture.h"
#include "pluggable_device.h"
#include "serial/port.h"
#include "zyltorm/driver_interface.h"

namespace {

using zyltest::LogLine;
using zyltest::PluggableDevice;
using Log = std::vector<LogLine>;

constexpr char kAddress[] = "01 PVF";
constexpr float kValue = 12.5f;
// The CPU a failing transaction may spend on the host's thread: it sleeps
// through its pauses and gets errors at once, so this is far above need.
constexpr double kCpuBoundSeconds = 0.25;

int32_t Call(uint32_t code, DeviceContext *context, void *record = nullptr) {
  ZylRequest request{context, code, 0, 0, record};
  return ZylMain(&request);
}

std::string Block(const std::string &text) {
  char bcc = '\x03';
  for (char c : text) bcc ^= c;
  return "\x02" + text + "\x03" + bcc;
}

bool IsPoll(const std::string &message) { return message.back() == '\x05'; }

// An instrument holding one float parameter, PV, at 12.5; writes are acknowledged.
PluggableDevice::Answer Healthy(const std::string &message) {
  return {IsPoll(message) ? Block("PV12.5") : std::string("\x06"), false};
}

double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double CpuSecondsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count;
}

Log Tries(const char *format, int first, int last) {
  Log log;
  for (int retry = first; retry <= last; ++retry) {
    char text[128];
    std::snprintf(text, sizeof text, format, retry, kAddress);
    log.push_back({8, text});
  }
  return log;
}

Log Joined(std::initializer_list<Log> parts) {
  Log all;
  for (const Log &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kReadSendFailed[] = "ZYLTA> DoRead() error sending data, retry %d '%s'";
const char kReadReceiveFailed[] = "ZYLTA> DoRead() error receiving data, retry %d '%s'";
const char kWriteSendFailed[] = "ZYLTA> DoWrite() error sending write request, retry %d '%s'";
const char kWriteAckFailed[] = "ZYLTA> DoWrite() timeout/error reading ACK, retry %d '%s'";
const LogLine kReadFailed{8, "ZYLTA> SingleRead() , ret val is 2"};
const LogLine kWriteFailed{8, "ZYLTA> SingleWrite() , ret val is 2"};

class LineLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    device.PlugIn(Healthy);
    descriptors = OpenDescriptors();
    PortSettings settings{};
    std::strncpy(settings.portName, device.path().c_str(), sizeof settings.portName - 1);
    settings.portEnabled = 1;
    settings.readTimeout = 10;  // 100 ms
    settings.line = zyltest::Line(9600, 7, zyltest::Parity::Even);
    ASSERT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings));
    ParseRecord parse{};
    parse.addressString = kAddress;
    parse.memType = ZYL_MEM_FLOAT;
    ASSERT_EQ(0, Call(ZYL_OP_SINGLE_ADDRESS_PARSER, context.get(), &parse));
    gate.addressString = kAddress;
    gate.gateAddress = parse.gateAddress;
    gate.memType = ZYL_MEM_FLOAT;
    gate.elementCount = 1;
    gate.valuePtr = &cell;
  }
  void TearDown() override { Call(ZYL_OP_CLOSE_COM, context.get()); }

  // The operation's result, its messages, and the CPU it took.
  struct Outcome {
    int32_t result;
    Log log;
    double cpuSeconds;
  };
  Outcome Run(uint32_t code) {
    log.clear();
    const double before = CpuSecondsOfThisThread();
    const int32_t result = Call(code, context.get(), &gate);
    return {result, log.lines(), CpuSecondsOfThisThread() - before};
  }

  // A read and a write that work: the line is usable.
  void ExpectWorkingLine() {
    cell = 0;
    EXPECT_EQ(0, Call(ZYL_OP_SINGLE_READ, context.get(), &gate));
    EXPECT_EQ(kValue, cell);
    EXPECT_EQ(0, Call(ZYL_OP_SINGLE_WRITE, context.get(), &gate));
  }

  PluggableDevice device;
  std::unique_ptr<DeviceContext> context = std::make_unique<DeviceContext>();
  GateRecord gate{};
  float cell = 0;
  size_t descriptors = 0;
  zyltest::LogCapture log;
};

TEST_F(LineLoss, PulledBetweenOperationsThenReOpenCom) {
  ExpectWorkingLine();
  device.Pull();

  const Outcome read = Run(ZYL_OP_SINGLE_READ);
  EXPECT_EQ(2, read.result);
  EXPECT_EQ(Joined({Tries(kReadSendFailed, 1, 4), {kReadFailed}}), read.log);
  EXPECT_LT(read.cpuSeconds, kCpuBoundSeconds);

  const Outcome write = Run(ZYL_OP_SINGLE_WRITE);
  EXPECT_EQ(2, write.result);
  EXPECT_EQ(Joined({Tries(kWriteSendFailed, 1, 4), {kWriteFailed}}), write.log);
  EXPECT_LT(write.cpuSeconds, kCpuBoundSeconds);

  // Back under the same name: the old handle still names the pulled device
  // until the host reopens.
  device.PlugIn(Healthy);
  EXPECT_EQ(2, Run(ZYL_OP_SINGLE_READ).result);
  log.clear();
  EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
  ExpectWorkingLine();

  // ReOpenCom let go of the pulled device's descriptor.
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(LineLoss, PulledDuringAReadThenCloseComAndReOpenCom) {
  // The instrument answers the poll with the start of its reply and is gone.
  device.SetHandler([](const std::string &message) {
    return IsPoll(message) ? PluggableDevice::Answer{"\x02PV1", true} : Healthy(message);
  });
  const Outcome read = Run(ZYL_OP_SINGLE_READ);
  EXPECT_TRUE(device.pulled());
  EXPECT_EQ(2, read.result);
  EXPECT_EQ(Joined({Tries(kReadReceiveFailed, 1, 1), Tries(kReadSendFailed, 2, 4), {kReadFailed}}), read.log);
  EXPECT_LT(read.cpuSeconds, kCpuBoundSeconds);

  device.PlugIn(Healthy);
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
  ExpectWorkingLine();
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(LineLoss, PulledDuringAWriteThenReOpenCom) {
  // The write message arrives, the acknowledgement never leaves.
  device.SetHandler([](const std::string &message) {
    return IsPoll(message) ? Healthy(message) : PluggableDevice::Answer{"", true};
  });
  cell = kValue;
  const Outcome write = Run(ZYL_OP_SINGLE_WRITE);
  EXPECT_TRUE(device.pulled());
  EXPECT_EQ(2, write.result);
  EXPECT_EQ(Joined({Tries(kWriteAckFailed, 1, 1), Tries(kWriteSendFailed, 2, 4), {kWriteFailed}}), write.log);
  EXPECT_LT(write.cpuSeconds, kCpuBoundSeconds);

  device.PlugIn(Healthy);
  EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
  ExpectWorkingLine();
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// WarmStart and CloseCom on a pulled device complete as usual; a reopen
// while the device is still out fails with 2 and leaves nothing open.
TEST_F(LineLoss, LifecycleOnAPulledDevice) {
  device.Pull();
  EXPECT_EQ(0, Call(ZYL_OP_WARM_START, context.get()));
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  log.clear();
  EXPECT_EQ(2, Call(ZYL_OP_REOPEN_COM, context.get()));
  EXPECT_EQ((Log{{32, "ZYLTA> OpenCom() exited with error"}, {32, "ZYLTA> ReOpenCom() exited 2"}}), log.lines());
  EXPECT_EQ(0u, context->portHandle);

  device.PlugIn(Healthy);
  EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
  ExpectWorkingLine();
}

// On a hung-up pseudo-terminal a read gets end of file (0 bytes) and poll
// reports the hang-up at once. The port layer takes both as a failed read:
// with a read time-out of 10 s, a read, a flush and a write all fail at once,
// without waiting the time-out out and without spinning through it.
TEST(HungUpPort, ReadFlushAndWriteFailAtOnce) {
  zyltest::PtyPair pty;
  char name[ZYL_PORT_NAME_SIZE];
  pty.NameInto(name);
  uint32_t handle = 0;
  ASSERT_EQ(zyltorm::serial::kPortOk, zyltorm::serial::OpenPort(name, zyltest::Line(9600, 8, zyltest::Parity::None), 0, &handle));
  zyltorm::serial::SetReadTimeout(handle, 1000);
  pty.CloseMaster();

  const double wallBefore = WallSeconds();
  const double cpuBefore = CpuSecondsOfThisThread();
  uint8_t byte = 0;
  uint32_t count = 99;
  EXPECT_EQ(zyltorm::serial::kPortIoFailed, zyltorm::serial::ReadBytes(handle, &byte, 1, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(zyltorm::serial::kPortNotOpened, zyltorm::serial::FlushInput(handle));
  EXPECT_EQ(zyltorm::serial::kPortIoFailed, zyltorm::serial::WriteBytes(handle, &byte, 1, &count));
  EXPECT_LT(WallSeconds() - wallBefore, 5.0) << "a hang-up waited for the read time-out";
  EXPECT_LT(CpuSecondsOfThisThread() - cpuBefore, kCpuBoundSeconds);
  EXPECT_EQ(zyltorm::serial::kPortOk, zyltorm::serial::ClosePort(handle));
}

}  // namespace
