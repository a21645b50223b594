/** @file
  SMM chipset services: the chipset side of the BIOS's software-SMI flash
  interface. The ZAPCI dispatcher calls these slots around every flash
  access and for permissions, power state, ROM maps, completion and resets.

  The table begins with its byte size; slot N sits at byte 8 + 8 * N and may
  be called only when Size >= 16 + 8 * N and the slot is not NULL.
**/
#ifndef FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_
#define FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_

#include <Uefi/UefiBaseType.h>

#define SMM_CHIPSET_SERVICES_PROTOCOL_GUID \
  { 0x42B70AB8, 0xB17F, 0x48B9, { 0x93, 0x35, 0x10, 0x24, 0xA6, 0xE0, 0x0A, 0x7B } }

#define SMM_CHIPSET_SERVICES_SIZE  248
/// The ZAPCI status a refused ME-region write answers with.
#define SMM_CHIPSET_ME_WRITE_REFUSED  41

typedef EFI_STATUS (EFIAPI *SMM_CS_FLASH_WRITE_ACCESS_CTRL) (IN BOOLEAN Enable);
typedef EFI_STATUS (EFIAPI *SMM_CS_LEGACY_REGION_ACCESS_CTRL) (IN UINT32 Start, IN UINT32 Length, IN UINT32 Mode);
typedef EFI_STATUS (EFIAPI *SMM_CS_RESET_SYSTEM) (IN UINTN ResetType);
typedef EFI_STATUS (EFIAPI *SMM_CS_RESET_SATA_PORT) (IN UINTN PortIndex);
typedef VOID       (EFIAPI *SMM_CS_GET_PERMISSION) (IN VOID *ToolInfo, OUT UINT16 *Permission);
typedef UINT8      (EFIAPI *SMM_CS_GET_BYTE) (VOID);
typedef EFI_STATUS (EFIAPI *SMM_CS_GET_OEM_FLASH_MAP) (OUT VOID **RomMap, OUT VOID **PrivateMap);
typedef EFI_STATUS (EFIAPI *SMM_CS_BEFORE_FLASH_WRITE) (IN UINTN Reserved, IN OUT UINTN *Size, IN OUT UINTN *Address);
typedef EFI_STATUS (EFIAPI *SMM_CS_AFTER_FLASH_WRITE) (IN EFI_STATUS WriteStatus);
typedef EFI_STATUS (EFIAPI *SMM_CS_VOID) (VOID);
typedef EFI_STATUS (EFIAPI *SMM_CS_FLASH_COMPLETE_HOOK) (IN UINT8 Action);
typedef UINT32     (EFIAPI *SMM_CS_GET_PART_INFO) (IN UINTN Argument);
typedef EFI_STATUS (EFIAPI *SMM_CS_OEM_EXTRA_DATA) (IN OUT VOID *Argument);

typedef struct {
  UINT32                             Size;
  SMM_CS_FLASH_WRITE_ACCESS_CTRL     FlashWriteAccessCtrl;              // 0
  SMM_CS_LEGACY_REGION_ACCESS_CTRL   LegacyRegionAccessCtrl;            // 1
  SMM_CS_RESET_SYSTEM                SmmResetSystem;                    // 2
  SMM_CS_RESET_SATA_PORT             ResetSataPort;                     // 3
  SMM_CS_GET_PERMISSION              ZapciS10HookGetPermission;         // 4
  SMM_CS_GET_BYTE                    ZapciS10HookGetACStatus;           // 5
  SMM_CS_GET_BYTE                    ZapciS10HookGetBatterylife;        // 6
  SMM_CS_GET_BYTE                    ZapciS11HookDovoApCheck;           // 7
  SMM_CS_GET_OEM_FLASH_MAP           ZapciS12HookGetOemFlashMap;        // 8
  SMM_CS_BEFORE_FLASH_WRITE          BeforeFlashWrite;                  // 9
  SMM_CS_AFTER_FLASH_WRITE           AfterFlashWrite;                   // 10
  SMM_CS_VOID                        BeforeFlashAccess;                 // 11
  SMM_CS_VOID                        AfterFlashAccess;                  // 12
  SMM_CS_VOID                        Reserved13;                        // 13
  SMM_CS_VOID                        Reserved14;                        // 14
  SMM_CS_VOID                        Reserved15;                        // 15
  SMM_CS_FLASH_COMPLETE_HOOK         FlashCompleteHook;                 // 16
  SMM_CS_VOID                        PowerOffSystem;                    // 17
  SMM_CS_VOID                        RebootSystem;                      // 18
  SMM_CS_VOID                        Reserved19;                        // 19
  SMM_CS_VOID                        ZapciS20HookFetsDoBeforeFlashing;  // 20
  SMM_CS_VOID                        ZapciS20HookFetsEcFlash;           // 21
  SMM_CS_VOID                        ZapciS20HookFetsDoAfterFlashing;   // 22
  SMM_CS_VOID                        PowerCycleReset;                   // 23
  SMM_CS_VOID                        PowerOffSystem2;                   // 24
  SMM_CS_VOID                        ZapciS20HookFetsEcIdle;            // 25
  SMM_CS_GET_PART_INFO               ZapciS21FetsGetPartInfoHook;       // 26
  SMM_CS_OEM_EXTRA_DATA              OemExtraDataCommHook;              // 27
  SMM_CS_OEM_EXTRA_DATA              OemExtraDataWriteHook;             // 28
  SMM_CS_VOID                        Reserved29;                        // 29
} SMM_CHIPSET_SERVICES_PROTOCOL;

#pragma pack(1)
/// One platform ROM map row of slot 8; Type 0xFF ends the list.
typedef struct {
  UINT8   Type;
  UINT32  Base;
  UINT32  Size;
} SMM_CS_ROM_MAP_ENTRY;
/// One private map row of slot 8; a first byte of 0xFF ends the list.
typedef struct {
  UINT32  Base;
  UINT32  Size;
} SMM_CS_PRIVATE_MAP_ENTRY;
#pragma pack()
static_assert (sizeof (SMM_CS_ROM_MAP_ENTRY) == 9, "ROM map row is 9 bytes");
static_assert (sizeof (SMM_CS_PRIVATE_MAP_ENTRY) == 8, "private map row is 8 bytes");

extern EFI_GUID  gSmmChipsetServicesProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_
