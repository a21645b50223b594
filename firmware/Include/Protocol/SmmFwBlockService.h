/** @file
  SMM firmware-block service: flash read, write and erase in SMM over the
  flash stack, with the part record, a region table, the number of flash
  parts and a write-access switch. Its producer is outside the system (a
  stand-in serves the tests); the flash-block SMI handler and the chipset
  services use members 1 to 3 and the table.
**/
#ifndef FIRMWARE_PROTOCOL_SMM_FW_BLOCK_SERVICE_H_
#define FIRMWARE_PROTOCOL_SMM_FW_BLOCK_SERVICE_H_

#include <FlashDevice.h>

#define EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID \
  { 0x2970687C, 0x618C, 0x4DE5, { 0xB8, 0xF9, 0x6C, 0x75, 0x76, 0xDC, 0xA8, 0x3D } }

typedef struct _EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL;

#pragma pack(1)
/// One row of the region table: a flash region by CPU address.
typedef struct {
  UINT8   Type;
  UINT8   Reserved[3];
  UINT32  Base;
  UINT32  Size;
  UINT32  Attributes;
} FW_BLOCK_REGION_ENTRY;
#pragma pack()
static_assert (sizeof (FW_BLOCK_REGION_ENTRY) == 16, "region row is 16 bytes");

#define FW_BLOCK_REGION_DESCRIPTOR  0
#define FW_BLOCK_REGION_BIOS        1
#define FW_BLOCK_REGION_ME          2
#define FW_BLOCK_REGION_GBE         3
#define FW_BLOCK_REGION_PDR         4
#define FW_BLOCK_REGION_END         0xFF

typedef EFI_STATUS (EFIAPI *FW_BLOCK_READ) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, IN UINTN Address, IN UINTN Offset,
                                             IN OUT UINTN *NumBytes, OUT UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FW_BLOCK_WRITE) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, IN UINTN Address,
                                              IN OUT UINTN *NumBytes, IN UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FW_BLOCK_ERASE) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, IN UINTN Address, IN OUT UINTN *NumBytes);
/// Copies up to *Count rows of the region table (ending with a Type 0xFF row
/// when room is left); *Count in: rows of room, out: rows of the table.
typedef EFI_STATUS (EFIAPI *FW_BLOCK_GET_REGION_TABLE) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This,
                                                          OUT FW_BLOCK_REGION_ENTRY *Table, IN OUT UINTN *Count);
typedef EFI_STATUS (EFIAPI *FW_BLOCK_GET_FLASH_COUNT) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, OUT UINT8 *Count);
/// Opens (TRUE) or closes (FALSE) writes through Write and EraseBlocks.
typedef EFI_STATUS (EFIAPI *FW_BLOCK_SET_WRITE_ACCESS) (IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, IN BOOLEAN Enable);

struct _EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL {
  FLASH_DEVICE               *FlashDevice;        ///< member 0: the part record
  FW_BLOCK_READ              Read;                ///< member 1
  FW_BLOCK_WRITE             Write;               ///< member 2
  FW_BLOCK_ERASE             EraseBlocks;         ///< member 3
  FW_BLOCK_GET_REGION_TABLE  GetRegionTable;
  FW_BLOCK_GET_FLASH_COUNT   GetFlashCount;
  FW_BLOCK_SET_WRITE_ACCESS  SetWriteAccess;
  BOOLEAN                    WriteAccess;         ///< current state of the write-access switch
};

extern EFI_GUID  gEfiSmmFwBlockServiceProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_FW_BLOCK_SERVICE_H_
