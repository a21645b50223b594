/** @file
  The OEM hooks of the engine: the status hook and the progress hook that
  firmware around the engine may offer, the hook mode, the native ME update
  of the ME-only run, and the completion variable written after a flash.

  The two hook protocols are produced outside the engine; their interface
  records below are what the engine relies on.
**/
#ifndef FLASH_ENGINE_OEM_FLASH_HOOKS_H_
#define FLASH_ENGINE_OEM_FLASH_HOOKS_H_

#include <Uefi.h>

// ---------------------------------------------------------------------------
// Status hook
// ---------------------------------------------------------------------------

#define OEM_FLASH_PROGRESS_HOOK_PROTOCOL_GUID \
  { 0x330F7AC3, 0xAD52, 0x4095, { 0x9D, 0xEC, 0xD1, 0x1E, 0x2D, 0xC5, 0xBA, 0x81 } }

/// Highest status-hook version the engine speaks.
#define OEM_FLASH_STATUS_HOOK_MAX_VERSION  1

typedef
EFI_STATUS
(EFIAPI *OEM_FLASH_REPORT_STATUS)(
  IN UINT32  Code,
  IN UINT8   Value
  );

typedef struct {
  UINT64                   Version;
  OEM_FLASH_REPORT_STATUS  ReportStatus;
} OEM_FLASH_PROGRESS_HOOK_PROTOCOL;

//
// Status codes (the value in brackets): 0 engine loading (0), 80h engine
// initialisation failed (0), 1 secure update started (0), 81h secure update
// failed before its flash (0), 82h flash of the secure update failed (0),
// 2 flash progress (percentage).
//
#define OEM_STATUS_SECURE_UPDATE_START         0x01
#define OEM_STATUS_SECURE_FAILED_BEFORE_FLASH  0x81
#define OEM_STATUS_SECURE_FLASH_FAILED         0x82

// ---------------------------------------------------------------------------
// Progress hook and hook mode
// ---------------------------------------------------------------------------

#define OEM_FLASH_HOOK_PROTOCOL_GUID \
  { 0x142B9A2A, 0x2E71, 0x486F, { 0x80, 0xBD, 0x5B, 0x7B, 0xDA, 0xC1, 0xDE, 0xEC } }

/// The identity that puts the engine into hook mode.
#define OEM_FLASH_HOOK_ID_GUID \
  { 0x8EAE1A07, 0x7A6E, 0x48D7, { 0xBE, 0x92, 0xB3, 0x2B, 0x15, 0x22, 0x37, 0xE6 } }

typedef
EFI_STATUS
(EFIAPI *OEM_FLASH_REPORT_PROGRESS)(
  IN UINT8  Value
  );

typedef struct {
  OEM_FLASH_REPORT_PROGRESS  ReportProgress;
  EFI_GUID                   Identity;
} OEM_FLASH_HOOK_PROTOCOL;

//
// Values the progress hook is handed besides the percentage (0-100): 81h
// initialisation or the secure update failed before its flash, 83h the
// flash of the secure update failed. Outside hook mode only values up to
// 100 are passed on.
//
#define OEM_PROGRESS_SECURE_FAILED_BEFORE_FLASH  0x81
#define OEM_PROGRESS_SECURE_FLASH_FAILED         0x83
#define OEM_PROGRESS_MAX_PERCENT                 100

// ---------------------------------------------------------------------------
// Completion variable
// ---------------------------------------------------------------------------

#define OEM_COMPLETE_ACTION_VARIABLE_GUID \
  { 0x48C220BC, 0x3C17, 0x4E31, { 0x8A, 0x8C, 0xF4, 0xF4, 0xF1, 0x43, 0x3A, 0xF3 } }
#define OEM_COMPLETE_ACTION_VARIABLE_NAME  u"OemCompleteAction"
/// Non-volatile, boot-service and runtime access.
#define OEM_COMPLETE_ACTION_ATTRIBUTES     0x00000007

#pragma pack(1)
typedef struct {
  UINT32  Action0;
  UINT32  Action1;
} OEM_COMPLETE_ACTION;
#pragma pack()

static_assert (sizeof (OEM_COMPLETE_ACTION) == 8, "OEM_COMPLETE_ACTION size");
static_assert (OFFSET_OF (OEM_COMPLETE_ACTION, Action1) == 4, "Action1 offset");

extern EFI_GUID  gOemFlashProgressHookProtocolGuid;
extern EFI_GUID  gOemFlashHookProtocolGuid;
extern EFI_GUID  gOemFlashHookIdGuid;
extern EFI_GUID  gOemCompleteActionVariableGuid;

/// The hook-mode flag: a progress hook of the expected identity is present.
/// Set once by FindOemProgressHook at driver load.
extern BOOLEAN  gOemHookMode;

// ---------------------------------------------------------------------------
// Native ME update
// ---------------------------------------------------------------------------

/// Progress queries of one native ME update at most: one a second, so the
/// BIOS has half an hour to reach 100 per cent before the run gives up.
#define NATIVE_ME_MAX_POLLS        1800
#define NATIVE_ME_POLL_STALL_US    1000000

// ---------------------------------------------------------------------------
// Services (the ones every layer calls are declared in EngineInterfaces.h)
// ---------------------------------------------------------------------------

/// Whether a status hook of a version the engine speaks was kept.
BOOLEAN    IsOemStatusHookPresent (VOID);

/// Writes "OemCompleteAction" from [OemCompleteAction] of platform.ini;
/// EFI_UNSUPPORTED when that section's Enable is not set.
EFI_STATUS WriteOemCompleteActionToVariable (VOID);

/// Forgets the kept hooks and clears hook mode (module state reset).
VOID       ResetOemHookState (VOID);

#endif // FLASH_ENGINE_OEM_FLASH_HOOKS_H_
