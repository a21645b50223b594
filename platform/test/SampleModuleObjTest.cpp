// A unit test links a module's object library (everything but the entry
// glue) and calls the module's functions directly: the pattern for unit
// tests of firmware modules.
#include <gtest/gtest.h>

#include "FakeBootServices.h"
#include "FakeHostBridge.h"
#include "FirmwareBuild.h"

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_STATUS EFIAPI SampleDxeEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

TEST (SampleModuleObjects, EntryFunctionRunsWithoutTheImageGlue)
{
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  Bridge.SetIoRead (0x61, 0x01);

  // Without the glue nothing has set gBS: the module notices.
  EXPECT_EQ (SampleDxeEntry (Services.ImageHandle (), Services.SystemTable ()), EFI_NOT_READY);

  UefiBootServicesTableLibConstructor (Services.ImageHandle (), Services.SystemTable ());
  EXPECT_EQ (SampleDxeEntry (Services.ImageHandle (), Services.SystemTable ()), EFI_SUCCESS);
  EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "SampleDxe: board variant 1, 0 libraries constructed\n");
  ASSERT_EQ (Bridge.IoWrites ().size (), 1u);
  EXPECT_EQ (Bridge.IoWrites ()[0].Value, 0xA1u);
}

}  // namespace
