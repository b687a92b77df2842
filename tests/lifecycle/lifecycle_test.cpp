// The lifecycle operations through ZylMain, on real pseudo-terminals: the
// messages in order with their levels, the results, and the DeviceContext
// fields after each step. The ended flag is tested in child processes only,
// since it ends the driver for the whole process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_check.h"
#include "log_capture.h"
#include "pty_pair.h"
#include "serial/port.h"
#include "zyltorm/driver_interface.h"

namespace {

using zyltest::LogLine;
using Log = std::vector<LogLine>;

// The line every test opens with unless it passes its own: 9600 baud, 7 data bits, stopBits 0 and
// parity 2. These are the same four values GetZylInfo reports as defaultLine, so a context whose
// line matches them shows the settings came from the record.
constexpr LineSettings kDefaultLine{9600, 7, 0, 2};
// Every byte of a fresh context is set to this value, so a field the driver never writes keeps a
// pattern the tests can see. A four-byte handle left alone reads 0xA5A5A5A5, never the 0 of a
// closed port.
constexpr uint8_t kUnstarted = 0xA5;  // what a host's area may hold before ColdStart

// Takes the code before the context, the reverse of the ZylRequest field order. It fills the two
// middle words with fixed nonzero values, so no lifecycle operation may rely on them being 0. The
// record defaults to null for operations that take none.
int32_t Call(uint32_t code, DeviceContext *context, void *record = nullptr) {
  ZylRequest request{context, code, 0xDEADBEEF, 0xFEEDFACE, record};
  return ZylMain(&request);
}

// The memset covers the whole struct at once, padding included, and the byte comparisons below
// read every one of those bytes.
std::unique_ptr<DeviceContext> UnstartedContext() {
  auto context = std::make_unique<DeviceContext>();
  std::memset(context.get(), kUnstarted, sizeof(DeviceContext));
  return context;
}

// The default readTimeout of 25 is in units of 10 ms, so 250 ms. CopyName places the device name
// in the fixed-size portName field.
PortSettings Settings(const std::string &name, int32_t readTimeout = 25, uint32_t portEnabled = 1,
                      LineSettings line = kDefaultLine) {
  PortSettings settings{};
  zyltest::PtyPair::CopyName(name, settings.portName);
  settings.portEnabled = portEnabled;
  settings.readTimeout = readTimeout;
  settings.line = line;
  return settings;
}

// PortChange carries no enabled flag. In the tests below, a readTimeout of 0 or -1 and a baudRate
// of 0 ask ChangeZylParams to keep the stored values.
PortChange Change(const std::string &name, int32_t readTimeout, LineSettings line) {
  PortChange change{};
  zyltest::PtyPair::CopyName(name, change.portName);
  change.readTimeout = readTimeout;
  change.line = line;
  return change;
}

// Bounded at 12 because a name may fill the whole field with no terminator, as "/dev/ttyZZZ9"
// does; strlen would run past it.
std::string NameOf(const ComSettings &com) { return std::string(com.portName, strnlen(com.portName, 12)); }

bool SameLine(const LineSettings &a, const LineSettings &b) {
  return a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.stopBits == b.stopBits && a.parity == b.parity;
}

// OpenCom logs the new handle in decimal, so the expected line is built from the handle the
// context ends up with. Level 8 marks ordinary messages and 32 the open error.
LogLine OpenComOk(uint32_t handle) { return {8, "ZYLTA> OpenCom() exited OK, file handle " + std::to_string(handle)}; }
const LogLine kOpenComError{32, "ZYLTA> OpenCom() exited with error"};
const LogLine kColdStartExited{8, "ZYLTA> ColdStart() exited, 0"};
const LogLine kCloseComExited0{8, "ZYLTA> CloseCom() exited 0"};

// The read time-out a port runs with, in units of 10 ms (and set back).
int32_t PortReadTimeout(uint32_t handle) {
  // SetReadTimeout returns the value it replaces, so setting 1 reads the current timeout and the
  // second call restores it. A port at 25 returns 25, runs briefly at 1, then is back at 25.
  const int32_t timeout = zyltorm::serial::SetReadTimeout(handle, 1);
  zyltorm::serial::SetReadTimeout(handle, timeout);
  return timeout;
}

// Whether the device is free: another open succeeds (and is closed again).
bool DeviceFree(const std::string &name) {
  char field[ZYL_PORT_NAME_SIZE];
  zyltest::PtyPair::CopyName(name, field);
  uint32_t handle = 0;
  // Opened with the default line and timeout 0. The tests rely on this open failing while the
  // driver still holds the device, so a true result means the driver has let it go.
  if (zyltorm::serial::OpenPort(field, kDefaultLine, 0, &handle) != 0) return false;
  return zyltorm::serial::ClosePort(handle) == 0;
}

// Each test gets its own pty, a context filled with kUnstarted and a log capture. TearDown calls
// CloseCom so a port a test leaves open is released; with a handle of 0 that call does nothing and
// answers 0.
class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override { Call(ZYL_OP_CLOSE_COM, context.get()); }

  // ColdStart on the fixture's pty; the log is cleared afterwards.
  void StartOnPty() {
    // Asserts a nonzero handle so the following steps start from an open port, then clears the log
    // so each test sees only the lines of its own calls.
    PortSettings settings = Settings(pty.deviceName());
    ASSERT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings));
    ASSERT_NE(0u, context->portHandle);
    log.clear();
  }

  zyltest::PtyPair pty;
  std::unique_ptr<DeviceContext> context = UnstartedContext();
  zyltest::LogCapture log;
};

TEST(GetZylInfo, DescribesTheDriverWithoutAContext) {
  zyltest::LogCapture log;
  DriverInfo info{};
  std::memset(&info, 0xEE, sizeof info);
  // 0x1 is not a usable address, so success shows GetZylInfo works without a context. The 0xEE
  // fill makes any field it leaves unwritten fail the checks below.
  EXPECT_EQ(0, Call(ZYL_OP_GET_ZYL_INFO, reinterpret_cast<DeviceContext *>(0x1), &info));
  EXPECT_EQ(70u, info.driverCode);
  EXPECT_STREQ("Eurotherm", info.makerName);
  EXPECT_EQ(4639u, info.contextSize);
  EXPECT_EQ(4u, info.auxValue1);
  EXPECT_EQ(3u, info.auxValue2);
  EXPECT_EQ(9600, info.defaultLine.baudRate);
  EXPECT_EQ(7, info.defaultLine.dataBits);
  EXPECT_EQ(0, info.defaultLine.stopBits);
  EXPECT_EQ(2, info.defaultLine.parity);

  // The banner is a backspace and newline, a border of 71 bytes between two framing bytes, a title
  // line between two framing bytes, and a closing border. Counted: 2 + 1 + 71 + 2 = 76, plus 73
  // for the last line, leaves 74 for the middle, so the title text is 71 characters like the
  // border. The size assertion catches a miscounted literal before the comparison.
  const std::string border(71, '\xCD');
  const std::string banner = std::string("\x08\n") + "\xC9" + border + "\xBB\n" + "\xBA" +
                             "  ZYLTA:  Eurotherm Bisync ascii protocol              (32-bit driver) " + "\xBA\n" +
                             "\xC8" + border + "\xBC";
  ASSERT_EQ(223u, banner.size());
  EXPECT_EQ(banner, std::string(info.banner));
  EXPECT_EQ((Log{{8, "ZYLTA> GetZylInfo() exited"}}), log.lines());
}

TEST(GetZylInfo, WithoutRecordRefusesInsteadOfCrashing) {
  zyltest::LogCapture log;
  // A null record makes it answer 1 instead of writing through the pointer. The null context is
  // not the cause, as the test above passes a bad context and succeeds.
  EXPECT_EQ(1, Call(ZYL_OP_GET_ZYL_INFO, nullptr, nullptr));
  EXPECT_EQ((Log{{8, "ZYLTA> GetZylInfo() no parameter record"}}), log.lines());
}

TEST(LifecycleAdapters, MissingContextOrRecordIsRefused) {
  zyltest::LogCapture log;
  const struct {
    uint32_t code;
    const char *name;
  } operations[] = {{1, "ColdStart"}, {2, "WarmStart"}, {11, "EndZyl"},
                    {12, "CloseCom"}, {13, "ReOpenCom"}, {15, "ChangeZylParams"}};
  // These six codes need a device context. With none, each answers 1 and logs its own name, so the
  // message shows which adapter refused.
  for (const auto &operation : operations) {
    log.clear();
    EXPECT_EQ(1, Call(operation.code, nullptr)) << operation.name;
    EXPECT_EQ((Log{{8, std::string("ZYLTA> ") + operation.name + "() no device context"}}), log.lines());
  }
  auto context = UnstartedContext();
  // ColdStart (1) and ChangeZylParams (15) also need a record. Only the tail of the message is
  // checked because the name in front differs between the two.
  for (uint32_t code : {1u, 15u}) {
    log.clear();
    EXPECT_EQ(1, Call(code, context.get(), nullptr));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_NE(std::string::npos, log.lines()[0].text.find("() no parameter record"));
  }
}

TEST_F(Lifecycle, ColdStartOpensThePort) {
  PortSettings settings = Settings(pty.deviceName(), 25);
  EXPECT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings));
  const uint32_t handle = context->portHandle;
  ASSERT_NE(0u, handle);
  // Four lines in order: version, OpenCom, the port-opened line naming the device and handle, and
  // the exit line.
  ASSERT_EQ(4u, log.lines().size());
  EXPECT_EQ(8, log.lines()[0].level);
  // The version line carries the build date and time, which change with every build, so only its
  // shape is matched.
  EXPECT_TRUE(std::regex_match(log.lines()[0].text,
                               std::regex("ZYLTA> version compiled on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                                          "at time [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
      << log.lines()[0].text;
  EXPECT_EQ(OpenComOk(handle), log.lines()[1]);
  EXPECT_EQ((LogLine{8, "ZYLTA> ColdStart() port " + pty.deviceName() + " opened, file handle " +
                            std::to_string(handle)}),
            log.lines()[2]);
  EXPECT_EQ(kColdStartExited, log.lines()[3]);

  // The timeout is stored in the context and also applied to the open port. stationCount starts at
  // 0, and the handshake is 0x0303 after a start.
  EXPECT_EQ(25, context->readTimeout);
  EXPECT_EQ(25, PortReadTimeout(handle));
  EXPECT_EQ(0, context->stationCount);
  EXPECT_EQ(pty.deviceName(), NameOf(context->com));
  EXPECT_TRUE(SameLine(kDefaultLine, context->com.line));
  EXPECT_EQ(0x0303, context->com.handshake);
}

TEST_F(Lifecycle, ColdStartOnNoCommunicationNamesOpensNothing) {
  // NULLDEV and NUL both count as no communication, and both log the NULLDEV text. The context is
  // remade each round so the second name also starts from unstarted bytes.
  for (const std::string name : {"NULLDEV", "NUL"}) {
    context = UnstartedContext();
    log.clear();
    PortSettings settings = Settings(name, 40);
    EXPECT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings)) << name;
    // Three lines: version, the no-communication line, and exit. There is no OpenCom line because
    // nothing is opened, yet the name, line and timeout are still stored.
    ASSERT_EQ(3u, log.lines().size());
    EXPECT_EQ((LogLine{8, "ZYLTA> ColdStart() NULLDEV => no communication"}), log.lines()[1]);
    EXPECT_EQ(kColdStartExited, log.lines()[2]);
    EXPECT_EQ(0u, context->portHandle);
    EXPECT_EQ(0, context->stationCount);
    EXPECT_EQ(40, context->readTimeout);
    EXPECT_EQ(name, NameOf(context->com));
    EXPECT_TRUE(SameLine(kDefaultLine, context->com.line));

    log.clear();
    // With a stored no-communication name, ReOpenCom also opens nothing and answers 0.
    EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
    EXPECT_EQ((Log{{8, "ZYLTA> ReOpenCom() NULLDEV => no communications"}, {8, "ZYLTA> ReOpenCom() exited 0"}}),
              log.lines());
    EXPECT_EQ(0u, context->portHandle);
  }
}

TEST_F(Lifecycle, ColdStartWithPortDisabledLeavesTheSettingsAlone) {
  // With portEnabled 0, ColdStart answers 0 and sets readTimeout and stationCount. The com block
  // keeps every unstarted byte, and the device is never opened.
  PortSettings settings = Settings(pty.deviceName(), 30, 0);
  EXPECT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings));
  ASSERT_EQ(2u, log.lines().size());
  EXPECT_EQ(kColdStartExited, log.lines()[1]);
  EXPECT_EQ(0u, context->portHandle);
  EXPECT_EQ(0, context->stationCount);
  EXPECT_EQ(30, context->readTimeout);
  const auto *com = reinterpret_cast<const uint8_t *>(&context->com);
  EXPECT_EQ(std::vector<uint8_t>(sizeof(ComSettings), kUnstarted), std::vector<uint8_t>(com, com + sizeof(ComSettings)));
  EXPECT_TRUE(DeviceFree(pty.deviceName()));
}

TEST_F(Lifecycle, ColdStartThatCannotOpenFailsWithOne) {
  // Lower case is a device name like any other, and a name may fill the field.
  for (const std::string name : {"ttyNOSUCH", "nulldev", "/dev/ttyZZZ9"}) {
    context = UnstartedContext();
    log.clear();
    PortSettings settings = Settings(name);
    // A failed open makes ColdStart answer 1 and log both the OpenCom error and the device name.
    // The com block stays unstarted, so the failed name is not stored.
    EXPECT_EQ(1, Call(ZYL_OP_COLD_START, context.get(), &settings)) << name;
    ASSERT_EQ(3u, log.lines().size());
    EXPECT_EQ(kOpenComError, log.lines()[1]);
    EXPECT_EQ((LogLine{8, "ZYLTA> ColdStart() unable to open " + name + " port"}), log.lines()[2]);
    EXPECT_EQ(0u, context->portHandle);
    EXPECT_EQ(0, context->stationCount);
    const auto *com = reinterpret_cast<const uint8_t *>(&context->com);
    EXPECT_EQ(std::vector<uint8_t>(sizeof(ComSettings), kUnstarted),
              std::vector<uint8_t>(com, com + sizeof(ComSettings)));
  }
}

TEST_F(Lifecycle, SecondColdStartReleasesTheOpenPortFirst) {
  StartOnPty();
  PortSettings settings = Settings(pty.deviceName(), 12);
  // The same pty opens again only if the first handle was released, since DeviceFree shows the
  // device cannot be opened twice. The log still has four lines, so that release writes no
  // CloseCom line. The new timeout of 12 reaches the new port.
  EXPECT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &settings));
  ASSERT_NE(0u, context->portHandle);
  ASSERT_EQ(4u, log.lines().size());
  EXPECT_EQ(OpenComOk(context->portHandle), log.lines()[1]);
  EXPECT_EQ(12, PortReadTimeout(context->portHandle));
}

TEST_F(Lifecycle, WarmStartDiscardsPendingInput) {
  // On a line with nothing open, WarmStart still answers 0 and logs its one line.
  PortSettings nothing = Settings("NULLDEV");
  ASSERT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &nothing));
  log.clear();
  EXPECT_EQ(0, Call(ZYL_OP_WARM_START, context.get()));
  EXPECT_EQ((Log{{8, "ZYLTA> WarmStart() exited, 0"}}), log.lines());

  StartOnPty();
  // "stale reply" is 11 bytes. Waiting until all 11 are pending ensures WarmStart has input to
  // discard; Waiting 0 afterwards shows it discarded it, with the timeout unchanged.
  pty.Send("stale reply");
  ASSERT_TRUE(pty.WaitWaiting(11));
  EXPECT_EQ(0, Call(ZYL_OP_WARM_START, context.get()));
  EXPECT_EQ((Log{{8, "ZYLTA> WarmStart() exited, 0"}}), log.lines());
  EXPECT_EQ(0, pty.Waiting());
  EXPECT_EQ(25, PortReadTimeout(context->portHandle));
}

TEST_F(Lifecycle, CloseComClosesOrKeepsTheHandleItCouldNotClose) {
  StartOnPty();
  const uint32_t handle = context->portHandle;
  // A successful close zeroes the handle and frees the device.
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ((Log{kCloseComExited0}), log.lines());
  EXPECT_EQ(0u, context->portHandle);
  EXPECT_TRUE(DeviceFree(pty.deviceName()));

  log.clear();
  EXPECT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));  // nothing open
  EXPECT_EQ((Log{kCloseComExited0}), log.lines());

  log.clear();
  context->portHandle = handle;  // no longer a port: the close fails
  EXPECT_EQ(2, Call(ZYL_OP_CLOSE_COM, context.get()));
  EXPECT_EQ((Log{{8, "ZYLTA> CloseCom() exited 2"}}), log.lines());
  EXPECT_EQ(handle, context->portHandle);
  // Cleared so TearDown's CloseCom does not try the stale handle again.
  context->portHandle = 0;
}

TEST_F(Lifecycle, ReOpenComOpensAClosedPortWithTheLineSettings) {
  StartOnPty();
  ASSERT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  log.clear();
  // ReOpenCom takes no record: it opens the name, line and timeout that ColdStart kept in the
  // context, and logs only the OpenCom line and its exit.
  EXPECT_EQ(0, Call(ZYL_OP_REOPEN_COM, context.get()));
  ASSERT_NE(0u, context->portHandle);
  EXPECT_EQ((Log{OpenComOk(context->portHandle), {8, "ZYLTA> ReOpenCom() exited 0"}}), log.lines());
  EXPECT_EQ(25, PortReadTimeout(context->portHandle));
  EXPECT_EQ(0x0303, context->com.handshake);
}

TEST_F(Lifecycle, ReOpenComOfAnOpenPortIsRefusedAndKeepsIt) {
  StartOnPty();
  const uint32_t handle = context->portHandle;
  // The driver attempts the open anyway, and the second open of the held device fails. The failure
  // is logged at level 32 and answers 2, with the old handle kept.
  EXPECT_EQ(2, Call(ZYL_OP_REOPEN_COM, context.get()));
  EXPECT_EQ((Log{kOpenComError, {32, "ZYLTA> ReOpenCom() exited 2"}}), log.lines());
  EXPECT_EQ(handle, context->portHandle);
  const uint8_t eot = 0x04;
  EXPECT_EQ(0, zyltorm::serial::WriteBytes(handle, &eot, 1, nullptr));  // the old port still works
  EXPECT_EQ("\x04", pty.Receive(1));
}

TEST_F(Lifecycle, ReOpenComThatCannotOpenFailsWithTwo) {
  PortSettings settings = Settings("ttyNOSUCH");
  // The failed ColdStart stores no name, so ChangeZylParams puts ttyNOSUCH into the context. That
  // call fails too (2) but keeps the settings, which gives ReOpenCom a name to retry.
  ASSERT_EQ(1, Call(ZYL_OP_COLD_START, context.get(), &settings));
  PortChange change = Change("ttyNOSUCH", 0, kDefaultLine);
  ASSERT_EQ(2, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  log.clear();
  EXPECT_EQ(2, Call(ZYL_OP_REOPEN_COM, context.get()));
  EXPECT_EQ((Log{kOpenComError, {32, "ZYLTA> ReOpenCom() exited 2"}}), log.lines());
  EXPECT_EQ(0u, context->portHandle);
}

TEST_F(Lifecycle, ChangeZylParamsOpensAnIdleLineWithTheNewSettings) {
  PortSettings nothing = Settings("NULLDEV", 25);
  ASSERT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &nothing));
  log.clear();
  // From an idle NULLDEV line, ChangeZylParams opens the new device at once. The termios speed
  // confirms that 19200 baud reached the pty, not just the context.
  const LineSettings line{19200, 8, 0, 0};
  PortChange change = Change(pty.deviceName(), 40, line);
  EXPECT_EQ(0, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  ASSERT_NE(0u, context->portHandle);
  EXPECT_EQ((Log{OpenComOk(context->portHandle)}), log.lines());  // no message of its own
  EXPECT_EQ(40, context->readTimeout);
  EXPECT_EQ(40, PortReadTimeout(context->portHandle));
  EXPECT_EQ(pty.deviceName(), NameOf(context->com));
  EXPECT_TRUE(SameLine(line, context->com.line));
  const termios state = pty.LineState();
  EXPECT_EQ(B19200, cfgetospeed(&state));
}

TEST_F(Lifecycle, ChangeZylParamsKeepsTimeOutForZeroOrMinusOneAndLineForBaudZero) {
  // 0 and -1 both keep the stored timeout, and baudRate 0 keeps the whole stored line even though
  // the other three fields are nonzero. Each round starts idle on NUL and closes at the end, so
  // the next round can open the pty again.
  for (int32_t keep : {0, -1}) {
    PortSettings nothing = Settings("NUL", 25);
    ASSERT_EQ(0, Call(ZYL_OP_COLD_START, context.get(), &nothing));
    PortChange change = Change(pty.deviceName(), keep, {0, 8, 2, 1});
    EXPECT_EQ(0, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change)) << keep;
    EXPECT_EQ(25, context->readTimeout) << keep;
    EXPECT_TRUE(SameLine(kDefaultLine, context->com.line)) << keep;
    EXPECT_EQ(pty.deviceName(), NameOf(context->com));
    EXPECT_EQ(25, PortReadTimeout(context->portHandle));
    ASSERT_EQ(0, Call(ZYL_OP_CLOSE_COM, context.get()));
  }
}

TEST_F(Lifecycle, ChangeZylParamsToAnotherPortClosesTheOldOne) {
  StartOnPty();
  zyltest::PtyPair other;
  // Timeout 0 and baud 0 keep everything but the name. The log order shows the old port is closed
  // before the new one is opened.
  PortChange change = Change(other.deviceName(), 0, {0, 0, 0, 0});
  EXPECT_EQ(0, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  ASSERT_NE(0u, context->portHandle);
  EXPECT_EQ((Log{kCloseComExited0, OpenComOk(context->portHandle)}), log.lines());
  EXPECT_TRUE(DeviceFree(pty.deviceName()));
  EXPECT_FALSE(DeviceFree(other.deviceName()));
}

TEST_F(Lifecycle, ChangeZylParamsToNoCommunicationClosesThePort) {
  StartOnPty();
  PortChange change = Change("NUL", 0, {0, 0, 0, 0});
  // Switching to NUL closes the port, stores the name and opens nothing, yet answers 0.
  EXPECT_EQ(0, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  EXPECT_EQ((Log{kCloseComExited0, {8, "ZYLTA> ChangeZylParams() NULLDEV => no communications"}}), log.lines());
  EXPECT_EQ(0u, context->portHandle);
  EXPECT_EQ("NUL", NameOf(context->com));
  EXPECT_TRUE(DeviceFree(pty.deviceName()));
}

TEST_F(Lifecycle, ChangeZylParamsToAPortThatCannotOpenLeavesTheLineIdle) {
  StartOnPty();
  PortChange change = Change("ttyNOSUCH", 0, {0, 0, 0, 0});
  // The old port is closed first, so when the new open fails the line is left with no port at all
  // and answers 2.
  EXPECT_EQ(2, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  EXPECT_EQ((Log{kCloseComExited0, kOpenComError, {8, "ZYLTA> ChangeZylParams() exited 2"}}), log.lines());
  EXPECT_EQ(0u, context->portHandle);
  EXPECT_TRUE(DeviceFree(pty.deviceName()));
}

TEST_F(Lifecycle, ChangeZylParamsOnTheOpenPortIsRefusedButStoresTheSettings) {
  StartOnPty();
  const uint32_t handle = context->portHandle;
  const LineSettings line{4800, 8, 0, 1};
  // With the same device name, no CloseCom line appears, so the driver opens the device it still
  // holds and that open fails with 2. The running port's handle is kept.
  PortChange change = Change(pty.deviceName(), 70, line);
  EXPECT_EQ(2, Call(ZYL_OP_CHANGE_ZYL_PARAMS, context.get(), &change));
  EXPECT_EQ((Log{kOpenComError, {8, "ZYLTA> ChangeZylParams() exited 2"}}), log.lines());
  EXPECT_EQ(handle, context->portHandle);
  EXPECT_EQ(25, PortReadTimeout(handle));  // the old port keeps its settings
  EXPECT_EQ(70, context->readTimeout);      // the new ones wait for the next open
  EXPECT_TRUE(SameLine(line, context->com.line));
}

// EndZyl closes the line's port and ends the driver: from then on every
// request on every line answers 0 and does nothing.
void EndThenEverythingIsInert(bool withPort) {
  // Runs inside an EXPECT_EXIT child, so ending the driver cannot reach other tests. With withPort
  // false the line starts on NULLDEV, and the unused pty is free either way.
  zyltest::PtyPair pty;
  auto context = UnstartedContext();
  PortSettings settings = Settings(withPort ? pty.deviceName() : "NULLDEV");
  CHILD_CHECK(Call(ZYL_OP_COLD_START, context.get(), &settings) == 0);
  zyltest::LogCapture log;
  // EndZyl logs a CloseCom line even when nothing was open, then its own exit line, and answers 0.
  CHILD_CHECK(Call(ZYL_OP_END_ZYL, context.get()) == 0);
  CHILD_CHECK((log.lines() == Log{kCloseComExited0, {8, "ZYLTA> EndZyl() exited, 0"}}));
  CHILD_CHECK(context->portHandle == 0);
  CHILD_CHECK(DeviceFree(pty.deviceName()));

  log.clear();
  // After the end, a ColdStart with the same settings answers 0 but opens nothing.
  CHILD_CHECK(Call(ZYL_OP_COLD_START, context.get(), &settings) == 0);
  CHILD_CHECK(context->portHandle == 0);
  CHILD_CHECK(DeviceFree(pty.deviceName()));  // nothing was opened
  // An unknown code 99, and code 0xFFFFFFFF with a null context, also answer 0 instead of being
  // refused.
  CHILD_CHECK(Call(99, context.get()) == 0);
  CHILD_CHECK(Call(0xFFFFFFFFu, nullptr) == 0);
  auto other = UnstartedContext();
  // Every code in the table on a fresh context answers 0; the byte scan below shows none of them
  // wrote to it.
  for (uint32_t code = 0; code < ZYL_OP_TABLE_SIZE; ++code) CHILD_CHECK(Call(code, other.get()) == 0);
  DriverInfo info{};
  // GetZylInfo also answers 0 but fills nothing: the value-initialised banner stays null.
  CHILD_CHECK(Call(ZYL_OP_GET_ZYL_INFO, nullptr, &info) == 0 && info.banner == nullptr);
  CHILD_CHECK(ZylMain(nullptr) == 0);
  CHILD_CHECK(log.lines().empty());
  const auto *bytes = reinterpret_cast<const uint8_t *>(other.get());
  for (size_t i = 0; i < sizeof(DeviceContext); ++i) CHILD_CHECK(bytes[i] == kUnstarted);
  // _Exit ends the child with code 0 at once, without destructors or atexit handlers, so nothing
  // else in the child touches the ended driver.
  std::_Exit(0);
}

// Each call runs the function in a child process; the empty pattern accepts any stderr output.
TEST(EndZyl, EndsTheDriverForEveryLine) {
  EXPECT_EXIT(EndThenEverythingIsInert(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(EndThenEverythingIsInert(false), ::testing::ExitedWithCode(0), "");
}

void EndWithAPortThatWillNotClose() {
  auto context = UnstartedContext();
  PortSettings settings = Settings("NUL");
  CHILD_CHECK(Call(ZYL_OP_COLD_START, context.get(), &settings) == 0);
  context->portHandle = 4000;  // no port of the driver's
  zyltest::LogCapture log;
  // EndZyl passes on CloseCom's result of 2, and the handle stays 4000.
  CHILD_CHECK(Call(ZYL_OP_END_ZYL, context.get()) == 2);
  CHILD_CHECK((log.lines() == Log{{8, "ZYLTA> CloseCom() exited 2"}, {8, "ZYLTA> EndZyl() exited, 2"}}));
  CHILD_CHECK(context->portHandle == 4000);
  // The same CloseCom that failed with 2 now answers 0.
  CHILD_CHECK(Call(ZYL_OP_CLOSE_COM, context.get()) == 0);  // ended all the same
  std::_Exit(0);
}

TEST(EndZyl, EndsTheDriverEvenWhenThePortWillNotClose) {
  EXPECT_EXIT(EndWithAPortThatWillNotClose(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
