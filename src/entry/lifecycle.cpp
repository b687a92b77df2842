#include "entry/lifecycle.h"

#include <array>
#include <cstring>

#include "entry/ended_flag.h"
#include "entry/messages.h"
#include "serial/device_names.h"
#include "serial/port.h"
#include "zyltorm/hostlog.h"

namespace zyltorm {
namespace {

using serial::PortNameOf;
using serial::PortNameText;

// DTR and RTS on. ColdStart opens with this word and stores it in the context
// with the name and line. ReOpenCom and ChangeZylParams open with the
// context's word, which the host never sets (it knows nothing of the layout),
// so they put it there too: every open of the driver raises both lines, also
// on a line whose ColdStart left the settings alone (port disabled).
constexpr uint16_t kHandshakeDtrRtsOn = 0x0303;

constexpr uint32_t kDriverCode = 70;
constexpr uint32_t kAuxValue1 = 4;
constexpr uint32_t kAuxValue2 = 3;
constexpr char kMakerName[] = "Eurotherm";
constexpr LineSettings kDefaultLine{9600, 7, 0, 2};  // 7 data bits, one stop bit, even parity

// The banner: one line of text in a double-lined box, code page 437.
constexpr char kBannerText[] = "  ZYLTA:  Eurotherm Bisync ascii protocol              (32-bit driver) ";
constexpr size_t kBoxWidth = sizeof kBannerText - 1;
constexpr size_t kBannerSize = 223;
using Banner = std::array<char, kBannerSize + 1>;

constexpr Banner MakeBanner() {
  Banner banner{};
  size_t at = 0;
  const auto put = [&banner, &at](char c) { banner[at++] = c; };
  const auto border = [&put](char left, char right) {
    put(left);
    for (size_t i = 0; i < kBoxWidth; ++i) put('\xCD');
    put(right);
  };
  put('\x08');
  put('\n');
  border('\xC9', '\xBB');
  put('\n');
  put('\xBA');
  for (size_t i = 0; i < kBoxWidth; ++i) put(kBannerText[i]);
  put('\xBA');
  put('\n');
  border('\xC8', '\xBC');  // no line feed after the box
  return banner;
}

constexpr Banner kBanner = MakeBanner();
static_assert(kBoxWidth == 71, "the box is 71 characters wide");
static_assert(kBanner[kBannerSize - 1] == '\xBC' && kBanner[kBannerSize] == '\0', "223 bytes and the NUL");

bool IsNoCommunicationName(const char (&name)[ZYL_PORT_NAME_SIZE]) {
  const std::string_view view = PortNameOf(name);
  return view == "NULLDEV" || view == "NUL";
}

// Opens and configures the port of the settings: the handle, or 0. Logged
// here, since the port layer knows nothing of the host's log.
uint32_t OpenCom(const ComSettings &settings) {
  uint32_t handle = 0;
  if (serial::OpenPort(settings.portName, settings.line, settings.handshake, &handle) != serial::kPortOk ||
      handle == 0) {
    err(HOSTLOG_LEVEL_NOTICE, msg::kOpenComExitedError);
    return 0;
  }
  err(HOSTLOG_LEVEL_NORMAL, msg::kOpenComExitedOk, handle);
  return handle;
}

// Opens the port of the context's settings; on success stores the handle and
// applies the line's read time-out. OpenCom has logged either way.
// An open that succeeds while the context still holds a port has met another
// device under the name (the held one would be refused as in use): the held
// one was pulled or replaced, as a USB adapter plugged in again, and is
// released quietly instead of being leaked with its descriptor.
bool OpenLinePort(DeviceContext &context) {
  context.com.handshake = kHandshakeDtrRtsOn;
  const uint32_t handle = OpenCom(context.com);
  if (handle == 0) return false;
  if (context.portHandle != 0) serial::ClosePort(context.portHandle);
  context.portHandle = handle;
  serial::SetReadTimeout(handle, context.readTimeout);
  return true;
}

}  // namespace

int32_t GetZylInfo(DriverInfo &info) {
  info.driverCode = kDriverCode;
  info.makerName = kMakerName;
  info.banner = kBanner.data();
  info.contextSize = sizeof(DeviceContext);
  info.auxValue1 = kAuxValue1;
  info.defaultLine = kDefaultLine;
  info.auxValue2 = kAuxValue2;
  err(HOSTLOG_LEVEL_NORMAL, msg::kGetZylInfoExited);
  return ZYL_OK;
}

// ColdStart leaves the ended flag alone: it only runs while the flag is
// clear, and clearing it could undo an EndZyl that another line's thread
// made in the meantime.
int32_t ColdStart(DeviceContext &context, const PortSettings &settings) {
  err(HOSTLOG_LEVEL_NORMAL, msg::kBuildStamp, __DATE__, __TIME__);
  // A second ColdStart on a line whose port is open releases it first, or the
  // open below would meet that port and be refused. Quietly and whatever the
  // outcome: an area never started may hold any word here, and the port
  // layer closes nothing but ports it opened.
  if (context.portHandle != 0) serial::ClosePort(context.portHandle);
  context.readTimeout = settings.readTimeout;
  context.portHandle = 0;
  context.stationCount = 0;

  if (settings.portEnabled != 0) {
    ComSettings com{};
    std::memcpy(com.portName, settings.portName, sizeof com.portName);
    com.line = settings.line;
    com.handshake = kHandshakeDtrRtsOn;
    if (IsNoCommunicationName(settings.portName)) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kColdStartNoCommunication);
    } else {
      const uint32_t handle = OpenCom(com);
      const PortNameText name(settings.portName);
      if (handle == 0) {
        err(HOSTLOG_LEVEL_NORMAL, msg::kColdStartUnableToOpen, name.c_str());
        return ZYL_FAILED;
      }
      err(HOSTLOG_LEVEL_NORMAL, msg::kColdStartPortOpened, name.c_str(), handle);
      context.portHandle = handle;
      serial::SetReadTimeout(handle, context.readTimeout);
    }
    context.com = com;
  }
  err(HOSTLOG_LEVEL_NORMAL, msg::kColdStartExited);
  return ZYL_OK;
}

int32_t WarmStart(DeviceContext &context) {
  if (context.portHandle != 0) serial::FlushInput(context.portHandle);
  err(HOSTLOG_LEVEL_NORMAL, msg::kWarmStartExited);
  return ZYL_OK;
}

int32_t CloseCom(DeviceContext &context) {
  if (context.portHandle != 0) {
    if (serial::ClosePort(context.portHandle) != serial::kPortOk) {
      err(HOSTLOG_LEVEL_NORMAL, msg::kCloseComExited2);
      return ZYL_COMM_ERROR;
    }
    context.portHandle = 0;
  }
  err(HOSTLOG_LEVEL_NORMAL, msg::kCloseComExited0);
  return ZYL_OK;
}

int32_t ReOpenCom(DeviceContext &context) {
  if (IsNoCommunicationName(context.com.portName)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kReOpenComNoCommunications);
  } else if (!OpenLinePort(context)) {
    err(HOSTLOG_LEVEL_NOTICE, msg::kReOpenComExited2);
    return ZYL_COMM_ERROR;
  }
  err(HOSTLOG_LEVEL_NORMAL, msg::kReOpenComExited0);
  return ZYL_OK;
}

int32_t ChangeZylParams(DeviceContext &context, const PortChange &change) {
  if (change.readTimeout != 0 && change.readTimeout != -1) context.readTimeout = change.readTimeout;
  // Only another name releases the open port; the same name keeps it, and
  // the open below is refused while it is held.
  if (PortNameOf(change.portName) != PortNameOf(context.com.portName) && context.portHandle != 0) {
    CloseCom(context);
  }
  std::memcpy(context.com.portName, change.portName, sizeof context.com.portName);
  if (change.line.baudRate != 0) context.com.line = change.line;
  if (IsNoCommunicationName(context.com.portName)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kChangeZylParamsNoCommunications);
    return ZYL_OK;
  }
  if (!OpenLinePort(context)) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kChangeZylParamsExited2);
    return ZYL_COMM_ERROR;
  }
  return ZYL_OK;
}

int32_t EndZyl(DeviceContext &context) {
  EndDriver();
  const int32_t result = CloseCom(context);
  err(HOSTLOG_LEVEL_NORMAL, msg::kEndZylExited, result);
  return result;
}

void ReleaseEndedLine(DeviceContext &context) {
  if (context.portHandle != 0 && serial::ClosePort(context.portHandle) == serial::kPortOk) context.portHandle = 0;
}

}  // namespace zyltorm
