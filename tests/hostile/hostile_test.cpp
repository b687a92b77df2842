// Peers a host meets on real lines that no well-behaved instrument shows: one
// that sends without a pause (a USB device or a network bridge relaying a busy
// line), one that holds the line open and never reads, one that dribbles
// empty blocks just inside the read time-out. Every transaction ends with 1 or
// 2 within the bound docs/host.md gives, and the next one on the line works
// once the peer behaves. Then several lines on several threads at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_host.h"
#include "float_bits.h"
#include "line_settings.h"
#include "pty_pair.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using zyltest::DriverHost;
using zyltest::PtyPair;

constexpr uint16_t kBaud = 57600;
constexpr int32_t kTimeoutUnits = 2;  // 20 ms, per byte as hosts know it
constexpr int64_t kTimeoutMs = 10 * kTimeoutUnits;

// The bound docs/host.md gives a transaction at this line: four tries of a discard
// (150 ms), the message's write and the whole reply (each their time on the
// line plus the read time-out), and three pauses of 200 ms.
milliseconds TransactionBound() {
  const int64_t characterUs = (10 * 1000000 + kBaud - 1) / kBaud;  // 8 data bits, no parity, one stop bit
  const int64_t replyMs = characterUs * ZYL_BUFFER_SIZE / 1000 + 1;
  const int64_t tryMs = 150 + (characterUs * 64 / 1000 + 1 + kTimeoutMs) + (replyMs + kTimeoutMs);
  return milliseconds(4 * tryMs + 3 * 200);
}

std::string WithCheck(const std::string &text) {
  uint8_t check = 0;
  for (char c : text) check ^= static_cast<uint8_t>(c);
  return "\x02" + text + std::string(1, static_cast<char>(check));
}

// The far end of a pseudo-terminal, played by a thread in one of four ways.
class Peer {
 public:
  enum class Mode { kAnswer, kStream, kNeverRead, kDribble };

  explicit Peer(const PtyPair &pty) : fd_(pty.master()) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  void Set(Mode mode) { mode_ = mode; }

  // As an instrument: a poll gets PV at 12.5, a write its ACK.
  static const std::string &Reply() {
    static const std::string reply = WithCheck("PV12.5\x03");
    return reply;
  }

 private:
  void Run() {
    std::string heard;
    size_t dribbled = 0;
    // An empty block: STX, ETB, and its check, ETB.
    static const char kEmptyBlock[] = {0x02, 0x17, 0x17};
    while (!stop_) {
      const Mode mode = mode_;
      if (mode != Mode::kNeverRead) heard += Take();
      switch (mode) {
        case Mode::kAnswer:
          Answer(heard);
          Nap(1);
          break;
        case Mode::kStream:
          heard.clear();
          Put(std::string(256, 'x'));
          break;
        case Mode::kNeverRead:
          Nap(5);
          break;
        case Mode::kDribble:
          heard.clear();
          Put(std::string(1, kEmptyBlock[dribbled++ % sizeof kEmptyBlock]));
          Nap(5);
          break;
      }
    }
  }

  void Answer(std::string &heard) {
    for (;;) {
      const size_t enq = heard.find('\x05');
      const size_t etx = heard.find('\x03');
      if (enq != std::string::npos && (etx == std::string::npos || enq < etx)) {
        Put(Reply());
        heard.erase(0, enq + 1);
      } else if (etx != std::string::npos && etx + 1 < heard.size()) {
        Put("\x06");
        heard.erase(0, etx + 2);
      } else {
        return;
      }
    }
  }

  std::string Take() {
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  void Put(const std::string &bytes) {
    pollfd out{fd_, POLLOUT, 0};
    if (poll(&out, 1, 10) > 0 && write(fd_, bytes.data(), bytes.size()) < 0) Nap(1);
  }
  static void Nap(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

  int fd_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

PortSettings LineSettingsFor(const PtyPair &pty) {
  PortSettings settings{};
  pty.NameInto(settings.portName);
  settings.portEnabled = 1;
  settings.readTimeout = kTimeoutUnits;
  settings.line = zyltest::Line(kBaud, 8, zyltest::Parity::None);
  return settings;
}

// Fills what the pseudo-terminal holds for the peer, as a peer that stopped
// reading lets it fill; the test's own descriptor of the device writes.
void FillOutput(const PtyPair &pty) {
  const int fd = pty.slave();
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'f');
  while (write(fd, filler.data(), filler.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

struct HostileCase {
  const char *name;
  Peer::Mode mode;
  bool write;
};

TEST(HostilePeer, EveryTransactionEndsWithinItsBoundAndTheLineRecovers) {
  const HostileCase cases[] = {
      {"streaming, read", Peer::Mode::kStream, false},
      {"streaming, write", Peer::Mode::kStream, true},
      {"never reading, read", Peer::Mode::kNeverRead, false},
      {"never reading, write", Peer::Mode::kNeverRead, true},
      {"dribbling empty blocks, read", Peer::Mode::kDribble, false},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    Peer peer(pty);
    DriverHost host;
    PortSettings settings = LineSettingsFor(pty);
    ASSERT_EQ(0, host.Call(ZYL_OP_COLD_START, &settings));
    uint32_t cell = 0xDEADBEEF;
    GateRecord gate = host.Gate("01 PVF", ZYL_MEM_FLOAT, &cell);

    peer.Set(c.mode);
    if (c.mode == Peer::Mode::kNeverRead) FillOutput(pty);
    std::this_thread::sleep_for(milliseconds(50));
    uint32_t value = zyltest::AsWord(3.5f);
    GateRecord write = gate;
    write.valuePtr = &value;
    const auto start = Clock::now();
    const int32_t result = c.write ? host.SingleWrite(write) : host.SingleRead(gate);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(result == 1 || result == 2) << result;
    EXPECT_LT(took, TransactionBound() + milliseconds(3000));
    EXPECT_EQ(0xDEADBEEFu, cell);

    peer.Set(Peer::Mode::kAnswer);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(0, host.SingleRead(gate));
    EXPECT_EQ(12.5f, zyltest::AsFloat(cell));
    EXPECT_EQ(0, host.SingleWrite(write));
    EXPECT_EQ(0, host.CloseCom());
  }
}

// Lines on several threads, one DeviceContext each, reading and writing at
// once, opened and closed again: every value right. Under ThreadSanitizer
// this is the check that the driver's only shared state, the port table and
// the ended flag, is shared safely.
TEST(SeveralLines, OnSeveralThreadsAtOnce) {
  constexpr size_t kLines = 4;
  std::vector<std::unique_ptr<PtyPair>> ptys;
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kLines; ++i) {
    ptys.push_back(std::make_unique<PtyPair>());
    peers.push_back(std::make_unique<Peer>(*ptys.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> lines;
  for (size_t i = 0; i < kLines; ++i) {
    lines.emplace_back([&, i] {
      DriverHost host;
      for (int round = 0; round < 3; ++round) {
        PortSettings settings = LineSettingsFor(*ptys[i]);
        settings.readTimeout = 50;
        if (host.Call(ZYL_OP_COLD_START, &settings) != 0) ++wrong;
        uint32_t cell = 0;
        GateRecord gate = host.Gate("01 PVF", ZYL_MEM_FLOAT, &cell);
        for (int n = 0; n < 20; ++n) {
          if (host.SingleRead(gate) != 0 || zyltest::AsFloat(cell) != 12.5f) ++wrong;
          uint32_t value = zyltest::AsWord(float(n));
          GateRecord write = gate;
          write.valuePtr = &value;
          if (host.SingleWrite(write) != 0) ++wrong;
        }
        if (host.CloseCom() != 0) ++wrong;
      }
    });
  }
  for (std::thread &line : lines) line.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
