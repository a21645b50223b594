/** @file
  The IIO configuration HOB (IIO_UDS_DATA), built in PEI by the silicon
  initialisation. Readers use the per-IIO stack records: each names the bus
  range that belongs to one IIO stack. Offsets count from the start of the
  HOB's data; the rest of the data is the producer's.
**/
#ifndef FIRMWARE_GUID_IIO_UDS_DATA_H_
#define FIRMWARE_GUID_IIO_UDS_DATA_H_

#include <Base.h>

#define IIO_UDS_HOB_GUID \
  { 0x7FF396A1, 0xEE7D, 0x431E, { 0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0 } }

extern EFI_GUID  gIioUdsHobGuid;

#define IIO_UDS_STACK_RECORDS_OFFSET  3923
#define IIO_UDS_STACK_RECORD_COUNT    4
#define IIO_UDS_STACK_RECORD_SIZE     89

/// Single bytes the DMI set-up reads.
#define IIO_UDS_VTD_SUPPORTED_OFFSET  2       ///< non-zero: VT-d supported
#define IIO_UDS_VC_ENABLE_OFFSET      5411    ///< DMI VC1/VCp enable
#define IIO_UDS_VCM_ENABLE_OFFSET     5412    ///< DMI VCm enable
#define IIO_UDS_SOCKET_MAP_OFFSET     5426    ///< UINT32, bit s: socket s present
#define IIO_UDS_DATA_SIZE             5432

#pragma pack(1)
typedef struct {
  UINT8   Valid;         ///< non-zero: the record describes a stack
  UINT8   IioNumber;
  UINT8   BusBase;       ///< also the bus number of socket s (record s)
  UINT8   BusLimit;
  UINT8   Reserved1[20];
  UINT32  DmiWindowLow;  ///< lower bound of the DMI register window (record 0)
  UINT32  DmiWindowHigh; ///< upper bound
  UINT8   Reserved2[IIO_UDS_STACK_RECORD_SIZE - 32];
} IIO_UDS_STACK_RECORD;

typedef struct {
  UINT8                 Reserved0[IIO_UDS_STACK_RECORDS_OFFSET];
  IIO_UDS_STACK_RECORD  Stack[IIO_UDS_STACK_RECORD_COUNT];
  UINT8                 Reserved1[IIO_UDS_VC_ENABLE_OFFSET - IIO_UDS_STACK_RECORDS_OFFSET
                                  - IIO_UDS_STACK_RECORD_COUNT * IIO_UDS_STACK_RECORD_SIZE];
  UINT8                 VcEnable;
  UINT8                 VcmEnable;
  UINT8                 Reserved2[IIO_UDS_SOCKET_MAP_OFFSET - IIO_UDS_VCM_ENABLE_OFFSET - 1];
  UINT32                SocketMap;
  UINT8                 Reserved3[2];
} IIO_UDS_DATA;
#pragma pack()

static_assert (sizeof (IIO_UDS_STACK_RECORD) == IIO_UDS_STACK_RECORD_SIZE, "stack record size");
static_assert (OFFSET_OF (IIO_UDS_DATA, Stack) == IIO_UDS_STACK_RECORDS_OFFSET, "stack records");
static_assert (OFFSET_OF (IIO_UDS_DATA, Stack[0].DmiWindowLow) == 3947, "DMI window low");
static_assert (OFFSET_OF (IIO_UDS_DATA, Stack[0].DmiWindowHigh) == 3951, "DMI window high");
static_assert (OFFSET_OF (IIO_UDS_DATA, VcEnable) == IIO_UDS_VC_ENABLE_OFFSET, "VC enable");
static_assert (OFFSET_OF (IIO_UDS_DATA, SocketMap) == IIO_UDS_SOCKET_MAP_OFFSET, "socket map");
static_assert (sizeof (IIO_UDS_DATA) == IIO_UDS_DATA_SIZE, "IIO data size");

#endif // FIRMWARE_GUID_IIO_UDS_DATA_H_
