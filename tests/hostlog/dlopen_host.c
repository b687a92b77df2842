/* A host as the field has them: a C program that knows nothing of the host
 * log library, loads the driver by path with dlopen and calls ZylMain. Its C
 * library exports an err(3) that prints and exits; the driver's messages must
 * reach the host log's err instead, which by default writes one line per
 * message on standard error. Exits 0 when they did, and the process lives on.
 *
 * usage: dlopen_host /path/to/libzyltorm.so */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zyltorm/driver_interface.h"

static DeviceContext context;

static int Fail(const char *what) {
  fprintf(stdout, "dlopen_host: %s\n", what);
  return 1;
}

static int32_t ParseSingle(ZylMainFunction zylMain, const char *address, int32_t memType, GateAddress *words) {
  ParseRecord record;
  memset(&record, 0, sizeof record);
  record.addressString = address;
  record.memType = memType;
  ZylRequest request = {&context, ZYL_OP_SINGLE_ADDRESS_PARSER, 0, 0, &record};
  const int32_t result = zylMain(&request);
  *words = record.gateAddress;
  return result;
}

int main(int argc, char **argv) {
  if (argc != 2) return Fail("usage: dlopen_host /path/to/libzyltorm.so");
  if (dlsym(RTLD_DEFAULT, "modrak_set_sink") != NULL) return Fail("the host log library is linked in already");
  if (getenv("LD_LIBRARY_PATH") != NULL) return Fail("LD_LIBRARY_PATH is set: the driver must be found without it");

  void *driver = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (driver == NULL) return Fail(dlerror());
  ZylMainFunction zylMain = (ZylMainFunction)dlsym(driver, "ZylMain");
  if (zylMain == NULL) return Fail("no ZylMain");

  /* Should the C library's err(3) take a message, the process ends right here
   * with the message's level as its status. */
  fputs("dlopen_host: calling ZylMain; an exit with status 32 or 8 now is err(3)\n", stdout);
  fflush(stdout);

  /* Catch standard error in a file while the driver speaks. */
  FILE *captured = tmpfile();
  const int savedStderr = dup(STDERR_FILENO);
  if (captured == NULL || savedStderr < 0 || dup2(fileno(captured), STDERR_FILENO) < 0) return Fail("no capture");

  GateAddress accepted, refused;
  const int32_t acceptedResult = ParseSingle(zylMain, "01 PVF", ZYL_MEM_FLOAT, &accepted);
  const int32_t refusedResult = ParseSingle(zylMain, "02 PVA", ZYL_MEM_FLOAT, &refused);

  fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);

  char log[512] = {0};
  rewind(captured);
  const size_t got = fread(log, 1, sizeof log - 1, captured);
  log[got] = '\0';
  fclose(captured);
  fputs(log, stderr);

  if (acceptedResult != ZYL_OK || accepted.channelFormat != 0x20000046u || accepted.fixedWord != 32u)
    return Fail("the accepted address was not parsed");
  if (refusedResult != ZYL_FAILED) return Fail("the refused address was not refused");
  const char *expected =
      "[32] ZYLTA> Station 0= group '0', unit '1'\n"
      "[8] ZYLTA> Parse() Illegal character 6 in '02 PVA'\n";
  if (strcmp(log, expected) != 0) return Fail("the host log did not receive the driver's messages");
  fputs("dlopen_host: the driver logged through the host log and the process lives on\n", stdout);
  return 0;
}
