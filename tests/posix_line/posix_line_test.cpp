// Lines set up as the driver sets up its ports: the formats a UART can carry
// taken (a pseudo-terminal at the 8N1 it keeps), the others refused, and a
// line in use refused to a second opener.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "posix_line.h"
#include "pty_pair.h"

namespace {

using zyltorm::posix_line::Descriptor;
using zyltorm::posix_line::OpenLine;

TEST(PosixLine, FormatsAUartCarriesAreTakenOthersRefused) {
  struct Case {
    LineSettings line;
    bool taken;
  };
  const Case cases[] = {
      {{9600, 7, 0, 2}, true},   {{19200, 8, 0, 0}, true},  {{300, 5, 1, 1}, true},   {{57600, 6, 2, 4}, true},
      {{9600, 8, 1, 0}, false},  {{9600, 5, 2, 0}, false},  {{9600, 9, 0, 0}, false}, {{9600, 7, 0, 5}, false},
      {{12345, 8, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.line.baudRate) + " " + std::to_string(c.line.dataBits) + " stop " +
                 std::to_string(c.line.stopBits) + " parity " + std::to_string(c.line.parity));
    zyltest::PtyPair pty;
    Descriptor device;
    const std::string refused = OpenLine(pty.path(), c.line, &device);
    EXPECT_EQ(refused.empty(), c.taken) << refused;
    if (!c.taken) continue;
    termios now{};
    ASSERT_EQ(tcgetattr(device.get(), &now), 0);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));  // all a pseudo-terminal keeps
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_cflag & CLOCAL, 0u);
  }
}

TEST(PosixLine, SecondOpenerRefused) {
  zyltest::PtyPair pty;
  Descriptor first, second;
  ASSERT_EQ(OpenLine(pty.path(), {9600, 7, 0, 2}, &first), "");
  EXPECT_NE(OpenLine(pty.path(), {9600, 7, 0, 2}, &second), "");
  EXPECT_NE(OpenLine("/dev/zyl-no-such-device", {9600, 7, 0, 2}, &second), "");
}

TEST(PosixLine, PseudoTerminalPassesBytesUnchanged) {
  Descriptor master, slave;
  std::string path;
  ASSERT_EQ(zyltorm::posix_line::OpenPseudoTerminal(&master, &slave, &path), "");
  const std::string bytes("\x04" "0011PV\x05\r\n\x03", 11);
  ASSERT_EQ(write(slave.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char got[32] = {};
  ASSERT_EQ(read(master.get(), got, sizeof got), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(std::string(got, bytes.size()), bytes);
}

}  // namespace
