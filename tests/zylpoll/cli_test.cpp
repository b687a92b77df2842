// zylpoll run as a user runs it, without an instrument: bad input is refused
// with exit code 2 and one line before anything reaches the line; a missing
// port, a port in use and a silent line get their own exit codes and words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool_process.h"

namespace {

using zyltest::RunTool;
using zyltest::SilentLine;
using zyltest::ToolProcess;
using zyltest::ToolResult;

std::vector<std::string> Command(std::vector<std::string> args) {
  args.insert(args.begin(), ZYLPOLL_PATH);
  return args;
}

size_t LineCount(const std::string &text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

struct BadInput {
  const char *what;
  std::vector<std::string> args;  // the port is added in front
  const char *says;               // a part of the message
};

const BadInput kBadInputs[] = {
    {"interval of -1", {"--interval", "-1", "01 PVF"}, "--interval -1"},
    {"count of -1", {"--count", "-1", "01 PVF"}, "--count -1"},
    {"time-out not in 10 ms steps", {"--timeout", "15", "01 PVF"}, "steps of 10 ms"},
    {"time-out of 0", {"--timeout", "0", "01 PVF"}, "steps of 10 ms"},
    {"speed beyond 16 bits", {"--baud", "115200", "01 PVF"}, "16-bit"},
    {"compact line garbled", {"--line", "9600-7X1", "01 PVF"}, "9600-7E1"},
    {"line and baud together", {"--line", "9600-7E1", "--baud", "4800", "01 PVF"}, "exclude"},
    {"unknown parity", {"--parity", "sometimes", "01 PVF"}, "parity"},
    {"block of 0", {"--block", "0", "01 BKX0003"}, "--block 0"},
    {"unknown type", {"--type", "double", "01 PVF"}, "--type double"},
    {"unknown option", {"--frobnicate", "01 PVF"}, "frobnicate"},
    {"address too long", {"01 PVF01234"}, "11 characters"},
    {"address too short", {"01 PV"}, "5 characters"},
    {"no format letter", {"01 PVQ"}, "format letter"},
    {"block on a plain address", {"--block", "3", "01 PVF"}, "first member"},
    {"float that does not parse", {"--write", "12,5", "01 SLF"}, "not a finite number"},
    {"float out of range", {"--write", "1e39", "01 SLF"}, "not a finite number"},
    {"int16 too large", {"--write", "70000", "01 SWX"}, "-32768 to 65535"},
    {"int32 not a number", {"--write", "0xG1", "01 OSY"}, "not an integer"},
    {"bit value other than 0 or 1", {"--write", "2", "01 SWX3"}, "not 0 or 1"},
    {"string longer than a cell", {"--write", std::string(81, 'a'), "01 IDS"}, "longer than the 80"},
    {"string with a control character", {"--write", "a\x03z", "01 IDS"}, "printable"},
    {"block with too few values", {"--block", "3", "--write", "1,2", "01 BKX0003"}, "3 comma-separated values"},
    {"block of strings written", {"--block", "2", "--write", "a,b", "01 TXS0002"}, "members one at a time"},
    {"gate type the letter refuses", {"01 PVF:int16"}, "Gate type should be FLOAT"},
    {"bit gate that is not digital", {"--type", "int32", "01 SWX3"}, "Gate type should be DIGITAL"},
    {"block size other than the address's", {"--block", "4", "01 BKX0003"}, "give --block 3"},
    {"misspelt type after the colon", {"01 PVF:bogus"}, "unknown type 'bogus'"},
    {"one round and a count", {"-1", "--count", "3", "01 PVF"}, "excludes"},
    {"illegal character in the bit number", {"01 SWX3a"}, "Illegal character 8"},
};

TEST(ZylpollBadInput, RefusedWithExitTwoBeforeTheLineIsTouched) {
  SilentLine line;
  for (const BadInput &bad : kBadInputs) {
    SCOPED_TRACE(bad.what);
    std::vector<std::string> args = {"--port", line.path(), "--count", "1"};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    const ToolResult result = RunTool(Command(args));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("zylpoll: ", 0), 0u) << result.err;
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(bad.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(line.Sent(), "") << "bytes reached the line";
  }
}

TEST(ZylpollBadInput, WriteWithoutGatesIsNotAppliedToTheDemoPlant) {
  const ToolResult result = RunTool(Command({"--write", "5"}));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("need gate addresses"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(ZylpollPort, MissingPortIsNamed) {
  const ToolResult result = RunTool(Command({"--port", "/dev/ttyZYL404", "--count", "1", "01 PVF"}));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("no such port /dev/ttyZYL404"), std::string::npos) << result.err;
  EXPECT_EQ(LineCount(result.err), 1u) << result.err;
}

// A driver that is not where it is looked for: the message names the file
// looked for and how to name another, never a library it did not look for.
TEST(ZylpollPort, DriverThatCannotBeLoadedIsNamed) {
  // zylpoll and its host library copied to a folder of their own, without the driver.
  char folder[] = "/tmp/zylpoll-copy-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/zylpoll";
  ASSERT_EQ(std::system(("cp " + std::string(ZYLPOLL_PATH) + " " + ZYLTORM_HOST_LIBRARY + " " + folder).c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{ZYLPOLL_PATH, "--driver", "/nonexistent"}, "cannot load the driver /nonexistent: no such file"},
      {{ZYLPOLL_PATH, "--driver", "/nonexistent/libzyltorm.so"}, "/nonexistent/libzyltorm.so: no such file"},
      {{"/usr/bin/env", "LD_LIBRARY_PATH=" + std::string(folder), copy},
       "libzyltorm.so: no such file; without --driver zylpoll looks beside its host library"},
  };
  for (const Case &missing : cases) {
    SCOPED_TRACE(missing.args.back());
    std::vector<std::string> args = missing.args;
    args.insert(args.end(), {"--port", "ttyS0", "-1", "01 PVF"});
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(missing.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--driver"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("libmodrak"), std::string::npos) << result.err;
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
  }
  std::system(("rm -r " + std::string(folder)).c_str());
}

// A Ctrl-C while the driver waits on a silent line takes effect within about
// one read time-out, not after all four tries (here 4 x 3 s and the pauses),
// and a second one at once; the summary is printed either way.
TEST(ZylpollPort, InterruptDuringASilentTransactionIsPrompt) {
  for (const int interrupts : {1, 2}) {
    SCOPED_TRACE(std::to_string(interrupts) + " Ctrl-C");
    SilentLine line;
    ToolProcess poll(Command({"--port", line.path(), "--timeout", "3000", "01 PVF"}));
    ASSERT_TRUE(poll.WaitForOutput("latency", std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first try is under way
    const auto signalled = std::chrono::steady_clock::now();
    for (int i = 0; i < interrupts; ++i) {
      poll.Signal(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const ToolResult result = poll.Finish();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, std::chrono::seconds(8)) << "waited for the driver's tries";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("a sample without an answer takes up to 12.6 s"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("read   interrupted  "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("0 samples, 0 ok, 0 errors, 1 interrupted"), std::string::npos) << result.out;
  }
}

// --version names the program's version, the driver it loads and the build
// stamp that driver logs; a driver that does not load is still a set-up error,
// after the version.
TEST(ZylpollVersion, NamesTheDriverAndItsBuildStamp) {
  const ToolResult shown = RunTool(Command({"--version"}));
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  const std::string driverLine =
      "driver \"Eurotherm\" (code 70), " + std::filesystem::canonical(ZYLTORM_LIBRARY_PATH).string() + "\n";
  EXPECT_EQ(shown.out.rfind("zylpoll " ZYL_VERSION "\n" + driverLine + "version compiled on ", 0), 0u) << shown.out;
  EXPECT_EQ(LineCount(shown.out), 3u) << shown.out;

  const ToolResult broken = RunTool(Command({"--version", "--driver", "/nonexistent/libzyltorm.so"}));
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_EQ(broken.out, "zylpoll " ZYL_VERSION "\n");
  EXPECT_NE(broken.err.find("driver not loadable"), std::string::npos) << broken.err;
}

// A program that holds the port with the exclusive mark alone (root opens
// through it, the driver refuses it): zylpoll names the hold, not the line
// settings.
TEST(ZylpollPort, AnExclusiveHoldIsNamedAsSuch) {
  SilentLine line;
  const int holder = open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  const ToolResult refused = RunTool(Command({"--port", line.path(), "--count", "1", "01 PVF"}));
  ioctl(holder, TIOCNXCL);
  close(holder);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("port " + line.path() + " is in use, held exclusively by another program"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("line settings"), std::string::npos) << refused.err;
}

// A silent line: every sample a communication failure, exit code 3, and a
// summary whose figures add up. A second zylpoll meanwhile finds the port in
// use, and Ctrl-C on the first still gives its summary.
TEST(ZylpollPort, SilentLinePortInUseAndInterrupt) {
  SilentLine line;
  ToolProcess holder(
      Command({"--port", line.path(), "--timeout", "10", "--interval", "60000", "--count", "0", "01 PVF"}));
  ASSERT_TRUE(holder.WaitForOutput("comm error", std::chrono::seconds(20)));

  const ToolResult second = RunTool(Command({"--port", line.path(), "--count", "1", "01 PVF"}));
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.err.find("port " + line.path() + " is in use"), std::string::npos) << second.err;

  holder.Signal(SIGINT);
  const ToolResult first = holder.Finish();
  EXPECT_EQ(first.exitCode, 3) << first.err;
  EXPECT_NE(first.out.find("1 samples, 0 ok, 1 errors (result 2 comm error: 1), 100.0% loss"), std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("communication failure"), std::string::npos) << first.err;
  // Four polls of eight bytes each: 04 '0' '0' '1' '1' 'P' 'V' 05.
  const std::string poll = std::string("\x04") + "0011PV\x05";
  std::string sent = line.Sent();
  EXPECT_EQ(sent, poll + poll + poll + poll);
}

}  // namespace
