/** @file
  Engine services the settings code calls that live outside the settings
  folder: the trace, log and console layer, the hook mode, the BIOS's kept
  power bytes and flash block table, and the condition-data call of the
  BIOS. Declared here with their final names.
**/
#ifndef FLASH_ENGINE_SETTINGS_EXTERNAL_H_
#define FLASH_ENGINE_SETTINGS_EXTERNAL_H_

#include <Uefi.h>
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"

//
// Power bytes kept from the BIOS's support answer.
//
typedef struct {
  UINT8  AC;
  UINT8  BatLife;
  UINT8  BatBound;
  UINT8  DC;
} POWER_STATUS;

extern POWER_STATUS  gPowerStatus;

//
// Flash block table built from the BIOS's flash part answer.
//
#pragma pack(1)
typedef struct {
  UINT32  Address;
  UINT32  Size;
  UINT8   Flag;
} FLASH_BLOCK_ENTRY;
#pragma pack()

static_assert (sizeof (FLASH_BLOCK_ENTRY) == 9, "FLASH_BLOCK_ENTRY layout");

#define FLASH_BLOCK_TABLE_MAX  32768

extern FLASH_BLOCK_ENTRY  BlockTable[FLASH_BLOCK_TABLE_MAX];

//
// The BIOS's condition-data verdict. Result 0 allows, anything else refuses.
//
BOOLEAN
SMI_CheckCondData (
  IN  UINT8        Condition,
  IN  UINT8        Format,
  IN  UINT16       DataSize,
  IN  CONST CHAR8  *Data,
  OUT UINT8        *Result
  );

#endif
