// ZylMain: the library's one export. Looks the operation code up in the
// seventeen-entry table and hands the request to the operation found there.
#include <cstdint>

#include "address/address_parser.h"
#include "entry/ended_flag.h"
#include "entry/lifecycle.h"
#include "entry/messages.h"
#include "link/transactions.h"
#include "zyltorm/driver_interface.h"
#include "zyltorm/hostlog.h"

namespace zyltorm {
namespace {

using Operation = int32_t (*)(ZylRequest &);

// The operations below entry take the context and record they work on; these
// adapters unpack the request and refuse what a host left out, since a null
// pointer from the host must never crash its process.
DeviceContext *ContextOf(ZylRequest &request, const char *name) {
  if (request.context == nullptr) err(HOSTLOG_LEVEL_NORMAL, msg::kNoContext, name);
  return request.context;
}

template <typename Record>
Record *RecordOf(ZylRequest &request, const char *name) {
  if (request.parameter == nullptr) err(HOSTLOG_LEVEL_NORMAL, msg::kNoRecord, name);
  return static_cast<Record *>(request.parameter);
}

template <typename Record, int32_t (*Run)(DeviceContext &, Record &)>
int32_t RunOnRecord(ZylRequest &request, const char *name) {
  DeviceContext *context = ContextOf(request, name);
  auto *record = context ? RecordOf<Record>(request, name) : nullptr;
  return record ? Run(*context, *record) : ZYL_FAILED;
}

template <int32_t (*Run)(DeviceContext &)>
int32_t RunOnContext(ZylRequest &request, const char *name) {
  DeviceContext *context = ContextOf(request, name);
  return context ? Run(*context) : ZYL_FAILED;
}

int32_t RunColdStart(ZylRequest &request) { return RunOnRecord<const PortSettings, ColdStart>(request, "ColdStart"); }
int32_t RunWarmStart(ZylRequest &request) { return RunOnContext<WarmStart>(request, "WarmStart"); }
int32_t RunSingleAddressParser(ZylRequest &request) {
  return RunOnRecord<ParseRecord, SingleAddressParser>(request, "SingleAddressParser");
}
int32_t RunBlockAddressParser(ZylRequest &request) {
  return RunOnRecord<ParseRecord, BlockAddressParser>(request, "BlockAddressParser");
}
int32_t RunSingleRead(ZylRequest &request) { return RunOnRecord<GateRecord, link::SingleRead>(request, "SingleRead"); }
int32_t RunBlockRead(ZylRequest &request) { return RunOnRecord<GateRecord, link::BlockRead>(request, "BlockRead"); }
int32_t RunSingleWrite(ZylRequest &request) {
  return RunOnRecord<GateRecord, link::SingleWrite>(request, "SingleWrite");
}
int32_t RunBlockWrite(ZylRequest &request) { return RunOnRecord<GateRecord, link::BlockWrite>(request, "BlockWrite"); }
int32_t RunEndZyl(ZylRequest &request) { return RunOnContext<EndZyl>(request, "EndZyl"); }
int32_t RunCloseCom(ZylRequest &request) { return RunOnContext<CloseCom>(request, "CloseCom"); }
int32_t RunReOpenCom(ZylRequest &request) { return RunOnContext<ReOpenCom>(request, "ReOpenCom"); }
int32_t RunChangeZylParams(ZylRequest &request) {
  return RunOnRecord<const PortChange, ChangeZylParams>(request, "ChangeZylParams");
}

// GetZylInfo comes before the host has a context: word 1 is not looked at.
int32_t RunGetZylInfo(ZylRequest &request) {
  auto *info = RecordOf<DriverInfo>(request, "GetZylInfo");
  return info ? GetZylInfo(*info) : ZYL_FAILED;
}

constexpr Operation kOperations[ZYL_OP_TABLE_SIZE] = {
    nullptr,                 // 0
    RunColdStart,            // 1
    RunWarmStart,            // 2
    RunSingleAddressParser,  // 3
    RunBlockAddressParser,   // 4
    RunSingleRead,           // 5
    RunBlockRead,            // 6
    RunSingleWrite,          // 7
    nullptr,                 // 8
    nullptr,                 // 9
    RunBlockWrite,           // 10
    RunEndZyl,               // 11
    RunCloseCom,             // 12
    RunReOpenCom,            // 13
    RunGetZylInfo,           // 14
    RunChangeZylParams,      // 15
    nullptr,                 // 16
};

// Once ended, every request answers 0 and logs nothing; only EndZyl and
// CloseCom still release their own line's port.
int32_t DispatchEnded(const ZylRequest *request) {
  if (request == nullptr || request->context == nullptr) return ZYL_OK;
  const uint32_t code = request->operationCode;
  if (code == ZYL_OP_END_ZYL || code == ZYL_OP_CLOSE_COM) ReleaseEndedLine(*request->context);
  return ZYL_OK;
}

int32_t Dispatch(ZylRequest *request) {
  if (DriverEnded()) return DispatchEnded(request);  // before anything else, even the code
  if (request == nullptr) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kNoRequest);
    return ZYL_COMM_ERROR;
  }
  const uint32_t code = request->operationCode;
  if (code >= ZYL_OP_TABLE_SIZE || kOperations[code] == nullptr) return ZYL_COMM_ERROR;
  return kOperations[code](*request);
}

}  // namespace
}  // namespace zyltorm

extern "C" ZYL_EXPORT int32_t ZYL_CALL ZylMain(ZylRequest *request) {
  // No exception may cross into the host; the core throws none, but a host
  // must not be taken down should one ever escape.
  try {
    return zyltorm::Dispatch(request);
  } catch (...) {
    return ZYL_COMM_ERROR;
  }
}
