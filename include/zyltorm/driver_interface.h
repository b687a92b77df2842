/* ZYLTORM driver interface: the one export ZylMain, the records that cross the
 * boundary with the host, and the codes of the operations and gate types.
 *
 * The records follow the host's field order with native pointer types, so a
 * 32-bit build has exactly the host's sizes and offsets (asserted below). */
#ifndef ZYLTORM_DRIVER_INTERFACE_H
#define ZYLTORM_DRIVER_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZYL_EXPORT __declspec(dllexport)
#define ZYL_CALL __cdecl
#else
#define ZYL_EXPORT __attribute__((visibility("default")))
#define ZYL_CALL
#endif

/* Operation codes of ZylMain's table; 0, 8, 9 and 16 are empty. */
enum ZylOperation {
  ZYL_OP_COLD_START = 1,
  ZYL_OP_WARM_START = 2,
  ZYL_OP_SINGLE_ADDRESS_PARSER = 3,
  ZYL_OP_BLOCK_ADDRESS_PARSER = 4,
  ZYL_OP_SINGLE_READ = 5,
  ZYL_OP_BLOCK_READ = 6,
  ZYL_OP_SINGLE_WRITE = 7,
  ZYL_OP_BLOCK_WRITE = 10,
  ZYL_OP_END_ZYL = 11,
  ZYL_OP_CLOSE_COM = 12,
  ZYL_OP_REOPEN_COM = 13,
  ZYL_OP_GET_ZYL_INFO = 14,
  ZYL_OP_CHANGE_ZYL_PARAMS = 15,
  ZYL_OP_TABLE_SIZE = 17
};

/* The host's gate type codes (memType). */
enum ZylMemType {
  ZYL_MEM_INT16 = 0,
  ZYL_MEM_INT16_ALT = 1,
  ZYL_MEM_UNUSED = 2,
  ZYL_MEM_FLOAT = 3,
  ZYL_MEM_INT32 = 4,
  ZYL_MEM_INT32_ALT = 5,
  ZYL_MEM_DIGITAL = 6,
  ZYL_MEM_STRING = 7
};

/* Results seen by the host. */
enum ZylResult { ZYL_OK = 0, ZYL_FAILED = 1, ZYL_COMM_ERROR = 2 };

enum {
  ZYL_PORT_NAME_SIZE = 12,
  ZYL_STRING_CELL_SIZE = 81,
  ZYL_STATION_COUNT = 256,
  ZYL_BUFFER_SIZE = 2048,
  ZYL_CONTEXT_SIZE = 4639
};

typedef struct LineSettings {
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits; /* 0 one, 1 one and a half, 2 two */
  uint16_t parity;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
} LineSettings;

#pragma pack(push, 1)
typedef struct ComSettings {
  char portName[ZYL_PORT_NAME_SIZE];
  LineSettings line;
  uint16_t handshake;
} ComSettings;

/* The per-line working area the host allocates (contextSize bytes) and hands
 * back in every request. Packed: the buffers begin at odd offsets. */
typedef struct DeviceContext {
  int32_t readTimeout; /* units of 10 ms */
  uint32_t portHandle; /* 0: no port open */
  ComSettings com;
  uint8_t stationCount;
  uint8_t stations[ZYL_STATION_COUNT][2]; /* (group, unit) in order first met */
  uint8_t txBuffer[ZYL_BUFFER_SIZE];
  uint8_t rxBuffer[ZYL_BUFFER_SIZE];
} DeviceContext;
#pragma pack(pop)

typedef struct ZylRequest {
  DeviceContext *context;
  uint32_t operationCode;
  uint32_t hostWord3;
  uint32_t hostWord4;
  void *parameter;
} ZylRequest;

typedef struct PortSettings {
  char portName[ZYL_PORT_NAME_SIZE];
  uint32_t portEnabled;
  int32_t readTimeout;
  LineSettings line;
} PortSettings;

typedef struct PortChange {
  char portName[ZYL_PORT_NAME_SIZE];
  int32_t readTimeout; /* 0 or -1 keeps the current one */
  LineSettings line;   /* baudRate 0 keeps all four words */
} PortChange;

typedef struct DriverInfo {
  uint32_t driverCode;
  const char *makerName;
  const char *banner;
  uint32_t contextSize;
  uint32_t auxValue1;
  LineSettings defaultLine;
  uint32_t auxValue2;
} DriverInfo;

/* Five words of compact address data written by the address parsers and
 * handed back unchanged in every GateRecord of the gate. */
typedef struct GateAddress {
  uint32_t stationIndex;  /* bits 7-0 */
  uint32_t channelFormat; /* 31-24 channel (0x20: none), 7-0 format letter */
  uint32_t mnemonicComp;  /* 31-24, 23-16 mnemonic; 15-8 compSize; 7-0 compOffset */
  int32_t bitNumber;      /* 0..31, or -1 */
  uint32_t fixedWord;     /* always 32 */
} GateAddress;

typedef struct ParseRecord {
  const char *addressString;
  uint32_t hostWord2;
  int32_t memType;
  int32_t blockSize;
  GateAddress gateAddress;
} ParseRecord;

typedef struct GateRecord {
  const char *addressString;
  uint32_t hostWord2;
  GateAddress gateAddress;
  int32_t memType;
  int32_t elementCount;
  uint32_t hostWord10;
  void *valuePtr;
} GateRecord;

/* Accessors of the GateAddress words. */
#define ZYL_CHANNEL(ga) ((uint8_t)((ga).channelFormat >> 24))
#define ZYL_FORMAT_LETTER(ga) ((uint8_t)((ga).channelFormat & 0xFFu))
#define ZYL_MNEMONIC1(ga) ((uint8_t)((ga).mnemonicComp >> 24))
#define ZYL_MNEMONIC2(ga) ((uint8_t)(((ga).mnemonicComp >> 16) & 0xFFu))
#define ZYL_COMP_SIZE(ga) ((uint8_t)(((ga).mnemonicComp >> 8) & 0xFFu))
#define ZYL_COMP_OFFSET(ga) ((uint8_t)((ga).mnemonicComp & 0xFFu))
#define ZYL_IS_COMPOSITE(ga) (((ga).mnemonicComp & 0xFFFFu) != 0)

ZYL_EXPORT int32_t ZYL_CALL ZylMain(ZylRequest *request);

typedef int32_t(ZYL_CALL *ZylMainFunction)(ZylRequest *request);

#ifdef __cplusplus
}
#endif

/* Layout checks: the context is the same on every target; the host's records
 * have its 32-bit sizes where pointers are 32 bits wide. */
#ifdef __cplusplus
#define ZYL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZYL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

ZYL_STATIC_ASSERT(sizeof(LineSettings) == 8, "LineSettings is 8 bytes");
ZYL_STATIC_ASSERT(sizeof(ComSettings) == 22, "ComSettings is 22 bytes");
ZYL_STATIC_ASSERT(sizeof(DeviceContext) == ZYL_CONTEXT_SIZE, "DeviceContext is 4639 bytes");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, portHandle) == 4, "portHandle at 4");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, com) == 8, "com at 8");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, stationCount) == 30, "stationCount at 30");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, stations) == 31, "stations at 31");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, txBuffer) == 543, "txBuffer at 543");
ZYL_STATIC_ASSERT(offsetof(DeviceContext, rxBuffer) == 2591, "rxBuffer at 2591");
ZYL_STATIC_ASSERT(sizeof(GateAddress) == 20, "GateAddress is 20 bytes");
ZYL_STATIC_ASSERT(sizeof(PortSettings) == 28, "PortSettings is 28 bytes");
ZYL_STATIC_ASSERT(sizeof(PortChange) == 24, "PortChange is 24 bytes");

#if UINTPTR_MAX == 0xFFFFFFFFu
ZYL_STATIC_ASSERT(sizeof(ZylRequest) == 20, "ZylRequest is 20 bytes");
ZYL_STATIC_ASSERT(offsetof(ZylRequest, parameter) == 16, "parameter is word 5");
ZYL_STATIC_ASSERT(sizeof(ParseRecord) == 36, "ParseRecord is 36 bytes");
ZYL_STATIC_ASSERT(offsetof(ParseRecord, gateAddress) == 16, "gateAddress is words 5-9");
ZYL_STATIC_ASSERT(sizeof(GateRecord) == 44, "GateRecord is 44 bytes");
ZYL_STATIC_ASSERT(offsetof(GateRecord, memType) == 28, "memType is word 8");
ZYL_STATIC_ASSERT(offsetof(GateRecord, valuePtr) == 40, "valuePtr is word 11");
ZYL_STATIC_ASSERT(sizeof(DriverInfo) == 32, "DriverInfo is 32 bytes");
ZYL_STATIC_ASSERT(offsetof(DriverInfo, defaultLine) == 20, "defaultLine at 20");
#endif

#endif /* ZYLTORM_DRIVER_INTERFACE_H */
