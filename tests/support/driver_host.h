// The shipped driver library loaded through the host API, as a host loads it,
// and the raw requests the tests make on one line's context: records built by
// hand, null ones included. HostLogCapture receives the driver's messages of
// the test's thread through the host API's sink.
#pragma once

#include <string>
#include <vector>

#include "gate_records.h"
#include "log_capture.h"
#include "zyltorm/driver_interface.h"
#include "zyltorm/host.hpp"

#ifndef ZYLTORM_LIBRARY_PATH
#error "define ZYLTORM_LIBRARY_PATH: the path of libzyltorm.so"
#endif

namespace zyltest {

class HostLogCapture {
 public:
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const auto &message : capture_.Messages()) out.push_back({message.level, message.text});
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &message : capture_.Messages()) out.push_back(message.text);
    return out;
  }
  void clear() { capture_.Clear(); }

 private:
  zyltorm::LogCapture capture_;
};

class DriverHost {
 public:
  DriverHost() : line_(zyltorm::Driver::Load(ZYLTORM_LIBRARY_PATH)) {}

  int32_t Call(uint32_t code, void *parameter) { return line_.Call(code, parameter).result; }
  // A request as the caller made it, null or without a context included.
  int32_t Call(ZylRequest *request) { return line_.DriverOf().Call(request); }

  // ColdStart on a device, 9600 7E1; readTimeout in units of 10 ms.
  int32_t ColdStart(const std::string &device, int32_t readTimeout = 20) {
    zyltorm::LineConfig config;
    config.port = device;
    config.readTimeoutMs = static_cast<uint32_t>(readTimeout) * zyltorm::kReadTimeoutStepMs;
    return line_.ColdStart(config).result;
  }

  // Parses the address for a gate of memType; the GateRecord keeps a pointer
  // to the caller's address text and cells.
  GateRecord Gate(const char *address, int32_t memType, void *cells, int32_t elementCount = 1) {
    ParseRecord parse = ParseRequest(address, memType, elementCount);
    const bool block = elementCount > 1;
    const int32_t parsed = Call(block ? ZYL_OP_BLOCK_ADDRESS_PARSER : ZYL_OP_SINGLE_ADDRESS_PARSER, &parse);
    if (parsed != 0) throw std::runtime_error(std::string("address refused: ") + address);
    return GateOf(parse, cells, elementCount);
  }

  int32_t SingleRead(GateRecord &gate) { return Call(ZYL_OP_SINGLE_READ, &gate); }
  int32_t BlockRead(GateRecord &gate) { return Call(ZYL_OP_BLOCK_READ, &gate); }
  int32_t SingleWrite(GateRecord &gate) { return Call(ZYL_OP_SINGLE_WRITE, &gate); }
  int32_t BlockWrite(GateRecord &gate) { return Call(ZYL_OP_BLOCK_WRITE, &gate); }
  int32_t CloseCom() { return Call(ZYL_OP_CLOSE_COM, nullptr); }

  DeviceContext &context() { return line_.Context(); }
  zyltorm::Line &line() { return line_; }

 private:
  zyltorm::Line line_;
};

}  // namespace zyltest
