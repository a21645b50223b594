// Hostile input to the SMI paths of the SMM chipset services, as the
// operating system can give it: the caller's buffer registers of the OEM
// extra-data functions (in, across and beside SMRAM, in MMIO, in the flash
// window, past the end of RAM, wrapping), and the PFAT values of the ACPI
// global NVS area rewritten after SMM ready-to-lock. Every case is refused
// with a clear status or served from what the firmware set at boot; SMRAM
// and the flash stay as they were, no reset port is written, and nothing
// reaches an address the caller chose outside plain memory.
#include "ChipsetHooksFixture.h"

#include <Library/PciLib.h>
#include <Protocol/SmmCpu.h>

#include <cstring>
#include <functional>
#include <string>

using namespace cstest;

namespace {

constexpr uint16_t kPfatPort   = 0x880;
constexpr uint32_t kPfatArea   = 1 << 20;
constexpr uint64_t kSmram      = fakesmm::kSmramBase;
constexpr uint64_t kSmramEnd   = fakesmm::kSmramBase + fakesmm::kSmramSize;
constexpr uint64_t kRamEnd     = fakesmm::kArenaBase + fakesmm::kArenaSize;
constexpr uint32_t kPackage    = 48 + 0x100 + 0x200 + 524;
constexpr uint64_t kKeep       = UINT64_MAX;     // the NVS buffer field keeps its boot value
constexpr uint64_t kInsideTheArea = 1;           // the caller's package lies in the PFAT area

enum class Call { Oa30Write, PfatHandOver, PfatStatus };

// Where the caller's buffer lies: an address, or "a good buffer" (0).
struct HostileCase {
  const char *Name;
  Call        Path;
  uint64_t    Rsi;                // 0: a good buffer in plain memory
  uint32_t    Rdi;                // 0: the right length for the path
  // The "OS" rewrites the NVS PFAT values after ready-to-lock.
  bool        RewriteNvs;
  uint64_t    NvsBuffer;
  uint8_t     NvsAreaMiB;
  uint16_t    NvsPort;
  EFI_STATUS  Expected;
};

std::string CaseName (const ::testing::TestParamInfo<HostileCase> &Info) { return Info.param.Name; }

class HostileSmiTest : public ChipsetTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp () override
  {
    ChipsetTest::SetUp ();
    InstallFwBlock ();
    InstallZapciRegs ();
    InstallSps ();
    Area = Pages (kPfatArea, EfiReservedMemoryType, 0x5A);
    InstallNvs (W->Address (Area), 1, kPfatPort);
    ASSERT_EQ (RunEntry (), EFI_SUCCESS);
    Lock ();
    // A good OA30 record and a good PFAT package in plain memory.
    Oa30 = W->Ram (49);
    for (int Index = 0; Index < 49; Index++) {
      Oa30[Index] = uint8_t (0xA0 + Index);
    }
    Package = W->Ram (kPackage);
    for (uint32_t Index = 0; Index < kPackage; Index++) {
      Package[Index] = uint8_t (Index * 7 + 1);
    }
    const uint32_t S1 = 0x100, S2 = 0x200;
    std::memcpy (Package + 28, &S1, 4);
    std::memcpy (Package + 32, &S2, 4);
  }

  EFI_STATUS Raise (const HostileCase &C)
  {
    const bool  Pfat = C.Path != Call::Oa30Write;
    uint64_t Rsi = C.Rsi != 0 ? C.Rsi : W->Address (Pfat ? Package : Oa30);
    if (C.Rsi == kInsideTheArea) {
      std::memcpy (Area + 0x1000, Package, kPackage);      // a good package, placed in the PFAT area
      Rsi = W->Address (Area + 0x1000);
    }
    const uint32_t Rdi = C.Rdi != 0 ? C.Rdi : (Pfat ? kPackage : 49);
    LastRsi = Rsi;
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RSI] = uint32_t (Rsi);
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RDI] = Rdi;
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RCX] = 3;          // reboot after an OA30 write
    switch (C.Path) {
      case Call::Oa30Write:
        return OemExtraDataWriteHook (0x50);
      case Call::PfatHandOver:
        return OemExtraDataWriteHook (0x58);
      case Call::PfatStatus: {
        SMM_CS_EXTRA_DATA_RECORD In, Out;
        std::memset (&In, 0x11, sizeof (In));
        std::memset (&Out, 0, sizeof (Out));
        In.DataType = 0x5A;
        return OemExtraDataCommHook (&In, &Out);
      }
    }
    return EFI_ABORTED;
  }

  uint8_t *Area = nullptr;
  uint8_t *Oa30 = nullptr;
  uint8_t *Package = nullptr;
  uint64_t LastRsi = 0;
};

TEST_P (HostileSmiTest, RefusedOrServedFromTheBootTimeCopyWithSmramAndFlashUnchanged)
{
  const HostileCase &C = GetParam ();
  if (C.RewriteNvs) {
    const uint64_t Buffer = C.NvsBuffer == kKeep ? W->Address (Area) : C.NvsBuffer;
    std::memcpy (Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET, &Buffer, 8);
    Nvs[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] = C.NvsAreaMiB;
    std::memcpy (Nvs + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET, &C.NvsPort, 2);
  }
  std::memcpy (Area + 8, "status..", 8);
  const std::vector<uint8_t> SmramBefore = Smram ();
  const std::vector<uint8_t> FlashBefore = Fw.Flash;
  W->Bridge.ClearAccesses ();

  EXPECT_EQ (Raise (C), C.Expected);

  if (C.Path != Call::Oa30Write || C.Expected != EFI_SUCCESS) {
    EXPECT_TRUE (Smram () == SmramBefore) << "SMRAM changed";
  }
  EXPECT_TRUE (IoWritesTo (0xCF9).empty () || (C.Path == Call::Oa30Write && C.Expected == EFI_SUCCESS));
  for (const auto &A : W->Bridge.MmioWrites ()) {
    EXPECT_LT (A.Address, 0xFEC00000u) << "MMIO written at " << std::hex << A.Address;
  }
  if (C.Expected != EFI_SUCCESS) {
    EXPECT_TRUE (Fw.Flash == FlashBefore) << "flash changed";
    EXPECT_EQ (Fw.Writes + Fw.Erases, 0);
    EXPECT_EQ (Area[0], 0x5A) << "PFAT area changed";
    EXPECT_TRUE (W->Bridge.IoWrites ().empty ()) << "a port was written";
    return;
  }
  switch (C.Path) {
    case Call::Oa30Write:
      EXPECT_EQ (std::memcmp (Fw.Flash.data () + (SMM_CS_OA30_ADDRESS - kFlashBase), W->Bridge.At (LastRsi, 49), 49), 0);
      break;
    case Call::PfatHandOver: {
      // The package landed in the area the firmware reserved, and only the
      // port the firmware set was written.
      EXPECT_EQ (std::memcmp (Area, Package, 48 + 0x300), 0);
      EXPECT_EQ (std::memcmp (Area + kPfatArea - 0x28000, Package + 48 + 0x300, 524), 0);
      const auto Writes = W->Bridge.IoWrites ();
      ASSERT_EQ (Writes.size (), 1u);
      EXPECT_EQ (Writes[0].Address, kPfatPort);
      EXPECT_TRUE (Fw.Flash == FlashBefore);
      break;
    }
    case Call::PfatStatus:
      EXPECT_TRUE (W->Bridge.IoWrites ().empty ());
      break;
  }
}

constexpr EFI_STATUS kBad = EFI_INVALID_PARAMETER;
constexpr EFI_STATUS kOk  = EFI_SUCCESS;

INSTANTIATE_TEST_SUITE_P (
  CallerBuffers,
  HostileSmiTest,
  ::testing::Values (
    HostileCase{ "Oa30Good", Call::Oa30Write, 0, 0, false, 0, 0, 0, kOk },
    HostileCase{ "Oa30InSmram", Call::Oa30Write, kSmram + 0x100, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30AcrossSmramStart", Call::Oa30Write, kSmram - 16, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30LastByteIsFirstSmramByte", Call::Oa30Write, kSmram - 48, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30BesideSmram", Call::Oa30Write, kSmram - 49, 0, false, 0, 0, 0, kOk },
    HostileCase{ "Oa30AcrossSmramEnd", Call::Oa30Write, kSmramEnd - 16, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30PastRam", Call::Oa30Write, kRamEnd + 0x1000, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30InMmio", Call::Oa30Write, 0xFED40000, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30InTheFlashWindow", Call::Oa30Write, SMM_CS_OA30_ADDRESS, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30Wrapping", Call::Oa30Write, 0xFFFFFFF0, 0, false, 0, 0, 0, kBad },
    HostileCase{ "Oa30AtZero", Call::Oa30Write, 0x10, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageGood", Call::PfatHandOver, 0, 0, false, 0, 0, 0, kOk },
    HostileCase{ "PfatPackageInSmram", Call::PfatHandOver, kSmram, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageAcrossSmramStart", Call::PfatHandOver, kSmram - 100, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageAcrossSmramEnd", Call::PfatHandOver, kSmramEnd - 100, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackagePastRam", Call::PfatHandOver, kRamEnd, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageInMmio", Call::PfatHandOver, 0xFED00000, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageInTheFlashWindow", Call::PfatHandOver, 0xFF800000, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageWrapping", Call::PfatHandOver, 0xFFFFF000, 0, false, 0, 0, 0, kBad },
    HostileCase{ "PfatPackageOverlapsTheArea", Call::PfatHandOver, kInsideTheArea, 0, false, 0, 0, 0, kBad }),
  CaseName);

// The OS rewrites the NVS values after the lock: the hand-over goes on with
// the values the firmware set at boot, and the status comes from that area.
INSTANTIATE_TEST_SUITE_P (
  NvsRewrittenAfterLock,
  HostileSmiTest,
  ::testing::Values (
    HostileCase{ "HandOverBufferMovedIntoSmram", Call::PfatHandOver, 0, 0, true, kSmram, 1, kPfatPort, kOk },
    HostileCase{ "HandOverBufferMovedToMmio", Call::PfatHandOver, 0, 0, true, 0xFED40000, 1, kPfatPort, kOk },
    HostileCase{ "HandOverBufferMovedPastRam", Call::PfatHandOver, 0, 0, true, kRamEnd, 1, kPfatPort, kOk },
    HostileCase{ "HandOverBufferMovedToTheFlashWindow", Call::PfatHandOver, 0, 0, true, 0xFF800000, 1, kPfatPort, kOk },
    HostileCase{ "HandOverBufferCleared", Call::PfatHandOver, 0, 0, true, 0, 1, kPfatPort, kOk },
    HostileCase{ "HandOverAreaGrownTo255MiB", Call::PfatHandOver, 0, 0, true, kKeep, 255, kPfatPort, kOk },
    HostileCase{ "HandOverPortMovedToTheResetPort", Call::PfatHandOver, 0, 0, true, kKeep, 1, 0xCF9, kOk },
    HostileCase{ "StatusBufferMovedIntoSmram", Call::PfatStatus, 0, 0, true, kSmram, 1, kPfatPort, kOk },
    HostileCase{ "StatusBufferMovedToMmio", Call::PfatStatus, 0, 0, true, 0xFED40000, 1, kPfatPort, kOk }),
  CaseName);

// PFAT was not in use at boot: an address the OS writes into the NVS area
// afterwards does not turn PFAT on, so flash writes keep their direct road
// and no hand-over reaches the OS's address.
TEST_F (ChipsetTest, PfatBufferPublishedByTheOsAfterTheLockIsIgnored)
{
  InstallFwBlock ();
  InstallZapciRegs ();
  InstallNvs ();
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  Lock ();
  const uint64_t Hostile = 0xFED40000;
  std::memcpy (Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET, &Hostile, 8);
  Nvs[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] = 1;
  const uint16_t Reset = 0xCF9;
  std::memcpy (Nvs + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET, &Reset, 2);
  W->Bridge.ClearAccesses ();
  EXPECT_EQ (BeforeFlashAccess (), EFI_SUCCESS);
  uint8_t *P = W->Ram (kPackage);
  Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RSI] = uint32_t (W->Address (P));
  Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RDI] = kPackage;
  EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_UNSUPPORTED);
  EXPECT_TRUE (W->Bridge.IoWrites ().empty ());
  EXPECT_TRUE (W->Bridge.MmioWrites ().empty ());
}

// The SATA port rows come from the settings database, which is not SMRAM:
// rows rewritten after the lock do not move the port reset elsewhere.
TEST_F (ChipsetTest, SataPortRowsRewrittenAfterTheLockAreNotUsed)
{
  SetPci8 (0, 31, 2, 0x0A, 1);           // IDE mode
  SetPcdRows ({ 0, 31, 2, 0, 0, 1,   0, 0, 0, 0, 0, 0 });
  ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  Lock ();
  SetPcdRows ({ 0, 31, 7, 0, 0, 1,   0, 31, 7, 0, 0, 3,   0, 0, 0, 0, 0, 0 });
  W->Bridge.ClearAccesses ();
  EXPECT_EQ (ResetSataPort (1), EFI_SUCCESS);
  auto Writes = MmioWritesTo (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 2, 0x92));
  EXPECT_EQ (Writes.size (), 2u);
  EXPECT_TRUE (MmioWritesTo (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (0, 31, 7, 0x92)).empty ());
  EXPECT_EQ (ResetSataPort (3), EFI_DEVICE_ERROR);
}

}  // namespace
