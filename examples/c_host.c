/* A host of the ZYLTORM driver in C, doing what a SCADA host does, in order:
 * load the library, ask what it needs, start a line, parse a gate once, read
 * and write it, end. The driver's messages go to the host log (libmodrak.so,
 * found beside the driver), which writes them on standard error.
 *
 *   c_host DRIVER PORT      e.g. c_host build/lib/libzyltorm.so pts/3 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zyltorm/driver_interface.h"

static ZylMainFunction zylMain;

static int32_t Call(DeviceContext *context, uint32_t operation, void *parameter) {
  ZylRequest request = {context, operation, 0, 0, parameter};
  return zylMain(&request);
}

int main(int argc, char **argv) {
  if (argc != 3 || strlen(argv[2]) >= ZYL_PORT_NAME_SIZE) {
    fprintf(stderr, "usage: c_host DRIVER PORT (a port name of at most 11 characters, e.g. ttyUSB0)\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL || (zylMain = (ZylMainFunction)dlsym(library, "ZylMain")) == NULL) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 2;
  }
  DriverInfo info = {0};
  Call(NULL, ZYL_OP_GET_ZYL_INFO, &info);
  DeviceContext *context = calloc(1, info.contextSize); /* the host owns each line's working area */
  PortSettings port = {{0}, 1, 50, info.defaultLine};   /* enabled; read time-out 50 x 10 ms */
  memcpy(port.portName, argv[2], strlen(argv[2]));
  ParseRecord parse = {"01 SLF", 0, ZYL_MEM_FLOAT, 1, {0}};
  if (context == NULL || Call(context, ZYL_OP_COLD_START, &port) != ZYL_OK ||
      Call(context, ZYL_OP_SINGLE_ADDRESS_PARSER, &parse) != ZYL_OK) {
    fprintf(stderr, "c_host: the line or the gate did not start (see the driver's messages)\n");
    return 2;
  }
  float value = 0; /* the gate's cell: every read and write passes through it */
  GateRecord gate = {parse.addressString, 0, parse.gateAddress, ZYL_MEM_FLOAT, 1, 0, &value};
  int32_t result = Call(context, ZYL_OP_SINGLE_READ, &gate);
  printf("%s = %g (result %d)\n", gate.addressString, value, result);
  value = 80.5f;
  result = Call(context, ZYL_OP_SINGLE_WRITE, &gate);
  printf("%s <- %g (result %d)\n", gate.addressString, value, result);
  value = 0;
  result = Call(context, ZYL_OP_SINGLE_READ, &gate);
  printf("%s = %g (result %d)\n", gate.addressString, value, result);
  Call(context, ZYL_OP_END_ZYL, NULL); /* closes the port; the driver answers nothing more */
  free(context);
  dlclose(library);
  return result == ZYL_OK ? 0 : 1;
}
