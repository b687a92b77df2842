#include "address/address_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "log_capture.h"

namespace {

TEST(AddressParser, PlainFloatGate) {
  auto context = std::make_unique<DeviceContext>();
  std::memset(context.get(), 0, sizeof(DeviceContext));
  zyltest::LogCapture log;
  ParseRecord record{};
  record.addressString = "01 PVF";
  record.memType = ZYL_MEM_FLOAT;
  EXPECT_EQ(0, zyltorm::SingleAddressParser(*context, record));
  EXPECT_EQ(0x20000046u, record.gateAddress.channelFormat);
  EXPECT_EQ(0x50560000u, record.gateAddress.mnemonicComp);
  EXPECT_EQ(-1, record.gateAddress.bitNumber);
  EXPECT_EQ(32u, record.gateAddress.fixedWord);
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ((zyltest::LogLine{32, "ZYLTA> Station 0= group '0', unit '1'"}), log.lines()[0]);
}

}  // namespace
