/** @file
  Base types shared by the UEFI interfaces: addresses, time, network addresses.
**/
#ifndef PLATFORM_UEFI_BASE_TYPE_H_
#define PLATFORM_UEFI_BASE_TYPE_H_

#include <Base.h>

typedef UINT64  EFI_PHYSICAL_ADDRESS;

typedef struct {
  UINT8  Addr[4];
} EFI_IPv4_ADDRESS;

typedef struct {
  UINT8  Addr[16];
} EFI_IPv6_ADDRESS;

typedef struct {
  UINT8  Addr[32];
} EFI_MAC_ADDRESS;

typedef union {
  UINT32            Addr[4];
  EFI_IPv4_ADDRESS  v4;
  EFI_IPv6_ADDRESS  v6;
} EFI_IP_ADDRESS;

typedef UINTN  EFI_TPL_VALUE;

///
/// Calendar time as the real-time clock keeps it.
///
typedef struct {
  UINT16  Year;        // 1900 - 9999
  UINT8   Month;       // 1 - 12
  UINT8   Day;         // 1 - 31
  UINT8   Hour;        // 0 - 23
  UINT8   Minute;      // 0 - 59
  UINT8   Second;      // 0 - 59
  UINT8   Pad1;
  UINT32  Nanosecond;  // 0 - 999,999,999
  INT16   TimeZone;    // -1440 to 1440 or 2047
  UINT8   Daylight;
  UINT8   Pad2;
} EFI_TIME;
static_assert (sizeof (EFI_TIME) == 16, "EFI_TIME layout");

#define EFI_TIME_ADJUST_DAYLIGHT  0x01
#define EFI_TIME_IN_DAYLIGHT      0x02
#define EFI_UNSPECIFIED_TIMEZONE  0x07FF

typedef struct {
  UINT32   Resolution;
  UINT32   Accuracy;
  BOOLEAN  SetsToZero;
} EFI_TIME_CAPABILITIES;

#endif // PLATFORM_UEFI_BASE_TYPE_H_
