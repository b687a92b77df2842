// The web page at /: its files are built into zylgate, so the page always
// matches the API of the binary it came with and needs no folder to be
// installed or found; a site's own page can replace it (web_root).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace zylgate {

struct WebAsset {
  const char *path;  // as requested: "/zylgate.js"
  const unsigned char *data;
  size_t size;
};

// The built-in files (made at build time by embed_web.cmake).
const std::vector<WebAsset> &WebAssets();

// Serves the folder webRoot at / when it is set, else the built-in page.
// False with a message when the folder cannot be served.
bool ServeWebPage(httplib::Server &server, const std::string &webRoot, std::string *error);

}  // namespace zylgate
