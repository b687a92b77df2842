// A request as a client may send it, through the gateway's routing and its
// real handlers. The path and the query are decoded as the server decodes
// them (libmicrohttpd's own unescaping), so any byte reaches the handlers.
//
// Input: "METHOD PATH[?QUERY]\n" then "name: value\n" headers, an empty line,
// and the body.
#include <microhttpd.h>

#include <sstream>

#include "http_fixture.h"

namespace {

std::string Unescape(std::string text) {
  text.resize(MHD_http_unescape(text.data()));
  return text;
}

// "a=1&b&c=%ff": decoded pairs, as the server hands them over.
std::vector<std::pair<std::string, std::string>> Query(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> query;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    query.emplace_back(Unescape(part.substr(0, equals)),
                       equals == std::string::npos ? "" : Unescape(part.substr(equals + 1)));
  }
  return query;
}

zylgate::HttpRequest Parse(const std::string &input) {
  zylgate::HttpRequest request;
  std::istringstream in(input);
  std::string line;
  std::getline(in, line);
  const size_t space = line.find(' ');
  request.method = line.substr(0, space);
  const std::string target = space == std::string::npos ? "/" : line.substr(space + 1);
  const size_t question = target.find('?');
  request.path = Unescape(target.substr(0, question));
  if (question != std::string::npos) request.query = Query(target.substr(question + 1));
  while (std::getline(in, line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(name, line.substr(std::min(line.size(), colon + 2)));
  }
  const auto consumed = in.tellg();
  if (consumed >= 0) request.body = input.substr(static_cast<size_t>(consumed));
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &fixture = zylfuzz::HttpFixture::Get();
  fixture.submitted().clear();
  const zylgate::HttpRequest request = Parse(std::string(reinterpret_cast<const char *>(data), size));
  fixture.Answer(request);
  // A write reaches its line only as a value its gate takes.
  for (const auto &[index, value] : fixture.submitted()) {
    const zylgate::GateSnapshot gate = fixture.state().Gates()[index];
    std::string error;
    zylfuzz::Require(zylgate::CheckWriteValue(gate.kind, gate.block, value, &error), "only values the gate takes");
  }
  return 0;
}
