/** @file
  Placeholders for the BIOS answers the settings code reads, until the
  ZAPCI layer that owns them lands: the kept power bytes, the flash block
  table and the condition-data call.
**/
#include "SettingsExternal.h"

//
// Weak, so that the layer that owns them (or a test double) replaces them.
//
#if defined (__GNUC__) || defined (__clang__)
#define SETTINGS_PENDING  __attribute__((weak))
#else
#define SETTINGS_PENDING
#endif

SETTINGS_PENDING POWER_STATUS       gPowerStatus;
SETTINGS_PENDING FLASH_BLOCK_ENTRY  BlockTable[FLASH_BLOCK_TABLE_MAX];

// SMI_CheckCondData: Zapci2/ZapciImageCheck.cpp.
