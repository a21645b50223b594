/** @file
  POST hot keys offered to the boot manager's hot-key dispatcher.

  A driver offers a key by installing a HOT_KEY_ACTION_PROTOCOL under the
  key's GUID; the key code itself is a dynamic-ex pointer setting of the
  hot-key token space (scan code, shift state), and a blank setting (size 0)
  keeps the dispatcher from offering the key.
**/
#ifndef FIRMWARE_PROTOCOL_PLATFORM_HOT_KEY_H_
#define FIRMWARE_PROTOCOL_PLATFORM_HOT_KEY_H_

#include <Uefi.h>

#define SECURE_BOOT_HOT_KEY_GUID \
  { 0x28724843, 0x4BA2, 0x4941, { 0xA4, 0xA9, 0xE8, 0xB0, 0x53, 0x9B, 0xD7, 0xE1 } }
#define SETUP_OPTION_ON_HOT_KEY_GUID \
  { 0x0FB3661F, 0x2099, 0x4192, { 0x84, 0x2D, 0xA4, 0x46, 0xF2, 0xB9, 0x5D, 0xEF } }
#define SETUP_OPTION_OFF_HOT_KEY_GUID \
  { 0x8E9B390C, 0x38D6, 0x4997, { 0xA1, 0xEA, 0x7E, 0x0D, 0x21, 0x21, 0x0D, 0x90 } }

/// The Tag every action protocol carries.
#define HOT_KEY_ACTION_TAG  16

/// The dispatcher calls the action with four arguments the action does not use.
typedef EFI_STATUS (EFIAPI *HOT_KEY_ACTION)(IN VOID *Arg1, IN VOID *Arg2, IN VOID *Arg3, IN VOID *Arg4);

typedef struct {
  UINT64          Tag;      ///< HOT_KEY_ACTION_TAG
  HOT_KEY_ACTION  Action;
} HOT_KEY_ACTION_PROTOCOL;

static_assert (sizeof (HOT_KEY_ACTION_PROTOCOL) == 16, "hot-key action protocol size");

/// A key setting: scan code then shift state.
typedef struct {
  UINT8  ScanCode;
  UINT8  ShiftState;
  UINT8  Reserved[2];
} HOT_KEY_CODE;

#endif // FIRMWARE_PROTOCOL_PLATFORM_HOT_KEY_H_
