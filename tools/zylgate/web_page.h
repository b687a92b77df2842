// The web page at /: its files are built into zylgate, so the page always
// matches the API of the binary it came with and needs no folder to be
// installed or found; a site's own page can replace it (web_root).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http_message.h"

namespace zylgate {

struct WebAsset {
  const char *path;  // as requested: "/zylgate.js"
  const unsigned char *data;
  size_t size;
};

// The built-in files (made at build time by embed_web.cmake).
const std::vector<WebAsset> &WebAssets();

// Serves the folder webRoot at / when it is set, else the built-in page.
class WebPage {
 public:
  explicit WebPage(std::string webRoot);

  // The file a GET asks for; nothing when there is none.
  std::optional<HttpResponse> Serve(const HttpRequest &request) const;
  // Why the folder cannot be served; empty when it can.
  const std::string &problem() const { return problem_; }

 private:
  std::optional<HttpResponse> FromFolder(const std::string &path) const;

  std::string webRoot_;
  std::string problem_;
  std::vector<std::string> tags_;  // of WebAssets(), in order
};

}  // namespace zylgate
