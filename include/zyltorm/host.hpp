// ZYLTORM host API: what every host program does with the driver, in C++17.
//
// It loads the driver library and the host log library beside it as a SCADA
// host does (dlopen / LoadLibrary, then everything through ZylMain), keeps one
// DeviceContext per Line, parses gates with the parser that fits them, reads
// and writes typed values, and hands back with every outcome the driver's
// result code and the messages it logged during that operation.
//
// Threads: one Line is used by one thread at a time; different Lines may be
// used on different threads at once. The driver logs through one process-wide
// sink; each message goes to the thread that made the call that logged it.
//
// Errors the API finds before the driver sees anything (a library that does
// not load, a port name the host's field cannot hold, a value that does not
// fit its gate) are thrown as zyltorm::Error; what the driver answers comes
// back as an Outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyltorm/driver_interface.h"

// A shared library on POSIX; linked statically into Windows programs, which
// must need system DLLs only.
#if defined(_WIN32)
#define ZYLTORM_HOST_API
#else
#define ZYLTORM_HOST_API __attribute__((visibility("default")))
#endif

namespace zyltorm {

// ---- errors ---------------------------------------------------------------------------------

class ZYLTORM_HOST_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A library that could not be loaded or lacks its export; file() names it.
class ZYLTORM_HOST_API LoadError : public Error {
 public:
  LoadError(std::string file, const std::string &message) : Error(message), file_(std::move(file)) {}
  const std::string &file() const { return file_; }

 private:
  std::string file_;
};

// ---- the host log ---------------------------------------------------------------------------

struct LogMessage {
  int32_t level;
  std::string text;
  bool operator==(const LogMessage &other) const { return level == other.level && text == other.text; }
};

// While it exists, collects every message logged on the thread that made it
// (captures nest: each one active on the thread receives the message). A
// message logged on a thread without a capture is written to standard error
// as the host log does by default, so none is lost. A capture is made and
// destroyed on one thread, in the order of a scope.
class ZYLTORM_HOST_API LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogMessage> &Messages() const { return messages_; }
  void Clear() { messages_.clear(); }
  // Called with each message as it comes, on the logging thread.
  void SetListener(std::function<void(const LogMessage &)> listener) { listener_ = std::move(listener); }

  // Hands one message to every capture active on this thread.
  static void Deliver(int32_t level, const char *text);

 private:
  std::vector<LogMessage> messages_;
  std::function<void(const LogMessage &)> listener_;
  LogCapture *outer_;
};

// ---- outcomes -------------------------------------------------------------------------------

// What the driver answered to one operation: its result (ZYL_OK, ZYL_FAILED:
// refused or unusable data, ZYL_COMM_ERROR: no answer or bad block check) and
// the messages it logged meanwhile.
struct ZYLTORM_HOST_API Outcome {
  int32_t result = ZYL_OK;
  std::vector<LogMessage> messages;

  bool ok() const { return result == ZYL_OK; }
  // The driver's own account of a failure: its last message that is more
  // than the closing "ret val is" summary, without the driver's tag.
  std::string Reason() const;
  // The same in plain words for a person at the plant ("the instrument
  // declined the write ..."); empty when ok.
  std::string PlainReason() const;
};

// The plain account of a failed operation's messages: the first that has a
// plain form is the cause, counted with its last try; without one, the
// driver's own account (Outcome::Reason).
ZYLTORM_HOST_API std::string PlainReason(const std::vector<LogMessage> &messages);

template <typename T>
struct Result : Outcome {
  T value{};  // as read; left default when the read failed
};

// ---- gates and values -----------------------------------------------------------------------

enum class GateType { Float, Int16, Int32, Digital, String };

ZYLTORM_HOST_API const char *TypeName(GateType type);  // "float", "int16", "int32", "digital", "string"
ZYLTORM_HOST_API std::optional<GateType> TypeFromName(std::string_view name);
ZYLTORM_HOST_API int32_t MemTypeOf(GateType type);  // the host's memType code

// A value as a host sees it: a float, the instrument's word (16-bit values in
// the low half, a bit as 0 or 1), or a text.
using Value = std::variant<float, uint32_t, std::string>;

struct ZYLTORM_HOST_API Gate {
  std::string address;
  GateType type = GateType::Float;  // of a block: the kind of its cells
  uint32_t blockSize = 0;           // 0: read and written on its own
  GateAddress words{};              // as the driver's parser wrote them (Line::Parse)

  bool IsBlock() const { return blockSize != 0; }
  char FormatLetter() const { return address.size() >= 6 ? address[5] : '\0'; }
  size_t CellCount() const { return IsBlock() ? blockSize : 1; }
  // 'ADDRESS' type, and "block of N" for a block.
  std::string Label() const;
};

// A gate of an address, checked for what a host can tell before the driver
// sees it (its length and format letter). Without a type the address implies
// one: a bit number makes a digital gate, else the format letter decides (B X
// int16, Y Z int32, S string, F f P p I J float). blockSize != 0 reads and
// writes a whole composite block from its first member. Throws Error.
ZYLTORM_HOST_API Gate MakeGate(const std::string &address, std::optional<GateType> type = std::nullopt,
                               uint32_t blockSize = 0);

// The values a text gives for the gate: one, or a comma-separated list of
// exactly blockSize for a block. Floats as C reads them; integers decimal or
// 0x hexadecimal, negative ones in two's complement; a bit 0/1, off/on,
// false/true; a text of printable ASCII that fits a cell. Throws Error.
ZYLTORM_HOST_API std::vector<Value> ParseValues(const Gate &gate, const std::string &text);

ZYLTORM_HOST_API std::string FloatText(float value);  // shortest text that reads back the same
ZYLTORM_HOST_API std::string ValueText(const Value &value);

// ---- line settings --------------------------------------------------------------------------

// "9600-7E1": baud, data bits, parity N O E M S, stop bits 1, 1.5 or 2.
// Throws Error.
ZYLTORM_HOST_API LineSettings ParseLineSettings(const std::string &text);
// 9600 7E1, the driver's default. Set field by field: all four fields are
// uint16_t, so a brace list in another order would compile all the same.
constexpr LineSettings DefaultLineSettings() {
  LineSettings line{};
  line.baudRate = 9600;
  line.dataBits = 7;
  line.stopBits = 0;  // one
  line.parity = 2;    // even
  return line;
}
ZYLTORM_HOST_API std::string LineSettingsText(const LineSettings &line);
// Refusals of a speed or word size the driver's fields cannot carry; empty
// when fine.
ZYLTORM_HOST_API std::string CheckBaud(int64_t baud);
ZYLTORM_HOST_API std::string CheckDataBits(int64_t bits);
// The driver's parity code of a name (none odd even mark space) or letter
// (N O E M S), and its stop-bits code of "1", "1.5" or "2".
ZYLTORM_HOST_API std::optional<uint16_t> ParityOf(std::string_view nameOrLetter);
ZYLTORM_HOST_API std::optional<uint16_t> StopBitsOf(std::string_view text);

// ---- ports ----------------------------------------------------------------------------------

// The name to give the driver for a port the user named. The host's field
// holds 11 characters and a NUL; on POSIX a longer path of a device under
// /dev is given relative to /dev, the form the driver expands again. Any other
// name that does not fit is refused (Error), never cut.
ZYLTORM_HOST_API std::string DriverPortName(const std::string &given);
// The device the driver opens for a port name: on POSIX a name without a
// leading '/' is under /dev; on Windows the name itself.
ZYLTORM_HOST_API std::string DevicePathOf(const std::string &driverPortName);

// A port on a terminal server: "tcp://HOST:PORT" carries the line's bytes
// as they are (its settings are made on the server), "rfc2217://HOST:PORT"
// speaks telnet with the COM port control option, which sets the line on the
// server from the Line's settings. HOST is a name, an IPv4 address, or an
// IPv6 address in brackets ("tcp://[::1]:2000"). A Line relays such a port
// through a pseudo-terminal of its own, which the driver opens (POSIX only).
struct RemotePort {
  enum class Protocol { Raw, Rfc2217 };
  Protocol protocol = Protocol::Raw;
  std::string host;
  uint16_t port = 0;
};
// nullopt for the name of a local port; a malformed remote name is refused
// (Error).
ZYLTORM_HOST_API std::optional<RemotePort> ParseRemotePort(const std::string &given);
// Throws Error for a port name a Line cannot open: one the driver's field
// cannot hold, a malformed remote name, or any remote name on Windows.
ZYLTORM_HOST_API void CheckPortName(const std::string &given);

// ---- the driver -----------------------------------------------------------------------------

// The driver library and its host log library, loaded. Copies share them;
// the last copy (Lines hold one) ends the driver with EndZyl and unloads it.
class ZYLTORM_HOST_API Driver {
 public:
  // where: the driver's file, or the folder holding it; the host log library
  // is taken from the same folder. Empty: DefaultDriverLocation(). Throws
  // LoadError naming the file that failed.
  static Driver Load(const std::string &where = "");

  const std::string &Path() const;         // of the driver library
  const std::string &HostLogPath() const;  // of the host log library
  // What GetZylInfo told at load: code, maker, banner, context size, default line.
  const DriverInfo &Info() const;
  // ZylMain itself, for a host that builds its own requests.
  int32_t Call(ZylRequest *request) const;

  struct Library;

 private:
  explicit Driver(std::shared_ptr<Library> library) : library_(std::move(library)) {}
  friend class Line;
  std::shared_ptr<Library> library_;
};

// Where the driver is looked for when none is named: $ZYLTORM_DRIVER (a file
// or a folder), else on POSIX the installed driver folder (zyltorm/ in the lib
// folder of this library), this library's own folder (the build tree), or lib/
// beside the program's bin/ folder; on Windows the program's own folder.
ZYLTORM_HOST_API std::string DefaultDriverLocation();
// A program beside the running one (".exe" added on Windows).
ZYLTORM_HOST_API std::string SiblingProgram(const std::string &name);

// ---- a line ---------------------------------------------------------------------------------

// The driver counts read time-outs in steps of 10 ms, and its port layer
// turns them into a 32-bit number of milliseconds.
inline constexpr uint32_t kReadTimeoutStepMs = 10;
inline constexpr uint32_t kLongestReadTimeoutMs = (INT32_MAX / kReadTimeoutStepMs) * kReadTimeoutStepMs;
// A read or write is tried this often, with this pause before each try but
// the first; so it ends within LongestTransactionMs of its start (a write of
// a bit reads the word first: two of them).
inline constexpr uint32_t kTransactionTries = 4;
inline constexpr uint32_t kPauseBetweenTriesMs = 200;
inline constexpr uint64_t LongestTransactionMs(uint32_t readTimeoutMs) {
  return uint64_t{kTransactionTries} * readTimeoutMs + uint64_t{kTransactionTries - 1} * kPauseBetweenTriesMs;
}

struct LineConfig {
  std::string port;                           // as the user names it; "NULLDEV": no port
  LineSettings line = DefaultLineSettings();  // 9600 7E1
  uint32_t readTimeoutMs = 1000;              // in steps of 10 ms; 0: the driver's default (1 s)
  bool enabled = true;                        // false: started without opening the port
};

// One serial line: a DeviceContext of the size GetZylInfo gave, started with
// ColdStart. Gates are parsed on it after each ColdStart. Destroying the Line
// closes its port (CloseCom); the driver is ended (EndZyl) when the last Line
// and Driver copy of it are gone.
class PortRelay;

class ZYLTORM_HOST_API Line {
 public:
  explicit Line(Driver driver);
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  // A moved Line keeps its DeviceContext where it was; the one moved from is
  // left empty, fit only for destruction.
  Line(Line &&) = default;

  // Throws Error for a port name that does not fit or a time-out that is no
  // multiple of 10 ms; result 1 when the port did not open. A remote port
  // (RemotePort) that cannot be reached within the connect time-out is
  // result 1 with the reason, the driver not called.
  Outcome ColdStart(const LineConfig &config);
  Outcome WarmStart();
  Outcome CloseCom();
  // On a local port, the driver's ReOpenCom alone: it refuses while this
  // line's port is open. On a remote port, reopens the relay's terminal once
  // it is connected again (the connection lost, the driver saw its port hang
  // up), letting the driver's port go first.
  Outcome ReOpenCom();
  // Opens the port again with its settings, e.g. after the device went away
  // or stopped answering: CloseCom, then ReOpenCom, with the messages of
  // both. What a host means by "reopen".
  Outcome Reopen();
  // Reopens with other settings; what is not given stays.
  Outcome ChangeZylParams(const std::string &port, std::optional<uint32_t> readTimeoutMs = std::nullopt,
                          std::optional<LineSettings> line = std::nullopt);

  // SingleAddressParser, or BlockAddressParser for a block; fills gate->words.
  Outcome Parse(Gate *gate);
  // One value per cell: a single gate has one, a block blockSize.
  Result<std::vector<Value>> Read(const Gate &gate);
  // values: one per cell, of the gate's kind (ParseValues makes them).
  Outcome Write(const Gate &gate, const std::vector<Value> &values);

  // Typed forms; a gate of another type is refused (Error).
  Result<float> ReadFloat(const Gate &gate);
  Result<int16_t> ReadInt16(const Gate &gate);
  Result<int32_t> ReadInt32(const Gate &gate);
  Result<bool> ReadBit(const Gate &gate);
  Result<std::string> ReadString(const Gate &gate);
  Outcome WriteFloat(const Gate &gate, float value);
  Outcome WriteInt16(const Gate &gate, int16_t value);
  Outcome WriteInt32(const Gate &gate, int32_t value);
  Outcome WriteBit(const Gate &gate, bool value);
  Outcome WriteString(const Gate &gate, const std::string &value);

  // A request on this line's context as the caller built it (operation code
  // and parameter record), with the messages it logged.
  Outcome Call(uint32_t operation, void *parameter);
  DeviceContext &Context();
  const Driver &DriverOf() const { return driver_; }

 private:
  // The driver's port, named anew when a relay's terminal changed.
  Outcome ChangePort(const std::string &driverName, int32_t readTimeout, const LineSettings &line);
  Outcome OpenRelayTerminal(bool reopen);

  Driver driver_;
  std::vector<uint8_t> context_;
  std::shared_ptr<PortRelay> relay_;  // of a remote port
  std::string remoteName_;            // the remote port as named, while relayed
  std::string relayTerminal_;         // the relay's terminal the driver was given last
};

}  // namespace zyltorm
