/** @file
  ME firmware status registers of HECI-1 (bus 0, device 22, function 0),
  read through PCI configuration space. While the PCH function-disable-2
  register hides HECI-1, the hide bit is cleared for the read and the
  register is put back as it was.

  One build serves PEI and DXE; it keeps no state.
**/
#ifndef FIRMWARE_LIBRARY_SPS_ME_CHIPSET_LIB_H_
#define FIRMWARE_LIBRARY_SPS_ME_CHIPSET_LIB_H_

#include <Uefi.h>

#define SPS_ME_HECI1_BUS             0
#define SPS_ME_HECI1_DEVICE          22
#define SPS_ME_HECI1_FUNCTION        0
#define R_SPS_ME_HECI_FWSTS1         0x40
#define R_SPS_ME_HECI_FWSTS2         0x48

#define R_SPS_ME_LPC_RCBA            0xF0      ///< LPC bridge 0:31:0; bit 0 is the enable bit
#define B_SPS_ME_LPC_RCBA_BASE       0xFFFFC000U
#define R_SPS_ME_RCBA_FD2            0x3428    ///< function disable 2, 16 bits
#define B_SPS_ME_RCBA_FD2_HECI1      BIT1      ///< HECI-1 hidden

#define SPS_ME_FWSTS1_CURRENT_STATE(Status)  ((Status) & 0xF)
#define SPS_ME_FWSTS1_RECOVERY_MODE          BIT1     ///< bit 1 of the state: recovery
#define SPS_ME_STATE_RECOVERY                2
#define SPS_ME_STATE_NORMAL                  5

/// ME firmware status 1 (HECI-1 0x40). EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EFIAPI SpsMeChipsetReadFwStatus1 (OUT UINT32 *Status);

/// ME firmware status 2 (HECI-1 0x48). EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EFIAPI SpsMeChipsetReadFwStatus2 (OUT UINT32 *Status);

#endif // FIRMWARE_LIBRARY_SPS_ME_CHIPSET_LIB_H_
