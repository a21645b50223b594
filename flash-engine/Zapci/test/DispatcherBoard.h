// A booted board with the ZAPCI dispatcher stand-in, for tests that run the
// engine's own ZAPCI calls against it: the boot runner boots the board (ACPI
// tables in the configuration table), and at ready-to-boot a RAM-backed flash
// behind the SMM firmware-block service and the dispatcher are started, the
// engine's globals point at the DXE core's tables and its module state is
// fresh. The test body runs there; registers and buffers are read back from
// the dispatcher's call log.
#pragma once

#include <gtest/gtest.h>

#include <board/board.h>

#include <Host/HostBridge.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "FlashBlockStandIn.h"
#include "FlashEngine.h"
#include "ZapciDispatcher.h"
#include "AcpiTables/AcpiPublisher.h"
#include "cores/BootRunner.h"

namespace zapcitest {

// What a test body sees at ready-to-boot.
struct DispatcherBoard {
  cores::BootContext &Ctx;
  standin::ZapciDispatcher &Zapci;
  standin::FlashBlockStandIn &Flash;

  board::Board &Board () { return Ctx.board; }
  size_t Live () { return Ctx.board.allocator ().live_allocations (); }
  // Cleared pages below 4 GiB the engine could hand over.
  uint32_t Pages (size_t Count)
  {
    EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
    EXPECT_EQ (Ctx.dxe->BootServices ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, Count, &A), EFI_SUCCESS);
    std::memset (Ptr (static_cast<uint32_t> (A), Count * 0x1000), 0, Count * 0x1000);
    return static_cast<uint32_t> (A);
  }
  void Free (uint32_t Address, size_t Count) { Ctx.dxe->BootServices ()->FreePages (Address, Count); }
  uint8_t *Ptr (uint64_t Address, uint64_t Size = 1)
  {
    return static_cast<uint8_t *> (Ctx.board.memory ().PhysicalToPointer (Address, Size));
  }
  // Size bytes in board memory, each telling its offset (and Seed).
  uint8_t *Image (uint32_t Size, uint8_t Seed = 0)
  {
    uint8_t *P = Ptr (Pages ((Size + 0xFFF) / 0x1000), Size);
    for (uint32_t I = 0; I < Size; I++) {
      P[I] = static_cast<uint8_t> ((I * 7) ^ (I >> 12) ^ Seed);
    }
    return P;
  }
  const standin::ZapciCall &Last () { return Zapci.Calls ().back (); }
  // The calls of one function, in order.
  std::vector<standin::ZapciCall> Of (uint8_t Function, bool OemPassword = false)
  {
    std::vector<standin::ZapciCall> Out;
    for (const standin::ZapciCall &C : Zapci.Calls ()) {
      if ((C.function == Function) && (C.oem_password == OemPassword)) {
        Out.push_back (C);
      }
    }
    return Out;
  }
};

struct DispatcherBoardSetup {
  uint32_t FlashBase = 0xFF000000;
  std::vector<uint8_t> Contents;                   // the whole part
  std::vector<FW_BLOCK_REGION_ENTRY> Regions;
  standin::ZapciConfig Config;                     // flash base and size are set here
};

// Boots the board once and runs Body at ready-to-boot.
inline void
RunOnDispatcherBoard (const DispatcherBoardSetup &Setup, const std::function<void (DispatcherBoard &)> &Body)
{
  board::Board Board;
  cores::ImageLoader Loader (FIRMWARE_IMAGE_ROOT, Board.host_bridge ());
  cores::BootRunner Runner (Board, Loader);
  acpi_standin::AcpiPublisher Acpi;
  Runner.AddComponent (&Acpi);
  standin::FlashBlockStandIn Flash (Setup.FlashBase, Setup.Contents, Setup.Regions);
  std::unique_ptr<standin::ZapciDispatcher> Zapci;
  bool Ran = false;
  cores::BootPlan Plan;
  Plan.readyToBoot = [&] (cores::BootContext &Ctx) {
    if (Ran) {
      return;
    }
    Ran = true;
    ASSERT_EQ (Flash.Install (*Ctx.smm), EFI_SUCCESS);
    standin::ZapciConfig Config = Setup.Config;
    Config.flash_base = Setup.FlashBase;
    Config.flash_size = static_cast<uint32_t> (Setup.Contents.size ());
    Zapci = std::make_unique<standin::ZapciDispatcher> (Ctx.board, *Ctx.smm, Config);
    ASSERT_EQ (Zapci->Start (), EFI_SUCCESS);
    HostBridgeInstall (Ctx.board.host_bridge ());
    gST = Ctx.dxe->SystemTable ();
    gBS = Ctx.dxe->BootServices ();
    gRT = Ctx.dxe->RuntimeServices ();
    FlashEngineResetModuleState ();
    DispatcherBoard R { Ctx, *Zapci, Flash };
    Body (R);
    FlashEngineResetModuleState ();
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  };
  Runner.Run (Plan, 1);
  EXPECT_TRUE (Ran) << "the board did not reach ready-to-boot";
}

}  // namespace zapcitest
