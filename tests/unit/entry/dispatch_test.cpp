// ZylMain's dispatch: empty and out-of-range codes, requests a host may get
// wrong, and results passed through unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "zyltorm/driver_interface.h"

namespace {

using zyltest::LogLine;

// Field by field: the request has padding between its words on 64-bit hosts.
void ExpectSameRequest(const ZylRequest &expected, const ZylRequest &actual) {
  EXPECT_EQ(expected.context, actual.context);
  EXPECT_EQ(expected.operationCode, actual.operationCode);
  EXPECT_EQ(expected.hostWord3, actual.hostWord3);
  EXPECT_EQ(expected.hostWord4, actual.hostWord4);
  EXPECT_EQ(expected.parameter, actual.parameter);
}

// A context, a record and a request filled with a pattern, so that any byte
// the driver writes shows.
class DispatchFixture : public ::testing::Test {
 protected:
  DispatchFixture() : context_(std::make_unique<DeviceContext>()) {
    std::memset(context_.get(), 0x5A, sizeof(DeviceContext));
    std::memset(&record_, 0x5A, sizeof record_);
    record_.addressString = "01 PVF";
    record_.memType = ZYL_MEM_FLOAT;
    request_.context = context_.get();
    request_.hostWord3 = 0;
    request_.hostWord4 = 0;
    request_.parameter = &record_;
  }

  void ExpectNothingChanged(const DeviceContext &context, const ParseRecord &record, const ZylRequest &request) {
    EXPECT_EQ(0, std::memcmp(&context, context_.get(), sizeof context));
    EXPECT_EQ(0, std::memcmp(&record, &record_, sizeof record));
    ExpectSameRequest(request, request_);
  }

  std::unique_ptr<DeviceContext> context_;
  ParseRecord record_;
  ZylRequest request_{};
  zyltest::LogCapture log_;
};

TEST_F(DispatchFixture, EmptyAndOutOfRangeCodesAnswer2WithoutEffect) {
  // 0xFFFFFFFF and 0x80000000 would be negative if the code were signed.
  for (uint32_t code : {0u, 8u, 9u, 16u, 17u, 99u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    const DeviceContext context = *context_;
    const ParseRecord record = record_;
    request_.operationCode = code;
    const ZylRequest request = request_;
    EXPECT_EQ(ZYL_COMM_ERROR, ZylMain(&request_));
    ExpectNothingChanged(context, record, request);
  }
  EXPECT_TRUE(log_.lines().empty());
}

// The parameter of an empty entry is never looked at: nothing to dereference.
TEST_F(DispatchFixture, EmptyCodesNeedNoContextOrRecord) {
  ZylRequest request{nullptr, 16, 0, 0, nullptr};
  EXPECT_EQ(ZYL_COMM_ERROR, ZylMain(&request));
  EXPECT_TRUE(log_.lines().empty());
}

// A host that passes no request gets a result and a message, not a crash.
TEST_F(DispatchFixture, NullRequestAnswers2) {
  EXPECT_EQ(ZYL_COMM_ERROR, ZylMain(nullptr));
  EXPECT_EQ((std::vector<LogLine>{{HOSTLOG_LEVEL_NORMAL, "ZYLTA> ZylMain() no request"}}), log_.lines());
}

TEST_F(DispatchFixture, AddressOperationsRefuseMissingContextOrRecord) {
  struct Operation {
    uint32_t code;
    const char *name;
  };
  for (const Operation &op : {Operation{ZYL_OP_SINGLE_ADDRESS_PARSER, "SingleAddressParser"},
                              Operation{ZYL_OP_BLOCK_ADDRESS_PARSER, "BlockAddressParser"}}) {
    SCOPED_TRACE(op.name);
    log_.clear();
    ZylRequest noContext{nullptr, op.code, 0, 0, &record_};
    EXPECT_EQ(ZYL_FAILED, ZylMain(&noContext));
    ZylRequest noRecord{context_.get(), op.code, 0, 0, nullptr};
    EXPECT_EQ(ZYL_FAILED, ZylMain(&noRecord));
    const std::vector<LogLine> expected = {
        {HOSTLOG_LEVEL_NORMAL, std::string("ZYLTA> ") + op.name + "() no device context"},
        {HOSTLOG_LEVEL_NORMAL, std::string("ZYLTA> ") + op.name + "() no parameter record"},
    };
    EXPECT_EQ(expected, log_.lines());
  }
}

// What the operation returns is what the host gets, for both results.
TEST_F(DispatchFixture, OperationResultReachesTheHostUnchanged) {
  struct Case {
    uint32_t code;
    const char *address;
    int32_t memType;
    int32_t blockSize;
    int32_t result;
  };
  const Case cases[] = {
      {ZYL_OP_SINGLE_ADDRESS_PARSER, "01 PVF", ZYL_MEM_FLOAT, 0, ZYL_OK},
      {ZYL_OP_SINGLE_ADDRESS_PARSER, "01 PVF", ZYL_MEM_STRING, 0, ZYL_FAILED},
      {ZYL_OP_BLOCK_ADDRESS_PARSER, "01 PVF0004", ZYL_MEM_FLOAT, 4, ZYL_OK},
      {ZYL_OP_BLOCK_ADDRESS_PARSER, "01 PVF0004", ZYL_MEM_FLOAT, 5, ZYL_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    record_.addressString = c.address;
    record_.memType = c.memType;
    record_.blockSize = c.blockSize;
    request_.operationCode = c.code;
    const ZylRequest request = request_;
    EXPECT_EQ(c.result, ZylMain(&request_));
    ExpectSameRequest(request, request_);  // the request is the host's: never written
  }
}

// Words 3 and 4 are the host's: whatever they hold, the driver does the same.
TEST_F(DispatchFixture, HostWords3And4ChangeNothing) {
  struct Outcome {
    int32_t single;
    int32_t block;
    GateAddress singleWords;
    GateAddress blockWords;
    std::vector<LogLine> log;
    std::vector<uint8_t> context;
  };
  auto run = [](uint32_t word3, uint32_t word4) {
    auto context = std::make_unique<DeviceContext>();
    std::memset(context.get(), 0, sizeof(DeviceContext));
    zyltest::LogCapture log;
    ParseRecord single{};
    single.addressString = "01 PVX15";
    single.memType = ZYL_MEM_DIGITAL;
    ParseRecord block{};
    block.addressString = "02 PVS0003";
    block.blockSize = 3;
    ZylRequest request{context.get(), ZYL_OP_SINGLE_ADDRESS_PARSER, word3, word4, &single};
    Outcome out;
    out.single = ZylMain(&request);
    request = {context.get(), ZYL_OP_BLOCK_ADDRESS_PARSER, word3, word4, &block};
    out.block = ZylMain(&request);
    out.singleWords = single.gateAddress;
    out.blockWords = block.gateAddress;
    out.log = log.lines();
    const auto *bytes = reinterpret_cast<const uint8_t *>(context.get());
    out.context.assign(bytes, bytes + sizeof(DeviceContext));
    return out;
  };
  const Outcome reference = run(0, 0);
  EXPECT_EQ(ZYL_OK, reference.single);
  EXPECT_EQ(ZYL_OK, reference.block);
  EXPECT_EQ(2u, reference.log.size());
  for (auto words : {std::pair<uint32_t, uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xDEADBEEFu, 1u}, {17u, 3u}}) {
    SCOPED_TRACE(words.first);
    const Outcome other = run(words.first, words.second);
    EXPECT_EQ(reference.single, other.single);
    EXPECT_EQ(reference.block, other.block);
    EXPECT_EQ(0, std::memcmp(&reference.singleWords, &other.singleWords, sizeof(GateAddress)));
    EXPECT_EQ(0, std::memcmp(&reference.blockWords, &other.blockWords, sizeof(GateAddress)));
    EXPECT_EQ(reference.log, other.log);
    EXPECT_EQ(reference.context, other.context);
  }
}

}  // namespace
