#include "web_page.h"

#include <httplib.h>

#include <cinttypes>
#include <cstdio>

namespace zylgate {
namespace {

// Everything the page loads comes from zylgate: a plant's screen may have no
// internet, and a page that fetched from elsewhere would leak what it shows.
constexpr const char *kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const char *ContentType(const std::string &path) {
  const auto ends = [&path](const char *suffix) {
    const std::string tail(suffix);
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "text/html; charset=utf-8";
}

// Stands for the content: a browser revalidates each load and gets 304 while
// the binary is the same, and the new page at once after an upgrade.
std::string EntityTag(const WebAsset &asset) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (size_t i = 0; i < asset.size; ++i) hash = (hash ^ asset.data[i]) * 1099511628211ULL;
  char text[24];
  std::snprintf(text, sizeof text, "\"%016" PRIx64 "\"", hash);
  return text;
}

// httplib takes the path as a pattern: its dots must match dots.
std::string PathPattern(const std::string &path) {
  std::string pattern;
  for (char c : path) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void ServeAsset(httplib::Server &server, const std::string &path, const WebAsset &asset) {
  const std::string tag = EntityTag(asset);
  const char *type = ContentType(asset.path);
  server.Get(PathPattern(path), [&asset, tag, type](const httplib::Request &request, httplib::Response &response) {
    response.set_header("Cache-Control", "no-cache");
    response.set_header("ETag", tag);
    response.set_header("Content-Security-Policy", kContentPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    if (request.get_header_value("If-None-Match") == tag) {
      response.status = 304;
      return;
    }
    response.set_content(reinterpret_cast<const char *>(asset.data), asset.size, type);
  });
}

}  // namespace

bool ServeWebPage(httplib::Server &server, const std::string &webRoot, std::string *error) {
  if (!webRoot.empty()) {
    if (server.set_mount_point("/", webRoot)) return true;
    *error = "web_root " + webRoot + " is not a folder";
    return false;
  }
  for (const WebAsset &asset : WebAssets()) {
    ServeAsset(server, asset.path, asset);
    if (std::string(asset.path) == "/index.html") ServeAsset(server, "/", asset);
  }
  return true;
}

}  // namespace zylgate
