// One serial line of a host: the shipped driver loaded as a host loads it, a
// DeviceContext opened by ColdStart on a device, and one float gate to read.
#pragma once

#include <stdexcept>
#include <string>

#include "driver_host.h"
#include "zyltorm/driver_interface.h"

namespace zylbench {

class HostLine {
 public:
  // readTimeout in units of 10 ms; the line is 9600 7E1, the driver's default.
  HostLine(const std::string &devicePath, int32_t readTimeout) {
    if (host_.ColdStart(devicePath, readTimeout) != ZYL_OK || host_.context().portHandle == 0) {
      throw std::runtime_error("ColdStart failed on " + devicePath);
    }
    gate_ = host_.Gate("01 PVF", ZYL_MEM_FLOAT, &cell_);
  }
  ~HostLine() { host_.CloseCom(); }
  HostLine(const HostLine &) = delete;
  HostLine &operator=(const HostLine &) = delete;

  int32_t SingleRead() { return host_.SingleRead(gate_); }

 private:
  zyltest::DriverHost host_;
  uint32_t cell_ = 0;
  GateRecord gate_{};
};

}  // namespace zylbench
