/** @file
  The Setup-controlled part of the TCO watchdog (DXE).
**/
#include <Uefi.h>
#include <Guid/DebugMask.h>
#include <Library/TcoWatchdogLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#ifndef BOARD_VARIANT
#define BOARD_VARIANT  1
#endif

namespace {

constexpr UINTN  kSetupSize          = (BOARD_VARIANT == 1) ? SETUP_VARIABLE_SIZE_V1 : SETUP_VARIABLE_SIZE_V2;
constexpr UINTN  kWatchdogEnable     = (BOARD_VARIANT == 1) ? 0xFBF : 0xF7E;
// Low byte of a little-endian 16-bit count of seconds directly after the enable byte: 0xFC0 and
// 0xFC1 in the first variant.
constexpr UINTN  kWatchdogTimeout    = kWatchdogEnable + 1;

// Reads "Setup" into a pool buffer the caller frees; NULL when it cannot.
UINT8 *
ReadSetup (UINTN *Size)
{
  UINT8  *Buffer = NULL;

  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, kSetupSize, (VOID **)&Buffer)) || (Buffer == NULL)) {
    return NULL;
  }

  *Size = kSetupSize;
  // On success Size becomes the variable's real length, which may be below kSetupSize. A variable
  // larger than the buffer fails with EFI_BUFFER_TOO_SMALL and so reads as NULL.
  if (EFI_ERROR (gRT->GetVariable ((CHAR16 *)SETUP_VARIABLE_NAME, &gSystemConfigurationGuid, NULL, Size, Buffer))) {
    gBS->FreePool (Buffer);
    return NULL;
  }

  return Buffer;
}

} // namespace

BOOLEAN
EFIAPI
IsSetupWatchdogEnabled (
  VOID
  )
{
  UINTN  Size   = 0;
  UINT8  *Setup = ReadSetup (&Size);

  if (Setup == NULL) {
    return FALSE;
  }

  // Bytes past Size were never filled in, so a variable too short to reach the enable byte counts
  // as disabled.
  BOOLEAN  Enabled = (BOOLEAN)((Size > kWatchdogEnable) && (Setup[kWatchdogEnable] != 0));
  gBS->FreePool (Setup);
  return Enabled;
}

// A result of 0 can mean an unreadable Setup or a stored zero; callers cannot tell which.
UINT16
EFIAPI
GetSetupWatchdogTimeout (
  VOID
  )
{
  UINTN  Size   = 0;
  UINT8  *Setup = ReadSetup (&Size);

  if (Setup == NULL) {
    return 0;
  }

  UINT16  Seconds = 0;
  if (Size > kWatchdogTimeout) {
    Seconds = (UINT16)(Setup[kWatchdogTimeout] | (Setup[kWatchdogTimeout + 1] << 8));
  }

  gBS->FreePool (Setup);
  return Seconds;
}

EFI_STATUS
EFIAPI
TcoWatchdogStartIfEnabled (
  VOID
  )
{
  if (IsSetupWatchdogEnabled ()) {
    // Halting first keeps the count from running during the reload; resuming comes last, so it
    // restarts from the reloaded value.
    TcoWatchdogHalt ();
    TcoWatchdogReload ();
    TcoWatchdogResume ();
  }

  // A disabled or unreadable setting also returns success, with the timer untouched.
  return EFI_SUCCESS;
}
