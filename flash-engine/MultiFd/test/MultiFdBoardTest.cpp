// Multi-FD on booted boards: one settings text serves both board variants,
// told apart by the LPC bridge's device id in PCI configuration space and by
// a value in memory; the reads go through the CPU I/O and root bridge
// producers' stand-in to the board model, memory through the engine's
// physical-access path within the DXE core's memory map.
#include <gtest/gtest.h>

#include <board/board.h>

#include <Host/HostBridge.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RootBridgeIoStandIn.h"
#include "AcpiTables/AcpiPublisher.h"
#include "cores/BootRunner.h"

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInit.h"
#include "MultiFd.h"
#include "PlatformIni.h"

namespace {

// Boots a board of the given variant and runs Body at ready-to-boot with the
// engine's globals on the DXE core's tables and the I/O producers installed.
void OnBoard (int Variant, const std::function<void (cores::BootContext &, standin::RootBridgeIo &)> &Body)
{
  board::BoardConfig Config;
  Config.variant = Variant;
  board::Board Board (Config);
  cores::ImageLoader Loader (FIRMWARE_IMAGE_ROOT, Board.host_bridge ());
  cores::BootRunner Runner (Board, Loader);
  acpi_standin::AcpiPublisher Acpi;
  Runner.AddComponent (&Acpi);
  bool Ran = false;
  cores::BootPlan Plan;
  Plan.readyToBoot = [&] (cores::BootContext &Ctx) {
    if (Ran) {
      return;
    }
    Ran = true;
    HostBridgeInstall (Ctx.board.host_bridge ());
    gST = Ctx.dxe->SystemTable ();
    gBS = Ctx.dxe->BootServices ();
    gRT = Ctx.dxe->RuntimeServices ();
    FlashEngineResetModuleState ();
    InitialFunctionalSwitch (TRUE);
    SetIniDefaults ();
    StrCopyBounded (g_sCurrentPlatformInfo.ModelName, PLATFORM_INFO_MODEL_LENGTH, u"RIZO");
    standin::RootBridgeIo Bridge (
      [&] (uint16_t Port, uint8_t *Value) {
        *Value = static_cast<uint8_t> (Ctx.board.IoRead (Port, 1));
        return true;
      },
      [&] (uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset, uint32_t *Value) {
        *Value = static_cast<uint32_t> (Ctx.board.PciRead (Bus, Device, Function, Offset, 4));
        return true;
      });
    ASSERT_EQ (Bridge.Install (gBS), EFI_SUCCESS);
    Body (Ctx, Bridge);
    Bridge.Uninstall ();
    FreeKeptIniText ();
    FlashEngineResetModuleState ();
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  };
  Runner.Run (Plan, 1);
  EXPECT_TRUE (Ran) << "the board did not reach ready-to-boot";
}

void LoadEntries (const std::vector<std::string> &Lines)
{
  std::string Text = "[MULTI_FD]\r\nFlag=1\r\n";
  for (size_t I = 0; I < Lines.size (); I++) {
    char Key[32];
    std::snprintf (Key, sizeof (Key), "FD#%02zu=", I);
    Text += Key + Lines[I] + "\r\n";
  }
  UINTN Length = Text.size ();
  CheckLoadOption (Text.data (), &Length);
  g_sFunctionalSwitch.EnableMultiFd = 1;
}

std::string Hex (uint64_t Value)
{
  char Text[32];
  std::snprintf (Text, sizeof (Text), "%llX", static_cast<unsigned long long> (Value));
  return Text;
}

TEST (MultiFdBoardTest, EachVariantPicksItsOwnImageByItsLpcDeviceId)
{
  struct Case {
    int Variant;
    const char16_t *Bios;
    const char16_t *Me;
    const char16_t *Ini;
  };
  for (const Case &C : { Case { 1, u"RIZO_V1.fd", u"ME_V1.bin", u"v1.ini" }, Case { 2, u"RIZO_V2.fd", u"ME_V2.bin", u"v2.ini" } }) {
    OnBoard (C.Variant, [&] (cores::BootContext &, standin::RootBridgeIo &Bridge) {
      LoadEntries ({
        "IO,FFFE,FFFF,0,never.fd",                                              // a port nothing drives
        "PCI,0,1F,0,0,FFFF0000,8C560000,RIZO_V2.fd,ME_V2.bin,v2.ini",
        "PCI,0,1F,0,0,FFFF0000,8C540000,RIZO_V1.fd,ME_V1.bin,v1.ini",
        "OS,64,fallback.fd",
      });
      ASSERT_TRUE (ProcessMultiFd (&g_sFunctionalSwitch)) << C.Variant;
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), C.Bios) << C.Variant;
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileMe), C.Me) << C.Variant;
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileIni), C.Ini) << C.Variant;
      // The configuration reads asked for the LPC bridge's first double word.
      size_t PciReads = 0;
      for (const auto &A : Bridge.accesses) {
        if (A.kind == standin::RootBridgeAccess::kPci) {
          EXPECT_EQ (A.address, 0x001F0000u);
          PciReads++;
        }
      }
      EXPECT_EQ (PciReads, C.Variant == 2 ? 1u : 2u);
    });
  }
}

TEST (MultiFdBoardTest, MemoryConditionReadsRamAndNeverADeviceOrSmram)
{
  for (uint32_t Marker : { 0x00000001u, 0x00000002u }) {
    OnBoard (1, [&] (cores::BootContext &Ctx, standin::RootBridgeIo &) {
      EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
      ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
      std::memcpy (PhysicalToPointer (Page + 0x20), &Marker, sizeof (Marker));
      const uint64_t Smram = Ctx.board.config ().ram_size - Ctx.board.config ().smram_size;
      LoadEntries ({
        "MEMORY,FED40000,0,0,tpm.fd",               // a device window: refused
        "MEMORY," + Hex (Smram) + ",0,0,smram.fd",  // SMRAM: refused
        "MEMORY,FFFFFFF0,0,0,flash.fd",             // the flash window: refused
        "MEMORY," + Hex (Page + 0x20) + ",000000FF,00000002,two.fd",
        "MEMORY," + Hex (Page + 0x20) + ",000000FF,00000001,one.fd",
      });
      ASSERT_TRUE (ProcessMultiFd (&g_sFunctionalSwitch));
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), Marker == 1 ? u"one.fd" : u"two.fd");
      gBS->FreePages (Page, 1);
    });
  }
}

}  // namespace
