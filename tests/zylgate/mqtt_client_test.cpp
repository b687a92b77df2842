// The MQTT client's connection passes on a test clock: a broker that takes
// the connection and never answers is given up after the connect wait, and
// tried again at doubling, jittered intervals, without the test waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "live_state.h"
#include "mqtt_client.h"
#include "scratch_folder.h"
#include "store.h"
#include "test_clock.h"

namespace zylgate {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that listens and never reads: the kernel completes
// each connection, and no CONNACK ever comes.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentBroker() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(MqttClientSteps, ABrokerThatNeverAnswersIsGivenUpAfterTheConnectWaitAndTriedLessAndLessOften) {
  SilentBroker broker;
  ASSERT_NE(broker.Port(), 0);
  ScratchFolder folder;
  Store store;
  std::string error;
  ASSERT_TRUE(store.Open(folder.Database(), 0, &error)) << error;
  LiveState state;
  MqttConfig config;
  config.broker = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  config.host = "127.0.0.1";
  config.port = broker.Port();
  config.clientId = "zylgate-steps";
  TestClock clock;
  MqttClient client(config, "steps", false, &state, &store, [](size_t, nlohmann::json) { return WriteTicket{}; },
                    clock);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.Prepare(folder.Database(), &error)) << error;
  client.Begin();

  const std::vector<double> steps = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t attempt = 0; attempt < steps.size(); ++attempt) {
    ASSERT_FALSE(client.Step()) << "attempt " << attempt << ": no connection tried";
    // Still waiting for the broker's answer just before the connect wait ends.
    clock.Advance(MqttClient::kConnectWait - 1ms);
    EXPECT_FALSE(client.Step());
    EXPECT_FALSE(client.Step()) << "attempt " << attempt << ": given up early";
    clock.Advance(1ms);
    client.Step();
    const auto retry = client.Step();
    ASSERT_TRUE(retry) << "attempt " << attempt << ": not given up at the connect wait";
    // Jittered by at most a fifth either way, around a doubling step.
    const double wait = std::chrono::duration<double>(*retry - clock.Now()).count();
    EXPECT_GE(wait, steps[attempt] * 0.8) << "attempt " << attempt;
    EXPECT_LE(wait, steps[attempt] * 1.2) << "attempt " << attempt;
    // Nothing is tried before its time.
    clock.Set(*retry - 1ms);
    EXPECT_EQ(client.Step(), retry);
    clock.Set(*retry);
  }
  EXPECT_FALSE(client.Stats().connected);
  EXPECT_EQ(client.Stats().connects, 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string logged = "zylgate: mqtt: " + config.broker +
                             " cannot be reached: no answer within 30 s; samples wait in the store, trying "
                             "again in 1 s, then less often, up to every 60 s\n";
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  // Once for the outage, not at every try.
  EXPECT_EQ(log.find("cannot be reached"), log.rfind("cannot be reached")) << log;
}

}  // namespace
}  // namespace zylgate
