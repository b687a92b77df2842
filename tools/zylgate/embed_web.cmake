# Writes OUTPUT, a C++ source holding the web page's files as byte arrays, so
# that zylgate serves its page from the binary alone. ASSETS is a list of
# "URL-PATH=FILE" pairs separated by '|'.
string(REPLACE "|" ";" assets "${ASSETS}")
set(arrays "")
set(table "")
set(index 0)
foreach(asset IN LISTS assets)
  string(FIND "${asset}" "=" split)
  string(SUBSTRING "${asset}" 0 ${split} path)
  math(EXPR start "${split} + 1")
  string(SUBSTRING "${asset}" ${start} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Made by embed_web.cmake from the files of the web page; not to be edited.
#include \"web_page.h\"

namespace zylgate {
namespace {
${arrays}}  // namespace

const std::vector<WebAsset> &WebAssets() {
  static const std::vector<WebAsset> assets = {
${table}  };
  return assets;
}

}  // namespace zylgate
")
