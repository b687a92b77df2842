#include "trace.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace zylsim {

namespace {

// Longest rendering of a frame in one trace line.
constexpr size_t kSymbolicBytes = 200;
constexpr size_t kHexBytes = 64;

const char *ControlName(uint8_t byte) {
  switch (byte) {
    case kSoh: return "SOH";
    case kStx: return "STX";
    case kEtx: return "ETX";
    case kEot: return "EOT";
    case kEnq: return "ENQ";
    case kAck: return "ACK";
    case kNak: return "NAK";
    case kEtb: return "ETB";
    case kRs: return "RS";
    case kUs: return "US";
    default: return nullptr;
  }
}

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string text;
  char item[4];
  for (size_t i = 0; i < size && i < kHexBytes; ++i) {
    std::snprintf(item, sizeof item, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += item;
  }
  if (size > kHexBytes) text += " ...";
  return text;
}

std::string Timestamp(Clock::time_point when) {
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - when);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace

std::string Symbolic(const uint8_t *bytes, size_t size) {
  std::string text;
  char item[8];
  bool check_next = false;
  for (size_t i = 0; i < size && i < kSymbolicBytes; ++i) {
    uint8_t byte = bytes[i];
    if (check_next) {
      std::snprintf(item, sizeof item, "{%02X}", byte);
      text += item;
    } else if (const char *name = ControlName(byte)) {
      text += std::string("<") + name + ">";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(static_cast<char>(byte));
    } else {
      std::snprintf(item, sizeof item, "<%02X>", byte);
      text += item;
    }
    // The byte after ETX or ETB is a block check, whatever its value.
    check_next = !check_next && (byte == kEtx || byte == kEtb);
  }
  if (size > kSymbolicBytes) text += "...";
  return text;
}

Trace::Trace(const std::string &path)
    : out_(path.empty() ? stderr : std::fopen(path.c_str(), "w")), owned_(!path.empty()) {
  if (out_ == nullptr) throw std::runtime_error("trace file " + path + ": " + std::strerror(errno));
}

Trace::~Trace() {
  if (owned_) std::fclose(out_);
}

void Trace::Received(const Frame &frame, const std::string &note) {
  static constexpr const char *kKinds[] = {"poll", "write", "close", "bad"};
  Line(frame.done, "rx", kKinds[static_cast<int>(frame.kind)], frame.raw.data(), frame.raw.size(),
       frame.raw_size, note);
}

void Trace::Sent(const uint8_t *bytes, size_t size, const char *kind, const std::string &note) {
  Line(Clock::now(), "tx", kind, bytes, size, size, note);
}

void Trace::Silent(const std::string &note) {
  std::fprintf(out_, "%s tx none  (%s)\n", Timestamp(Clock::now()).c_str(), note.c_str());
  std::fflush(out_);
}

void Trace::Line(Clock::time_point when, const char *direction, const char *kind,
                 const uint8_t *bytes, size_t size, size_t total, const std::string &note) {
  std::string symbolic = Symbolic(bytes, size);
  if (total > size) symbolic += "... (" + std::to_string(total) + " bytes)";
  std::fprintf(out_, "%s %s %-5s %s  [%s]%s%s%s\n", Timestamp(when).c_str(), direction, kind,
               symbolic.c_str(), Hex(bytes, size).c_str(), note.empty() ? "" : "  (", note.c_str(),
               note.empty() ? "" : ")");
  std::fflush(out_);
}

}  // namespace zylsim
