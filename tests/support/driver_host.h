// Loads the shipped driver library like a host does (dlopen by path, ZylMain)
// and wraps the requests a host makes. Log lines reach the test's sink: the
// driver binds to the same libmodrak.so the test program links.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "gate_records.h"
#include "zyltorm/driver_interface.h"

#ifndef ZYLTORM_LIBRARY_PATH
#error "define ZYLTORM_LIBRARY_PATH: the path of libzyltorm.so"
#endif

namespace zyltest {

class DriverHost {
 public:
  DriverHost() {
    library_ = dlopen(ZYLTORM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error(dlerror());
    main_ = reinterpret_cast<ZylMainFunction>(dlsym(library_, "ZylMain"));
    if (main_ == nullptr) throw std::runtime_error("no ZylMain");
    DriverInfo info{};
    Call(ZYL_OP_GET_ZYL_INFO, &info);
    context_.reset(new DeviceContext{});
    if (info.contextSize != sizeof(DeviceContext)) throw std::runtime_error("context size");
  }
  ~DriverHost() {
    if (library_) dlclose(library_);
  }
  DriverHost(const DriverHost &) = delete;
  DriverHost &operator=(const DriverHost &) = delete;

  int32_t Call(uint32_t code, void *parameter) {
    ZylRequest request{context_.get(), code, 0, 0, parameter};
    return main_(&request);
  }
  // A request as the caller made it, null or without a context included.
  int32_t Call(ZylRequest *request) { return main_(request); }

  // ColdStart on a device path (a name beginning with '/'), 9600 7E1.
  int32_t ColdStart(const std::string &device, int32_t readTimeout = 20) {
    PortSettings settings{};
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    if (name.size() >= sizeof settings.portName) throw std::runtime_error("port name too long: " + name);
    std::memcpy(settings.portName, name.c_str(), name.size() + 1);
    settings.portEnabled = 1;
    settings.readTimeout = readTimeout;
    settings.line = LineSettings{9600, 7, 0, 2};
    return Call(ZYL_OP_COLD_START, &settings);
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

  DeviceContext &context() { return *context_; }

 private:
  void *library_ = nullptr;
  ZylMainFunction main_ = nullptr;
  std::unique_ptr<DeviceContext> context_;
};

}  // namespace zyltest
