/*
 * Answers GET requests for the web page, either from the files built into the binary or, when a
 * web_root is set, from that folder. The constructor checks the folder once and hashes each
 * built-in file into an entity tag. Each tag is stored in tags_ at the same index as its file in
 * WebAssets(), so Serve pairs asset and tag by position. Built-in files carry cache and
 * content-policy headers and may answer 304; folder files carry only their Content-Type.
 */
#include "web_page.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zylgate {
namespace {

namespace fs = std::filesystem;

// Everything the page loads comes from zylgate: a plant's screen may have no
// internet, and a page that fetched from elsewhere would leak what it shows.
constexpr const char *kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// A text shorter than the tail never matches, so compare never starts before the text's first
// character.
bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const char *ContentType(const std::string &path) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"}};
  // The first matching suffix wins. Any other path, such as index.html or a file with no suffix,
  // is served as HTML.
  for (const auto &[suffix, type] : kTypes)
    if (EndsWith(path, suffix)) return type;
  return "text/html; charset=utf-8";
}

// Stands for the content: a browser revalidates each load and gets 304 while
// the binary is the same, and the new page at once after an upgrade.
std::string EntityTag(const WebAsset &asset) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (size_t i = 0; i < asset.size; ++i) hash = (hash ^ asset.data[i]) * 1099511628211ULL;
  // The tag is the 64-bit FNV-1a hash as 16 hex digits inside double quotes: 18 characters plus
  // the NUL, so 24 bytes are enough.
  char text[24];
  std::snprintf(text, sizeof text, "\"%016" PRIx64 "\"", hash);
  return text;
}

HttpResponse AssetResponse(const HttpRequest &request, const WebAsset &asset, const std::string &tag) {
  HttpResponse response;
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("ETag", tag);
  response.SetHeader("Content-Security-Policy", kContentPolicy);
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("Referrer-Policy", "no-referrer");
  // Headers are set before this check so a 304 still carries the ETag and the policies. The match
  // is exact: a client that sends several tags, or a weak tag, gets the full body.
  if (request.Header("if-none-match") == tag) {
    response.status = 304;
    return response;
  }
  response.SetHeader("Content-Type", ContentType(asset.path));
  response.body.assign(reinterpret_cast<const char *>(asset.data), asset.size);
  return response;
}

// A path that stays inside the folder: no "..", no NUL, no backslash games.
bool SafeRelative(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return false;
  std::istringstream segments(path.substr(1));
  std::string segment;
  while (std::getline(segments, segment, '/'))
    if (segment == "..") return false;
  return true;
}

}  // namespace

WebPage::WebPage(std::string webRoot) : webRoot_(std::move(webRoot)) {
  std::error_code error;
  if (!webRoot_.empty() && !fs::is_directory(webRoot_, error)) problem_ = "web_root " + webRoot_ + " is not a folder";
  for (const WebAsset &asset : WebAssets()) tags_.push_back(EntityTag(asset));
}

std::optional<HttpResponse> WebPage::Serve(const HttpRequest &request) const {
  // A web_root that is missing or is not a directory leaves problem_ set. Serve then answers
  // nothing for every path and does not fall back to the built-in page.
  if (!webRoot_.empty()) return problem_.empty() ? FromFolder(request.path) : std::nullopt;
  // Only the built-in page maps / to index.html here; for a folder, / names a directory and
  // FromFolder appends index.html.
  const std::string path = request.path == "/" ? "/index.html" : request.path;
  const auto &assets = WebAssets();
  for (size_t i = 0; i < assets.size(); ++i)
    if (path == assets[i].path) return AssetResponse(request, assets[i], tags_[i]);
  return std::nullopt;
}

std::optional<HttpResponse> WebPage::FromFolder(const std::string &path) const {
  if (!SafeRelative(path)) return std::nullopt;
  // The leading slash is dropped here because operator/ with an absolute right side would replace
  // webRoot_ instead of appending to it.
  fs::path file = fs::path(webRoot_) / path.substr(1);
  std::error_code error;
  // The error_code overloads make a missing or unreadable path give false instead of throwing.
  if (fs::is_directory(file, error)) file /= "index.html";
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  HttpResponse response;
  response.SetHeader("Content-Type", ContentType(file.string()));
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return response;
}

}  // namespace zylgate
