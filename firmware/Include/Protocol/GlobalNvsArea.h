/** @file
  The ACPI global NVS area as the SMM chipset services read it: the protocol
  carries a pointer to the area, whose fields are read by byte offset.
**/
#ifndef FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_
#define FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_

#include <Uefi/UefiBaseType.h>

#define GLOBAL_NVS_AREA_PROTOCOL_GUID \
  { 0x074E1E48, 0x8132, 0x47A1, { 0x8C, 0x2C, 0x3F, 0x14, 0xAD, 0x9A, 0x66, 0xDC } }

/// UINT64 address of the PFAT (BIOS guard) buffer; 0 while PFAT is not in use.
#define GLOBAL_NVS_PFAT_BUFFER_OFFSET     259
/// UINT8 size of the PFAT buffer area in MiB.
#define GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET  267
/// UINT16 I/O port written after a PFAT package is placed.
#define GLOBAL_NVS_PFAT_IO_TRAP_OFFSET    268
/// Bytes of the area that the chipset services may read.
#define GLOBAL_NVS_AREA_MIN_SIZE          270

typedef struct {
  VOID  *Area;
} GLOBAL_NVS_AREA_PROTOCOL;

extern EFI_GUID  gGlobalNvsAreaProtocolGuid;

#endif // FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_
