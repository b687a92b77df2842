// Names of ports on terminal servers, telnet as the relay speaks it to them,
// and its waits between attempts, without a network: bytes in, bytes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_settings.h"
#include "relay_back_off.h"
#include "telnet_link.h"
#include "zyltorm/host.hpp"

namespace {

using zyltorm::RemotePort;

// Each case gives a name and the protocol, host and TCP port expected from it. The scheme matches
// in any case, as "RFC2217" shows. Brackets around an IPv6 host are removed, and a zone suffix
// such as %eth0 stays in the host. Port 65535 is accepted.
TEST(RemotePortName, ParsesHostsOfEveryKind) {
  struct Case {
    const char *name;
    RemotePort::Protocol protocol;
    const char *host;
    uint16_t port;
  } cases[] = {
      {"tcp://10.0.0.7:4001", RemotePort::Protocol::Raw, "10.0.0.7", 4001},
      {"rfc2217://ts-hall-2.plant.example:7001", RemotePort::Protocol::Rfc2217, "ts-hall-2.plant.example", 7001},
      {"tcp://[::1]:2000", RemotePort::Protocol::Raw, "::1", 2000},
      {"RFC2217://[fe80::1%eth0]:65535", RemotePort::Protocol::Rfc2217, "fe80::1%eth0", 65535},
  };
  // ASSERT_TRUE ends the test at the first name that gives no result, so the field checks after it
  // never read an empty optional. Every message names its case.
  for (const auto &c : cases) {
    const auto remote = zyltorm::ParseRemotePort(c.name);
    ASSERT_TRUE(remote) << c.name;
    EXPECT_EQ(remote->protocol, c.protocol) << c.name;
    EXPECT_EQ(remote->host, c.host) << c.name;
    EXPECT_EQ(remote->port, c.port) << c.name;
  }
}

// A name without a scheme and "://" gives an empty result, not an error, so device paths,
// pseudo-terminal names and COM names stay local. "tcp:/x:1", with one slash, also counts as local
// rather than as a malformed remote name.
TEST(RemotePortName, LocalNamesAreNotRemote) {
  for (const char *name : {"ttyUSB0", "pts/3", "/dev/ttyS0", "NULLDEV", "COM3", "tcp:/x:1"})
    EXPECT_FALSE(zyltorm::ParseRemotePort(name)) << name;
}

// Once a name starts with a known scheme, each fault throws zyltorm::Error. Each case checks only
// that its reason appears somewhere in what(), not the whole message.
TEST(RemotePortName, RefusesMalformedNamesSayingWhy) {
  const std::pair<const char *, const char *> cases[] = {
      {"tcp://", "no host"},
      {"tcp://:2000", "no host"},
      {"tcp://host", "no TCP port"},
      {"tcp://host:", "from 1 to 65535"},
      {"tcp://host:0", "from 1 to 65535"},
      {"tcp://host:65536", "from 1 to 65535"},
      {"tcp://host:20x", "from 1 to 65535"},
      {"tcp://host:2000/extra", "from 1 to 65535"},
      {"tcp://ho st:2000", "no host"},
      {"rfc2217://::1:2000", "IPv6 address goes in brackets"},
      {"rfc2217://[::1:2000", "no closing ']'"},
      {"rfc2217://[::1]2000", "no TCP port"},
  };
  for (const auto &[name, why] : cases) {
    try {
      zyltorm::ParseRemotePort(name);
      // Any return from ParseRemotePort, even an empty result, means the name was not refused, and
      // that counts as a failure here.
      ADD_FAILURE() << name << " was taken";
    } catch (const zyltorm::Error &error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << name << ": " << error.what();
    }
  }
  // CheckPortName refuses a bracketed host with no port, as the parser does, and returns without a
  // result for a well-formed name.
  EXPECT_NO_THROW(zyltorm::CheckPortName("tcp://[::1]:2000"));
  EXPECT_THROW(zyltorm::CheckPortName("tcp://[::1]"), zyltorm::Error);
}

// The protocol's bytes, spelled out here rather than taken from the code.
constexpr char kIac = '\xff', kWill = '\xfb', kWont = '\xfc', kDo = '\xfd', kDont = '\xfe', kSb = '\xfa',
               kSe = '\xf0', kComPort = ',';
// Like its name, 19200 baud with 7 data bits, odd parity and two stop bits. kSettings19200_7O2 is
// the four COM-port sub-negotiations the link must send for it, numbered 1 to 4. Each is framed by
// IAC SB and IAC SE.
const LineSettings k19200_7O2{19200, 7, 2, 1};
const std::string kSettings19200_7O2 = std::string{kIac, kSb, kComPort, 1, 0, 0, 0x4B, 0, kIac, kSe} +
                                       std::string{kIac, kSb, kComPort, 2, 7, kIac, kSe} +
                                       std::string{kIac, kSb, kComPort, 3, 2, kIac, kSe} +
                                       std::string{kIac, kSb, kComPort, 4, 2, kIac, kSe};

// The two outputs of one Take call: data holds the line's bytes with the telnet removed, and reply
// holds what the link sends back to the server.
struct Taken {
  std::string data, reply;
};

// Each call starts with empty outputs, so a Taken holds only what these bytes produced.
Taken Feed(zyltorm::TelnetLink &link, const std::string &bytes) {
  Taken taken;
  link.Take(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &taken.data, &taken.reply);
  return taken;
}

TEST(TelnetLink, SendsTheSettingsOnceTheServerTakesTheOption) {
  zyltorm::TelnetLink link;
  // Start offers binary both ways and the COM port option. Until the server answers DO to that
  // option, SetLine and Purge produce nothing.
  EXPECT_EQ(link.Start(k19200_7O2), (std::string{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, kComPort}));
  EXPECT_EQ(link.SetLine(k19200_7O2), "") << "nothing before the server agreed";
  EXPECT_EQ(link.Purge(true, false), "");
  // A server's usual greeting: it will suppress go-ahead and echo, wants
  // binary and the COM port option.
  const Taken taken = Feed(link, {kIac, kWill, 3, kIac, kWill, 1, kIac, kDo, 0, kIac, kDo, kComPort});
  // The link agrees to suppress go-ahead and refuses echo. It does not answer DO binary or DO COM
  // port, which it had offered already. Once the option is agreed, the stored settings go out at
  // once, with no further SetLine call.
  EXPECT_EQ(taken.reply, std::string({kIac, kDo, 3, kIac, kDont, 1}) + kSettings19200_7O2);
  EXPECT_TRUE(link.ComPortAgreed());
  // The Purge flags pick the sub-option 12 value: the first flag alone gives 1, the second alone
  // gives 2, and both give 3.
  EXPECT_EQ(link.Purge(true, false), (std::string{kIac, kSb, kComPort, 12, 1, kIac, kSe}));
  EXPECT_EQ(link.Purge(false, true), (std::string{kIac, kSb, kComPort, 12, 2, kIac, kSe}));
  EXPECT_EQ(link.Purge(true, true), (std::string{kIac, kSb, kComPort, 12, 3, kIac, kSe}));
  // A new connection starts over: settings wait for the option again.
  link.Start(k19200_7O2);
  EXPECT_FALSE(link.ComPortAgreed());
}

// Each request is refused once: DO 24 gets WONT, WILL 5 gets DONT, and DONT binary gets WONT
// binary. The same requests fed again, even twice over, get no reply, so two ends cannot trade
// refusals forever.
TEST(TelnetLink, AnswersEachRequestOnceSoNoLoopStarts) {
  zyltorm::TelnetLink link;
  link.Start(zyltest::Line(9600, 8, zyltest::Parity::None));
  const std::string requests = {kIac, kDo, 24, kIac, kWill, 5, kIac, kDont, 0};
  EXPECT_EQ(Feed(link, requests).reply, (std::string{kIac, kWont, 24, kIac, kDont, 5, kIac, kWont, 0}));
  EXPECT_EQ(Feed(link, requests + requests).reply, "");
  // A server that refuses the option gets no settings.
  EXPECT_EQ(Feed(link, {kIac, kDont, kComPort}).reply, (std::string{kIac, kWont, kComPort}));
  EXPECT_FALSE(link.ComPortAgreed());
}

TEST(TelnetLink, PassesTheLinesBytesAndOnlyThemWhateverTheSplit) {
  // 255 doubled, commands, and sub-negotiations (one holding an escaped
  // 255) between the line's bytes.
  const std::string stream = std::string("\x02" "AB") + kIac + kIac + "C" + std::string{kIac, '\xf1'} + "D" +
                             std::string{kIac, kSb, kComPort, 'e', 0, 0, kIac, kIac, 0, kIac, kSe} + "\x03" +
                             std::string{kIac, kWill, 3} + "E";
  const std::string expected = std::string("\x02" "AB\xff" "CD\x03" "E");
  // Every cut, from 0 to the full length and including empty halves, splits the stream over two
  // Take calls on a fresh link. The joined outputs must match regardless, so the link has to carry
  // half-read commands across calls. The doubled 255 gives one 0xFF byte, IAC 0xF1 and both
  // sub-negotiations vanish, and WILL 3 yields DO 3.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    zyltorm::TelnetLink link;
    link.Start(zyltest::Line(9600, 7, zyltest::Parity::Even));
    const Taken first = Feed(link, stream.substr(0, cut));
    const Taken second = Feed(link, stream.substr(cut));
    EXPECT_EQ(first.data + second.data, expected) << "cut at " << cut;
    EXPECT_EQ(first.reply + second.reply, (std::string{kIac, kDo, 3})) << "cut at " << cut;
  }
  std::string escaped;
  const uint8_t bytes[] = {0x04, 0xFF, 0xFF, 0x05};
  // Escape doubles each 0xFF, so these four bytes become six.
  zyltorm::TelnetLink::Escape(bytes, sizeof bytes, &escaped);
  EXPECT_EQ(escaped, (std::string{4, kIac, kIac, kIac, kIac, 5}));
}

TEST(TelnetLink, AnEndlessSubNegotiationKeepsNothing) {
  zyltorm::TelnetLink link;
  link.Start(zyltest::Line(9600, 7, zyltest::Parity::Even));
  std::string flood = {kIac, kSb, kComPort};
  flood.append(1 << 20, 'x');
  // A sub-negotiation of over a million bytes must pass nothing into data, and the line's bytes
  // after IAC SE must still come through.
  const Taken taken = Feed(link, flood + std::string{kIac, kSe} + "ok");
  EXPECT_EQ(taken.data, "ok");
}

// Next starts at 100 ms and doubles with each call up to a cap of 5000 ms. 3200 doubled would be
// 6400, so the seventh wait and all later ones are 5000. After Reset the next wait is 100 again.
TEST(RelayBackOff, DoublesUpToFiveSecondsAndStartsOverOnceConnected) {
  zyltorm::RelayBackOff backOff;
  std::vector<long long> waitsMs;
  for (int attempt = 0; attempt < 9; ++attempt) waitsMs.push_back(backOff.Next().count());
  EXPECT_EQ(waitsMs, (std::vector<long long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
  backOff.Reset();
  EXPECT_EQ(backOff.Next().count(), 100);
}

}  // namespace
