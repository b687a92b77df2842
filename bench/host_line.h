// One serial line of a host: the shipped driver loaded through the host API
// as a host loads it, a Line started by ColdStart on a device, and one float
// gate read through a GateRecord of the host's own, so that the host side adds
// no allocation to a transaction.
#pragma once

#include <stdexcept>
#include <string>

#include "zyltorm/host.hpp"

#ifndef ZYLTORM_LIBRARY_PATH
#error "define ZYLTORM_LIBRARY_PATH: the path of libzyltorm.so"
#endif

namespace zylbench {

class HostLine {
 public:
  // readTimeout in units of 10 ms; the line is 9600 7E1, the driver's default.
  HostLine(const std::string &devicePath, int32_t readTimeout) : line_(zyltorm::Driver::Load(ZYLTORM_LIBRARY_PATH)) {
    zyltorm::LineConfig config;
    config.port = devicePath;
    config.readTimeoutMs = static_cast<uint32_t>(readTimeout) * zyltorm::kReadTimeoutStepMs;
    if (!line_.ColdStart(config).ok() || line_.Context().portHandle == 0)
      throw std::runtime_error("ColdStart failed on " + devicePath);
    if (!line_.Parse(&gate_).ok()) throw std::runtime_error("the driver refuses " + gate_.address);
    record_.addressString = gate_.address.c_str();
    record_.gateAddress = gate_.words;
    record_.memType = ZYL_MEM_FLOAT;
    record_.elementCount = 1;
    record_.valuePtr = &cell_;
  }
  HostLine(const HostLine &) = delete;
  HostLine &operator=(const HostLine &) = delete;

  int32_t SingleRead() { return line_.Call(ZYL_OP_SINGLE_READ, &record_).result; }

 private:
  zyltorm::Line line_;
  zyltorm::Gate gate_ = zyltorm::MakeGate("01 PVF");
  uint32_t cell_ = 0;
  GateRecord record_{};
};

}  // namespace zylbench
