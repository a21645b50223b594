/** @file
  The hand-over of the PEI measurements to the DXE TCG driver: one GUID HOB
  per measured event (the 32-byte SHA-1 log header, then the event data),
  and the measured-FV HOB listing the firmware volumes PEI measured, so that
  DXE does not measure them again.
**/
#ifndef FIRMWARE_GUID_TCG_EVENT_HOB_H_
#define FIRMWARE_GUID_TCG_EVENT_HOB_H_

#include <Uefi/UefiBaseType.h>
#include <IndustryStandard/UefiTcgPlatform.h>

#define TCG_EVENT_ENTRY_HOB_GUID \
  { 0x2B9FFB52, 0x1B13, 0x416F, { 0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8 } }
#define MEASURED_FV_HOB_GUID \
  { 0xB2360B42, 0x7173, 0x420A, { 0x86, 0x96, 0x46, 0xCA, 0x6B, 0xAB, 0x10, 0x60 } }

///
/// Data of a measured-FV HOB: Count, then Count EFI_PLATFORM_FIRMWARE_BLOB
/// entries from offset 4 (not aligned): the measured base volumes first,
/// then the child volumes.
///
#pragma pack(1)
typedef struct {
  UINT32                      Count;
  EFI_PLATFORM_FIRMWARE_BLOB  Fv[1];
} MEASURED_FV_HOB_DATA;
#pragma pack()

static_assert (OFFSET_OF (MEASURED_FV_HOB_DATA, Fv) == 4, "MEASURED_FV_HOB_DATA.Fv");

extern EFI_GUID  gTcgEventEntryHobGuid;
extern EFI_GUID  gMeasuredFvHobGuid;

#endif // FIRMWARE_GUID_TCG_EVENT_HOB_H_
