/** @file
  EFI_TIME, kept only until the platform layer's own header is in the tree.
**/
#ifndef PENDING_UEFI_BASE_TYPE_H_
#define PENDING_UEFI_BASE_TYPE_H_
#include <Base.h>
typedef struct {
  UINT16  Year;
  UINT8   Month;
  UINT8   Day;
  UINT8   Hour;
  UINT8   Minute;
  UINT8   Second;
  UINT8   Pad1;
  UINT32  Nanosecond;
  INT16   TimeZone;
  UINT8   Daylight;
  UINT8   Pad2;
} EFI_TIME;
static_assert (sizeof (EFI_TIME) == 16, "EFI_TIME layout");
#endif
