/*
 * Sets the C runtime's stdin and stdout descriptors to _O_BINARY through _setmode.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "binary_stdio.h"

namespace zylhost {

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace zylhost
