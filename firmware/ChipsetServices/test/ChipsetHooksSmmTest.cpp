// SMM chipset services: the table and every slot but the OEM extra data.
#include "ChipsetHooksFixture.h"
#include "FirmwareBuild.h"

#include <Library/PciLib.h>
#include <Protocol/SmmReadyToLock.h>

#include <algorithm>

#include <cstring>

using namespace cstest;

namespace {

// Config register 0xDC of bus 0, device 31, function 0, reached through the PCI Express memory
// window. The write-access cases seed this address and read it back, so it must match the one the
// slot computes.
constexpr uint64_t kBiosCntl = PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 0, 0xDC);

// Only the NVS area is installed before the entry runs. The entry must still succeed and publish
// the table, and the notifications fill the two service pointers later.
TEST_F (ChipsetTest, EntryInstallsFullTableAndWaitsForMissingServices)
{
  InstallNvs ();
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  auto *Table = static_cast<SMM_CHIPSET_SERVICES_PROTOCOL *> (W->FindSmm (gSmmChipsetServicesProtocolGuid));
  ASSERT_NE (Table, nullptr);
  EXPECT_TRUE (W->InSmram (Table));
  // 248 is the 8-byte head plus 30 slots of 8 bytes. The slot walk below starts at offset 8 for
  // the same reason.
  EXPECT_EQ (Table->Size, 248u);
  auto **Slots = reinterpret_cast<VOID **> (reinterpret_cast<uint8_t *> (Table) + 8);
  for (int N = 0; N < SMM_CHIPSET_SERVICES_SLOTS; N++) {
    EXPECT_NE (Slots[N], nullptr) << "slot " << N;
  }
  EXPECT_EQ (Table->FlashWriteAccessCtrl, &FlashWriteAccessCtrl);
  // Both power-off slots share one function, so a change to PowerOffSystem reaches callers of
  // either slot.
  EXPECT_EQ (Table->PowerOffSystem2, &PowerOffSystem);
  EXPECT_EQ (Table->OemExtraDataWriteHook, &OemExtraDataWriteHook);

  // Services installed after the driver are picked up by the notifications.
  EXPECT_EQ (mChipsetHooks.FwBlock, nullptr);
  InstallFwBlock ();
  InstallZapciRegs ();
  // The driver keeps the pointer it was given, not a copy. That is why other tests can alter Fw
  // after the entry ran and see the slots react.
  EXPECT_EQ (mChipsetHooks.FwBlock, &Fw.Protocol);
  EXPECT_EQ (mChipsetHooks.ZapciRegisters, &Zr.Protocol);
}

TEST_F (ChipsetTest, EntryWithoutPoolInstallsNothing)
{
  // With no SMM allocation left the entry fails, and by then it must not have published a table
  // that callers could find.
  W->SmmAllocationsLeft = 0;
  EXPECT_EQ (RunEntry (), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (W->FindSmm (gSmmChipsetServicesProtocolGuid), nullptr);
}

TEST_F (ChipsetTest, NvsAreaIsNotLookedUpThroughBootServicesAfterReadyToLock)
{
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  // Installing the protocol is itself the event, so a null interface is enough.
  W->InstallSmm (gEfiSmmReadyToLockProtocolGuid, nullptr);
  InstallNvs ();                       // too late: boot services are gone
  // Without an NVS area the slot refuses access. A success here would mean that it still went
  // through boot services after ready-to-lock.
  EXPECT_EQ (BeforeFlashAccess (), EFI_UNSUPPORTED);
}

TEST_F (ChipsetTest, SizeRuleFillsOnlyCompletelyCoveredSlots)
{
  // Slot N ends at byte 16 + 8 * N, and the sizes sit on both sides of such ends. 15 fills
  // nothing, 16 to 23 fill slot 0, 103 stops after slot 10, 104 adds slot 11, and 247 leaves out
  // slot 29, which 248 includes.
  for (UINT32 Size : { 0u, 8u, 15u, 16u, 23u, 24u, 100u, 103u, 104u, 240u, 247u, 248u }) {
    // The table starts zeroed, so a slot that the fill skipped reads as null. The full structure
    // is allocated whatever Size says, which keeps the walk over the slots in bounds.
    SMM_CHIPSET_SERVICES_PROTOCOL Table{};
    ChipsetServicesFillTable (&Table, Size);
    EXPECT_EQ (Table.Size, Size);
    auto **Slots = reinterpret_cast<VOID **> (reinterpret_cast<uint8_t *> (&Table) + 8);
    for (UINT32 N = 0; N < SMM_CHIPSET_SERVICES_SLOTS; N++) {
      EXPECT_EQ (Slots[N] != nullptr, Size >= 16 + 8 * N) << "size " << Size << " slot " << N;
    }
  }
  SMM_CHIPSET_SERVICES_PROTOCOL Table{};
  // Slot 10 ends at byte 96 and fits into 100, while slot 11 would end at 104. The presence macro
  // must agree with the fill rule, because callers use it before they call a slot.
  ChipsetServicesFillTable (&Table, 100);
  EXPECT_TRUE (SMM_CS_SLOT_PRESENT (&Table, 10, AfterFlashWrite));
  EXPECT_FALSE (SMM_CS_SLOT_PRESENT (&Table, 11, BeforeFlashAccess));   // needs 104
}

struct WriteAccessCase {
  const char *Name;
  bool        Pfat;          // MSR 0xCE bit 35 and MSR 0x110 bits 1:0
  uint8_t     BiosCntl;
  bool        Enable;
  uint8_t     BiosCntlAfter;
  // Tells whether MSR 0x1FE must have been written. Msr1Fe is compared only when this is true.
  bool        MsrWritten;
  uint64_t    Msr1Fe;
};

class WriteAccessTest : public ChipsetTest, public ::testing::WithParamInterface<WriteAccessCase> {};

TEST_P (WriteAccessTest, BiosWriteEnable)
{
  const auto &C = GetParam ();
  W->Bridge.Msrs[0xCE]  = C.Pfat ? BIT35 : 0;
  W->Bridge.Msrs[0x110] = C.Pfat ? 3 : 0;
  W->Bridge.SetMmioRead (kBiosCntl, C.BiosCntl);
  // Seed for the value that goes to MSR 0x1FE. Enabling expects it with bit 0 set (0x00C0FFEF),
  // disabling expects it unchanged (0x00C0FFEE).
  W->Bridge.SetMmioRead (0xFED30880, 0x00C0FFEE);
  // The entry is removed first, so finding it after the call proves that this call wrote the MSR.
  W->Bridge.Msrs.erase (0x1FE);
  EXPECT_EQ (FlashWriteAccessCtrl (C.Enable), EFI_SUCCESS);
  EXPECT_EQ (HostBridgeGet ()->MmioRead (kBiosCntl, 1), C.BiosCntlAfter);
  // The register may stay unwritten only when PFAT is on and bits 1 and 5 are both set. With 0x02
  // alone the write still happens, even under PFAT.
  EXPECT_EQ (MmioWritesTo (kBiosCntl).empty (), C.Pfat && (C.BiosCntl & 0x22) == 0x22);
  EXPECT_EQ (W->Bridge.Msrs.count (0x1FE) == 1, C.MsrWritten);
  if (C.MsrWritten) {
    EXPECT_EQ (W->Bridge.Msrs[0x1FE], C.Msr1Fe);
  }
}

// Bit 0 is the write enable: 0x22 becomes 0x23 on enable and 0x23 goes back to 0x22 on disable.
// The MSR is expected only for the locked values without PFAT.
INSTANTIATE_TEST_SUITE_P (Slot0, WriteAccessTest, ::testing::Values (
  WriteAccessCase{ "EnablePlain", false, 0x00, true, 0x01, false, 0 },
  WriteAccessCase{ "DisablePlain", false, 0x01, false, 0x00, false, 0 },
  WriteAccessCase{ "EnableLockedGoesThroughMsr", false, 0x22, true, 0x23, true, 0x00C0FFEF },
  WriteAccessCase{ "DisableLockedGoesThroughMsr", false, 0x23, false, 0x22, true, 0x00C0FFEE },
  WriteAccessCase{ "PfatLockedLeavesAlone", true, 0x22, true, 0x22, false, 0 },
  WriteAccessCase{ "PfatWithoutBwpStillWrites", true, 0x02, true, 0x03, false, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ChipsetTest, LegacyRegionOnlyValidates)
{
  // The range must start at 0xC0000 or above and its last byte must not pass 0xFFFFF. 0xE0000 +
  // 0x20000 ends exactly at 0xFFFFF and is accepted. Modes 0 and 1 are valid, 2 is not.
  struct { UINT32 Start, Length, Mode; EFI_STATUS Expected; } Cases[] = {
    { 0xC0000, 0x10000, 0, EFI_SUCCESS },
    { 0xE0000, 0x20000, 1, EFI_SUCCESS },
    { 0xC0000, 0x10000, 2, EFI_INVALID_PARAMETER },
    { 0xBFFFF, 0x10,    0, EFI_INVALID_PARAMETER },
    { 0xF0000, 0x10001, 0, EFI_INVALID_PARAMETER },   // last byte wraps to 0x100000 -> 0x00000
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (LegacyRegionAccessCtrl (C.Start, C.Length, C.Mode), C.Expected) << std::hex << C.Start << " " << C.Length;
  }
  // The slot only checks its arguments, so even the accepted ranges must leave the hardware
  // untouched.
  EXPECT_TRUE (W->Bridge.Accesses ().empty ());
}

TEST_F (ChipsetTest, SmmResetSystemWritesResetPortThenWaits)
{
  // Type 0 is a cold and type 1 a warm reset. Each first writes the reset kind with bit 2 clear
  // and then the same value with bit 2 set, because the rising edge of that bit starts the reset:
  // 0x02 then 0x06, or 0x00 then 0x04.
  struct { UINTN Type; std::vector<uint64_t> Writes; } Cases[] = { { 0, { 0x02, 0x06 } }, { 1, { 0x00, 0x04 } } };
  for (const auto &C : Cases) {
    W->Bridge.ClearAccesses ();
    // After the second write the slot waits for the reset and does not return. The fake ends that
    // wait with an exception, so the port writes can be checked afterwards.
    EXPECT_THROW (SmmResetSystem (C.Type), FakeDeadLoop);
    std::vector<uint64_t> Seen;
    for (const auto &A : IoWritesTo (0xCF9)) {
      Seen.push_back (A.Value);
    }
    EXPECT_EQ (Seen, C.Writes);
  }
  W->Bridge.ClearAccesses ();
  // An unsupported type must return to the caller without touching the reset port.
  EXPECT_EQ (SmmResetSystem (2), EFI_UNSUPPORTED);
  EXPECT_TRUE (IoWritesTo (0xCF9).empty ());
}

// Supplies a running 24-bit PM timer at port 0x408, since ResetSataPort measures its waits with
// it. A test that needs another timer replaces the read hook.
class SataTest : public ChipsetTest {
 protected:
  void SetUp () override
  {
    ChipsetTest::SetUp ();
    // Only 256 ticks remain before the 24-bit wrap, fewer than the roughly 1433 of one wait. The
    // elapsed time must therefore be taken modulo 2^24, or the first wait goes wrong.
    Timer = 0xFFFF00;               // wraps during the wait
    W->Bridge.OnIoRead = [this] (uint16_t Port, uint8_t) -> uint64_t {
      if (Port == 0x408) {
        Timer = (Timer + 7) & 0xFFFFFF;
        return Timer;
      }
      return 0;
    };
  }
  // Returns the MMIO writes in order, without filtering by address, so a write to an unexpected
  // register also shows up. Clear the accesses before the call under test.
  std::vector<std::pair<uint64_t, uint64_t>> PortControlWrites ()
  {
    std::vector<std::pair<uint64_t, uint64_t>> Out;
    for (const auto &A : W->Bridge.MmioWrites ()) {
      Out.push_back ({ A.Address, A.Value });
    }
    return Out;
  }
  uint32_t Timer;
};

TEST_F (SataTest, AhciAndRaidToggleThePortBitOnFunction2)
{
  // Subclass 6 is AHCI and 4 is RAID; both use bit Port of register 0x92. Port 7 has an empty
  // mask: the call still succeeds and writes twice, but both writes carry 0x3F.
  struct { uint8_t SubClass; UINTN Port; uint16_t Mask; } Cases[] = { { 6, 0, 0x01 }, { 6, 5, 0x20 }, { 4, 3, 0x08 }, { 6, 7, 0 } };
  for (const auto &C : Cases) {
    SetPci8 (0, 31, 2, 0x0A, C.SubClass);
    SetPci16 (0, 31, 2, 0x92, 0x3F);
    W->Bridge.ClearAccesses ();
    uint64_t Reg = PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 2, 0x92);
    EXPECT_EQ (ResetSataPort (C.Port), EFI_SUCCESS);
    auto Writes = PortControlWrites ();
    ASSERT_EQ (Writes.size (), 2u);
    // The first write drops the port bit and the second puts it back. For port 5 that is 0x3F &
    // ~0x20 = 0x1F, then 0x3F.
    EXPECT_EQ (Writes[0], std::make_pair (Reg, uint64_t (0x3F & ~C.Mask)));
    EXPECT_EQ (Writes[1], std::make_pair (Reg, uint64_t (0x3F)));
  }
}

// The PM timer runs at 3.579545 MHz, so 400 us are 1431.8 ticks, rounded up to 1432. The extra
// tick covers a start in the middle of a tick.
TEST_F (SataTest, WaitsFourHundredMicrosecondsOnThePmTimerEachSide)
{
  SetPci8 (0, 31, 2, 0x0A, 6);
  int Reads = 0;
  // The timer moves one tick per read here, which turns the number of reads into a direct measure
  // of the waited ticks.
  W->Bridge.OnIoRead = [&] (uint16_t, uint8_t) -> uint64_t {
    Reads++;
    Timer = (Timer + 1) & 0xFFFFFF;
    return Timer;
  };
  EXPECT_EQ (ResetSataPort (1), EFI_SUCCESS);
  // 400 us = 1432 + 1 ticks each, one tick per read, plus the start reads.
  EXPECT_EQ (Reads, 2 * (1433 + 1));
}

TEST_F (SataTest, StoppedPmTimerEndsTheWait)
{
  SetPci8 (0, 31, 2, 0x0A, 6);
  // Without the counting hook the port answers 0x1234 on each read and the elapsed time stays
  // zero. The wait must give up by itself, or the processor would hang in SMM. The port reset
  // still reports success.
  W->Bridge.OnIoRead = nullptr;
  W->Bridge.SetIoRead (0x408, 0x1234);
  EXPECT_EQ (ResetSataPort (0), EFI_SUCCESS);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "PM timer does not count");
}

TEST_F (SataTest, IdeModeFindsThePortInTheSettingsList)
{
  // Subclass 1 is IDE mode, where ports are spread over several functions and the settings list
  // tells which function owns a port.
  SetPci8 (0, 31, 2, 0x0A, 1);
  // {Bus, Device, Function, -, -, PortIndex} rows, then the all-zero end.
  SetPcdRows ({ 0, 31, 2, 0, 0, 1,   0, 30, 0, 0, 0, 2,   0, 31, 5, 0, 0, 4,   0, 0, 0, 0, 0, 0 });
  struct { UINTN Port; EFI_STATUS Status; int Writes; uint64_t Reg; uint16_t Mask; } Cases[] = {
    { 1, EFI_SUCCESS, 2, PCI_LIB_ADDRESS (0, 31, 2, 0x92), 0x02 },
    { 4, EFI_SUCCESS, 2, PCI_LIB_ADDRESS (0, 31, 5, 0x92), 0x01 },
    { 2, EFI_SUCCESS, 0, 0, 0 },               // device 30: not on the PCH
    { 3, EFI_DEVICE_ERROR, 0, 0, 0 },          // no such row
    { 9, EFI_INVALID_PARAMETER, 0, 0, 0 },     // beyond the mask tables
  };
  for (const auto &C : Cases) {
    // Both registers are set back to 0xFF each round, so the first write shows the mask directly:
    // 0xFD for port 1 on function 2, and 0xFE for port 4, which is bit 0 on function 5.
    W->Bridge.SetMmioRead (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 2, 0x92), 0xFF);
    W->Bridge.SetMmioRead (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 5, 0x92), 0xFF);
    W->Bridge.ClearAccesses ();
    // Port 9 has no row either, yet it answers EFI_INVALID_PARAMETER and not EFI_DEVICE_ERROR, so
    // the range check wins over the search result.
    EXPECT_EQ (ResetSataPort (C.Port), C.Status) << C.Port;
    auto Writes = PortControlWrites ();
    ASSERT_EQ (int (Writes.size ()), C.Writes) << C.Port;
    if (C.Writes) {
      EXPECT_EQ (Writes[0], std::make_pair (PCI_EXPRESS_BASE_ADDRESS + C.Reg, uint64_t (0xFF & ~C.Mask)));
    }
  }
}

TEST_F (SataTest, IdeModeWithoutListAndOtherModesFail)
{
  SetPci8 (0, 31, 2, 0x0A, 1);
  EXPECT_EQ (ResetSataPort (0), EFI_DEVICE_ERROR);          // no setting
  // A list that starts with the all-zero row is empty, because that row is the end mark and not an
  // entry for bus 0, device 0, function 0.
  SetPcdRows ({ 0, 0, 0, 0, 0, 0 });
  EXPECT_EQ (ResetSataPort (0), EFI_DEVICE_ERROR);          // empty list
  // Subclass 0x80 is none of IDE, RAID or AHCI, so there is no rule for finding the port.
  SetPci8 (0, 31, 2, 0x0A, 0x80);
  EXPECT_EQ (ResetSataPort (0), EFI_DEVICE_ERROR);
  // None of the three failures may have written a port register on its way out.
  EXPECT_TRUE (W->Bridge.MmioWrites ().empty ());
}

TEST_F (ChipsetTest, PermissionFromToolRecord)
{
  // The record must begin with the four characters $VER, and what follows does not matter. Four of
  // the rows each change one character, so a comparison that skips a position is caught.
  struct { const char *Record; UINT16 Expected; } Cases[] = {
    { "$VER1.0", 0x100 }, { "#VER", 0 }, { "$UER", 0 }, { "$VFR", 0 }, { "$VEQ", 0 }, { "VER$", 0 },
  };
  for (const auto &C : Cases) {
    // The start value differs from both answers, so a result of 0 proves that the slot wrote it.
    UINT16 Permission = 0xBEEF;
    char   Record[8] = {};
    std::memcpy (Record, C.Record, std::strlen (C.Record));
    ZapciS10HookGetPermission (Record, &Permission);
    EXPECT_EQ (Permission, C.Expected) << C.Record;
  }
  UINT16 Permission = 0xBEEF;
  ZapciS10HookGetPermission (nullptr, &Permission);
  // A null record leaves the output as it was, unlike a wrong record, which sets it to 0.
  EXPECT_EQ (Permission, 0xBEEF);
  ZapciS10HookGetPermission (const_cast<char *> ("$VER"), nullptr);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "SmmOemSvcChipsetLib  OemSvcZapciS10HookGetPermission, Status : Unsupported\n");

  // EFI_MEDIA_CHANGED is how a board hook says that it replaced the value. The 0x3 then wins over
  // the 0x100 that the record alone would give.
  Hooks ().GetPermission = [] (UINT16 *P) { *P = 0x3; return EFI_MEDIA_CHANGED; };
  ZapciS10HookGetPermission (const_cast<char *> ("$VER"), &Permission);
  EXPECT_EQ (Permission, 0x3);
}

TEST_F (ChipsetTest, ValueSlotsKeepDefaultsUnlessTheBoardHookChangesThem)
{
  // With no board hook set, the hooks answer EFI_UNSUPPORTED. The slots then return their defaults
  // and trace the status.
  EXPECT_EQ (ZapciS10HookGetACStatus (), 1);
  EXPECT_EQ (ZapciS10HookGetBatterylife (), 100);
  EXPECT_EQ (ZapciS11HookDovoApCheck (), 0);
  EXPECT_EQ (ZapciS21FetsGetPartInfoHook (5), 0u);
  std::string Log = W->Bridge.DebugLines ();
  for (const char *Line : { "SmmOemSvcChipsetLib OemSvcZapciS10HookGetACStatus, Status : Unsupported\n",
                            "SmmOemSvcChipsetLib OemSvcZapciS10HookGetBatterylife, Status : Unsupported\n",
                            "SmmOemSvcChipsetLib OemSvcZapciS11HookDovoApCheck, Status : Unsupported\n",
                            "SmmOemSvcChipsetLib OemSvcZapciS21FetsGetPartInfoHook, Status : Unsupported\n" }) {
    EXPECT_DEBUG_TRACE (Log, Line);
  }
  Hooks ().GetAcStatus    = [] (UINT8 *V) { *V = 0; return EFI_MEDIA_CHANGED; };
  Hooks ().GetBatteryLife = [] (UINT8 *V) { *V = 42; return EFI_MEDIA_CHANGED; };
  Hooks ().DovoApCheck    = [] (UINT8 *V) { *V = 7; return EFI_MEDIA_CHANGED; };
  // The result is built from the argument (0x1000 + 5 = 0x1005), which proves that the slot hands
  // its part number on to the hook.
  Hooks ().GetPartInfo    = [] (UINT32 *V, UINTN A) { *V = 0x1000 + UINT32 (A); return EFI_MEDIA_CHANGED; };
  EXPECT_EQ (ZapciS10HookGetACStatus (), 0);
  EXPECT_EQ (ZapciS10HookGetBatterylife (), 42);
  EXPECT_EQ (ZapciS11HookDovoApCheck (), 7);
  EXPECT_EQ (ZapciS21FetsGetPartInfoHook (5), 0x1005u);
}

TEST_F (ChipsetTest, FlashMapsAndTheirHook)
{
  VOID *Rom = nullptr, *Private = nullptr;
  ASSERT_EQ (ZapciS12HookGetOemFlashMap (&Rom, &Private), EFI_SUCCESS);
  // The default map ends with a 0xFF row. The row before it covers 0xFFE00000 plus 0x200000, which
  // reaches exactly to 4 GiB.
  const SMM_CS_ROM_MAP_ENTRY Expected[] = {
    { 3, 0xFF820000, 0x51F000 }, { 2, 0xFFDB0000, 0x16000 }, { 1, 0xFFD7F000, 0x24000 }, { 8, 0xFFDC6000, 0x1000 },
    { 7, 0xFFDC7000, 0x17000 }, { 0, 0xFFE00000, 0x200000 }, { 0xFF, 0, 0 } };
  EXPECT_EQ (std::memcmp (Rom, Expected, sizeof (Expected)), 0);
  // Compared as raw little-endian bytes: 0xFFDAAF00, then 0x00000100, then a row that starts with
  // the 0xFF end mark.
  const uint8_t PrivateBytes[] = { 0x00, 0xAF, 0xDA, 0xFF, 0x00, 0x01, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0 };
  EXPECT_EQ (std::memcmp (Private, PrivateBytes, sizeof (PrivateBytes)), 0);

  // Static because the slot hands out this very pointer, which is still used after the hook has
  // returned.
  static SMM_CS_ROM_MAP_ENTRY Board[] = { { 0, 0xFFF00000, 0x100000 }, { 0xFF, 0, 0 } };
  Hooks ().GetOemFlashMap = [] (UINTN *RomCount, VOID **RomMap, UINTN *, VOID **) {
    *RomCount = 2;
    *RomMap   = Board;
    return EFI_MEDIA_CHANGED;
  };
  // This hook leaves the private count alone and the call succeeds. As a zero count is refused
  // below, the count must already be valid before the hook runs.
  ASSERT_EQ (ZapciS12HookGetOemFlashMap (&Rom, &Private), EFI_SUCCESS);
  EXPECT_EQ (Rom, Board);
  for (int Which = 0; Which < 2; Which++) {
    // Each round zeroes one of the two counts. Either one alone must make the slot fail.
    Hooks ().GetOemFlashMap = [Which] (UINTN *RomCount, VOID **, UINTN *PrivateCount, VOID **) {
      *(Which == 0 ? RomCount : PrivateCount) = 0;
      return EFI_MEDIA_CHANGED;
    };
    Rom = Private = nullptr;
    EXPECT_EQ (ZapciS12HookGetOemFlashMap (&Rom, &Private), EFI_OUT_OF_RESOURCES);
    // A refused map must not reach the caller, so the output keeps its null.
    EXPECT_EQ (Rom, nullptr);
  }
}

//
// Before and after a flash write: the ME region and GBL_SMI_EN.
//
class FlashWriteTest : public ChipsetTest {
 protected:
  // The services go in before the entry runs. The NVS area is essential, because without it the
  // write slots refuse before they look at the address.
  void SetUp () override
  {
    ChipsetTest::SetUp ();
    InstallNvs ();
    InstallFwBlock ();
    InstallSps ();
    ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  }
  // Size and Address are copies, and the slot gets pointers to them, so whatever it does to them
  // stays out of the test's own values.
  EFI_STATUS Before (UINTN Address, UINTN Size) { return BeforeFlashWrite (0, &Size, &Address); }
};

TEST_F (FlashWriteTest, MeRegionBoundaries)
{
  // In memory the region is [0xFF003000, 0xFF200000). The cases check overlap at both ends: a
  // 0x1000-byte write at 0xFF002001 has its last byte at 0xFF003000 and counts, while one at
  // 0xFF200000 does not.
  const UINTN MeStart = kFlashBase + kMeBase;
  const UINTN MeEnd   = MeStart + kMeLength;     // first byte after
  struct { const char *Name; UINTN Address; UINTN Size; bool Me; } Cases[] = {
    { "EndsOneByteBefore", MeStart - 0x1000, 0x1000, false },
    { "LastByteIsFirstMeByte", MeStart - 0x0FFF, 0x1000, true },
    { "Inside", MeStart + 0x10000, 0x1000, true },
    { "FirstByteIsLastMeByte", MeEnd - 1, 0x1000, true },
    { "StartsRightAfter", MeEnd, 0x1000, false },
    { "BiosRegion", 0xFFE00000, 0x10000, false },
    { "ZeroLength", MeStart, 0, false },
  };
  for (const auto &C : Cases) {
    // MeRegionWritten outlasts a write, and while it is set later BIOS writes turn SMIs off too.
    // Without this reset one case would decide the next.
    ChipsetHooksResetState ();
    W->Bridge.SetIoRead (kPmBase + 0x30, kSmiEn);
    EXPECT_EQ (Before (C.Address, C.Size), EFI_SUCCESS) << C.Name;
    EXPECT_EQ (bool (mChipsetHooks.MeRegionWritten), C.Me) << C.Name;
    // Only bit 0 may change: 0x202B becomes 0x202A during an ME write and comes back after it.
    EXPECT_EQ (SmiEn (), C.Me ? (kSmiEn & ~1u) : kSmiEn) << C.Name;
    EXPECT_EQ (AfterFlashWrite (EFI_SUCCESS), EFI_SUCCESS);
    EXPECT_EQ (SmiEn (), kSmiEn) << C.Name;
  }
}

TEST_F (FlashWriteTest, SizeCodeAndFlashCountPickTheFlashBase)
{
  // Offset of the write = Address - base of the code's part; the ME region
  // is at offsets [0x3000, 0x200000).
  struct { uint8_t Code; uint8_t Count; UINTN Address; bool Me; } Cases[] = {
    { 8, 1, 0xFF003000, true },
    { 7, 1, 0xFF803000, true },     // 8 MiB part at 0xFF800000
    { 7, 1, 0xFF003000, false },    // below the 8 MiB part: offset wraps far away
    { 7, 2, 0xFF003000, true },     // two parts: looked up as code 8
    { 4, 1, 0xFFF03000, true },
    { 9, 1, 0xFFF03000, true },     // unknown code: offset 0 lies in [0x0, 0x1000) -> not ME...
  };
  Cases[5].Me = false;              // ...the descriptor, below the ME region
  for (const auto &C : Cases) {
    ChipsetHooksResetState ();
    // The device data changes after the entry ran, so the slot has to work out the flash base anew
    // for each write.
    Fw.Device.DeviceInfo.SizeCode = C.Code;
    Fw.FlashCount                 = C.Count;
    EXPECT_EQ (Before (C.Address, 0x100), EFI_SUCCESS);
    EXPECT_EQ (bool (mChipsetHooks.MeRegionWritten), C.Me) << int (C.Code) << "/" << int (C.Count) << " " << std::hex << C.Address;
    AfterFlashWrite (EFI_SUCCESS);
  }
  // Code 0xFF: size from the block size and count (16 x 256 x 0x800 = 8 MiB).
  ChipsetHooksResetState ();
  Fw.Device.DeviceInfo.SizeCode   = 0xFF;
  // 0x800000 bytes put the base at 0xFF800000, so 0xFF803000 is offset 0x3000, the first ME byte.
  Fw.Device.DeviceInfo.BlockCount = 0x800;
  EXPECT_EQ (Before (0xFF803000, 0x100), EFI_SUCCESS);
  EXPECT_TRUE (mChipsetHooks.MeRegionWritten);
  AfterFlashWrite (EFI_SUCCESS);
}

TEST_F (FlashWriteTest, RegionTableMissingMeansNotAnMeWrite)
{
  // Without the region table the slot cannot place the write. It lets it pass as an ordinary one,
  // with SMIs left on.
  Fw.RegionTableFails = true;
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  EXPECT_FALSE (mChipsetHooks.MeRegionWritten);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "Get ROM Map Information Failure!");
  EXPECT_EQ (SmiEn (), kSmiEn);
}

TEST_F (FlashWriteTest, SetsWriteAccessAndHandsTheWriteToTheMeService)
{
  EXPECT_FALSE (Fw.Protocol.WriteAccess);
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE (Fw.Protocol.WriteAccess);
  ASSERT_EQ (Sps.HookCalls.size (), 1u);
  // The ME service gets the memory address as the caller passed it, not the offset into the flash.
  EXPECT_EQ (Sps.HookCalls[0], std::make_pair (UINTN (kFlashBase + kMeBase), UINTN (0x1000)));
  EXPECT_EQ (Sps.SmiEnSeenByHook, kSmiEn & ~1u);     // SMIs off while the ME service works
  AfterFlashWrite (EFI_SUCCESS);
  EXPECT_EQ (SmiEn (), kSmiEn);
}

TEST_F (FlashWriteTest, RefusedMeWriteAnswers41AndRestoresSmiEn)
{
  Sps.HookStatus = EFI_WRITE_PROTECTED;
  // 41 is a plain number without the error bit of an EFI_STATUS, so a caller that only tests
  // EFI_ERROR would take it for success.
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_STATUS (41));
  // The refused write did not happen, so it must not mark an ME update as running. Otherwise later
  // BIOS writes would turn SMIs off as well.
  EXPECT_FALSE (mChipsetHooks.MeRegionWritten);
  EXPECT_EQ (SmiEn (), kSmiEn);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "[SPS UPGRADE] INFO: ZapciStatus (41)");
  // Outside the ME region the same answer does not stop the write.
  EXPECT_EQ (Before (0xFFE00000, 0x1000), EFI_SUCCESS);
}

TEST_F (FlashWriteTest, OtherMeServiceErrorsOnlyTrace)
{
  Sps.HookStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  // Only EFI_WRITE_PROTECTED stops the write. After other errors it goes ahead and still counts as
  // an ME write.
  EXPECT_TRUE (mChipsetHooks.MeRegionWritten);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "[SPS UPGRADE] INFO: SPS Upgrade Progress (Device Error)");
  AfterFlashWrite (EFI_SUCCESS);
}

TEST_F (FlashWriteTest, MissingMeServiceIsNotStartedAndTraced)
{
  // The protocol is removed after the entry ran with it present. The expected Not Found trace
  // shows that the slot looks the service up at write time.
  W->SmmProtocols.erase (std::remove_if (W->SmmProtocols.begin (), W->SmmProtocols.end (), [] (const auto &P) {
    return std::memcmp (&P.Guid, &gSmmSpsMeUpgradeSupportProtocolGuid, sizeof (EFI_GUID)) == 0; }), W->SmmProtocols.end ());
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  std::string Log = W->Bridge.DebugLines ();
  EXPECT_DEBUG_TRACE (Log, "[SMM SPS BIOS LIB] INFO: Locate SMM SPS ME Upgrade Protocol => (Not Found)");
  EXPECT_DEBUG_TRACE (Log, "SPS Upgrade Progress (Not started)");
  AfterFlashWrite (EFI_SUCCESS);
}

TEST_F (FlashWriteTest, FailedMeWriteEndsTheMeUpdate)
{
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  // The argument is the result of the write and not of the slot, so the slot itself still reports
  // success.
  EXPECT_EQ (AfterFlashWrite (EFI_DEVICE_ERROR), EFI_SUCCESS);
  EXPECT_FALSE (mChipsetHooks.MeRegionWritten);
  EXPECT_EQ (SmiEn (), kSmiEn);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "Write ME Failure!");
}

TEST_F (FlashWriteTest, LaterWritesOfAnMeUpdateAlsoTurnSmisOff)
{
  EXPECT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  AfterFlashWrite (EFI_SUCCESS);
  // The address is outside the ME region, so only the flag left by the first write can turn SMIs
  // off here.
  EXPECT_EQ (Before (0xFFE00000, 0x1000), EFI_SUCCESS);    // BIOS write, ME update running
  EXPECT_EQ (SmiEn (), kSmiEn & ~1u);
  AfterFlashWrite (EFI_SUCCESS);
  EXPECT_EQ (SmiEn (), kSmiEn);
}

// The dispatcher may skip the after-write slot (a failed write): every slot
// that follows a write puts SMI_EN back, and the next before-write saves the
// board's value, not the cleared one.
TEST_F (FlashWriteTest, SmiEnComesBackWhenTheAfterWriteSlotIsSkipped)
{
  struct { const char *Name; std::function<void ()> Next; } Followers[] = {
    { "WriteAccessOff", [] { FlashWriteAccessCtrl (FALSE); } },
    { "AfterFlashAccess", [] { AfterFlashAccess (); } },
    { "FlashComplete", [] { FlashCompleteHook (2); } },
    { "PowerOff", [] { PowerOffSystem (); } },
    { "Reboot", [] { RebootSystem (); } },
    { "PowerCycle", [] { PowerCycleReset (); } },
  };
  for (const auto &F : Followers) {
    ChipsetHooksResetState ();
    W->Bridge.SetIoRead (kPmBase + 0x30, kSmiEn);
    ASSERT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
    ASSERT_EQ (SmiEn (), kSmiEn & ~1u);
    F.Next ();
    // Only bit 0 is compared, because PowerOffSystem also works on another bit of SMI_EN.
    EXPECT_EQ (SmiEn () & 1u, 1u) << F.Name;
  }
  ChipsetHooksResetState ();
  W->Bridge.SetIoRead (kPmBase + 0x30, kSmiEn);
  ASSERT_EQ (Before (kFlashBase + kMeBase, 0x1000), EFI_SUCCESS);
  ASSERT_EQ (Before (kFlashBase + kMeBase + 0x1000, 0x1000), EFI_SUCCESS);   // no after-write in between
  // SMI_EN already read 0x202A when the second write began. Saving it again would lose bit 0, and
  // AfterFlashWrite would then leave SMIs off for good.
  EXPECT_EQ (mChipsetHooks.SavedSmiEn, kSmiEn);
  AfterFlashWrite (EFI_SUCCESS);
  EXPECT_EQ (SmiEn (), kSmiEn);
}

TEST_F (ChipsetTest, NoNvsAreaOrPublishedPfatBufferRefusesWrites)
{
  InstallFwBlock ();
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  UINTN Size = 0x1000, Address = kFlashBase + kMeBase;
  EXPECT_EQ (BeforeFlashWrite (0, &Size, &Address), EFI_UNSUPPORTED);
  EXPECT_EQ (BeforeFlashAccess (), EFI_UNSUPPORTED);
  // The refusal must come before the firmware-block service is opened for writing.
  EXPECT_FALSE (Fw.Protocol.WriteAccess);
  ChipsetHooksResetState ();
  // Now the NVS area exists but carries a PFAT buffer address, and that alone must refuse the
  // writes. It is found although the entry ran earlier, since ready-to-lock has not happened yet.
  InstallNvs (0x00C80000, 4, 0x880);
  EXPECT_EQ (BeforeFlashWrite (0, &Size, &Address), EFI_UNSUPPORTED);
  EXPECT_EQ (BeforeFlashAccess (), EFI_UNSUPPORTED);
  EXPECT_EQ (SmiEn (), kSmiEn);
  // This NVS state would give EFI_UNSUPPORTED, so the other status shows that the pointers are
  // checked first.
  EXPECT_EQ (BeforeFlashWrite (0, nullptr, &Address), EFI_INVALID_PARAMETER);
}

TEST_F (ChipsetTest, BeforeFlashAccessOpensTheFirmwareBlockService)
{
  InstallNvs ();
  InstallFwBlock ();
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  EXPECT_EQ (BeforeFlashAccess (), EFI_SUCCESS);
  EXPECT_TRUE (Fw.Protocol.WriteAccess);
  EXPECT_EQ (AfterFlashAccess (), EFI_SUCCESS);
}

class CompletionTest : public FlashWriteTest {
 protected:
  // Collects the index (0x72) and data (0x73) writes of the extended CMOS bank in the order they
  // were made, as a data write means nothing without the index before it.
  std::vector<std::pair<uint16_t, uint64_t>> CmosWrites ()
  {
    std::vector<std::pair<uint16_t, uint64_t>> Out;
    for (const auto &A : W->Bridge.IoWrites ()) {
      if (A.Address == 0x72 || A.Address == 0x73) {
        Out.push_back ({ uint16_t (A.Address), A.Value });
      }
    }
    return Out;
  }
};

TEST_F (CompletionTest, MeUpgradedFlagUnlessActionTwo)
{
  struct { bool MeWrite; UINT8 Action; bool Flag; } Cases[] = {
    { true, 0, true }, { true, 1, true }, { true, 3, true }, { true, 2, false }, { false, 0, false } };
  for (const auto &C : Cases) {
    ChipsetHooksResetState ();
    if (C.MeWrite) {
      Before (kFlashBase + kMeBase, 0x1000);
      AfterFlashWrite (EFI_SUCCESS);
    }
    W->Bridge.ClearAccesses ();
    std::vector<bool> InterruptsAtWrite;
    W->Bridge.InterruptsEnabled = true;
    // Records the interrupt state at each CMOS write. An interrupt between index and data could
    // select another index and send the data byte to the wrong cell.
    W->Bridge.OnIoWrite = [&] (uint16_t Port, uint8_t, uint64_t) {
      if (Port == 0x72 || Port == 0x73) {
        InterruptsAtWrite.push_back (W->Bridge.InterruptsEnabled);
      }
    };
    int Completes = Sps.Completes;
    EXPECT_EQ (FlashCompleteHook (C.Action), EFI_UNSUPPORTED);
    // The counter runs on through the rounds, so only its growth is checked. The ME service is
    // told about completion even when no ME write took place.
    EXPECT_EQ (Sps.Completes, Completes + 1);
    auto Writes = CmosWrites ();
    if (C.Flag) {
      EXPECT_EQ (Writes, (std::vector<std::pair<uint16_t, uint64_t>>{ { 0x72, 0x2D }, { 0x73, 0xF1 } }));
      EXPECT_EQ (InterruptsAtWrite, (std::vector<bool>{ false, false }));
      EXPECT_TRUE (W->Bridge.InterruptsEnabled);        // enabled again afterwards
    } else {
      EXPECT_TRUE (Writes.empty ()) << int (C.Action);
    }
    // The hook refers to a vector that ends with this round, so it must be gone before the next
    // one.
    W->Bridge.OnIoWrite = nullptr;
  }
}

TEST_F (CompletionTest, UpgradeCompleteErrorsAreTracedExceptUnsupported)
{
  Sps.CompleteStatus = EFI_DEVICE_ERROR;
  FlashCompleteHook (0);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "[SPS UPGRADE] INFO: SPS Upgrade Complete (Device Error)");
  // The earlier trace has to go, or the search below would find the line from the first call.
  W->Bridge.ClearDebug ();
  // EFI_UNSUPPORTED from the ME service is an ordinary answer and must leave no trace.
  Sps.CompleteStatus = EFI_UNSUPPORTED;
  FlashCompleteHook (0);
  EXPECT_EQ (W->Bridge.DebugLines ().find ("SPS Upgrade Complete"), std::string::npos);
}

TEST_F (CompletionTest, PowerOffEntersS5WithoutTrappingTheSleep)
{
  W->Bridge.SetIoRead (kPmBase + 0x04, 0x00003C01);
  Before (kFlashBase + kMeBase, 0x1000);
  AfterFlashWrite (EFI_SUCCESS);
  W->Bridge.ClearAccesses ();
  EXPECT_EQ (PowerOffSystem (), EFI_SUCCESS);
  EXPECT_FALSE (mChipsetHooks.MeRegionWritten);
  auto SmiEnWrites = IoWritesTo (kPmBase + 0x30);
  // The after-write slot had restored SMI_EN before the accesses were cleared, so the one write
  // left belongs to the power-off itself.
  ASSERT_EQ (SmiEnWrites.size (), 1u);
  EXPECT_EQ (SmiEnWrites[0].Value, kSmiEn & ~0x10u);
  auto Pm1 = IoWritesTo (kPmBase + 0x04);
  // The sleep type for S5 (bits 12:10) is written first with the sleep enable, bit 13, clear, and
  // then again with it set. The seed 0x3C01 already has bit 13 set, which proves that the slot
  // clears it: 0x1C01, then 0x3C01.
  ASSERT_EQ (Pm1.size (), 2u);
  EXPECT_EQ (Pm1[0].Value, 0x00001C01u);
  EXPECT_EQ (Pm1[1].Value, 0x00003C01u);
  // The second entry of the table does the same.
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  W->Bridge.ClearAccesses ();
  EXPECT_EQ (mChipsetHooks.Table->PowerOffSystem2 (), EFI_SUCCESS);
  EXPECT_EQ (IoWritesTo (kPmBase + 0x04).size (), 2u);
}

TEST_F (CompletionTest, RebootAfterAnMeWriteIsAGlobalReset)
{
  const uint64_t GenPmcon3 = PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 0, 0xAC);
  for (bool MeWrite : { true, false }) {
    ChipsetHooksResetState ();
    // Seeded anew each round, so the bit set after the ME write does not carry over into the plain
    // reboot.
    W->Bridge.SetMmioRead (GenPmcon3, 0x00000200);
    if (MeWrite) {
      Before (kFlashBase + kMeBase, 0x1000);
      AfterFlashWrite (EFI_SUCCESS);
    }
    W->Bridge.ClearAccesses ();
    EXPECT_EQ (RebootSystem (), EFI_SUCCESS);
    EXPECT_FALSE (mChipsetHooks.MeRegionWritten);
    std::vector<std::pair<uint64_t, uint64_t>> Writes;
    // I/O and MMIO writes go into one list to keep their order: the global-reset bit must be set
    // before the write to 0xCF9 starts the reset.
    for (const auto &A : W->Bridge.Accesses ()) {
      if (A.Kind == FakeHostBridge::AccessKind::IoWrite || A.Kind == FakeHostBridge::AccessKind::MmioWrite) {
        Writes.push_back ({ A.Address, A.Value });
      }
    }
    std::vector<std::pair<uint64_t, uint64_t>> Expected;
    if (MeWrite) {
      // The seed 0x200 with bit 20 added, which turns the following 0xCF9 reset into a global one
      // that also restarts the ME. The other bits must survive.
      Expected.push_back ({ GenPmcon3, 0x00100200 });
    }
    Expected.push_back ({ 0xCF9, 0x06 });
    EXPECT_EQ (Writes, Expected) << MeWrite;
  }
}

TEST_F (ChipsetTest, FixedAnswerSlots)
{
  InstallNvs ();
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  auto *T = mChipsetHooks.Table;
  // A null Hook marks a slot for which no board-hook trace is checked. The others must trace the
  // unsupported hook, and apart from slot 22 they still answer success.
  struct { const char *Name; SMM_CS_VOID Slot; EFI_STATUS Expected; const char *Hook; } Cases[] = {
    { "13", T->Reserved13, EFI_SUCCESS, nullptr },
    { "14", T->Reserved14, EFI_UNSUPPORTED, nullptr },
    { "15", T->Reserved15, EFI_SUCCESS, nullptr },
    { "19", T->Reserved19, EFI_SUCCESS, nullptr },
    { "29", T->Reserved29, EFI_UNSUPPORTED, nullptr },
    { "20", T->ZapciS20HookFetsDoBeforeFlashing, EFI_SUCCESS, "SmmOemSvcChipsetLib OemSvcZapciS20HookFetsDoBeforeFlashing, Status : Unsupported\n" },
    { "21", T->ZapciS20HookFetsEcFlash, EFI_SUCCESS, "SmmOemSvcChipsetLib OemSvcZapciS20HookFetsEcFlash , Status : Unsupported\n" },
    { "22", T->ZapciS20HookFetsDoAfterFlashing, EFI_UNSUPPORTED, "SmmOemSvcChipsetLib OemSvcZapciS20HookFetsDoAfterFlashing, Status : Unsupported\n" },
    { "25", T->ZapciS20HookFetsEcIdle, EFI_SUCCESS, "SmmOemSvcChipsetLib OemSvcZapciS20HookFetsEcIdle , Status : Unsupported\n" },
  };
  for (const auto &C : Cases) {
    W->Bridge.ClearDebug ();
    EXPECT_EQ (C.Slot (), C.Expected) << C.Name;
    if (C.Hook != nullptr) {
      EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), C.Hook);
    }
  }
  // Slot 22 passes the status of its board hook on, so its answer changes from EFI_UNSUPPORTED to
  // EFI_SUCCESS with the hook.
  Hooks ().DoAfterFlashing = [] { return EFI_SUCCESS; };
  EXPECT_EQ (T->ZapciS20HookFetsDoAfterFlashing (), EFI_SUCCESS);
  W->Bridge.ClearAccesses ();
  EXPECT_EQ (T->PowerCycleReset (), EFI_SUCCESS);
  ASSERT_EQ (IoWritesTo (0xCF9).size (), 1u);
  // 0x0E is the 0x06 of a normal reboot plus bit 3, which asks for a full power cycle.
  EXPECT_EQ (IoWritesTo (0xCF9)[0].Value, 0x0Eu);
}

}  // namespace
