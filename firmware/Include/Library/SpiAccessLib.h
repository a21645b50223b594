/** @file
  PCH SPI controller access: recognition, read, program and erase with
  hardware or software sequencing, and the cycle primitives.
**/
#ifndef FIRMWARE_LIBRARY_SPI_ACCESS_LIB_H_
#define FIRMWARE_LIBRARY_SPI_ACCESS_LIB_H_

#include <FlashDevice.h>

#define PCH_LPC_BUS          0
#define PCH_LPC_DEVICE       31
#define PCH_LPC_FUNCTION     0
#define R_PCH_LPC_BIOS_CNTL  0xDC
#define R_PCH_LPC_RCBA       0xF0
#define B_PCH_LPC_BIOS_CNTL_BIOSWE   BIT0
#define B_PCH_LPC_BIOS_CNTL_BLE      BIT1
#define B_PCH_LPC_BIOS_CNTL_SMM_BWP  BIT5

#define R_PCH_RCBA_SPI_BASE  0x3800
#define PCH_RCBA_SIZE        0x4000

#define R_PCH_SPI_BFPR       0x00
#define R_PCH_SPI_HSFS       0x04
#define R_PCH_SPI_HSFC       0x06
#define R_PCH_SPI_FADDR      0x08
#define R_PCH_SPI_FDATA00    0x10
#define R_PCH_SPI_FREG1      0x58
#define R_PCH_SPI_SSFS       0x90
#define R_PCH_SPI_SSFC       0x91
#define R_PCH_SPI_PREOP      0x94
#define R_PCH_SPI_OPTYPE     0x96
#define R_PCH_SPI_OPMENU     0x98
#define R_PCH_SPI_FDOC       0xB0
#define R_PCH_SPI_FDOD       0xB4
#define R_PCH_SPI_LVSCC      0xC4
#define R_PCH_SPI_UVSCC      0xC8

#define B_HSFS_FDONE   BIT0
#define B_HSFS_FCERR   BIT1
#define B_HSFS_AEL     BIT2
#define B_HSFS_SCIP    BIT5
#define B_HSFS_FDV     BIT14
#define B_HSFC_FGO     BIT0
#define HSFC_CYCLE_READ   0
#define HSFC_CYCLE_WRITE  2
#define HSFC_CYCLE_ERASE  3

#define B_SSFS_SCIP    BIT0
#define B_SSFS_CDS     BIT2
#define B_SSFS_FCERR   BIT3
#define B_SSFS_AEL     BIT4
#define B_SSFC_SCGO    BIT1
#define B_SSFC_ACS     BIT2
#define B_SSFC_SPOP    BIT3
#define B_SSFC_DS      BIT14
#define B_SSFC_PRESERVED  (BIT0 | BIT7 | BIT15)

#define FDOC_COMPONENT_SECTION  0x1000
#define FDOC_MASTER_SECTION     0x3000
#define FDOC_FLMAP0             0x0004

#define SPI_BIOS_BASE_DEFAULT   0xFF800000U
#define SPI_BIOS_SIZE_DEFAULT   0x00800000U
#define SPI_MAX_DATA            64

/// Bound of every wait on the controller (a 64 KB erase is far below it),
/// polled every SPI_POLL_INTERVAL_US.
#define SPI_CYCLE_TIMEOUT_US    5000000
#define SPI_POLL_INTERVAL_US    10

typedef struct {
  UINTN  LinearAddress;
  UINT8  *Buffer;
  UINTN  Size;
} SPI_READ_PIECE;

EFI_STATUS EFIAPI SpiRomRecognize (IN FLASH_DEVICE *Device);
EFI_STATUS EFIAPI SpiRomRead (IN FLASH_DEVICE *Device, OUT UINT8 *Dest, IN UINTN Address, IN UINTN Size);
EFI_STATUS EFIAPI SpiRomProgram (IN FLASH_DEVICE *Device, IN UINTN Address, IN CONST UINT8 *Source, IN OUT UINTN *NumBytes);
EFI_STATUS EFIAPI SpiRomErase (IN FLASH_DEVICE *Device, IN UINTN Address, IN INTN Size);
EFI_STATUS EFIAPI SpiGetComponentCount (OUT UINT8 *Count);
EFI_STATUS EFIAPI SpiReadDescriptorDensity (IN UINT8 Count, IN OUT FLASH_DEVICE_INFO *Info, IN OUT SPI_FLASH_CONFIG *Config);
EFI_STATUS EFIAPI SpiRunCycle (IN BOOLEAN Hardware, IN UINT32 LinearAddress, IN UINT8 CountMinus1, IN UINT8 CycleOrOpcodeIndex,
                               IN BOOLEAN Prefix1, IN BOOLEAN Atomic, IN BOOLEAN DataCycle);
EFI_STATUS EFIAPI SpiWaitCycleIdle (IN BOOLEAN Hardware);
EFI_STATUS EFIAPI SpiWaitCycleDone (IN BOOLEAN Hardware);
EFI_STATUS EFIAPI SpiTranslateAddress (IN UINTN Address, OUT UINTN *Out);
/// Copies the part of [LinearAddress, +Size) inside the BIOS region from the
/// memory-mapped window into Dest and returns the pieces left for SPI
/// cycles (at most two). Returns the number of pieces.
UINTN      EFIAPI SpiMapBiosRegionRead (IN UINTN LinearAddress, OUT UINT8 *Dest, IN UINTN Size, OUT SPI_READ_PIECE Pieces[2]);

/// State a test or a caller may want to see.
UINTN      EFIAPI SpiGetBase (VOID);
BOOLEAN    EFIAPI SpiDescriptorMode (VOID);
VOID       EFIAPI SpiGetWriteRange (OUT UINTN *WriteBase, OUT UINTN *WriteLimit);
UINT32     EFIAPI SpiFlashSize (VOID);

EFI_STATUS EFIAPI SpiAccessLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SpiAccessLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/// DxeSpiAccessInitLib.
BOOLEAN    EFIAPI SpiAccessAtRuntime (VOID);
BOOLEAN    EFIAPI IsInSmm (VOID);
EFI_STATUS EFIAPI DxeSpiAccessInit (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI DxeSpiAccessFini (VOID);

#endif // FIRMWARE_LIBRARY_SPI_ACCESS_LIB_H_
