// Names of ports on terminal servers: tcp://HOST:PORT and rfc2217://HOST:PORT.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "port_relay.h"
#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

// Pairs a name prefix with the protocol its relay speaks; the prefixes are lowercase because the
// match lowers only the given name.
struct Scheme {
  const char *prefix;
  RemotePort::Protocol protocol;
};
constexpr Scheme kSchemes[] = {{"tcp://", RemotePort::Protocol::Raw}, {"rfc2217://", RemotePort::Protocol::Rfc2217}};

bool StartsWithNoCase(const std::string &text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return std::tolower(static_cast<unsigned char>(t)) == p;
         });
}

Error Malformed(const std::string &given, const std::string &why) {
  return Error("port '" + given + "': " + why + "; name a terminal server's port as tcp://HOST:PORT or " +
               "rfc2217://HOST:PORT (an IPv6 address in brackets: tcp://[::1]:2000)");
}

// Colons and '%' are allowed so that a bracketed IPv6 address, with a zone such as fe80::1%eth0,
// passes; an empty host fails.
bool IsHostText(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
  });
}

}  // namespace

// Empty for a name of neither scheme, which is then taken as a local device; a name with a scheme
// but a bad host or port throws Error instead.
std::optional<RemotePort> ParseRemotePort(const std::string &given) {
  const auto scheme = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                   [&](const Scheme &s) { return StartsWithNoCase(given, s.prefix); });
  if (scheme == std::end(kSchemes)) return std::nullopt;
  const std::string_view rest = std::string_view(given).substr(std::string_view(scheme->prefix).size());
  RemotePort remote;
  remote.protocol = scheme->protocol;
  size_t portAt = 0;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) throw Malformed(given, "the IPv6 address has no closing ']'");
    remote.host = std::string(rest.substr(1, close - 1));
    portAt = close + 1;
  } else {
    // With no colon, rfind gives npos and min turns it into rest.size(), so the whole rest becomes
    // the host and the check below reports "no TCP port". For "h:2000", portAt is 1 and the host
    // is "h".
    portAt = std::min(rest.rfind(':'), rest.size());
    remote.host = std::string(rest.substr(0, portAt));
    if (remote.host.find(':') != std::string::npos) throw Malformed(given, "an IPv6 address goes in brackets");
  }
  if (!IsHostText(remote.host)) throw Malformed(given, "no host");
  // After a bracketed host the next character must be ':'; "[::1]" alone leaves portAt at
  // rest.size().
  if (portAt >= rest.size() || rest[portAt] != ':') throw Malformed(given, "no TCP port");
  const std::string_view digits = rest.substr(portAt + 1);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // An overflowing number fails through ec, and trailing text such as "2000x" fails through end; 0
  // is refused as well.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number == 0 || number > 65535)
    throw Malformed(given, "the TCP port must be a number from 1 to 65535");
  remote.port = static_cast<uint16_t>(number);
  return remote;
}

// A local name is checked only by DriverPortName, which throws when it is unusable. A remote name
// is refused only where kRemotePortsRefused is non-empty.
void CheckPortName(const std::string &given) {
  if (!ParseRemotePort(given)) {
    DriverPortName(given);
    return;
  }
  if (kRemotePortsRefused[0] != '\0') throw Error("port '" + given + "': " + kRemotePortsRefused);
}

}  // namespace zyltorm
