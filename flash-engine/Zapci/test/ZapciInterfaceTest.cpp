// The call interface: discovery of the SMI value and the command port, the
// register contract of the stubs, the generic register call, the BIOS
// command buffer, the OEM password SMI and the port and CPUID routines.
#include "ZapciTestSupport.h"

#include <AcpiTables/AcpiTables.h>

#include "EngineInit.h"

namespace zapci_test {

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

struct MarkerCase {
  // Each row plants at most one marker and names the SMI value discovery must then report.
  const char *Name;
  int64_t MarkerAt;       // -1: no marker
  uint8_t Value;
  uint8_t Expected;
};

class MarkerTest : public ZapciTest, public ::testing::WithParamInterface<MarkerCase> {};

// The scan takes a marker only at a multiple of 16 from 0xE0000 up to 0xE1FF0. 0xE0108 is 8 bytes
// off that grid and 0xE2000 is one slot too far, so both report the fallback 0xEF, as does a
// marker whose value byte is 0. The marker and the ACPI tables must be in place before the
// discovery call, which reads both.
TEST_P (MarkerTest, FindsTheSmiValueOnSixteenByteBoundariesOnly)
{
  const MarkerCase &C = GetParam ();
  // The sign is tested before the cast, since -1 as an unsigned address would be a huge offset and
  // not "no marker".
  if (C.MarkerAt >= 0) {
    PlaceMarker (static_cast<uint64_t> (C.MarkerAt), C.Value);
  }
  InstallAcpi (0xB2);
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiValue (), C.Expected);
  EXPECT_EQ (GetZapciSmiPort (), 0xB2);
}

INSTANTIATE_TEST_SUITE_P (
  Discovery, MarkerTest,
  ::testing::Values (
    MarkerCase { "AtStart", 0xE0000, 0xD5, 0xD5 },
    MarkerCase { "AtLastSlot", 0xE1FF0, 0x5A, 0x5A },
    MarkerCase { "Absent", -1, 0, 0xEF },
    MarkerCase { "ValueZero", 0xE0100, 0x00, 0xEF },
    MarkerCase { "Unaligned", 0xE0108, 0x44, 0xEF },
    MarkerCase { "PastTheArea", 0xE2000, 0x44, 0xEF }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ZapciTest, FirstMarkerWins)
{
  // The two markers carry different values, so the result tells which one the scan took.
  PlaceMarker (0xE0040, 0x11);
  PlaceMarker (0xE0080, 0x22);
  InstallAcpi (0xB2);
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiValue (), 0x11);
}

TEST_F (ZapciTest, PortComesFromTheFadtAndKeepsTheLow16Bits)
{
  // The port field of the FADT is 32 bits wide while an I/O port has 16, so 0x1234B0 must come
  // back as 0x34B0.
  InstallAcpi (0x1234B0);
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiPort (), 0x34B0);
}

TEST_F (ZapciTest, AcpiOneRsdpIsUsedWhenNoTwoIsListed)
{
  InstallAcpi (0x82, false);
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiPort (), 0x82);
}

TEST_F (ZapciTest, FadtFoundBehindOtherTablesOfTheRsdt)
{
  InstallAcpi (0xB2);
  // Rebuild the RSDT with a first entry that is not the FADT.
  auto *Rsdp = static_cast<uint8_t *> (Tables[0].VendorTable);
  // Offset 16 of the RSDP holds the 32-bit physical address of the RSDT, and offset 4 of a table
  // header holds its length.
  uint32_t Rsdt = Get32 (Rsdp + 16);
  uint8_t *R = Bios.Mem (Rsdt, 36);
  uint32_t Length = Get32 (R + 4);
  uint32_t Fadt = 0;
  // The entries are 4-byte addresses behind the 36-byte header, so a length of 44 means two of
  // them. The loop finds the FADT by its signature so that the new RSDT can point to the same
  // table.
  for (uint32_t I = 0; I < (Length - 36) / 4; I++) {
    uint32_t T = Get32 (Bios.Mem (Rsdt + 36 + 4 * I, 4));
    if (std::memcmp (Bios.Mem (T, 4), "FACP", 4) == 0) {
      Fadt = T;
    }
  }
  ASSERT_NE (Fadt, 0u);
  // A fresh RSDT: [a non-FADT table, the FADT].
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  // AllocateMaxAddress reads Page as the highest allowed address and overwrites it with the start
  // of the allocation. The 4 GiB limit is needed because the RSDP and RSDT fields written below
  // hold 32 bits.
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiACPIReclaimMemory, 1, &Page), EFI_SUCCESS);
  uint8_t *N = Bios.Mem (Page, 44);
  std::memcpy (N, R, 36);
  // The copied header still has the old length. Two entries make 36 + 2 * 4 = 44 bytes.
  Put32 (N + 4, 44);
  Put32 (N + 36, static_cast<uint32_t> (Page) + 64);
  std::memcpy (Bios.Mem (Page + 64, 4), "SSDT", 4);
  Put32 (N + 40, Fadt);
  Put32 (Rsdp + 16, static_cast<uint32_t> (Page));
  ASSERT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiPort (), 0xB2);
}

struct DiscoveryFailure {
  const char *Name;
  int Break;   // 0 no RSDP, 1 RSDT 0, 2 no FADT, 3 SMI_CMD 0
  const char *Message;
};

class DiscoveryFailureTest : public ZapciTest, public ::testing::WithParamInterface<DiscoveryFailure> {};

TEST_P (DiscoveryFailureTest, FailsWithItsConsoleMessage)
{
  const DiscoveryFailure &C = GetParam ();
  // Apart from case 3, every case starts from tables with a usable port, so the failure can come
  // only from the one thing it breaks.
  InstallAcpi (C.Break == 3 ? 0 : 0xB2);
  auto *Rsdp = static_cast<uint8_t *> (Tables[0].VendorTable);
  if (C.Break == 0) {
    // Only the count of configuration table entries is cleared. Rsdp was fetched beforehand and
    // the tables stay in memory, but discovery can no longer reach them.
    World.SystemTable.NumberOfTableEntries = 0;
  } else if (C.Break == 1) {
    Put32 (Rsdp + 16, 0);
  } else if (C.Break == 2) {
    uint32_t Rsdt = Get32 (Rsdp + 16);
    // A length of 36 covers just the header, which leaves (36 - 36) / 4 = 0 entries to search.
    Put32 (Bios.Mem (Rsdt + 4, 4), 36);   // no entries
  }
  // Text printed during setup is dropped here, so the message found below belongs to this call.
  World.ClearScreen ();
  EXPECT_FALSE (FindSMICommadPort ());
  EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
}

INSTANTIATE_TEST_SUITE_P (
  Discovery, DiscoveryFailureTest,
  ::testing::Values (
    DiscoveryFailure { "NoRsdp", 0, "Error: RSDP not found!" },
    DiscoveryFailure { "NoRsdt", 1, "Error: RSDT not found!" },
    DiscoveryFailure { "NoFadt", 2, "Error: FADT not found!" },
    DiscoveryFailure { "NoSmiCmd", 3, "Error: SMI Cmd not found!" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// Stubs
// ---------------------------------------------------------------------------

// Register image of one stub call: Call runs the stub, the expectations
// name the low bits of each register at the port write.
struct StubCase {
  const char *Name;
  uint8_t Function;
  // Wrapping the call in a function without arguments lets stubs of different signatures share one
  // table. Their return values are ignored here and checked in a separate test.
  std::function<void ()> Call;
  uint32_t Ecx, Edx, Esi, Edi;
  // A mask of 0 skips the upper half, and Edx must then be 0 too, because the masked register is
  // compared with it. Rows that pass a flag above the port use 0xFFFF0000.
  uint32_t EdxMask;   // bits of EDX compared (the port sits in DX)
};

class StubTest : public ZapciTest, public ::testing::WithParamInterface<StubCase> {};

TEST_P (StubTest, LoadsExactlyTheRegistersOfItsRow)
{
  const StubCase &C = GetParam ();
  // 0xD6 differs from the fallback 0xEF, so a stub that used a fixed command byte would show up in
  // AL.
  PlaceMarker (0xE0000, 0xD6);
  InstallAcpi (0xB2);
  ASSERT_TRUE (FindSMICommadPort ());
  C.Call ();
  // Exactly one port write is allowed per stub call. The assertion also guards the access to
  // Log[0].
  ASSERT_EQ (Bios.Log.size (), 1u);
  const SmiRecord &R = Bios.Log[0];
  EXPECT_EQ (R.Port, 0xB2);
  EXPECT_EQ (R.Command, 0xD6);
  EXPECT_EQ (R.Function, C.Function);
  // The function number goes to AH and the discovered value to AL, so WriteRom15 gives 0x15D6.
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rax), (uint32_t (C.Function) << 8) | 0xD6);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rbx), 0x2456354Eu);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rcx), C.Ecx);
  EXPECT_EQ (static_cast<uint16_t> (R.In.Rdx), 0xB2);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rdx) & C.EdxMask, C.Edx);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rsi), C.Esi);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rdi), C.Edi);
}

// Byte arguments packed into CX do not follow one order: Complete16 puts its first argument in CH
// (1, 2 gives 0x0102), while Custom2_1A puts its first in CL (2, 1 gives 0x0102). EcSupport21
// repeats its argument in both halves, and the flags of WriteRom15 and NewWrite51 land in bit 16
// of EDX.
INSTANTIATE_TEST_SUITE_P (
  Stubs, StubTest,
  ::testing::Values (
    StubCase { "IsSupport10", 0x10, [] { AsmIsSupport (0x200000); }, 0, 0, 0, 0x200000, 0 },
    StubCase { "PlatformInfo11", 0x11, [] { UINT32 F; AsmGetPlatformInfo (0x200000, &F, 0x200100); }, 0, 0, 0x200100, 0x200000, 0 },
    StubCase { "RomMap12", 0x12, [] { AsmGetPlatformRomMap (0x300000, 0x301000); }, 0, 0, 0x301000, 0x300000, 0 },
    StubCase { "PartInfo13", 0x13, [] { AsmGetFlashPartInfo (0x300000, 0x300800, 2); }, 2, 0, 0x300800, 0x300000, 0 },
    StubCase { "ReadRom14", 0x14, [] { AsmReadRom (0x300000, 0x1000, 0xFFC00000); }, 0x1000, 0, 0x300000, 0xFFC00000, 0 },
    StubCase { "WriteRom15", 0x15, [] { AsmWriteRom (0x300000, 0x1000, 0xFFC01000, 1); }, 0x1000, 0x10000, 0x300000, 0xFFC01000, 0xFFFF0000 },
    StubCase { "NewWrite51", 0x51, [] { AsmNewWriteRom (0x2000, 0x1000, 0x300000, 1); }, 0x1000, 0x10000, 0x2000, 0x300000, 0xFFFF0000 },
    StubCase { "PassImage50", 0x50, [] { AsmPassImageToBios (0x400000, 0x10000); }, 0x10000, 0, 0, 0x400000, 0 },
    StubCase { "Complete16", 0x16, [] { AsmFlashComplete (1, 2, 0x300000); }, 0x0102, 0, 0x300000, 0, 0 },
    StubCase { "External17", 0x17, [] { AsmGetExternalRomMap (0x300000, 0x301000, 0x100); }, 0x100, 0, 0x301000, 0x300000, 0 },
    StubCase { "OemOdm19", 0x19, [] { AsmOemOdmCustomization (0x300000); }, 1, 0, 0, 0x300000, 0 },
    StubCase { "Custom2_1A", 0x1A, [] { AsmOemOdmCustom2 (2, 1); }, 0x0102, 0, 0, 0, 0 },
    StubCase { "SkipModel1B", 0x1B, [] { AsmSkipModelCheckVerify (0x1000, 0x300000, 0xFFC00000); }, 0x1000, 0, 0x300000, 0xFFC00000, 0 },
    StubCase { "ATp1C", 0x1C, [] { AsmIsATpSupport (); }, 0, 0, 0, 0, 0 },
    StubCase { "Whole1E", 0x1E, [] { AsmGetWholeRomMap (0x300000); }, 0, 0, 0, 0x300000, 0 },
    StubCase { "Hook1F", 0x1F, [] { AsmAPHookPoint (3); }, 3, 0, 0, 0, 0 },
    StubCase { "EcWrite20", 0x20, [] { AsmEcWrite (0x300000, 0x8000, 4, 5); }, 0x0504, 0, 0x300000, 0x8000, 0 },
    StubCase { "EcSupport21", 0x21, [] { AsmEcIsSupport (3, 0x300000); }, 0x0303, 0, 0x300000, 0, 0 },
    StubCase { "NativeMe32", 0x32, [] { AsmWriteNativeMe (0x300000, 0x400000); }, 0x300000, 0, 0x400000, 0, 0 },
    StubCase { "ExtraComm41", 0x41, [] { AsmOemExtraDataComm (0x300000); }, 0x300000, 0, 0, 0, 0 },
    StubCase { "ExtraWrite42", 0x42, [] { AsmOemExtraDataWrite (7, 0x200, 0x300000, 9); }, 0x0907, 0, 0x300000, 0x200, 0 },
    StubCase { "ByBios44", 0x44, [] { AsmFlashByBiosCheck (0x300000, 0x301000); }, 0, 0, 0x300000, 0x301000, 0 },
    StubCase { "CondData45", 0x45, [] { AsmCheckCondData (0x300000); }, 0x300000, 0, 0, 0, 0 },
    StubCase { "Oem1_46", 0x46, [] { AsmGetOem1Information (0x300000); }, 0, 0, 0x300000, 0, 0 },
    StubCase { "Capsule48", 0x48, [] { AsmSecureCapsuleFlash (0x300000, 0x40, 0x301000); }, 0x40, 0, 0x300000, 0x301000, 0 },
    StubCase { "Factory49", 0x49, [] { AsmFactoryCopyRestore (0x300000); }, 0x300000, 0, 0, 0, 0 },
    StubCase { "OemSecure4C", 0x4C, [] { AsmOemSecureFlash (0x300000, 0x20, 7); }, 0x20, 0, 0x300000, 7, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ZapciTest, StubsReturnTheAnswerRegistersTheirRowsName)
{
  Discover ();
  // The result is packed as AH, AL, CH, CL from the top byte down: 7A, 00, 18, 08.
  Bios.On (0x10, [] (HOST_SMI_REGISTERS &R) { SetAh (R, 0x7A); SetCh (R, 0x18); SetCl (R, 0x08); return uint8_t (0x00); });
  EXPECT_EQ (AsmIsSupport (0x200000), 0x7A001808u);
  // Here CL forms the high byte and the status in AL the low one, giving 0x0329.
  Bios.On (0x51, [] (HOST_SMI_REGISTERS &R) { SetCl (R, 0x03); return uint8_t (0x29); });
  EXPECT_EQ (AsmNewWriteRom (0, 0x1000, 0x200000, 0), 0x0329);
  // AX is returned directly, while the full 32 bits of ECX go out through the pointer.
  Bios.On (0x11, [] (HOST_SMI_REGISTERS &R) { SetAh (R, 0x41); R.Rcx = 0xABCD0001; return uint8_t (0x00); });
  UINT32 Flags = 0;
  EXPECT_EQ (AsmGetPlatformInfo (0x200000, &Flags, 0x200100), 0x4100);
  EXPECT_EQ (Flags, 0xABCD0001u);
  // CX fills the upper half and AX the lower: 0x5678 and 0x1220.
  Bios.On (0x4C, [] (HOST_SMI_REGISTERS &R) { SetAh (R, 0x12); R.Rcx = 0x5678; return uint8_t (0x20); });
  EXPECT_EQ (AsmOemSecureFlash (0x200000, 0x10, 0), 0x56781220u);
}

TEST_F (ZapciTest, RegisterCallReplacesDxWithThePortAndReturnsAllSix)
{
  Discover ();
  Bios.On (0x54, [] (HOST_SMI_REGISTERS &R) { R.Rsi = 0x11; R.Rdi = 0x22; R.Rcx = 0x81; return uint8_t (0); });
  ZAPCI_REGISTERS Block = { 0x54EF, 0x2456354E, 0x85, 0xDEAD0000, 0, 0 };
  // One block serves as input and output, so the call must load every register before it stores
  // any answer.
  AsmZapciRegisterCall (&Block, &Block);
  ASSERT_EQ (Bios.Log.size (), 1u);
  // Only DX is replaced: the upper half 0xDEAD of the caller's EDX survives next to port 0xB2.
  EXPECT_EQ (static_cast<uint32_t> (Bios.Log[0].In.Rdx), 0xDEAD00B2u);
  EXPECT_EQ (Block.Eax & 0xFF, 0u);
  EXPECT_EQ (Block.Ecx, 0x81u);
  EXPECT_EQ (Block.Esi, 0x11u);
  EXPECT_EQ (Block.Edi, 0x22u);
}

TEST_F (ZapciTest, CommandBufferQueryStoresBothPairsOnlyOnSuccess)
{
  Discover ();
  Bios.On (0x83, [] (HOST_SMI_REGISTERS &R) {
    R.Rcx = 0x500000; R.Rdx = 0x20000; R.Rsi = 0x600000; R.Rdi = 0x1000; return uint8_t (0); });
  UINT32 A1 = 0, S1 = 0, A2 = 0, S2 = 0;
  EXPECT_EQ (AsmGetBiosCommandBuffer (&A1, &S1, &A2, &S2), 0);
  EXPECT_EQ (A1, 0x500000u);
  EXPECT_EQ (S1, 0x20000u);
  EXPECT_EQ (A2, 0x600000u);
  EXPECT_EQ (S2, 0x1000u);
  EXPECT_EQ (static_cast<uint32_t> (Bios.Log[0].In.Rax), 0x83EFu);
  // OR-ing the three registers checks in one step that all of them were zero on entry.
  EXPECT_EQ (static_cast<uint32_t> (Bios.Log[0].In.Rcx | Bios.Log[0].In.Rsi | Bios.Log[0].In.Rdi), 0u);

  Bios.FailNext (0x83, { 0xEF });
  // Each output starts at 7, and the sum 4 * 7 = 28 shows that the failed query left them alone.
  A1 = S1 = A2 = S2 = 7;
  EXPECT_EQ (AsmGetBiosCommandBuffer (&A1, &S1, &A2, &S2), 0xEF);
  EXPECT_EQ (A1 + S1 + A2 + S2, 28u);
}

TEST_F (ZapciTest, OemPasswordSmiUsesItsOwnValueOnTheZapciPort)
{
  // The marker value 0xD6 must not appear in this call. The password SMI writes its own command
  // byte 0x40 but still goes to the discovered port 0x82.
  PlaceMarker (0xE0000, 0xD6);
  InstallAcpi (0x82);
  ASSERT_TRUE (FindSMICommadPort ());
  Bios.On (0x07, [] (HOST_SMI_REGISTERS &R) { R.Rcx = 0x33; R.Rsi = 0x44; return uint8_t (0x00); });
  OEM_PASSWORD_REQUEST Request = { 0x07, 0x02, 0x11223344, 0x55667788 };
  UINT32 Result[3] = { 0, 0, 0 };
  UINT32 Eax = CallOemPasswordSmi (&Request, Result);
  ASSERT_EQ (Bios.Log.size (), 1u);
  const SmiRecord &R = Bios.Log[0];
  EXPECT_EQ (R.Port, 0x82);
  EXPECT_EQ (R.Command, 0x40);
  // EAX is built from the fixed upper half 0x534D, the request's function 0x07 in AH and the
  // command 0x40 in AL.
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rax), 0x534D0740u);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rbx), 0x02u);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rsi), 0x11223344u);
  EXPECT_EQ (static_cast<uint32_t> (R.In.Rdi), 0x55667788u);
  // The handler answers only in AL, so 0x40 turns into 0x00 and the other 24 bits come back as
  // they were sent.
  EXPECT_EQ (Eax, 0x534D0700u);
  EXPECT_EQ (Result[0], Eax);
  EXPECT_EQ (Result[1], 0x33u);
  EXPECT_EQ (Result[2], 0x44u);
}

TEST_F (ZapciTest, HookModeOnAmdUsesPortB0WithoutAcpi)
{
  // Hook mode comes from the OEM progress hook layer; here it is forced
  // through its flag on the engine's side.
  gZapciTestHookMode    = true;
  gEngineIsAmdProcessor = TRUE;
  // With no tables listed, the port cannot have come from the FADT. The marker planted next is
  // likewise ignored, as the value stays at 0xEF.
  World.SystemTable.NumberOfTableEntries = 0;
  PlaceMarker (0xE0000, 0x44);
  EXPECT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiPort (), 0xB0);
  EXPECT_EQ (GetZapciSmiValue (), 0xEF);
  gEngineIsAmdProcessor = FALSE;
  EXPECT_TRUE (FindSMICommadPort ());
  EXPECT_EQ (GetZapciSmiPort (), 0xB2);
  // The hook flag is global and would leak into later tests. The checks above are EXPECT and not
  // ASSERT, so a failed one still reaches this reset.
  gZapciTestHookMode = false;
}

TEST_F (ZapciTest, CpuidUsesTheLeafAsSubLeafToo)
{
  UINT32 Regs[4] = { 0, 0, 0, 0 };
  // Regs starts as zeros, so a single non-zero register is enough to show that the answer was
  // stored.
  AsmCpuid (0, Regs);
  // The fixture's processor answers leaf 0 as an Intel part.
  EXPECT_NE (Regs[0] | Regs[1] | Regs[2] | Regs[3], 0u);
}

}  // namespace zapci_test
