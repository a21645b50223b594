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

#pragma pack(1)
typedef struct {
  UINT8  Valid;          ///< non-zero: the record describes a stack
  UINT8  IioNumber;
  UINT8  BusBase;
  UINT8  BusLimit;
  UINT8  Reserved[IIO_UDS_STACK_RECORD_SIZE - 4];
} IIO_UDS_STACK_RECORD;

typedef struct {
  UINT8                 Reserved0[IIO_UDS_STACK_RECORDS_OFFSET];
  IIO_UDS_STACK_RECORD  Stack[IIO_UDS_STACK_RECORD_COUNT];
} IIO_UDS_DATA;
#pragma pack()

static_assert (sizeof (IIO_UDS_STACK_RECORD) == IIO_UDS_STACK_RECORD_SIZE, "stack record size");
static_assert (OFFSET_OF (IIO_UDS_DATA, Stack) == IIO_UDS_STACK_RECORDS_OFFSET, "stack records");

#endif // FIRMWARE_GUID_IIO_UDS_DATA_H_
