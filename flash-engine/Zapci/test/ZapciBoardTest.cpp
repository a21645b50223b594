// The ZAPCI layer on the board model: the engine's objects with boot
// services over the board's allocator and clock, SMIs delivered to the
// board's SMI sink with the caller's register record.
#include <gtest/gtest.h>

#include <board/board.h>
#include <AcpiTables/AcpiTables.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>
#include <string>
#include <vector>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "ZapciCalls.h"

namespace {

// Runs port discovery and the support query against a board model, without booting it. The fixture
// fills a boot services table with free functions that forward to the board's allocator and clock,
// points gST, gBS and gRT at its own tables and resets the engine's state. Those functions have no
// context argument, so they reach the board through gBoard, which is set just for the fixture's
// lifetime. A test first places ACPI tables and a marker with Firmware, then lets
// FindSMICommadPort find them, and then makes its calls.
board::Board *gBoard = nullptr;
std::u16string gScreen;

EFI_STATUS EFIAPI BoardAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  // *Memory is input as well as output: for a max-address allocation it carries the upper limit,
  // so it has to be copied in before the call.
  uint64_t Address = *Memory;
  EFI_STATUS Status = gBoard->allocator ().AllocatePages (Type, MemoryType, Pages, &Address);
  *Memory = Address;
  return Status;
}
EFI_STATUS EFIAPI BoardFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) { return gBoard->allocator ().FreePages (Memory, Pages); }
EFI_STATUS EFIAPI BoardAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  // A failed allocation hands back a null buffer, and a zero-size request is translated as one
  // byte.
  uint64_t Address = 0;
  EFI_STATUS Status = gBoard->allocator ().AllocatePool (Type, Size, &Address);
  *Buffer = EFI_ERROR (Status) ? nullptr : gBoard->PhysicalToPointer (Address, Size == 0 ? 1 : Size);
  return Status;
}
EFI_STATUS EFIAPI BoardFreePool (VOID *Buffer) { return gBoard->allocator ().FreePool (gBoard->PointerToPhysical (Buffer)); }
// The board clock counts nanoseconds: a stall of 300 microseconds moves it by 300,000.
EFI_STATUS EFIAPI BoardStall (UINTN Microseconds) { gBoard->AdvanceTime (uint64_t (Microseconds) * 1000); return EFI_SUCCESS; }
VOID EFIAPI BoardSetMem (VOID *Buffer, UINTN Size, UINT8 Value) { std::memset (Buffer, Value, Size); }
// The UEFI CopyMem service must cope with overlapping buffers, hence memmove.
VOID EFIAPI BoardCopyMem (VOID *Destination, VOID *Source, UINTN Length) { std::memmove (Destination, Source, Length); }
EFI_STATUS EFIAPI ScreenOutput (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *Text)
{
  gScreen += reinterpret_cast<const char16_t *> (Text);
  return EFI_SUCCESS;
}

class ZapciBoardTest : public ::testing::Test {
 protected:
  ZapciBoardTest () : Board (Config ())
  {
    gBoard = &Board;
    Board.MakeCurrent ();
    HostBridgeInstall (Board.host_bridge ());
    BootServices.AllocatePages = BoardAllocatePages;
    BootServices.FreePages     = BoardFreePages;
    BootServices.AllocatePool  = BoardAllocatePool;
    BootServices.FreePool      = BoardFreePool;
    BootServices.Stall         = BoardStall;
    BootServices.SetMem        = BoardSetMem;
    BootServices.CopyMem       = BoardCopyMem;
    ConOut.OutputString        = ScreenOutput;
    SystemTable.ConOut          = &ConOut;
    SystemTable.StdErr          = &ConOut;
    SystemTable.BootServices    = &BootServices;
    SystemTable.RuntimeServices = &RuntimeServices;
    gST = &SystemTable;
    gBS = &BootServices;
    gRT = &RuntimeServices;
    gScreen.clear ();
    FlashEngineResetModuleState ();
    ResetZapciState ();
    InitialFunctionalSwitch (TRUE);
  }
  ~ZapciBoardTest () override
  {
    FlashEngineResetModuleState ();
    ResetZapciState ();
    // The tables are members of this fixture, so the globals must not keep pointing at them once
    // it is gone.
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gBoard = nullptr;
  }
  // Static, because the constructor calls it to build Board before any other member exists.
  static board::BoardConfig Config ()
  {
    board::BoardConfig C;
    C.ram_size = 64ULL << 20;
    return C;
  }

  // ACPI tables in board RAM with the given SMI_CMD; "$ZAPCI" + Value at Marker.
  void Firmware (uint32_t SmiCmd, uint64_t Marker, uint8_t Value)
  {
    acpi_standin::AcpiTablesConfig Acpi;
    Acpi.smiCmd = SmiCmd;
    size_t Size = acpi_standin::AcpiTablesSize (Acpi);
    // On input the highest acceptable address, on output the address the allocator chose.
    uint64_t Address = 0xFFFFFFFF;
    ASSERT_EQ (Board.allocator ().AllocatePages (board::kAllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES (Size), &Address), EFI_SUCCESS);
    acpi_standin::AcpiTablesLayout Layout;
    acpi_standin::BuildAcpiTables (Address, std::span<uint8_t> (static_cast<uint8_t *> (Board.PhysicalToPointer (Address, Size)), Size), Acpi, &Layout);
    // The ACPI 2.0 table GUID, under which the configuration table points at the RSDP; an RSDP of
    // that revision is 36 bytes long.
    Table.VendorGuid  = EFI_GUID { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } };
    Table.VendorTable = Board.PhysicalToPointer (Layout.rsdp20, 36);
    SystemTable.ConfigurationTable   = &Table;
    SystemTable.NumberOfTableEntries = 1;
    // Marker 0 means that no marker is written. Otherwise six characters go in without a
    // terminator and the value follows directly: with Marker E1FF0h it lies at E1FF6h.
    if (Marker != 0) {
      std::memcpy (Board.PhysicalToPointer (Marker, 7), "$ZAPCI", 6);
      *static_cast<uint8_t *> (Board.PhysicalToPointer (Marker + 6, 1)) = Value;
    }
  }

  board::Board Board;
  EFI_SYSTEM_TABLE SystemTable {};
  EFI_BOOT_SERVICES BootServices {};
  EFI_RUNTIME_SERVICES RuntimeServices {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut {};
  EFI_CONFIGURATION_TABLE Table {};
  std::vector<board::SmiEvent> Smis;
  std::vector<HOST_SMI_REGISTERS> Registers;
};

TEST_F (ZapciBoardTest, DiscoveryReadsTheLegacyAreaAndTheFadtOfBoardMemory)
{
  // The marker lies 1FF0h bytes into the legacy area, so looking at the start alone would not find
  // it.
  Firmware (0xB2, 0xE1FF0, 0xD3);
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiValue (), 0xD3);
  EXPECT_EQ (GetZapciSmiPort (), 0xB2);
}

TEST_F (ZapciBoardTest, SupportQueryReachesTheSmiSinkAndFreesItsPage)
{
  Firmware (0xB2, 0xE0000, 0xEF);
  ASSERT_TRUE (FindSMICommadPort ());
  Board.SetSmiSink ([this] (board::SmiEvent &E) {
    Smis.push_back (E);
    ASSERT_NE (E.registers, nullptr);
    Registers.push_back (*E.registers);
    uint8_t Function = static_cast<uint8_t> (E.registers->Rax >> 8);
    uint8_t Status = 0xEF;
    if (Function == 0x10) {
      uint64_t Page = E.registers->Rdi & 0xFFFFFFFF;
      auto *P = static_cast<uint8_t *> (Board.PhysicalToPointer (Page, 0x1000));
      // Registers also holds the 83h call, so size 2 is the first 10h attempt, answered 86h, and
      // size 3 the second, answered 00h. The answer below overwrites the signature, so it can be
      // checked on the first attempt only.
      if (Registers.size () == 2) {
        EXPECT_EQ (std::memcmp (P, "$VER", 4), 0);   // written once, before the first attempt
      }
      P[0] = 1;
      P[1] = 50;
      // The vendor ID is little-endian: bytes 56h 16h are read back as 1656h. In the same way CX
      // 1804h gives major version 18h and minor version 04h.
      P[11] = 0x56;
      P[12] = 0x16;
      E.registers->Rcx = 0x1804;
      Status = Registers.size () < 3 ? 0x86 : 0x00;   // two failures first
    }
    E.registers->Rax = (E.registers->Rax & ~0xFFULL) | Status;
  });
  // Taken after Firmware, whose table pages stay allocated, so the comparison at the end covers
  // the query alone.
  size_t Live = Board.allocator ().live_allocations ();
  uint64_t Before = Board.now_ns ();
  g_sFunctionalSwitch.SMIErrorRetryDelay = 300;
  ZAPCI_SUPPORT_INFO Info {};
  EXPECT_EQ (SMI_IsSupport (&Info), 1);
  ASSERT_EQ (Smis.size (), 3u);
  // 83h answered EFh before: no command buffer. The rest are 10h.
  for (size_t I = 0; I < Smis.size (); I++) {
    EXPECT_EQ (Smis[I].command, 0xEF);
    EXPECT_EQ (Smis[I].port, 0xB2);
    EXPECT_EQ (static_cast<uint32_t> (Registers[I].Rbx), 0x2456354Eu);
  }
  EXPECT_EQ (static_cast<uint8_t> (Registers[0].Rax >> 8), 0x83);
  EXPECT_EQ (static_cast<uint8_t> (Registers[1].Rax >> 8), 0x10);
  // The sink masks RDI to 32 bits, so this check is what notices an address above 4 GiB.
  EXPECT_LT (Registers[1].Rdi, 0x100000000ULL);
  EXPECT_EQ (+Info.MajorVersion, 0x18);
  EXPECT_EQ (+Info.MinorVersion, 0x04);
  EXPECT_EQ (+Info.VendorId, 0x1656);
  EXPECT_EQ (gPowerStatus.DC, 1);
  // One failed attempt of 10h, one wait (the 83h question does not retry).
  EXPECT_GE (Board.now_ns () - Before, 300u * 1000u);
  EXPECT_EQ (Board.allocator ().live_allocations (), Live);
}

TEST_F (ZapciBoardTest, NoHandlerBehindThePortLeavesTheCallUnanswered)
{
  // No marker is written and no sink is set, yet discovery has to succeed. The query must then
  // report -3 and still give back what it allocated.
  Firmware (0xB2, 0, 0);
  ASSERT_TRUE (FindSMICommadPort ());
  size_t Live = Board.allocator ().live_allocations ();
  ZAPCI_SUPPORT_INFO Info {};
  EXPECT_EQ (SMI_IsSupport (&Info), -3);
  EXPECT_EQ (+Info.Status, 0xEF);
  EXPECT_EQ (Board.allocator ().live_allocations (), Live);
}

}  // namespace
