// zylpoll: polls and writes instruments' gates through the ZYLTORM driver,
// loaded as a host loads it.
#include "options.h"
#include "session.h"

int main(int argc, char **argv) {
  zylpoll::Options options;
  if (auto code = zylpoll::ParseOptions(argc, argv, &options)) return *code;
  return zylpoll::RunSession(options);
}
