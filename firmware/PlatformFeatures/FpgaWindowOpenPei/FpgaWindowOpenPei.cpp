/** @file
  Opens the chassis FPGA's register window.

  The FPGA decodes its 64 KB of byte registers at FPGA_WINDOW_BASE on the
  LPC bus, but the LPC bridge forwards memory cycles there only while its
  generic memory range (LGMR) covers the window. This PEIM programs that
  range once, early in PEI: every later module that reads or writes an FPGA
  register (boot status, reset reasons, boot rules, the golden-flash switch)
  depends on it, and the range stays programmed for DXE and SMM.
**/
#include <PiPei.h>
#include <FpgaRegisters.h>
#include <Library/PciLib.h>

//
// LPC bridge (bus 0, device 31, function 0): generic memory range. Bits 31:16
// hold the range base in 64 KB units, bit 0 enables the range.
//
#define FPGA_WINDOW_LPC_LGMR         PCI_LIB_ADDRESS (0, 31, 0, 0x98)
#define FPGA_WINDOW_LGMR_BASE_MASK   0xFFFF0000U
#define FPGA_WINDOW_LGMR_ENABLE      BIT0

static_assert ((FPGA_WINDOW_BASE & ~FPGA_WINDOW_LGMR_BASE_MASK) == 0, "the window starts on a 64 KB boundary");
static_assert (FPGA_WINDOW_SIZE == 0x10000, "the range decodes exactly one 64 KB window");

EFI_STATUS
EFIAPI
FpgaWindowOpenPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (VOID)FileHandle;
  (VOID)PeiServices;

  PciWrite32 (FPGA_WINDOW_LPC_LGMR, (FPGA_WINDOW_BASE & FPGA_WINDOW_LGMR_BASE_MASK) | FPGA_WINDOW_LGMR_ENABLE);
  return EFI_SUCCESS;
}
