#include "binary_stdio.h"

namespace zylhost {

void UseBinaryStdio() {}

}  // namespace zylhost
