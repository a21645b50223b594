/** @file
  BIOS version data table: the 512-byte block in the BIOS image that states
  the BIOS version, build date and time, product name, code-base version,
  release date and the firmware version and class reported in the ESRT.

  Strings are ASCII and end at a zero byte. Dates and times are BCD. The
  tagged area starts at BVDT_TAG_AREA_OFFSET; entries follow one another
  without gaps and the area ends with "$ENDOFBVDT".
**/
#ifndef FIRMWARE_BVDT_H_
#define FIRMWARE_BVDT_H_

#include <Base.h>

#define BVDT_SIZE                  0x200
#define BVDT_SIGNATURE             "$BVDT"
#define BVDT_SIGNATURE_LENGTH      5

#define BVDT_BUILD_DATE_OFFSET     6     ///< 3 BCD bytes: year - 2000, month, day
#define BVDT_BUILD_TIME_OFFSET     10    ///< 3 BCD bytes: hour, minute, second
#define BVDT_BIOS_VERSION_OFFSET   14
#define BVDT_BIOS_VERSION_LENGTH   24
#define BVDT_PRODUCT_NAME_OFFSET   39
#define BVDT_PRODUCT_NAME_LENGTH   25
#define BVDT_CCB_VERSION_OFFSET    65
#define BVDT_BME_OFFSET            303   ///< flash tool's protected-region map ("$BME"), 44 bytes
#define BVDT_BME_LENGTH            44
#define BVDT_TAG_AREA_OFFSET       347

#define BVDT_TAG_VEREX             "$VEREX"
#define BVDT_TAG_PRODEX            "$PRODEX"
#define BVDT_TAG_CCBVEX            "$CCBVEX"
#define BVDT_TAG_RDATE             "$RDATE"
#define BVDT_TAG_ESRT              "$ESRT"
#define BVDT_TAG_END               "$ENDOFBVDT"

/// First board variant: fixed location of the table in the flash window.
#define BVDT_V1_ADDRESS            0xFFDAB000U
#define BVDT_V1_SIZE               0x200U

#pragma pack(1)
///
/// Fixed head of the table (offsets 0..64); the code-base version string
/// starts at offset 65 and the tagged area at 347.
///
typedef struct {
  CHAR8  Signature[5];       ///< "$BVDT"
  CHAR8  Sep0;               ///< '$'
  UINT8  BuildDate[3];       ///< BCD year - 2000, month, day
  CHAR8  Sep1;
  UINT8  BuildTime[3];       ///< BCD hour, minute, second
  CHAR8  Sep2;
  CHAR8  BiosVersion[24];
  CHAR8  Sep3;
  CHAR8  ProductName[25];
  CHAR8  Sep4;
} BVDT_HEAD;

///
/// Value of an "$ESRT" entry, right behind its tag.
///
typedef struct {
  UINT32  FirmwareVersion;
  GUID    FirmwareClass;
} BVDT_ESRT_VALUE;
#pragma pack()

static_assert (sizeof (BVDT_HEAD) == BVDT_CCB_VERSION_OFFSET, "BVDT head ends where the code-base version starts");
static_assert (OFFSET_OF (BVDT_HEAD, BuildDate) == BVDT_BUILD_DATE_OFFSET, "BVDT build date");
static_assert (OFFSET_OF (BVDT_HEAD, BuildTime) == BVDT_BUILD_TIME_OFFSET, "BVDT build time");
static_assert (OFFSET_OF (BVDT_HEAD, BiosVersion) == BVDT_BIOS_VERSION_OFFSET, "BVDT version");
static_assert (OFFSET_OF (BVDT_HEAD, ProductName) == BVDT_PRODUCT_NAME_OFFSET, "BVDT product name");
static_assert (sizeof (BVDT_ESRT_VALUE) == 20, "ESRT entry value");

///
/// Selector of BvdtReadField.
///
typedef enum {
  BvdtBuildDate      = 0,
  BvdtBuildTime      = 1,
  BvdtBiosVersion    = 2,
  BvdtProductName    = 3,
  BvdtCcbVersion     = 4,
  BvdtBiosVersionEx  = 5,
  BvdtProductNameEx  = 6,
  BvdtCcbVersionEx   = 7,
  BvdtReleaseDate    = 8,
  BvdtFieldMax
} BVDT_FIELD;

#endif // FIRMWARE_BVDT_H_
