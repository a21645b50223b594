/** @file
  Sample DXE driver: prints, allocates, reads a port. Built for both board
  variants as host image and as target image; also built as a runtime
  driver and as an application from the same source.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "SampleLib.h"

namespace {

constexpr UINTN  kNmiStatusPort = 0x61;
constexpr UINTN  kPostCodePort  = 0x80;

}  // namespace

EFI_STATUS
EFIAPI
SampleDxeEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  if ((gBS == NULL) || (gImageHandle != ImageHandle)) {
    DEBUG ((DEBUG_ERROR, "SampleDxe: service tables not set before the entry point\n"));
    return EFI_NOT_READY;
  }
  DEBUG ((DEBUG_INFO, "SampleDxe: board variant %d, %d libraries constructed\n", BOARD_VARIANT, (INT32)SampleConstructedCount ()));

  UINT8  Status = IoRead8 (kNmiStatusPort);
  if (Status == 0xFF) {
    DEBUG ((DEBUG_ERROR, "SampleDxe: port 0x%x floats: %r\n", (UINT32)kNmiStatusPort, EFI_DEVICE_ERROR));
    return EFI_DEVICE_ERROR;
  }

  UINT8  *Buffer = (UINT8 *)AllocateZeroPool (64);
  if (Buffer == NULL) {
    DEBUG ((DEBUG_ERROR, "SampleDxe: %r\n", EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  Buffer[0] = Status;
  if constexpr (BOARD_VARIANT == 2) {
    Buffer[1] = 2;
  }
  IoWrite8 (kPostCodePort, (UINT8)(0xA0 + BOARD_VARIANT));
  DEBUG ((DEBUG_INFO, "SampleDxe: port 0x61 = 0x%02x, buffer at 0x%lx\n", Status, PointerToPhysical (Buffer)));
  FreePool (Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SampleDxeUnload (IN EFI_HANDLE ImageHandle)
{
  DEBUG ((DEBUG_INFO, "SampleDxe: unload\n"));
  return EFI_SUCCESS;
}
