/** @file
  PCH platform queries: which PCH series is fitted, its stepping, how many
  USB 2.0, USB 3.0, SATA and PCI Express root ports the series has, whether
  the SPI flash descriptor is valid and whether it maps a GbE region.

  Every answer is read from the hardware on each call (the LPC bridge
  0:31:0 through the memory-mapped configuration window, and the SPI
  registers of the root-complex block); the library keeps no state, so the
  same build serves PEI, DXE and SMM. An unknown PCH is never an error: its
  series is PchUnknownSeries, every port count 0, the stepping
  PchSteppingUnknown, and the library reports it on the debug output.
**/
#ifndef FIRMWARE_LIBRARY_PCH_PLATFORM_LIB_H_
#define FIRMWARE_LIBRARY_PCH_PLATFORM_LIB_H_

#include <Uefi/UefiBaseType.h>

///
/// PCH series from the LPC device id.
///
typedef enum {
  PchSeries1       = 1,   ///< 0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49-0x8C4C, 0x8C4E-0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C
  PchSeries2       = 2,   ///< 0x9C41-0x9C47
  PchUnknownSeries = 3
} PCH_SERIES;

///
/// Stepping codes: 0-3 first series (revision 0-2, 3, 4, 5), 4-6 second
/// series (revision 2, 3, 4), 7 anything else.
///
typedef enum {
  PchSeries1SteppingA = 0,
  PchSeries1SteppingB = 1,
  PchSeries1SteppingC = 2,
  PchSeries1SteppingD = 3,
  PchSeries2SteppingA = 4,
  PchSeries2SteppingB = 5,
  PchSeries2SteppingC = 6,
  PchSteppingUnknown  = 7
} PCH_STEPPING;

//
// The LPC bridge and the registers the queries read.
//
#define PCH_LPC_BUS                   0
#define PCH_LPC_DEVICE                31
#define PCH_LPC_FUNCTION              0
#define PCH_LPC_VENDOR_ID_INTEL       0x8086
#define R_PCH_LPC_VENDOR_ID           0x00
#define R_PCH_LPC_DEVICE_ID           0x02
#define R_PCH_LPC_REVISION_ID         0x08
#define R_PCH_LPC_ACPI_BASE           0x40    ///< PMBASE, bits 15:2 (AND 0xFFFC)
#define R_PCH_LPC_RCBA                0xF0    ///< bit 0 enables the block
#define B_PCH_LPC_RCBA_EN             BIT0

#define R_PCH_SPI_HSFS                0x3804  ///< from RCBA, UINT16
#define B_PCH_SPI_HSFS_FDV            BIT14
#define R_PCH_SPI_FREG3_GBE           0x3860  ///< from RCBA, UINT32
#define V_PCH_SPI_FREG_UNUSED         0x00007FFF
#define R_PCH_SPI_FDOC                0x38B0  ///< section bits 14:12, dword index bits 11:2
#define B_PCH_SPI_FDOC_KEEP           0xFFFF8003U
#define R_PCH_SPI_FDOD                0x38B4
#define V_PCH_FLASH_DESCRIPTOR_SIGNATURE  0x0FF0A55AU

PCH_SERIES   EFIAPI QueryPchSeries (VOID);
PCH_STEPPING EFIAPI QueryPchStepping (VOID);
UINT8        EFIAPI QueryPchUsb2PortCount (VOID);
UINT8        EFIAPI QueryPchUsb3PortCount (VOID);
UINT8        EFIAPI QueryPchSataPortCount (VOID);
UINT8        EFIAPI QueryPchPcieRootPortCount (VOID);

/**
  TRUE when HSFS reports a valid descriptor and its first dword (section 0,
  dword 0, selected through FDOC, which is left so) is the signature.
**/
BOOLEAN      EFIAPI QueryPchFlashDescriptorValid (IN UINT64 Rcba);

/// TRUE when the descriptor is valid and the GbE region register is not 0x7FFF.
BOOLEAN      EFIAPI QueryPchGbeRegionValid (IN UINT64 Rcba);

/// TRUE for vendor 0x8086 and an LPC device id of either series.
BOOLEAN      EFIAPI QueryPchSupported (VOID);

#endif // FIRMWARE_LIBRARY_PCH_PLATFORM_LIB_H_
