// The host's port name field and the device each backend opens for it. The
// field is 12 bytes and holds no NUL when a name fills it ("/dev/ttyUSB0"), so
// every reader goes through PortNameOf.
#pragma once

#include <cstddef>
#include <string_view>

#include "zyltorm/driver_interface.h"

namespace zyltorm::serial {

using PortNameField = char[ZYL_PORT_NAME_SIZE];

// The name up to its NUL or the end of the field.
std::string_view PortNameOf(const PortNameField &name);

// The name as a NUL-terminated text, for messages.
struct PortNameText {
  explicit PortNameText(const PortNameField &name);
  const char *c_str() const { return text; }
  char text[ZYL_PORT_NAME_SIZE + 1];
};

// POSIX: a name beginning with '/' is a path; any other is a device under
// /dev ("ttyS0", "pts/3"), since the field is too short for most paths.
// False for an empty name.
inline constexpr size_t kDevicePathSize = sizeof("/dev/") - 1 + ZYL_PORT_NAME_SIZE + 1;
bool DevicePath(const PortNameField &name, char (&path)[kDevicePathSize]);

// Win32: the name unchanged, except that a bare COM10 and above gets the
// "\\.\" prefix without which Windows does not open them. False for an empty
// name.
inline constexpr size_t kWin32DeviceNameSize = sizeof("\\\\.\\") - 1 + ZYL_PORT_NAME_SIZE + 1;
bool Win32DeviceName(const PortNameField &name, char (&device)[kWin32DeviceNameSize]);

}  // namespace zyltorm::serial
