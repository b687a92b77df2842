// The operating system's part on Windows. The built-in simulator and the
// trace relay need pseudo-terminals, which Windows lacks: name a port.
#include <io.h>
#include <windows.h>

#include "system.h"
#include "zyltorm/host.hpp"

namespace zylpoll {
namespace {

// A thread of the system's own: this MinGW build has no std::thread.
class ThreadTask : public Task {
 public:
  explicit ThreadTask(std::function<void()> work) : work_(new std::function<void()>(std::move(work))) {
    thread_ = CreateThread(nullptr, 0, &ThreadTask::Run, work_, 0, nullptr);
    if (thread_ == nullptr) {
      (*work_)();  // no thread to be had: the work runs here, and cannot be given up
      delete work_;
    }
  }
  ~ThreadTask() override {
    // A thread given up keeps its work; the handle is ours alone.
    if (thread_ != nullptr) CloseHandle(thread_);
  }
  bool Wait(uint32_t milliseconds) override {
    return thread_ == nullptr || WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0;
  }

 private:
  static DWORD WINAPI Run(void *work) {
    auto *function = static_cast<std::function<void()> *>(work);
    (*function)();
    delete function;
    return 0;
  }
  std::function<void()> *work_;
  HANDLE thread_ = nullptr;
};

}  // namespace

std::unique_ptr<Task> StartTask(std::function<void()> work) { return std::make_unique<ThreadTask>(std::move(work)); }

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

void LocalTime(std::time_t time, std::tm *out) { localtime_s(out, &time); }
void UtcTime(std::time_t time, std::tm *out) { gmtime_s(out, &time); }

PortState ProbePort(const std::string &driverName) {
  // COM10 and above open only with the device-namespace prefix.
  std::string path = zyltorm::DevicePathOf(driverName);
  if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return PortState::InUse;
    return PortState::Missing;
  }
  CloseHandle(handle);
  return PortState::Available;
}

// An open port refuses a second opener; only a port that is not there is
// "not found".
std::string DeviceIdentity(const std::string &driverName) {
  return ProbePort(driverName) == PortState::Missing ? std::string() : driverName;
}

std::unique_ptr<Simulator> StartSimulator(const std::string &, const std::vector<std::string> &, bool,
                                          std::string *error) {
  *error = "the built-in simulator needs pseudo-terminals, which Windows lacks: name a port with --port";
  return nullptr;
}

std::unique_ptr<TraceRelay> StartTraceRelay(const std::string &, const LineSettings &, TraceSink, IdleSink,
                                            std::string *error) {
  *error = "--trace relays through a pseudo-terminal and is available on POSIX systems only";
  return nullptr;
}

}  // namespace zylpoll
