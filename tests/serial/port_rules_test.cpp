// The platform-independent rules of the port layer: the handshake word's
// modem lines, the device each backend opens for a name, the time-out units.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "serial/device_names.h"
#include "serial/handshake.h"
#include "serial/read_timeout.h"

namespace {

using zyltorm::serial::DtrControl;
using zyltorm::serial::ModemControlOf;
using zyltorm::serial::RtsControl;

// The table pins the order in which each line's bits are tried: DTR takes "on" from 0x0001 or
// 0x0100 before handshake from 0x8000. RTS takes "on" from 0x0002 or 0x0200, then handshake from
// 0x1000, then toggle from 0x2000. So 0x3200 gives RTS on, and 0x3000 gives RTS handshake.
TEST(Handshake, FirstMatchingBitWinsPerLine) {
  struct Case {
    uint16_t handshake;
    DtrControl dtr;
    RtsControl rts;
  };
  const Case cases[] = {
      {0x0303, DtrControl::kOn, RtsControl::kOn},          // what ColdStart opens with
      {0x0000, DtrControl::kOff, RtsControl::kOff},
      {0x0001, DtrControl::kOn, RtsControl::kOff},
      {0x0100, DtrControl::kOn, RtsControl::kOff},
      {0x0101, DtrControl::kOn, RtsControl::kOff},
      {0x8000, DtrControl::kHandshake, RtsControl::kOff},
      {0x8001, DtrControl::kOn, RtsControl::kOff},         // "on" before handshake
      {0x0002, DtrControl::kOff, RtsControl::kOn},
      {0x0200, DtrControl::kOff, RtsControl::kOn},
      {0x1000, DtrControl::kOff, RtsControl::kHandshake},
      {0x3000, DtrControl::kOff, RtsControl::kHandshake},  // handshake before toggle
      {0x2000, DtrControl::kOff, RtsControl::kToggle},
      {0x3200, DtrControl::kOff, RtsControl::kOn},         // "on" before both
      {0xFFFF, DtrControl::kOn, RtsControl::kOn},
      {0x4C7C, DtrControl::kOff, RtsControl::kOff},        // no bit the tables name
  };
  // Each failure message carries the handshake word in hex, so the failing row can be found in the
  // table.
  for (const Case &c : cases) {
    const auto control = ModemControlOf(c.handshake);
    EXPECT_EQ(c.dtr, control.dtr) << std::hex << c.handshake;
    EXPECT_EQ(c.rts, control.rts) << std::hex << c.handshake;
  }
}

// A name exactly as the host's field holds it: up to 12 bytes, NUL only when shorter.
struct Field {
  // The name must be no longer than ZYL_PORT_NAME_SIZE, or the copy runs past the field. A name of
  // exactly that size leaves no terminating NUL, which is the case the readers must handle.
  explicit Field(const std::string &name) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, name.data(), name.size());
  }
  char bytes[ZYL_PORT_NAME_SIZE];
};

// A name that starts with a slash is taken as a path; any other name gets "/dev/" in front. The
// 12-byte "ttyUSB123456" becomes the 17-character "/dev/ttyUSB123456", so the path buffer needs
// room beyond the field.
TEST(DeviceNames, PosixNameIsAPathOrADeviceUnderDev) {
  struct Case {
    std::string name, path;
  };
  const Case cases[] = {
      {"ttyS0", "/dev/ttyS0"},
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"pts/3", "/dev/pts/3"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},  // fills the field, no NUL
      {"ttyUSB123456", "/dev/ttyUSB123456"},
      {"/tmp/a", "/tmp/a"},
  };
  for (const Case &c : cases) {
    const Field field(c.name);
    char path[zyltorm::serial::kDevicePathSize];
    EXPECT_TRUE(zyltorm::serial::DevicePath(field.bytes, path)) << c.name;
    EXPECT_EQ(c.path, path);
  }
  // An all-zero field names nothing, so DevicePath reports failure instead of producing "/dev/".
  const Field empty("");
  char path[zyltorm::serial::kDevicePathSize];
  EXPECT_FALSE(zyltorm::serial::DevicePath(empty.bytes, path));
}

// Only "COM" in any case, followed by a number of 10 or more with no leading zero and nothing
// after it, gets the "\\.\" prefix. COM09, COM1X and COMX10 pass through unchanged. Names that are
// no COM port, such as "NUL", are still accepted as they are.
TEST(DeviceNames, Win32PrefixesOnlyBareComTenAndAbove) {
  struct Case {
    std::string name, device;
  };
  const Case cases[] = {
      {"COM1", "COM1"},
      {"COM9", "COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"com12", "\\\\.\\com12"},
      {"COM256", "\\\\.\\COM256"},
      {"COM123456789", "\\\\.\\COM123456789"},  // fills the field
      {"COM09", "COM09"},
      {"\\\\.\\COM10", "\\\\.\\COM10"},         // already prefixed
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"COM", "COM"},
      {"COM1X", "COM1X"},
      {"COMX10", "COMX10"},
      {"NUL", "NUL"},
  };
  for (const Case &c : cases) {
    const Field field(c.name);
    char device[zyltorm::serial::kWin32DeviceNameSize];
    EXPECT_TRUE(zyltorm::serial::Win32DeviceName(field.bytes, device)) << c.name;
    EXPECT_EQ(c.device, device);
  }
}

// Both conversions of a full 12-byte field must stop at its end and yield exactly 12 characters.
TEST(DeviceNames, TextOfAFullFieldStopsAtItsEnd) {
  const Field full("/dev/ttyUSB0");
  EXPECT_STREQ("/dev/ttyUSB0", zyltorm::serial::PortNameText(full.bytes).c_str());
  EXPECT_EQ("/dev/ttyUSB0", zyltorm::serial::PortNameOf(full.bytes));
  const Field shorter("pts/3");
  EXPECT_EQ("pts/3", zyltorm::serial::PortNameOf(shorter.bytes));
}

TEST(ReadTimeout, UnitsOfTenMillisecondsWithoutAnEndlessWait) {
  using zyltorm::serial::ReadTimeoutMs;
  struct Case {
    int32_t units, milliseconds;
  };
  // Each unit is 10 ms, so 214748364 units give 2147483640 ms. The product for 214748365 would be
  // 2147483650, above INT32_MAX, so it is capped. Zero and negative units become the 1 s default.
  const Case cases[] = {
      {1, 10}, {5, 50}, {100, 1000}, {214748364, 2147483640},
      {0, 1000}, {-1, 1000}, {INT32_MIN, 1000},     // never "wait without limit"
      {214748365, INT32_MAX}, {INT32_MAX, INT32_MAX},  // capped, no overflow
  };
  for (const Case &c : cases) EXPECT_EQ(c.milliseconds, ReadTimeoutMs(c.units)) << c.units;
  // Going back from milliseconds drops the remainder: 29 ms gives 2 units, not 3.
  EXPECT_EQ(2, zyltorm::serial::ReadTimeoutUnits(29));
}

}  // namespace
