// A host for tables of driver calls. It loads the driver through the host API
// and calls ZylMain with the host's records, as the real host does, running the steps read
// from standard input and printing every result, record and log message as text.
// The same table run through libzyltorm.so and, under Wine, through ZYLTORM.dll
// must print the same (after the runner's few platform normalisations).
//
//   zyl_test_host [--lib-dir DIR] [--port [NAME=]DEVICE]... < table
//
// A table is lines of words; "quoted" words take \\ \" \n \t \xNN escapes, and
// $NAME in them becomes the DEVICE given for NAME (PORT when no NAME is given;
// wine_tests.py gives each run ptys of its own: pts/N on Linux, COM5, COM6...
// under Wine); # starts a comment. Steps:
//
//   case NAME                      a fresh zeroed DeviceContext; gates forgotten
//   call CODE [nocontext]          ZylMain with CODE and no parameter record
//   null-request                   ZylMain with no request at all
//   parse single|block "ADDR" MEMTYPE BLOCKSIZE
//                                  codes 3, 4; the GateAddress is kept for ADDR
//   read single|block "ADDR" MEMTYPE COUNT
//                                  codes 5, 6 with ADDR's kept GateAddress
//   write single|block "ADDR" MEMTYPE VALUE...
//                                  codes 7, 10; one cell per VALUE: a number is
//                                  the cell's 32 bits, f:TEXT a float, "TEXT" a string
//   info                           code 14 with a DriverInfo
//   coldstart "PORT" ENABLED TIMEOUT BAUD DATABITS STOPBITS PARITY   code 1
//   change "PORT" TIMEOUT BAUD DATABITS STOPBITS PARITY              code 15
//   warmstart | end | close | reopen                                 codes 2, 11, 12, 13
//   foreign                        the context's port handle names a file of the
//                                  host's own, made once per run
//   foreign-file                   that file's size and whether it is still open
//
// EndZyl ends the whole loaded library: later steps of the same run return 0.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binary_stdio.h"
#include "host_file.h"
#include "zyltorm/host.hpp"

namespace zylhost {
namespace {

std::string Escaped(const char *bytes, size_t size) {
  std::string out = "\"";
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::string Escaped(const char *text) { return text ? Escaped(text, std::strlen(text)) : "null"; }

uint32_t Fnv1a(const uint8_t *bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

struct Word {
  std::string text;
  bool quoted = false;
};

class TableError {
 public:
  explicit TableError(std::string what) : what_(std::move(what)) {}
  const std::string &what() const { return what_; }

 private:
  std::string what_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

typedef std::map<std::string, std::string> PortMap;

bool NameCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// $NAME (capitals, digits, _) becomes its device; an unknown name is a table error.
std::string WithPorts(const std::string &text, const PortMap &ports) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t end = i + 1;
    while (text[i] == '$' && end < text.size() && NameCharacter(text[end])) ++end;
    if (end == i + 1) {
      out += text[i++];
      continue;
    }
    const auto port = ports.find(text.substr(i + 1, end - i - 1));
    if (port == ports.end()) throw TableError("no --port for " + text.substr(i, end - i));
    out += port->second;
    i = end;
  }
  return out;
}

std::vector<Word> SplitWords(const std::string &line, const PortMap &ports) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c != '"') {
      const size_t end = line.find_first_of(" \t\r#", i);
      words.push_back({line.substr(i, end == std::string::npos ? std::string::npos : end - i), false});
      i = end == std::string::npos ? line.size() : end;
    } else {
      Word word{"", true};
      for (++i;; ++i) {
        if (i >= line.size()) throw TableError("unterminated quoted word");
        if (line[i] == '"') break;
        if (line[i] != '\\') {
          word.text += line[i];
          continue;
        }
        if (++i >= line.size()) throw TableError("backslash at the end of the line");
        switch (line[i]) {
          case 'n': word.text += '\n'; break;
          case 't': word.text += '\t'; break;
          case 'x': {
            const int high = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
            const int low = i + 2 < line.size() ? HexDigit(line[i + 2]) : -1;
            if (high < 0 || low < 0) throw TableError("\\x needs two hex digits");
            word.text += static_cast<char>(high * 16 + low);
            i += 2;
            break;
          }
          default: word.text += line[i];
        }
      }
      ++i;
      word.text = WithPorts(word.text, ports);
      words.push_back(word);
    }
  }
  return words;
}

long long Number(const Word &word) {
  char *end = nullptr;
  const long long value = std::strtoll(word.text.c_str(), &end, 0);
  if (word.quoted || word.text.empty() || *end != '\0') throw TableError("not a number: " + word.text);
  return value;
}

// The 12-byte name fields: longer names are cut, as a host's field would hold them.
template <size_t N>
void CopyName(char (&field)[N], const std::string &name) {
  std::memset(field, 0, N);
  std::memcpy(field, name.data(), name.size() < N ? name.size() : N);
}

LineSettings Line(const std::vector<Word> &words, size_t first) {
  LineSettings line{};
  line.baudRate = static_cast<uint16_t>(Number(words[first]));
  line.dataBits = static_cast<uint16_t>(Number(words[first + 1]));
  line.stopBits = static_cast<uint16_t>(Number(words[first + 2]));
  line.parity = static_cast<uint16_t>(Number(words[first + 3]));
  return line;
}

class Host {
 public:
  Host(const zyltorm::Driver &driver, PortMap ports) : driver_(driver), ports_(std::move(ports)) {}
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  void Run(const std::string &line) {
    const std::vector<Word> words = SplitWords(line, ports_);
    if (words.empty()) return;
    const std::string &verb = words[0].text;
    if (verb == "case") {
      Expect(words, 2, 2);
      StartCase(words[1].text);
      return;
    }
    if (!started_) throw TableError("a step before the first case");
    std::printf("  %s", verb.c_str());
    for (size_t i = 1; i < words.size(); ++i)
      std::printf(" %s", words[i].quoted ? Escaped(words[i].text.c_str()).c_str() : words[i].text.c_str());
    RunStep(verb, words);
    PrintLog();
    PrintContextIfChanged();
    std::fflush(stdout);
  }

 private:
  void StartCase(const std::string &name) {
    std::printf("case %s\n", name.c_str());
    context_.reset(new DeviceContext());
    std::memset(context_.get(), 0, sizeof(DeviceContext));
    shown_ = ContextText();
    gates_.clear();
    log_.Clear();
    started_ = true;
  }

  static void Expect(const std::vector<Word> &words, size_t least, size_t most) {
    if (words.size() < least || words.size() > most) throw TableError("wrong number of words for " + words[0].text);
  }

  int32_t Call(uint32_t code, void *parameter, bool withContext = true) {
    ZylRequest request{withContext ? context_.get() : nullptr, code, 0, 0, parameter};
    const int32_t result = driver_.Call(&request);
    std::printf(" -> %d\n", static_cast<int>(result));
    return result;
  }

  void RunStep(const std::string &verb, const std::vector<Word> &words) {
    if (verb == "call") {
      Expect(words, 2, 3);
      if (words.size() == 3 && words[2].text != "nocontext") throw TableError("call CODE [nocontext]");
      Call(static_cast<uint32_t>(Number(words[1])), nullptr, words.size() == 2);
    } else if (verb == "null-request") {
      Expect(words, 1, 1);
      std::printf(" -> %d\n", static_cast<int>(driver_.Call(nullptr)));
    } else if (verb == "parse") {
      Expect(words, 5, 5);
      Parse(words);
    } else if (verb == "read") {
      Expect(words, 5, 5);
      ReadOrWrite(words, static_cast<size_t>(Number(words[4])), false);
    } else if (verb == "write") {
      Expect(words, 5, words.size());
      ReadOrWrite(words, words.size() - 4, true);
    } else if (verb == "info") {
      Expect(words, 1, 1);
      Info();
    } else if (verb == "coldstart") {
      Expect(words, 8, 8);
      PortSettings settings{};
      CopyName(settings.portName, words[1].text);
      settings.portEnabled = static_cast<uint32_t>(Number(words[2]));
      settings.readTimeout = static_cast<int32_t>(Number(words[3]));
      settings.line = Line(words, 4);
      Call(ZYL_OP_COLD_START, &settings);
    } else if (verb == "change") {
      Expect(words, 7, 7);
      PortChange change{};
      CopyName(change.portName, words[1].text);
      change.readTimeout = static_cast<int32_t>(Number(words[2]));
      change.line = Line(words, 3);
      Call(ZYL_OP_CHANGE_ZYL_PARAMS, &change);
    } else if (verb == "warmstart" || verb == "end" || verb == "close" || verb == "reopen") {
      Expect(words, 1, 1);
      const std::map<std::string, uint32_t> codes = {
          {"warmstart", ZYL_OP_WARM_START}, {"end", ZYL_OP_END_ZYL},
          {"close", ZYL_OP_CLOSE_COM},      {"reopen", ZYL_OP_REOPEN_COM}};
      Call(codes.at(verb), nullptr);
    } else if (verb == "foreign" || verb == "foreign-file") {
      Expect(words, 1, 1);
      if (hostFile_ == 0) hostFile_ = OpenHostFile();
      if (hostFile_ == 0) throw TableError("cannot make the host's file");
      if (verb == "foreign") {
        context_->portHandle = hostFile_;
        std::printf("\n");
      } else {
        std::printf(" %s\n", HostFileState(hostFile_).c_str());
      }
    } else {
      throw TableError("unknown step " + verb);
    }
  }

  static bool Block(const Word &word) {
    if (word.text != "single" && word.text != "block") throw TableError("single or block, not " + word.text);
    return word.text == "block";
  }

  void Parse(const std::vector<Word> &words) {
    const bool block = Block(words[1]);
    ParseRecord record{};
    record.addressString = words[2].text.c_str();
    record.memType = static_cast<int32_t>(Number(words[3]));
    record.blockSize = static_cast<int32_t>(Number(words[4]));
    // A pattern the parser would not write shows which words it left alone.
    std::memset(&record.gateAddress, 0xA5, sizeof record.gateAddress);
    Call(block ? ZYL_OP_BLOCK_ADDRESS_PARSER : ZYL_OP_SINGLE_ADDRESS_PARSER, &record);
    const GateAddress &ga = record.gateAddress;
    std::printf("    address %08" PRIX32 " %08" PRIX32 " %08" PRIX32 " %" PRId32 " %" PRIu32 "\n", ga.stationIndex,
                ga.channelFormat, ga.mnemonicComp, ga.bitNumber, ga.fixedWord);
    gates_[words[2].text] = ga;
  }

  void ReadOrWrite(const std::vector<Word> &words, size_t count, bool write) {
    const bool block = Block(words[1]);
    GateRecord record{};
    record.addressString = words[2].text.c_str();
    record.gateAddress = gates_[words[2].text];  // zero if never parsed: a host's mistake to try
    record.memType = static_cast<int32_t>(Number(words[3]));
    record.elementCount = static_cast<int32_t>(count);
    const size_t cellSize = record.memType == ZYL_MEM_STRING ? ZYL_STRING_CELL_SIZE : 4;
    std::vector<uint8_t> cells(cellSize * (count ? count : 1), 0xA5);
    record.valuePtr = cells.data();
    if (write) {
      for (size_t i = 0; i < count; ++i) SetCell(&cells[i * cellSize], cellSize, words[4 + i]);
    }
    const uint32_t code = write ? (block ? ZYL_OP_BLOCK_WRITE : ZYL_OP_SINGLE_WRITE)
                                : (block ? ZYL_OP_BLOCK_READ : ZYL_OP_SINGLE_READ);
    const GateRecord given = record;
    Call(code, &record);
    for (size_t i = 0; i < count; ++i) PrintCell(&cells[i * cellSize], cellSize, record.memType == ZYL_MEM_FLOAT);
    // A write of a bit gate changes the record for its inner read: it must give it back.
    if (std::memcmp(&given.gateAddress, &record.gateAddress, sizeof record.gateAddress) != 0 ||
        given.memType != record.memType || given.elementCount != record.elementCount ||
        given.valuePtr != record.valuePtr || given.addressString != record.addressString)
      std::printf("    record changed: bit %" PRId32 " memType %" PRId32 " count %" PRId32 "\n",
                  record.gateAddress.bitNumber, record.memType, record.elementCount);
  }

  static void SetCell(uint8_t *cell, size_t cellSize, const Word &value) {
    if (value.quoted) {
      if (value.text.size() >= cellSize) throw TableError("string value longer than a cell");
      std::memset(cell, 0, cellSize);
      std::memcpy(cell, value.text.data(), value.text.size());
      return;
    }
    if (cellSize != 4) throw TableError("a string gate takes quoted values");
    uint32_t bits;
    if (value.text.rfind("f:", 0) == 0) {
      const float number = std::strtof(value.text.c_str() + 2, nullptr);
      std::memcpy(&bits, &number, sizeof bits);
    } else {
      bits = static_cast<uint32_t>(Number(value));
    }
    std::memcpy(cell, &bits, sizeof bits);
  }

  static void PrintCell(const uint8_t *cell, size_t cellSize, bool isFloat) {
    if (cellSize != 4) {
      const void *end = std::memchr(cell, 0, cellSize);
      const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - cell) : cellSize;
      std::printf("    cell %s\n", Escaped(reinterpret_cast<const char *>(cell), length).c_str());
      return;
    }
    uint32_t bits;
    std::memcpy(&bits, cell, sizeof bits);
    if (!isFloat) {
      std::printf("    cell %08" PRIX32 "\n", bits);
      return;
    }
    float number;
    std::memcpy(&number, &bits, sizeof number);
    std::printf("    cell %08" PRIX32 " %.9g\n", bits, static_cast<double>(number));
  }

  void Info() {
    // Zeroed, so a call that succeeds without filling it (after EndZyl) shows
    // null texts instead of sending the host after wild pointers.
    DriverInfo info;
    std::memset(&info, 0, sizeof info);
    if (Call(ZYL_OP_GET_ZYL_INFO, &info) != ZYL_OK) return;
    std::printf("    info code=%" PRIu32 " size=%" PRIu32 " aux=%" PRIu32 ",%" PRIu32 " line=%u,%u,%u,%u\n",
                info.driverCode, info.contextSize, info.auxValue1, info.auxValue2, info.defaultLine.baudRate,
                info.defaultLine.dataBits, info.defaultLine.stopBits, info.defaultLine.parity);
    std::printf("    maker %s\n    banner %s\n", Escaped(info.makerName).c_str(), Escaped(info.banner).c_str());
  }

  void PrintLog() {
    for (const zyltorm::LogMessage &line : log_.Messages())
      std::printf("    log %d %s\n", static_cast<int>(line.level), Escaped(line.text.c_str()).c_str());
    log_.Clear();
  }

  // What of the context a host could see, without the handle's value (a number
  // that differs between platforms) and with the buffers as checksums.
  std::string ContextText() const {
    const DeviceContext &c = *context_;
    char text[160];
    std::snprintf(text, sizeof text,
                  "    context timeout=%" PRId32 " port=%s com=%s line=%u,%u,%u,%u handshake=%04X stations=%u", c.readTimeout,
                  c.portHandle ? "open" : "none", Escaped(c.com.portName, strnlen(c.com.portName, ZYL_PORT_NAME_SIZE)).c_str(),
                  c.com.line.baudRate, c.com.line.dataBits, c.com.line.stopBits, c.com.line.parity, c.com.handshake,
                  c.stationCount);
    std::string out = text;
    for (unsigned i = 0; i < c.stationCount; ++i) {
      std::snprintf(text, sizeof text, " %02X%02X", c.stations[i][0], c.stations[i][1]);
      out += text;
    }
    std::snprintf(text, sizeof text, " tx=%08" PRIX32 " rx=%08" PRIX32, Fnv1a(c.txBuffer, sizeof c.txBuffer),
                  Fnv1a(c.rxBuffer, sizeof c.rxBuffer));
    return out + text;
  }

  void PrintContextIfChanged() {
    const std::string now = ContextText();
    if (now != shown_) std::printf("%s\n", now.c_str());
    shown_ = now;
  }

  const zyltorm::Driver &driver_;
  const PortMap ports_;
  zyltorm::LogCapture log_;
  std::unique_ptr<DeviceContext> context_;
  std::string shown_;
  std::map<std::string, GateAddress> gates_;
  bool started_ = false;
  uint32_t hostFile_ = 0;
};

int Main(int argc, char **argv) {
  std::string libDir;
  PortMap ports;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--lib-dir" && i + 1 < argc) {
      libDir = argv[++i];
    } else if (option == "--port" && i + 1 < argc) {
      const std::string port = argv[++i];
      const size_t equals = port.find('=');
      if (equals == std::string::npos)
        ports["PORT"] = port;
      else
        ports[port.substr(0, equals)] = port.substr(equals + 1);
    } else {
      std::fprintf(stderr, "usage: zyl_test_host [--lib-dir DIR] [--port [NAME=]DEVICE]... < table\n");
      return 2;
    }
  }
  UseBinaryStdio();
  std::optional<zyltorm::Driver> driver;
  try {
    driver = zyltorm::Driver::Load(libDir);
  } catch (const zyltorm::LoadError &error) {
    std::fprintf(stderr, "zyl_test_host: %s\n", error.what());
    return 1;
  }
  Host host(*driver, ports);
  char buffer[4096];
  std::string line;
  for (int number = 1; std::fgets(buffer, sizeof buffer, stdin) != nullptr;) {
    line += buffer;
    if (line.back() != '\n' && !std::feof(stdin)) continue;
    if (line.back() == '\n') line.pop_back();
    try {
      host.Run(line);
    } catch (const TableError &error) {
      std::fflush(stdout);
      std::fprintf(stderr, "zyl_test_host: line %d: %s\n", number, error.what().c_str());
      return 2;
    }
    line.clear();
    ++number;
  }
  return 0;
}

}  // namespace
}  // namespace zylhost

int main(int argc, char **argv) { return zylhost::Main(argc, argv); }
