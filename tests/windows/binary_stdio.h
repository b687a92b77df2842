// The test host's platform part: standard input and output carry bytes
// unchanged (no CR/LF translation), so both platforms print the same text.
#pragma once

namespace zylhost {

void UseBinaryStdio();

}  // namespace zylhost
