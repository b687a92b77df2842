// The Modbus TCP transport: one thread polls every connection, and hands each
// whole request to the handler. Nothing a client sends can hold it: a frame
// is taken only once all of it has arrived, one that takes longer than
// kFrameTime or whose header does not add up closes its connection, and a
// connection idle past its time-out is closed. A write waits for its lines
// with its connection paused, while the others go on being served. No client
// can shut the others out: one address holds max_connections_per_client at
// most, and a new connection to a full server takes the place of the oldest
// idle one of the address that holds the most.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "gateway_stats.h"
#include "modbus_handler.h"

typedef struct _modbus modbus_t;

namespace zylgate {

class ModbusServer {
 public:
  // A request's bytes must all arrive within this of its first.
  static constexpr std::chrono::seconds kFrameTime{2};

  ModbusServer(const ModbusConfig &config, ModbusHandler handler);
  ~ModbusServer();

  // Listens on the configured address (port 0: any free port). False with a message.
  bool Bind(std::string *error);
  uint16_t Port() const { return port_; }
  void Start();
  // Closes every connection; a write under way is left to its line.
  void Stop();
  ModbusStats Stats() const;

  struct Connection;

 private:
  void Run();
  void Accept();
  // One request of a readable connection; false when it is to be closed.
  bool Receive(Connection *connection);
  bool Send(Connection *connection);
  void Count(uint8_t function, uint8_t exception);
  // Whether a new connection from `client` may stand, closing an idle one to make room.
  bool Admit(const std::string &client);
  void Close(size_t at);
  void LogClosures(std::chrono::steady_clock::time_point now);

  ModbusConfig config_;
  ModbusHandler handler_;
  modbus_t *context_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<std::string, size_t> perClient_;  // open connections by client address
  std::pair<uint64_t, uint64_t> closuresLogged_;  // refusals and evictions the log told of
  std::chrono::steady_clock::time_point lastClosureLog_{};
  std::chrono::steady_clock::time_point acceptAgain_{};  // accepting paused until then (out of descriptors)
  std::thread thread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  ModbusStats stats_;
};

}  // namespace zylgate
