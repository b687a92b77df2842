// zylgate: keeps a plant's gates polled, stores their history, serves values,
// writes and metrics over HTTP.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "config.h"
#include "driver_link.h"
#include "event_log.h"
#include "gateway.h"
#include "modbus_map.h"

namespace {

// Exit codes, as scripts and systemd rely on them.
constexpr int kExitOk = 0;
constexpr int kExitGateFailed = 1;  // --once: a gate could not be read
constexpr int kExitSetUp = 2;       // bad option or configuration, driver not loadable, database or address unusable

// The configuration, checked as far as the driver can check it.
std::optional<zylgate::GatewayConfig> Prepare(const std::string &path, std::unique_ptr<zylgate::DriverSession> *driver) {
  std::vector<std::string> errors;
  // The driver checks what the file holds even when the file has errors of
  // its own, so that every error is told at once.
  auto config = zylgate::ReadConfig(path, &errors);
  if (config) {
    std::string error;
    *driver = zylgate::DriverSession::Load(config->driver, &error);
    if (!*driver) errors.push_back(path + ": " + error);
    else (*driver)->Check(&*config, &errors);
    // The map needs the gate types the driver settled.
    if (config->modbus && errors.empty()) zylgate::BuildModbusMap(*config, &errors);
  }
  for (const auto &error : errors) std::cerr << "zylgate: " << error << '\n';
  if (!errors.empty()) return std::nullopt;
  return config;
}

// Runs until SIGTERM or SIGINT; blocked in every thread, taken here.
int Serve(zylgate::GatewayConfig config, zylgate::DriverSession *driver) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  zylgate::Gateway gateway(std::move(config), driver);
  std::string error;
  if (!gateway.Start(&error)) {
    std::cerr << "zylgate: " << error << '\n';
    return kExitSetUp;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  zylgate::LogEvent(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  if (!gateway.Stop()) {
    // A line thread left inside the driver still uses the gateway's parts
    // and the driver: ended with the process, never destroyed under it.
    std::fflush(nullptr);
    std::_Exit(kExitOk);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zylgate: polls instruments through the ZYLTORM driver, keeps their history, serves them over HTTP"};
  std::string configPath;
  std::string listen;
  bool check = false, once = false, modbusMap = false;
  app.add_option("-c,--config", configPath, "Configuration file (TOML)")->required();
  app.add_option("--listen", listen, "HTTP address HOST:PORT in place of the configuration's (port 0: a free one)");
  app.add_flag("--check", check, "Check the configuration and exit; touches no port");
  app.add_flag("--modbus-map", modbusMap, "With --check: print the Modbus register map as JSON")->needs("--check");
  app.add_flag("--once", once, "Poll every gate once, print JSON on standard output and exit");
  app.set_version_flag("-V,--version", "zylgate " ZYL_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitSetUp;
  }
  std::unique_ptr<zylgate::DriverSession> driver;
  auto config = Prepare(configPath, &driver);
  if (!config) return kExitSetUp;
  if (!listen.empty() && !zylgate::ParseListen(listen, &config->listenHost, &config->listenPort)) {
    std::cerr << "zylgate: --listen " << listen << ": give HOST:PORT, e.g. 127.0.0.1:8080\n";
    return kExitSetUp;
  }
  if (check && modbusMap) {
    std::vector<std::string> ignored;  // checked in Prepare
    std::cout << zylgate::ModbusMapJson(zylgate::BuildModbusMap(*config, &ignored), *config).dump(2) << '\n';
    return kExitOk;
  }
  if (check) {
    size_t gates = 0;
    for (const auto &line : config->lines) gates += line.gates.size();
    std::cout << configPath << ": ok, " << config->lines.size() << " lines, " << gates << " gates\n";
    return kExitOk;
  }
  if (once) return zylgate::RunOnce(*config, driver.get()) == 0 ? kExitOk : kExitGateFailed;
  return Serve(std::move(*config), driver.get());
}
