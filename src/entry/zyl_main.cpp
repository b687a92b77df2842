// ZylMain: the library's one export. Looks the operation code up in the
// seventeen-entry table and hands the request to the operation found there.
#include <cstdint>

#include "address/address_parser.h"
#include "entry/ended_flag.h"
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

int32_t RunSingleAddressParser(ZylRequest &request) {
  DeviceContext *context = ContextOf(request, "SingleAddressParser");
  auto *record = context ? RecordOf<ParseRecord>(request, "SingleAddressParser") : nullptr;
  return record ? SingleAddressParser(*context, *record) : ZYL_FAILED;
}

int32_t RunBlockAddressParser(ZylRequest &request) {
  DeviceContext *context = ContextOf(request, "BlockAddressParser");
  auto *record = context ? RecordOf<ParseRecord>(request, "BlockAddressParser") : nullptr;
  return record ? BlockAddressParser(*context, *record) : ZYL_FAILED;
}

template <int32_t (*Transaction)(DeviceContext &, GateRecord &)>
int32_t RunGateOperation(ZylRequest &request, const char *name) {
  DeviceContext *context = ContextOf(request, name);
  auto *gate = context ? RecordOf<GateRecord>(request, name) : nullptr;
  return gate ? Transaction(*context, *gate) : ZYL_FAILED;
}

int32_t RunSingleRead(ZylRequest &request) { return RunGateOperation<link::SingleRead>(request, "SingleRead"); }
int32_t RunBlockRead(ZylRequest &request) { return RunGateOperation<link::BlockRead>(request, "BlockRead"); }
int32_t RunSingleWrite(ZylRequest &request) { return RunGateOperation<link::SingleWrite>(request, "SingleWrite"); }
int32_t RunBlockWrite(ZylRequest &request) { return RunGateOperation<link::BlockWrite>(request, "BlockWrite"); }

constexpr Operation kOperations[ZYL_OP_TABLE_SIZE] = {
    nullptr,                // 0
    nullptr,                // 1 ColdStart
    nullptr,                // 2 WarmStart
    RunSingleAddressParser, // 3
    RunBlockAddressParser,  // 4
    RunSingleRead,          // 5
    RunBlockRead,           // 6
    RunSingleWrite,         // 7
    nullptr,                // 8
    nullptr,                // 9
    RunBlockWrite,          // 10
    nullptr,                // 11 EndZyl
    nullptr,                // 12 CloseCom
    nullptr,                // 13 ReOpenCom
    nullptr,                // 14 GetZylInfo
    nullptr,                // 15 ChangeZylParams
    nullptr,                // 16
};

int32_t Dispatch(ZylRequest *request) {
  if (DriverEnded()) return ZYL_OK;  // before anything else, even the code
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
