// Messages of the entry layer that the host's log sees.
#pragma once

namespace zyltorm::msg {

// A host that passes no request, context or record gets a result and one of
// these instead of a crash; the name is the operation's.
inline constexpr const char kNoRequest[] = "ZYLTA> ZylMain() no request";
inline constexpr const char kNoContext[] = "ZYLTA> %s() no device context";
inline constexpr const char kNoRecord[] = "ZYLTA> %s() no parameter record";

// Lifecycle operations. The build stamp takes __DATE__ and __TIME__.
inline constexpr const char kBuildStamp[] = "ZYLTA> version compiled on %s at time %s";
inline constexpr const char kGetZylInfoExited[] = "ZYLTA> GetZylInfo() exited";
inline constexpr const char kOpenComExitedOk[] = "ZYLTA> OpenCom() exited OK, file handle %u";
inline constexpr const char kOpenComExitedError[] = "ZYLTA> OpenCom() exited with error";  // level 32

inline constexpr const char kColdStartNoCommunication[] = "ZYLTA> ColdStart() NULLDEV => no communication";
inline constexpr const char kColdStartUnableToOpen[] = "ZYLTA> ColdStart() unable to open %s port";
inline constexpr const char kColdStartPortOpened[] = "ZYLTA> ColdStart() port %s opened, file handle %u";
inline constexpr const char kColdStartExited[] = "ZYLTA> ColdStart() exited, 0";
inline constexpr const char kWarmStartExited[] = "ZYLTA> WarmStart() exited, 0";
inline constexpr const char kCloseComExited0[] = "ZYLTA> CloseCom() exited 0";
inline constexpr const char kCloseComExited2[] = "ZYLTA> CloseCom() exited 2";
inline constexpr const char kReOpenComNoCommunications[] = "ZYLTA> ReOpenCom() NULLDEV => no communications";
inline constexpr const char kReOpenComExited0[] = "ZYLTA> ReOpenCom() exited 0";
inline constexpr const char kReOpenComExited2[] = "ZYLTA> ReOpenCom() exited 2";  // level 32
inline constexpr const char kChangeZylParamsNoCommunications[] =
    "ZYLTA> ChangeZylParams() NULLDEV => no communications";
inline constexpr const char kChangeZylParamsExited2[] = "ZYLTA> ChangeZylParams() exited 2";
inline constexpr const char kEndZylExited[] = "ZYLTA> EndZyl() exited, %d";

}  // namespace zyltorm::msg
