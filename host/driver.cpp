// Loading the driver as a host does: the host log library first, by path, so
// that the driver's reference to err binds to that very library (matched by
// its SONAME, or as MODRAK.dll's import) and the sink set there sees every
// message; then the driver and its one export, ZylMain.
//
// A library loaded twice in one process is one library with one ended flag,
// so every Load of it shares one record, counted here; EndZyl runs when the
// last holder lets go, just before the library is unloaded.
#include <algorithm>
#include <memory>

#include "system.h"
#include "zyltorm/host.hpp"
#include "zyltorm/hostlog.h"

namespace zyltorm {
namespace {

using SetSinkFunction = void(MODRAK_CALL *)(modrak_sink sink, void *user);

struct Loaded {
  std::string path, hostLogPath;
  void *driver = nullptr;
  void *hostLog = nullptr;
  ZylMainFunction zylMain = nullptr;
  SetSinkFunction setSink = nullptr;
  DriverInfo info{};
  int holders = 0;
};

std::vector<Loaded *> g_registry;  // under a RegistryLock

void Sink(int32_t level, const char *message, void *) { LogCapture::Deliver(level, message != nullptr ? message : ""); }

void Unload(Loaded *loaded) {
  if (loaded->driver != nullptr) system::CloseLibrary(loaded->driver);
  if (loaded->hostLog != nullptr) system::CloseLibrary(loaded->hostLog);
  delete loaded;
}

int32_t CallQuietly(const Loaded &loaded, uint32_t operation, DeviceContext *context, void *parameter) {
  LogCapture quiet;  // what these calls log is no one's concern
  ZylRequest request{};
  request.context = context;
  request.operationCode = operation;
  request.parameter = parameter;
  return loaded.zylMain(&request);
}

// Opens both libraries and asks the driver what it is; throws LoadError.
Loaded *Open(const std::string &where) {
  auto *loaded = new Loaded;
  std::unique_ptr<Loaded, void (*)(Loaded *)> guard(loaded, Unload);
  loaded->path = system::IsFolder(where) ? where + system::kSeparator + system::kDriverFile : where;
  loaded->hostLogPath = system::FolderOf(loaded->path) + system::kSeparator + system::kHostLogFile;
  if (!system::IsFile(loaded->path))
    throw LoadError(loaded->path, "cannot load the driver " + loaded->path + ": no such file");
  std::string error;
  loaded->hostLog = system::OpenLibrary(loaded->hostLogPath, &error);
  if (loaded->hostLog == nullptr)
    throw LoadError(loaded->hostLogPath, "cannot load the host log library " + loaded->hostLogPath + ": " + error);
  loaded->driver = system::OpenLibrary(loaded->path, &error);
  if (loaded->driver == nullptr) throw LoadError(loaded->path, "cannot load the driver " + loaded->path + ": " + error);
  loaded->zylMain = reinterpret_cast<ZylMainFunction>(system::FindSymbol(loaded->driver, "ZylMain"));
  if (loaded->zylMain == nullptr) throw LoadError(loaded->path, loaded->path + " does not export ZylMain");
  loaded->setSink = reinterpret_cast<SetSinkFunction>(system::FindSymbol(loaded->hostLog, "modrak_set_sink"));
  if (loaded->setSink == nullptr)
    throw LoadError(loaded->hostLogPath, loaded->hostLogPath + " does not export modrak_set_sink");
  return guard.release();
}

void CheckInfo(Loaded *loaded) {
  const int32_t result = CallQuietly(*loaded, ZYL_OP_GET_ZYL_INFO, nullptr, &loaded->info);
  if (result != ZYL_OK)
    throw LoadError(loaded->path, loaded->path + " answers GetZylInfo with result " + std::to_string(result) +
                                      ": it is no working driver");
  if (loaded->info.contextSize < sizeof(DeviceContext))
    throw LoadError(loaded->path, loaded->path + " asks for a context of " + std::to_string(loaded->info.contextSize) +
                                      " bytes, fewer than its records need: it does not match this host library");
}

// Whether another loaded driver logs through the same host log library.
bool SinkShared(const Loaded *loaded) {
  return std::any_of(g_registry.begin(), g_registry.end(), [loaded](const Loaded *other) {
    return other != loaded && other->setSink == loaded->setSink;
  });
}

Loaded *Acquire(const std::string &where) {
  std::unique_ptr<Loaded, void (*)(Loaded *)> opened(Open(where), Unload);
  system::RegistryLock lock;
  for (Loaded *known : g_registry) {
    if (known->zylMain == opened->zylMain) {
      ++known->holders;
      return known;  // the extra references taken by Open go with `opened`
    }
  }
  opened->setSink(&Sink, nullptr);
  try {
    CheckInfo(opened.get());
  } catch (const LoadError &) {
    if (!SinkShared(opened.get())) opened->setSink(nullptr, nullptr);
    throw;
  }
  opened->holders = 1;
  g_registry.push_back(opened.get());
  return opened.release();
}

void Release(Loaded *loaded) {
  system::RegistryLock lock;
  if (--loaded->holders > 0) return;
  g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), loaded), g_registry.end());
  // The host's last act: EndZyl, on a context of its own with no port open
  // (every Line closed its port when it went).
  std::vector<uint8_t> context(loaded->info.contextSize, 0);
  CallQuietly(*loaded, ZYL_OP_END_ZYL, reinterpret_cast<DeviceContext *>(context.data()), nullptr);
  if (!SinkShared(loaded)) loaded->setSink(nullptr, nullptr);
  Unload(loaded);
}

}  // namespace

struct Driver::Library {
  explicit Library(Loaded *acquired) : loaded(acquired) {}
  ~Library() { Release(loaded); }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  Loaded *loaded;
};

Driver Driver::Load(const std::string &where) {
  const std::string location = where.empty() ? DefaultDriverLocation() : where;
  return Driver(std::make_shared<Library>(Acquire(location)));
}

const std::string &Driver::Path() const { return library_->loaded->path; }
const std::string &Driver::HostLogPath() const { return library_->loaded->hostLogPath; }
const DriverInfo &Driver::Info() const { return library_->loaded->info; }
int32_t Driver::Call(ZylRequest *request) const { return library_->loaded->zylMain(request); }

}  // namespace zyltorm
