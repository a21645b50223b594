/** @file
  The second variant's channel for variable writes from DXE into SMM: a
  shared buffer below 4 GiB (VARIABLE_SMI_BUFFER_PROTOCOL) that holds one
  "SSVS" record, handed over by software SMI 0xEC with AH 0x21, RBX the
  record size and RSI the record's address. The SMM handler stores its
  result in the record's Status field.
**/
#ifndef FIRMWARE_PROTOCOL_VARIABLE_SMI_BUFFER_H_
#define FIRMWARE_PROTOCOL_VARIABLE_SMI_BUFFER_H_

#include <Uefi/UefiBaseType.h>

#define VARIABLE_SMI_BUFFER_PROTOCOL_GUID \
  { 0x173F9091, 0x44B6, 0x43BE, { 0x9D, 0x65, 0x98, 0x94, 0x7B, 0xD9, 0xB9, 0xD7 } }

/// First member: called without an interface pointer.
typedef EFI_STATUS (EFIAPI *VARIABLE_SMI_BUFFER_GET_BUFFER)(OUT VOID **Buffer, OUT UINTN *Size);

typedef struct {
  VARIABLE_SMI_BUFFER_GET_BUFFER  GetBuffer;
} VARIABLE_SMI_BUFFER_PROTOCOL;

#define SSVS_SIGNATURE             0x53565353U   ///< "SSVS"
#define SSVS_SW_SMI                0xEC
#define SSVS_FUNCTION              0x21          ///< AH
#define SSVS_REQUEST_SET_VARIABLE  6
#define SSVS_REQUEST_VERSION       1

#pragma pack(1)
///
/// Record header (16 bytes) and request (RecordSize bytes behind it). The
/// data follow the name, whose size is RecordSize - 30 - DataSize.
///
typedef struct {
  UINT32      Signature;     ///< "SSVS"
  UINT32      RecordSize;    ///< bytes of the request behind this header
  UINT64      Status;        ///< EFI_UNSUPPORTED when sent, the handler's result after
  UINT32      Request;       ///< 6: set a variable
  UINT16      Version;       ///< 1
  UINT32      Attributes;
  UINT32      DataSize;
  EFI_GUID    VendorGuid;
  // CHAR16 Name[], then UINT8 Data[DataSize]
} SSVS_RECORD_HEADER;
#pragma pack()

#define SSVS_HEADER_SIZE    16
#define SSVS_REQUEST_FIXED  30      ///< request bytes before the name

static_assert (sizeof (SSVS_RECORD_HEADER) == SSVS_HEADER_SIZE + SSVS_REQUEST_FIXED, "record layout");
static_assert (__builtin_offsetof (SSVS_RECORD_HEADER, Attributes) == 22, "attributes");
static_assert (__builtin_offsetof (SSVS_RECORD_HEADER, VendorGuid) == 30, "vendor");

extern EFI_GUID  gVariableSmiBufferProtocolGuid;

#endif // FIRMWARE_PROTOCOL_VARIABLE_SMI_BUFFER_H_
