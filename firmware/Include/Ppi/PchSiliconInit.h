/** @file
  The PCH silicon initialisation's PPIs, produced by the silicon code outside
  the system: PCH_SILICON_INIT_PPI (the DMI set-up steps and the
  post-memory initialisation) and the DMI traffic-class to virtual-channel
  map (PCH_DMI_TC_VC_MAP), which the DMI set-up changes in place.
**/
#ifndef FIRMWARE_PPI_PCH_SILICON_INIT_H_
#define FIRMWARE_PPI_PCH_SILICON_INIT_H_

#include <PiPei.h>

#define PCH_SILICON_INIT_PPI_GUID \
  { 0x3B4E1A6C, 0x8D2F, 0x4C57, { 0xA1, 0x90, 0x5E, 0x7B, 0x2D, 0x64, 0xC3, 0x0A } }
#define PCH_DMI_TC_VC_MAP_PPI_GUID \
  { 0xED097352, 0x9041, 0x445A, { 0x80, 0xB6, 0xB2, 0x9D, 0x50, 0x9E, 0x88, 0x45 } }

extern EFI_GUID  gPchSiliconInitPpiGuid;
extern EFI_GUID  gPchDmiTcVcMapPpiGuid;

typedef EFI_STATUS (EFIAPI *PCH_SILICON_INIT_STEP) (IN EFI_PEI_SERVICES **PeiServices);

/// Members 3, 4 and 5 are the DMI steps the DMI set-up calls in that place.
typedef struct {
  UINTN                  Revision;
  PCH_SILICON_INIT_STEP  PostMemoryInit;
  PCH_SILICON_INIT_STEP  DmiTcVcProg;
  PCH_SILICON_INIT_STEP  DmiTcVcCommit;
  PCH_SILICON_INIT_STEP  DmiPreInit;
} PCH_SILICON_INIT_PPI;

#define PCH_DMI_VC0  0
#define PCH_DMI_VC1  1
#define PCH_DMI_VCP  2
#define PCH_DMI_VCM  3
#define PCH_DMI_CHANNELS  4

#pragma pack(1)
typedef struct {
  UINT8  Enable;             ///< 1: the channel is used
  UINT8  VcId;               ///< the id programmed into its resource control register
} PCH_DMI_VC;

typedef struct {
  UINT32      TcVcMap[8];    ///< channel of traffic class 0..7 (PCH_DMI_VC*)
  PCH_DMI_VC  Vc[PCH_DMI_CHANNELS];
  UINT8       IioVcpWorkaround;
} PCH_DMI_TC_VC_MAP;
#pragma pack()

static_assert (OFFSET_OF (PCH_DMI_TC_VC_MAP, Vc) == 32, "channel settings");
static_assert (OFFSET_OF (PCH_DMI_TC_VC_MAP, IioVcpWorkaround) == 40, "VCp workaround");

#endif // FIRMWARE_PPI_PCH_SILICON_INIT_H_
