/** @file
  The debug print mask as it travels between phases and modules:
  DEBUG_MASK_HOB (PEI to DXE and SMM), the "DebugMessageConfig" variable of
  the second board variant, the Setup selector byte of the first, and the
  debug-mask protocol every DXE module installs on its image handle.
**/
#ifndef FIRMWARE_GUID_DEBUG_MASK_H_
#define FIRMWARE_GUID_DEBUG_MASK_H_

#include <Base.h>

#define DEBUG_MASK_HOB_GUID \
  { 0x091AAE73, 0x6D75, 0x479E, { 0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6 } }
#define EFI_DEBUG_MASK_PROTOCOL_GUID \
  { 0x4C8A2451, 0xC207, 0x405B, { 0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41 } }
#define SYSTEM_CONFIGURATION_GUID \
  { 0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D } }

extern EFI_GUID gDebugMaskHobGuid;
extern EFI_GUID gEfiDebugMaskProtocolGuid;
extern EFI_GUID gSystemConfigurationGuid;

//
// Print-mask bits (the framework's debug levels) and the platform's own.
//
#define DEBUG_MASK_INIT          0x00000001U
#define DEBUG_MASK_WARN          0x00000002U
#define DEBUG_MASK_LOAD          0x00000004U
#define DEBUG_MASK_FS            0x00000008U
#define DEBUG_MASK_POOL          0x00000010U
#define DEBUG_MASK_PAGE          0x00000020U
#define DEBUG_MASK_INFO          0x00000040U
#define DEBUG_MASK_DISPATCH      0x00000080U
#define DEBUG_MASK_VARIABLE      0x00000100U
#define DEBUG_MASK_BM            0x00000400U
#define DEBUG_MASK_BLKIO         0x00001000U
#define DEBUG_MASK_NET           0x00004000U
#define DEBUG_MASK_UNDI          0x00010000U
#define DEBUG_MASK_LOADFILE      0x00020000U
#define DEBUG_MASK_EVENT         0x00080000U
#define DEBUG_MASK_GCD           0x00100000U
#define DEBUG_MASK_CACHE         0x00200000U
#define DEBUG_MASK_VERBOSE       0x00400000U
#define DEBUG_MASK_POST_MESSAGE  0x40000000U
#define DEBUG_MASK_ERROR         0x80000000U

/// The build's fixed print level in every module of both variants.
#define DEBUG_MASK_DEFAULT       DEBUG_MASK_POST_MESSAGE

//
// "Setup" (first variant layout): the debug-level selector byte.
//
#define SETUP_VARIABLE_NAME           u"Setup"
#define SETUP_VARIABLE_SIZE_V1        4248
#define SETUP_VARIABLE_SIZE_V2        4176
#define SETUP_DEBUG_PRINT_LEVEL       0xFA7   ///< 4007

#define DEBUG_MESSAGE_CONFIG_NAME     u"DebugMessageConfig"
#define DEBUG_MESSAGE_CONFIG_LEVELS   17

#pragma pack(1)
///
/// "DebugMessageConfig" (24 bytes), written by the setup utility.
///
typedef struct {
  UINT8  Preset;                                 ///< 0..4 as the Setup selector
  UINT8  Reserved0[3];
  UINT8  Custom;                                 ///< non-zero: use LevelEnable
  UINT8  LevelEnable[DEBUG_MESSAGE_CONFIG_LEVELS];
  UINT8  Reserved1[2];
} DEBUG_MESSAGE_CONFIG;

///
/// DEBUG_MASK_HOB: a GUID-extension HOB of exactly 32 bytes.
///
typedef struct {
  UINT16  HobType;        ///< 4, GUID extension
  UINT16  HobLength;      ///< 32
  UINT32  Reserved;
  GUID    Name;           ///< gDebugMaskHobGuid
  UINT32  DebugMask;
  UINT32  Reserved1;
} DEBUG_MASK_HOB;
#pragma pack()

static_assert (sizeof (DEBUG_MESSAGE_CONFIG) == 24, "DebugMessageConfig is 24 bytes");
static_assert (OFFSET_OF (DEBUG_MESSAGE_CONFIG, Custom) == 4, "custom flag at byte 4");
static_assert (OFFSET_OF (DEBUG_MESSAGE_CONFIG, LevelEnable) == 5, "level bytes from byte 5");
static_assert (sizeof (DEBUG_MASK_HOB) == 32, "DEBUG_MASK_HOB is 32 bytes");
static_assert (OFFSET_OF (DEBUG_MASK_HOB, Name) == 8, "HOB name");
static_assert (OFFSET_OF (DEBUG_MASK_HOB, DebugMask) == 24, "HOB mask");

#define DEBUG_MASK_HOB_LENGTH     32
/// Data size a reader requires behind the 24-byte GUID HOB header.
#define DEBUG_MASK_HOB_DATA_SIZE  8

#endif // FIRMWARE_GUID_DEBUG_MASK_H_
