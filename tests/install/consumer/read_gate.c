/* A host built against an installed ZYLTORM alone: it finds the headers through
 * pkg-config or find_package, loads the driver from the installed folder those
 * name, and reads one float gate.
 *
 * usage: read_gate PORT ADDRESS    prints the value; exit 0, or 1 with a reason */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zyltorm/driver_interface.h>

static ZylMainFunction zylMain;

static int32_t Call(DeviceContext *context, uint32_t operation, void *parameter) {
  ZylRequest request = {context, operation, 0, 0, parameter};
  return zylMain(&request);
}

static int Fail(const char *what, int32_t result) {
  fprintf(stderr, "read_gate: %s (result %d)\n", what, (int)result);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return Fail("usage: read_gate PORT ADDRESS", -1);
  void *driver = dlopen(ZYL_DRIVER_FILE, RTLD_NOW | RTLD_LOCAL);
  if (driver == NULL) return Fail(dlerror(), -1);
  zylMain = (ZylMainFunction)dlsym(driver, "ZylMain");
  if (zylMain == NULL) return Fail("no ZylMain in " ZYL_DRIVER_FILE, -1);

  DriverInfo info;
  int32_t result = Call(NULL, ZYL_OP_GET_ZYL_INFO, &info);
  if (result != ZYL_OK) return Fail("GetZylInfo", result);
  DeviceContext *context = calloc(1, info.contextSize);
  if (context == NULL) return Fail("no memory for the context", -1);

  PortSettings port;
  memset(&port, 0, sizeof port);
  if (strlen(argv[1]) >= sizeof port.portName) return Fail("the port name is longer than 11 characters", -1);
  strcpy(port.portName, argv[1]);
  port.portEnabled = 1;
  port.readTimeout = 50; /* 500 ms */
  port.line = info.defaultLine;
  if ((result = Call(context, ZYL_OP_COLD_START, &port)) != ZYL_OK) return Fail("ColdStart", result);

  ParseRecord parse;
  memset(&parse, 0, sizeof parse);
  parse.addressString = argv[2];
  parse.memType = ZYL_MEM_FLOAT;
  parse.blockSize = 1;
  if ((result = Call(context, ZYL_OP_SINGLE_ADDRESS_PARSER, &parse)) != ZYL_OK) return Fail("the address", result);

  float value = 0;
  GateRecord gate;
  memset(&gate, 0, sizeof gate);
  gate.addressString = argv[2];
  gate.gateAddress = parse.gateAddress;
  gate.memType = ZYL_MEM_FLOAT;
  gate.elementCount = 1;
  gate.valuePtr = &value;
  result = Call(context, ZYL_OP_SINGLE_READ, &gate);
  Call(context, ZYL_OP_END_ZYL, NULL);
  free(context);
  if (result != ZYL_OK) return Fail("SingleRead", result);
  printf("%g\n", value);
  return 0;
}
