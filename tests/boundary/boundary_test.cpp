// What a host can get wrong at the boundary, through ZylMain of the shipped
// library loaded as a host loads it, on a real line:
// missing records, records with words the parser never wrote, cell counts
// that do not match the block, texts without their NUL, a context whose port
// was never opened. Each gets a result code and its messages, never a crash;
// what the driver refuses puts nothing on the line and changes no cell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_check.h"
#include "driver_host.h"
#include "pluggable_device.h"
#include "pty_pair.h"
#include "zyltorm/driver_interface.h"

namespace {

using zyltest::DriverHost;
using zyltest::LogLine;
using zyltest::PluggableDevice;
using Log = std::vector<LogLine>;

LogLine L8(const std::string &text) { return {8, text}; }

std::string Block(const std::string &text) {
  char bcc = '\x03';
  for (char c : text) bcc ^= c;
  return "\x02" + text + "\x03" + bcc;
}

// Bytes that end where the host's memory ends: the page after them is not
// readable, so a read past the last byte is a crash, not a quiet overrun.
class TextAtPageEnd {
 public:
  explicit TextAtPageEnd(const std::string &bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char *>(map);
    mprotect(base_ + page_, page_, PROT_NONE);
    text_ = base_ + page_ - bytes.size();
    std::memcpy(text_, bytes.data(), bytes.size());
  }
  ~TextAtPageEnd() { munmap(base_, 2 * page_); }
  TextAtPageEnd(const TextAtPageEnd &) = delete;
  TextAtPageEnd &operator=(const TextAtPageEnd &) = delete;
  char *data() const { return text_; }

 private:
  size_t page_ = 0;
  char *base_ = nullptr;
  char *text_ = nullptr;
};

// The instrument: PV is a float at 12.5, BK a block of three hex words 1, 2
// and 3, EO is declined with EOT; every write is acknowledged. It counts the
// messages it gets and keeps the text of the last write message.
class Instrument {
 public:
  Instrument() {
    device_.PlugIn([this](const std::string &message) { return Answer(message); });
  }
  const std::string &path() const { return device_.path(); }
  int messages() const { return messages_; }
  std::string lastWriteText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWriteText_;
  }

 private:
  PluggableDevice::Answer Answer(const std::string &message) {
    ++messages_;
    if (message.back() != '\x05') {
      std::lock_guard<std::mutex> lock(mutex_);
      lastWriteText_ = message.substr(8, message.size() - 10);  // after the mnemonic, before ETX and BCC
      return {"\x06", false};
    }
    const std::string mnemonic = message.substr(message.size() - 3, 2);
    if (mnemonic == "PV") return {Block("PV12.5"), false};
    if (mnemonic == "BK") return {Block("BK\x1E>01\x1F>02\x1F>03"), false};
    return {"\x04", false};
  }

  PluggableDevice device_;
  std::atomic<int> messages_{0};
  mutable std::mutex mutex_;
  std::string lastWriteText_;
};

// A started line on the instrument.
class Boundary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, host.ColdStart(instrument.path(), 5)); }
  void TearDown() override { host.CloseCom(); }

  int32_t Call(uint32_t code, DeviceContext *context, void *record) {
    ZylRequest request{context, code, 0, 0, record};
    return host.Call(&request);
  }
  DeviceContext *context() { return &host.context(); }

  Instrument instrument;
  DriverHost host;
  zyltest::HostLogCapture log;
};

const char *NameOf(uint32_t code) {
  switch (code) {
    case ZYL_OP_SINGLE_READ: return "SingleRead";
    case ZYL_OP_BLOCK_READ: return "BlockRead";
    case ZYL_OP_SINGLE_WRITE: return "SingleWrite";
    default: return "BlockWrite";
  }
}

std::string RetVal(uint32_t code, int result) {
  const char *format = code == ZYL_OP_SINGLE_READ    ? "ZYLTA> SingleRead() , ret val is %d"
                       : code == ZYL_OP_BLOCK_READ   ? "ZYLTA> BlockRead(), ret val is %d"
                       : code == ZYL_OP_SINGLE_WRITE ? "ZYLTA> SingleWrite() , ret val is %d"
                                                     : "ZYLTA> BlockWrite() , ret val is %d";
  char text[64];
  std::snprintf(text, sizeof text, format, result);
  return text;
}

constexpr uint32_t kIoOperations[] = {ZYL_OP_SINGLE_READ, ZYL_OP_BLOCK_READ, ZYL_OP_SINGLE_WRITE, ZYL_OP_BLOCK_WRITE};

TEST_F(Boundary, IoOperationsWithoutContextOrRecord) {
  uint32_t cell = 0;
  GateRecord gate = host.Gate("01 PVX0003", ZYL_MEM_INT16, &cell, 3);
  for (uint32_t code : kIoOperations) {
    SCOPED_TRACE(NameOf(code));
    log.clear();
    EXPECT_EQ(1, Call(code, nullptr, &gate));
    EXPECT_EQ(1, Call(code, context(), nullptr));
    EXPECT_EQ((Log{L8(std::string("ZYLTA> ") + NameOf(code) + "() no device context"),
                   L8(std::string("ZYLTA> ") + NameOf(code) + "() no parameter record")}),
              log.lines());
  }
  EXPECT_EQ(0, instrument.messages());
}

// Gate records a host filled wrongly or not at all: each is refused before
// the line with its own message and the operation's ret val message.
TEST_F(Boundary, GateRecordsRefusedBeforeTheLine) {
  uint32_t cells[3] = {7, 7, 7};
  const GateRecord single = host.Gate("01 PVF", ZYL_MEM_FLOAT, cells);
  const GateRecord bit = host.Gate("01 PVX3", ZYL_MEM_DIGITAL, cells);
  const GateRecord block = host.Gate("01 BKX0003", ZYL_MEM_INT16, cells, 3);
  struct Case {
    const char *name;
    uint32_t code;
    GateRecord gate;
    std::function<void(GateRecord &)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"null address", ZYL_OP_SINGLE_READ, single, [](GateRecord &g) { g.addressString = nullptr; },
       "ZYLTA> SingleRead() no address string"},
      {"empty address", ZYL_OP_SINGLE_WRITE, single, [](GateRecord &g) { g.addressString = ""; },
       "ZYLTA> SingleWrite() address too short ''"},
      {"one-character address", ZYL_OP_BLOCK_READ, block, [](GateRecord &g) { g.addressString = "0"; },
       "ZYLTA> BlockRead() address too short '0'"},
      {"null value cell", ZYL_OP_SINGLE_READ, single, [](GateRecord &g) { g.valuePtr = nullptr; },
       "ZYLTA> SingleRead() no value cell '01 PVF'"},
      {"null block cells", ZYL_OP_BLOCK_WRITE, block, [](GateRecord &g) { g.valuePtr = nullptr; },
       "ZYLTA> BlockWrite() no value cell '01 BKX0003'"},
      {"bit number past 31, read", ZYL_OP_SINGLE_READ, bit, [](GateRecord &g) { g.gateAddress.bitNumber = 40; },
       "ZYLTA> SingleRead() illegal bitnumber, '01 PVX3'"},
      {"bit number below -1, write", ZYL_OP_SINGLE_WRITE, bit, [](GateRecord &g) { g.gateAddress.bitNumber = -7; },
       "ZYLTA> DoWrite() illegal bit number '01 PVX3'"},
      {"member outside its block", ZYL_OP_SINGLE_READ, block,
       [](GateRecord &g) { g.gateAddress.mnemonicComp = (g.gateAddress.mnemonicComp & 0xFFFF0000u) | 0x0305u; },
       "ZYLTA> SingleRead() comp. offset not below comp. size, '01 BKX0003'"},
      {"fewer cells than the block", ZYL_OP_BLOCK_READ, block, [](GateRecord &g) { g.elementCount = 2; },
       "ZYLTA> BlockRead() comp. block larger than the cells handed over, '01 BKX0003'"},
      {"no cell count", ZYL_OP_BLOCK_READ, block, [](GateRecord &g) { g.elementCount = 0; },
       "ZYLTA> BlockRead() comp. block larger than the cells handed over, '01 BKX0003'"},
      {"negative cell count", ZYL_OP_BLOCK_WRITE, block, [](GateRecord &g) { g.elementCount = -5; },
       "ZYLTA> BlockWrite() comp. block larger than the cells handed over, '01 BKX0003'"},
      {"string letter on numeric cells", ZYL_OP_BLOCK_READ, block,
       [](GateRecord &g) { g.gateAddress.channelFormat = (g.gateAddress.channelFormat & 0xFF000000u) | 'S'; },
       "ZYLTA> BlockRead() comp. STRING data on a gate that is not STRING, '01 BKX0003'"},
      {"letter and type of no gate", ZYL_OP_SINGLE_WRITE, single,
       [](GateRecord &g) {
         g.gateAddress.channelFormat = (g.gateAddress.channelFormat & 0xFF000000u) | '?';
         g.memType = 99;
       },
       "ZYLTA> PutData() data format should be Hex, '01 PVF'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GateRecord gate = c.gate;
    c.spoil(gate);
    const GateRecord given = gate;
    log.clear();
    EXPECT_EQ(1, Call(c.code, context(), &gate));
    EXPECT_EQ((Log{L8(c.message), L8(RetVal(c.code, 1))}), log.lines());
    EXPECT_EQ(0, std::memcmp(&given, &gate, sizeof gate));
    EXPECT_EQ((std::vector<uint32_t>{7, 7, 7}), std::vector<uint32_t>(cells, cells + 3));
  }
  EXPECT_EQ(0, instrument.messages());
}

// More cells than the block holds: the block is read and written, the cells
// beyond it are the host's and stay as they were.
TEST_F(Boundary, MoreCellsThanTheBlock) {
  uint32_t cells[5] = {9, 9, 9, 9, 9};
  GateRecord gate = host.Gate("01 BKX0003", ZYL_MEM_INT16, cells, 3);
  gate.elementCount = 5;
  EXPECT_EQ(0, Call(ZYL_OP_BLOCK_READ, context(), &gate));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 9, 9}), std::vector<uint32_t>(cells, cells + 5));
  EXPECT_EQ(0, Call(ZYL_OP_BLOCK_WRITE, context(), &gate));
  EXPECT_EQ("\x1E>0001\x1F>0002\x1F>0003", instrument.lastWriteText());
}

// A cell at any address: the driver copies bytes, it never loads a word from
// a misaligned pointer (the sanitized build would report one).
TEST_F(Boundary, MisalignedCell) {
  alignas(4) uint8_t bytes[8] = {};
  GateRecord gate = host.Gate("01 PVF", ZYL_MEM_FLOAT, bytes + 1);
  EXPECT_EQ(0, Call(ZYL_OP_SINGLE_READ, context(), &gate));
  float value;
  std::memcpy(&value, bytes + 1, sizeof value);
  EXPECT_EQ(12.5f, value);
  EXPECT_EQ(0, Call(ZYL_OP_SINGLE_WRITE, context(), &gate));
  EXPECT_EQ("12.50000", instrument.lastWriteText());
}

// Address texts are read no further than the parser needs (11 characters),
// and its messages quote no more than that; the messages of transactions
// quote at most 32: a text without its NUL, ending where the host's memory
// ends, is refused or quoted without a read past it, and a text of 100000
// characters costs no more than a short one.
TEST_F(Boundary, AddressTextsWithoutTheirNulOrVeryLong) {
  const std::string first32 = "01 EOF" + std::string(26, 'x');
  const std::string first11 = first32.substr(0, 11);
  TextAtPageEnd unterminated(first32);
  TextAtPageEnd unterminated11(first11);
  const std::string huge = first32 + std::string(100000, 'y');

  for (const char *text : {static_cast<const char *>(unterminated11.data()),
                           static_cast<const char *>(unterminated.data()), huge.c_str()}) {
    log.clear();
    ParseRecord parse{};
    parse.addressString = text;
    parse.memType = ZYL_MEM_FLOAT;
    EXPECT_EQ(1, Call(ZYL_OP_SINGLE_ADDRESS_PARSER, context(), &parse));
    EXPECT_EQ((Log{L8("ZYLTA> Parse() Illegal character 7 in '" + first11 + "'")}), log.lines());
    if (text == unterminated11.data()) continue;  // too short for the messages of a transaction

    // The host reads a gate under such a text: the poll takes its first two
    // characters, the instrument declines, the messages quote 32.
    uint32_t cell = 7;
    GateRecord gate = host.Gate("01 EOF", ZYL_MEM_FLOAT, &cell);
    gate.addressString = text;
    log.clear();
    EXPECT_EQ(1, Call(ZYL_OP_SINGLE_READ, context(), &gate));
    EXPECT_EQ((Log{L8("ZYLTA> DoRead() illegal parameter mnemonic gate '" + first32 + "'"),
                   L8("ZYLTA> SingleRead() , ret val is 1")}),
              log.lines());
    EXPECT_EQ(7u, cell);
  }
}

// A second ColdStart empties the station table: the first address parsed
// afterwards gets index 0, whatever the table held before.
TEST_F(Boundary, SecondColdStartRestartsTheStationIndexes) {
  const auto stationOf = [this](const char *address) {
    ParseRecord parse = zyltest::ParseRequest(address, ZYL_MEM_FLOAT);
    EXPECT_EQ(0, Call(ZYL_OP_SINGLE_ADDRESS_PARSER, context(), &parse)) << address;
    return parse.gateAddress.stationIndex;
  };
  EXPECT_EQ(0u, stationOf("01 PVF"));
  EXPECT_EQ(1u, stationOf("02 PVF"));
  ASSERT_EQ(0, host.ColdStart(instrument.path(), 5));
  EXPECT_EQ(0u, stationOf("03 PVF"));
  EXPECT_EQ(1u, stationOf("01 PVF"));
}

// A string cell of 81 characters without a NUL, at the end of the host's
// memory: 80 of them are sent, nothing is read past the cell.
TEST_F(Boundary, StringCellWithoutItsNul) {
  TextAtPageEnd cell(std::string(ZYL_STRING_CELL_SIZE, 'A'));
  GateRecord gate = host.Gate("01 PVS", ZYL_MEM_STRING, cell.data());
  EXPECT_EQ(0, Call(ZYL_OP_SINGLE_WRITE, context(), &gate));
  EXPECT_EQ("'" + std::string(80, 'A'), instrument.lastWriteText());
}

// A context whose port was never opened holds whatever the host's memory
// held. The port layer knows its own ports and refuses any other handle, so
// no transaction touches another file of the host's process, and ColdStart
// does not close one.
TEST(UnopenedContext, PortHandleOfSomeoneElsesFile) {
  char path[] = "/tmp/zyl-boundary-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  DriverHost host;
  zyltest::HostLogCapture log;
  for (uint32_t handle : {0xA5A5A5A5u, 1u, static_cast<uint32_t>(fd) + 1}) {
    SCOPED_TRACE(handle);
    std::memset(&host.context(), 0xA5, sizeof(DeviceContext));
    host.context().portHandle = handle;
    uint32_t cell = 7;
    GateRecord gate{};
    gate.addressString = "01 PVY";
    gate.gateAddress = {0, (0x20u << 24) | 'Y', (uint32_t{'P'} << 24) | (uint32_t{'V'} << 16), -1, 32};
    gate.memType = ZYL_MEM_INT32;
    gate.elementCount = 1;
    gate.valuePtr = &cell;

    log.clear();
    EXPECT_EQ(2, host.SingleRead(gate));
    EXPECT_EQ(5u, log.lines().size());
    EXPECT_EQ(L8("ZYLTA> SingleRead() , ret val is 2"), log.lines().back());
    EXPECT_EQ(2, host.SingleWrite(gate));
    EXPECT_EQ(7u, cell);
    EXPECT_EQ(0, host.Call(ZYL_OP_WARM_START, nullptr));

    PortSettings disabled{};
    EXPECT_EQ(0, host.Call(ZYL_OP_COLD_START, &disabled));
    EXPECT_EQ(0u, host.context().portHandle);
  }
  EXPECT_EQ(0, lseek(fd, 0, SEEK_END)) << "nothing was written to the file";
  EXPECT_EQ(0, fcntl(fd, F_GETFD) & ~FD_CLOEXEC) << "the file is still open";
  close(fd);
}

// Descriptors of this process open on the device.
int DescriptorsOn(const std::string &path) {
  int count = 0;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent *entry = readdir(fds)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++count;
  }
  closedir(fds);
  return count;
}

// A host that shuts down three lines: EndZyl on the first ends the driver,
// EndZyl on the second and CloseCom on the third still release their own
// ports (answering 0, logging nothing), so no descriptor of any stays open,
// and the driver loaded again opens all three. In a child process, since the
// ended flag lives as long as the library stays loaded.
void ShutDownThreeLinesThenLoadAgain() {
  zyltest::PtyPair ptys[3];
  {
    DriverHost hosts[3];
    for (int i = 0; i < 3; ++i) CHILD_CHECK(hosts[i].ColdStart(ptys[i].path()) == 0);
    for (const auto &pty : ptys) CHILD_CHECK(DescriptorsOn(pty.path()) == 2);  // the pair's own and the port
    CHILD_CHECK(hosts[0].Call(ZYL_OP_END_ZYL, nullptr) == 0);
    zyltest::HostLogCapture log;
    CHILD_CHECK(hosts[1].Call(ZYL_OP_END_ZYL, nullptr) == 0);
    CHILD_CHECK(hosts[2].CloseCom() == 0);
    CHILD_CHECK(log.lines().empty());
    for (auto &host : hosts) CHILD_CHECK(host.context().portHandle == 0);
    for (const auto &pty : ptys) CHILD_CHECK(DescriptorsOn(pty.path()) == 1);
  }
  DriverHost again[3];
  for (int i = 0; i < 3; ++i) {
    CHILD_CHECK(again[i].ColdStart(ptys[i].path()) == 0);
    CHILD_CHECK(again[i].context().portHandle != 0);
    CHILD_CHECK(again[i].CloseCom() == 0);
  }
  std::_Exit(0);
}

TEST(EndZyl, EveryLineReleasesItsPortAndTheDriverLoadedAgainOpensThem) {
  EXPECT_EXIT(ShutDownThreeLinesThenLoadAgain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
