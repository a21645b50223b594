// The SMM chipset services on the board model: SMI_EN, BIOS_CNTL, the
// upper CMOS flag and the resets they ask for, seen by the board's devices.
#include <gtest/gtest.h>

#include <board/board.h>

#include <Host/HostBridge.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmChipsetServices.h>

#include "../ChipsetHooksSmm/ChipsetHooksSmm.h"

#include <cstring>
#include <vector>

namespace {

// The SMM services below are plain functions without a context argument, so they find the current
// test's board here.
board::Board *gBoard = nullptr;

// A minimal protocol database: entries are only added, and SetUp empties it before each test.
struct SmmDb {
  struct Installed { EFI_HANDLE Handle; EFI_GUID Guid; VOID *Interface; };
  std::vector<Installed> Protocols;
};
SmmDb gDb;

// The board's allocator works with physical addresses, so the result is turned into a host pointer
// for the code under test. On failure *Buffer stays as it was.
EFI_STATUS EFIAPI Allocate (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  uint64_t Address = 0;
  EFI_STATUS Status = gBoard->smram_allocator ().AllocatePool (Type, Size, &Address);
  if (!EFI_ERROR (Status)) {
    *Buffer = gBoard->PhysicalToPointer (Address, Size);
  }
  return Status;
}
// Reverses the translation in Allocate, so it takes only pointers into the board's memory.
EFI_STATUS EFIAPI Free (VOID *Buffer) { return gBoard->smram_allocator ().FreePool (gBoard->PointerToPhysical (Buffer)); }
// A null handle gets a new number from the database size, 0x100 for the first entry; an existing
// handle is kept, so several protocols can share it.
EFI_STATUS EFIAPI Install (EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface)
{
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE> (0x100 + gDb.Protocols.size ());
  }
  gDb.Protocols.push_back ({ *Handle, *Guid, Interface });
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Locate (EFI_GUID *Guid, VOID *, VOID **Interface)
{
  // Searches in order of installation, so with two entries for one GUID the older one is returned.
  for (const auto &P : gDb.Protocols) {
    if (std::memcmp (&P.Guid, Guid, sizeof (EFI_GUID)) == 0) {
      *Interface = P.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
// Accepts the registration but never calls the function, so work that waits for a protocol to
// appear does not run in these tests.
EFI_STATUS EFIAPI Notify (CONST EFI_GUID *, EFI_SMM_NOTIFY_FN, VOID **) { return EFI_SUCCESS; }

// Firmware-block service of a 16 MiB part with the ME region at 0x3000.
FLASH_DEVICE gDevice = [] { FLASH_DEVICE D{}; D.DeviceInfo.SizeCode = 8; return D; }();
// Writes three rows without looking at the incoming *Count, so the caller's table must have room
// for them. The third row covers 0x3000 up to 0x3000 + 0x1FD000 = 0x200000.
EFI_STATUS EFIAPI Regions (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *, FW_BLOCK_REGION_ENTRY *Table, UINTN *Count)
{
  FW_BLOCK_REGION_ENTRY Rows[3] = { { 0, {}, 0, 0x3000, 0 }, { 1, {}, 0x800000, 0x800000, 0 }, { 2, {}, 0x3000, 0x1FD000, 0 } };
  std::memcpy (Table, Rows, sizeof (Rows));
  *Count = 3;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FlashCount (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *, UINT8 *Count) { *Count = 1; return EFI_SUCCESS; }
EFI_STATUS EFIAPI Access (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, BOOLEAN Enable) { This->WriteAccess = Enable; return EFI_SUCCESS; }

class ChipsetBoardTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    gBoard = &Board;
    // Routes the hardware accesses of the code under test to this board; it has to happen before
    // the entry point runs.
    HostBridgeInstall (Board.host_bridge ());
    gDb = {};
    Smst.SmmAllocatePool             = Allocate;
    Smst.SmmFreePool                 = Free;
    Smst.SmmInstallProtocolInterface = Install;
    Smst.SmmLocateProtocol           = Locate;
    Smst.SmmRegisterProtocolNotify   = Notify;
    // gSmst is set once the table is filled and must be in place before the entry point, which
    // reaches the SMM services through it.
    gSmst = &Smst;
    ChipsetHooksResetState ();
    FwBlock.FlashDevice    = &gDevice;
    FwBlock.GetRegionTable = Regions;
    FwBlock.GetFlashCount  = FlashCount;
    FwBlock.SetWriteAccess = Access;
    EFI_HANDLE Handle = nullptr;
    // The flash service goes in ahead of the entry point so that Locate can find it.
    Install (&Handle, &gEfiSmmFwBlockServiceProtocolGuid, EFI_NATIVE_INTERFACE, &FwBlock);
    ASSERT_TRUE (Board.RunPhase ([&] { ASSERT_EQ (ChipsetHooksSmmEntryPoint (nullptr, nullptr), EFI_SUCCESS); }).completed ());
    Table = mChipsetHooks.Table;
    // The global NVS area (no PFAT buffer) in board RAM.
    uint64_t Nvs = 0;
    ASSERT_EQ (Board.allocator ().AllocatePool (EfiACPIMemoryNVS, 512, &Nvs), EFI_SUCCESS);
    mChipsetHooks.GlobalNvsArea = static_cast<UINT8 *> (Board.PhysicalToPointer (Nvs, 512));
    std::memset (mChipsetHooks.GlobalNvsArea, 0, 512);
  }
  // Smst is a member of the fixture, so the global must not outlive it.
  void TearDown () override { gSmst = nullptr; }
  // SMI_EN sits at offset 0x30 from a power management base of 0x400.
  uint32_t SmiEn () { return uint32_t (Board.IoRead (0x430, 4)); }
  // One flash write as the dispatcher does it.
  void Write (UINTN Address, UINTN Size, bool CallAfterWrite = true)
  {
    // The calls nest: access begins, write access opens, the write is announced, and the two
    // closing calls follow in reverse order. The tests expect SMI_EN to be back at its old value
    // after the last one.
    Table->BeforeFlashAccess ();
    Table->FlashWriteAccessCtrl (TRUE);
    ASSERT_EQ (Table->BeforeFlashWrite (0, &Size, &Address), EFI_SUCCESS);
    // Leaving this call out checks that the closing calls alone restore the state.
    if (CallAfterWrite) {
      Table->AfterFlashWrite (EFI_SUCCESS);
    }
    Table->FlashWriteAccessCtrl (FALSE);
    Table->AfterFlashAccess ();
  }

  board::Board Board;
  EFI_SMM_SYSTEM_TABLE2 Smst{};
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL FwBlock{};
  SMM_CHIPSET_SERVICES_PROTOCOL *Table = nullptr;
};

TEST_F (ChipsetBoardTest, MeUpdateKeepsSmiEnAndEndsInAGlobalReset)
{
  board::Board::SmmScope Smm (&Board);
  const uint32_t Before = SmiEn ();
  // Bit 0 has to be on at the start; otherwise the later comparisons could not show that it was
  // switched back on.
  ASSERT_EQ (Before & 1u, 1u);
  auto Outcome = Board.RunPhase ([&] {
    // The 16 MiB part ends at 4 GiB and so starts at 0xFF000000. The first two addresses are
    // offsets 0x3000 and 0x4000, inside the ME region, while 0xFFE00000 is offset 0xE00000 in the
    // region at 0x800000.
    for (UINTN Address : { 0xFF003000ull, 0xFF004000ull, 0xFFE00000ull }) {
      Write (Address, 0x1000);
      EXPECT_EQ (SmiEn (), Before);
    }
    Write (0xFF005000, 0x1000, false);           // the after-write slot skipped
    EXPECT_EQ (SmiEn (), Before);
    EXPECT_EQ (Table->FlashCompleteHook (0), EFI_UNSUPPORTED);
    Table->RebootSystem ();
    // RebootSystem may return before the board resets, so the phase waits here.
    Board.DeadLoop ("waiting for the reset");
  });
  ASSERT_TRUE (Outcome.is_reset ()) << Outcome.message;
  // The ME writes make the difference: the same RebootSystem call without them ends in a cold
  // reset in the next test.
  EXPECT_EQ (Outcome.reset, board::ResetKind::kGlobal);
  EXPECT_EQ (Board.cmos ().upper (0x2D), 0xF1);
}

TEST_F (ChipsetBoardTest, ResetsAndPowerOff)
{
  // Each call is paired with the reset the board should report.
  struct { const char *Name; std::function<void (SMM_CHIPSET_SERVICES_PROTOCOL *)> Call; board::ResetKind Kind; } Cases[] = {
    { "RebootWithoutMeWrite", [] (auto *T) { T->RebootSystem (); }, board::ResetKind::kCold },
    { "SmmResetCold", [] (auto *T) { T->SmmResetSystem (0); }, board::ResetKind::kCold },
    { "SmmResetWarm", [] (auto *T) { T->SmmResetSystem (1); }, board::ResetKind::kWarm },
    { "PowerCycle", [] (auto *T) { T->PowerCycleReset (); }, board::ResetKind::kFull },
    { "PowerOff", [] (auto *T) { T->PowerOffSystem (); }, board::ResetKind::kPowerOff },
  };
  for (const auto &C : Cases) {
    auto Outcome = Board.RunPhase ([&] {
      board::Board::SmmScope Smm (&Board);
      C.Call (Table);
      Board.DeadLoop ("waiting for the reset");
    }, board::PhaseOptions{ false });      // RAM (and the table in SMRAM) stays
    ASSERT_TRUE (Outcome.is_reset ()) << C.Name << ": " << Outcome.message;
    EXPECT_EQ (Outcome.reset, C.Kind) << C.Name;
  }
}

TEST_F (ChipsetBoardTest, BiosWriteEnableOnTheBoard)
{
  auto Outcome = Board.RunPhase ([&] {
    board::Board::SmmScope Smm (&Board);
    Table->FlashWriteAccessCtrl (TRUE);
    // Reads the register back through the board's own PCI access, so the check does not depend on
    // the code under test. Bit 0 of register 0xDC must follow the argument.
    EXPECT_EQ (Board.PciRead (0, 31, 0, 0xDC, 1) & 1u, 1u);
    Table->FlashWriteAccessCtrl (FALSE);
    EXPECT_EQ (Board.PciRead (0, 31, 0, 0xDC, 1) & 1u, 0u);
  });
  EXPECT_TRUE (Outcome.completed ()) << Outcome.message;
}

}  // namespace
