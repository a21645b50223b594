/** @file
  Internal interface of the SMM chipset services driver: the slots, the
  state they share and the helpers of the OEM extra-data functions.
**/
#ifndef CHIPSET_HOOKS_SMM_H_
#define CHIPSET_HOOKS_SMM_H_

#include <PiSmm.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmFwBlockService.h>
#include <Protocol/ZapciRegisterAccess.h>
#include <Library/SmramBufferCheckLib.h>

//
// Build switches: SPS ME support (on) and the extra checks (off).
//
#ifndef CHIPSET_HOOKS_EXTRA_CHECK
#define CHIPSET_HOOKS_EXTRA_CHECK  0
#endif

//
// Registers of the PCH.
//
#define CHIPSET_LPC_PMBASE          PCI_LIB_ADDRESS (0, 31, 0, 0x40)
#define CHIPSET_LPC_GEN_PMCON_3     PCI_LIB_ADDRESS (0, 31, 0, 0xAC)
#define CHIPSET_LPC_BIOS_CNTL       PCI_LIB_ADDRESS (0, 31, 0, 0xDC)
#define CHIPSET_SATA_SUB_CLASS      PCI_LIB_ADDRESS (0, 31, 2, 0x0A)
#define CHIPSET_BIOS_CNTL_BIOSWE    0x01
#define CHIPSET_BIOS_CNTL_BLE       0x02
#define CHIPSET_BIOS_CNTL_SMM_BWP   0x20
#define CHIPSET_CF9GR               BIT20
#define CHIPSET_SMI_EN_OFFSET       0x30
#define CHIPSET_PM1_CNT_OFFSET      0x04
#define CHIPSET_GBL_SMI_EN          BIT0
#define CHIPSET_SLP_SMI_EN          BIT4
#define CHIPSET_SLP_EN              BIT13
#define CHIPSET_SLP_TYP_S5          0x1C00
#define CHIPSET_RESET_PORT          0xCF9
#define CHIPSET_PM_TIMER_PORT       0x408
#define CHIPSET_SATA_PORT_CONTROL   0x92
#define CHIPSET_MSR_PLATFORM_INFO   0xCE
#define CHIPSET_MSR_PFAT_CONTROL    0x110
#define CHIPSET_MSR_BIOS_WRITE      0x1FE
#define CHIPSET_SPI_BIOS_WRITE_MMIO 0xFED30880U
#define CHIPSET_UPPER_CMOS_INDEX    0x72
#define CHIPSET_UPPER_CMOS_DATA     0x73
#define CHIPSET_CMOS_SPS_FLAG_INDEX 0x2D
#define CHIPSET_CMOS_SPS_UPGRADED   0xF1
#define CHIPSET_CMOS_EXTRA_CHECK    0xE1
/// Dynamic-ex pointer setting: the IDE-mode SATA port rows.
#define CHIPSET_PCD_SATA_PORT_LIST  0x20000021
#define CHIPSET_SATA_ROW_SIZE       6
#define CHIPSET_SATA_ROWS_MAX       64
#define CHIPSET_OA30_MAX_TRIES      100

/// The value BeforeFlashWrite answers with when the ME refuses a write.
#define CHIPSET_ZAPCI_ME_REFUSED    ((EFI_STATUS)SMM_CHIPSET_ME_WRITE_REFUSED)

//
// Slots.
//
EFI_STATUS EFIAPI FlashWriteAccessCtrl (IN BOOLEAN Enable);
EFI_STATUS EFIAPI LegacyRegionAccessCtrl (IN UINT32 Start, IN UINT32 Length, IN UINT32 Mode);
EFI_STATUS EFIAPI SmmResetSystem (IN UINTN ResetType);
EFI_STATUS EFIAPI ResetSataPort (IN UINTN PortIndex);
VOID       EFIAPI ZapciS10HookGetPermission (IN VOID *ToolInfo, OUT UINT16 *Permission);
UINT8      EFIAPI ZapciS10HookGetACStatus (VOID);
UINT8      EFIAPI ZapciS10HookGetBatterylife (VOID);
UINT8      EFIAPI ZapciS11HookDovoApCheck (VOID);
EFI_STATUS EFIAPI ZapciS12HookGetOemFlashMap (OUT VOID **RomMap, OUT VOID **PrivateMap);
EFI_STATUS EFIAPI BeforeFlashWrite (IN UINTN Reserved, IN OUT UINTN *Size, IN OUT UINTN *Address);
EFI_STATUS EFIAPI AfterFlashWrite (IN EFI_STATUS WriteStatus);
EFI_STATUS EFIAPI BeforeFlashAccess (VOID);
EFI_STATUS EFIAPI AfterFlashAccess (VOID);
EFI_STATUS EFIAPI ChipsetReservedSuccess (VOID);
EFI_STATUS EFIAPI ChipsetReservedUnsupported (VOID);
EFI_STATUS EFIAPI FlashCompleteHook (IN UINT8 Action);
EFI_STATUS EFIAPI PowerOffSystem (VOID);
EFI_STATUS EFIAPI RebootSystem (VOID);
EFI_STATUS EFIAPI ZapciS20HookFetsDoBeforeFlashing (VOID);
EFI_STATUS EFIAPI ZapciS20HookFetsEcFlash (VOID);
EFI_STATUS EFIAPI ZapciS20HookFetsDoAfterFlashing (VOID);
EFI_STATUS EFIAPI PowerCycleReset (VOID);
EFI_STATUS EFIAPI ZapciS20HookFetsEcIdle (VOID);
UINT32     EFIAPI ZapciS21FetsGetPartInfoHook (IN UINTN Argument);
EFI_STATUS EFIAPI OemExtraDataCommHook (IN OUT VOID *Input, IN OUT VOID *Output);
EFI_STATUS EFIAPI OemExtraDataWriteHook (IN UINT8 Type);

/// Fills the slots of Table that a table of Size bytes covers completely.
VOID EFIAPI ChipsetServicesFillTable (IN OUT SMM_CHIPSET_SERVICES_PROTOCOL *Table, IN UINT32 Size);

EFI_STATUS EFIAPI ChipsetHooksSmmEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

//
// Shared state and helpers.
//
/// The global NVS area (NULL until found). Looked up again while boot services are usable.
UINT8 * ChipsetLocateNvsArea (VOID);

///
/// The PFAT values of the global NVS area as the firmware set them at boot.
/// The area is memory the operating system can write: its values are copied
/// into SMRAM while only firmware runs (refreshed at every look-up until SMM
/// ready-to-lock, frozen there) and SMI handlers use only this copy.
///
typedef struct {
  BOOLEAN  AreaFound;       ///< the NVS area was found before the lock
  UINT64   Buffer;          ///< PFAT buffer address; 0: PFAT not in use
  UINT64   AreaSize;        ///< bytes of the PFAT buffer area
  UINT16   IoPort;          ///< port written after a package is placed
  BOOLEAN  AreaUsable;      ///< the area is memory reserved for it, below 4 GiB, outside SMRAM
} CHIPSET_PFAT_SETTINGS;

/// The boot-time copy of the PFAT values (NULL when the NVS area is not known).
CONST CHIPSET_PFAT_SETTINGS * ChipsetPfatSettings (VOID);
/// Memory types the firmware reserves the PFAT buffer area in.
#define CHIPSET_PFAT_AREA_MEMORY_TYPES  (SMM_MEMORY_TYPE_BIT (EfiReservedMemoryType) | SMM_MEMORY_TYPE_BIT (EfiACPIMemoryNVS))
/// The SMM firmware-block service, looked up in the SMM database until found.
EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL * ChipsetLocateFwBlock (VOID);
/// The ZAPCI register-access service, looked up in the SMM database until found.
ZAPCI_REGISTER_ACCESS_PROTOCOL * ChipsetLocateZapciRegisters (VOID);
/// Puts SMI_EN back when a before-write hook left GBL_SMI_EN cleared.
VOID ChipsetRestoreSmiEn (VOID);

/// Module state, visible to the unit tests.
typedef struct {
  UINT8                              *GlobalNvsArea;
  BOOLEAN                            BootServicesUsable;
  BOOLEAN                            NvsLocked;        ///< ready-to-lock seen: the boot copies are final
  CHIPSET_PFAT_SETTINGS              Pfat;
  /// The IDE-mode SATA port rows of the settings, copied like the NVS values
  /// (the settings database is not SMRAM); SataRowCount 0: no setting.
  UINT8                              SataRows[CHIPSET_SATA_ROWS_MAX * CHIPSET_SATA_ROW_SIZE];
  UINTN                              SataRowCount;
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock;
  ZAPCI_REGISTER_ACCESS_PROTOCOL     *ZapciRegisters;
  BOOLEAN                            MeRegionWritten;
  UINT32                             SavedSmiEn;
  BOOLEAN                            SmiEnCleared;
  UINT16                             SmiEnPort;
  SMM_CHIPSET_SERVICES_PROTOCOL      *Table;
  UINTN                              SpiBiosWriteMmio;
} CHIPSET_HOOKS_STATE;

extern CHIPSET_HOOKS_STATE  mChipsetHooks;

/// Back to the state of a fresh load.
VOID ChipsetHooksResetState (VOID);

#endif // CHIPSET_HOOKS_SMM_H_
