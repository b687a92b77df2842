#include "serial/device_names.h"

#include <cstring>

namespace zyltorm::serial {
namespace {

// Joins prefix and name into out, which the callers size for the longest name.
template <size_t N>
void Join(std::string_view prefix, std::string_view name, char (&out)[N]) {
  static_assert(N > 0);
  const size_t used = prefix.copy(out, N - 1);
  out[used + name.copy(out + used, N - 1 - used)] = '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "COMn" with n of 10 or more, in any letter case.
bool IsBareHighComPort(std::string_view name) {
  if (name.size() < 4 || Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M') return false;
  unsigned long number = 0;  // at most nine digits fit the field
  for (char c : name.substr(3)) {
    if (!IsDigit(c)) return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  return number >= 10;
}

}  // namespace

std::string_view PortNameOf(const PortNameField &name) { return {name, strnlen(name, sizeof name)}; }

PortNameText::PortNameText(const PortNameField &name) : text{} { Join("", PortNameOf(name), text); }

bool DevicePath(const PortNameField &name, char (&path)[kDevicePathSize]) {
  const std::string_view view = PortNameOf(name);
  Join(view.empty() || view[0] == '/' ? "" : "/dev/", view, path);
  return !view.empty();
}

bool Win32DeviceName(const PortNameField &name, char (&device)[kWin32DeviceNameSize]) {
  const std::string_view view = PortNameOf(name);
  Join(IsBareHighComPort(view) ? "\\\\.\\" : "", view, device);
  return !view.empty();
}

}  // namespace zyltorm::serial
