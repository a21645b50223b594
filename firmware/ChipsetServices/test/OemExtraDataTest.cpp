// OEM extra data of the SMM chipset services: ZAPCI 41h and 42h.
#include "ChipsetHooksFixture.h"
#include "FirmwareBuild.h"

#include <Protocol/SmmCpu.h>

#include <cstring>

using namespace cstest;

namespace {

// Exercises the two OEM extra data hooks against simulated flash, RAM, NVS values and port I/O.
// OemExtraDataCommHook answers queries from a pair of records and, on success, leaves the reply in
// the input record as well. OemExtraDataWriteHook gets a request type and finds buffer address,
// length and follow-up action in the saved RSI, RDI and RCX, which Caller sets. Start has to come
// before either hook, because it installs the NVS values and runs the entry; PfatTest does that in
// SetUp. The checks cover status and side effects alike: flash bytes, attempt counters and I/O
// writes.
constexpr uint64_t kOa30 = 0xFFDAAF00;

// SetUp stops short of the NVS values and the entry, because each test has to choose its PFAT
// address, area size and port before the entry runs.
class ExtraDataTest : public ChipsetTest {
 protected:
  void SetUp () override
  {
    ChipsetTest::SetUp ();
    InstallFwBlock ();
    InstallZapciRegs ();
    InstallSps ();
  }
  // The zero defaults stand for a platform without PFAT. AreaMiB counts MiB, so 1 goes with a
  // buffer of 1 << 20 bytes. A failed ASSERT_EQ in here leaves only Start, not the test that
  // called it.
  void Start (uint64_t PfatBuffer = 0, uint8_t AreaMiB = 0, uint16_t Port = 0)
  {
    InstallNvs (PfatBuffer, AreaMiB, Port);
    ASSERT_EQ (RunEntry (), EFI_SUCCESS);
  }
  // There is no range check: Address must lie inside the simulated flash, which begins at
  // kFlashBase.
  uint8_t *Flash (uint64_t Address) { return Fw.Flash.data () + (Address - kFlashBase); }
  void PutOa30 ()
  {
    // The bytes run from 0 to 48, so none of them equals the 0xFF of erased flash.
    for (int Index = 0; Index < 49; Index++) {
      Flash (kOa30)[Index] = uint8_t (Index);
    }
  }
  // A record as the dispatcher prepares it: recognisable filler.
  static SMM_CS_EXTRA_DATA_RECORD Record (uint8_t Type, uint8_t Sub, uint32_t Size, uint8_t Fill)
  {
    SMM_CS_EXTRA_DATA_RECORD R;
    // The fill has to come before the three fields, or it would wipe them. Whatever is not set
    // keeps the filler: with Fill 0x22 the 16 bits of StatusFlags read 0x2222, so a hook that
    // touches a field it should leave alone shows up.
    std::memset (&R, Fill, sizeof (R));
    R.DataType    = Type;
    R.SubFunction = Sub;
    R.DataSize    = Size;
    return R;
  }
  // RSI carries the buffer address, RDI its length and RCX the action after the write. The
  // parameters are 32 bits wide, so the buffers used must lie below 4 GiB.
  void Caller (uint32_t Rsi, uint32_t Rdi, uint32_t Rcx = 0)
  {
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RSI] = Rsi;
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RDI] = Rdi;
    Zr.Values[EFI_SMM_SAVE_STATE_REGISTER_RCX] = Rcx;
  }
};

TEST_F (ExtraDataTest, Oa30QueryBySubFunction)
{
  Start ();
  // Header says whether the reply header is rebuilt. Subfunction 0xFE reports size 0 although the
  // data is there, and 0xFF reports 49 even on erased flash. 0x10 gets no header, but the presence
  // flag is still maintained.
  struct { uint8_t Sub; bool Present; bool Header; uint8_t Byte9; uint32_t Size; } Cases[] = {
    { 0xFD, true, true, 0xFD, 49 }, { 0xFE, true, true, 0xFE, 0 }, { 0xFF, true, true, 0xFF, 49 },
    { 0xFF, false, true, 0xFF, 49 }, { 0x10, false, false, 0, 0 }, { 0x10, true, false, 0, 0 },
  };
  for (const auto &C : Cases) {
    // Without this, the data of an earlier case would still be there for the cases that expect
    // none.
    std::fill (Fw.Flash.begin (), Fw.Flash.end (), 0xFF);
    if (C.Present) {
      PutOa30 ();
    }
    auto In  = Record (0x50, C.Sub, 0x77, 0x11);
    // The two records get different fillers, so equality after the call proves that one was copied
    // over the other.
    auto Out = Record (0x00, 0x00, 0x00, 0x22);
    auto OutBefore = Out;
    ASSERT_EQ (OemExtraDataCommHook (&In, &Out), EFI_SUCCESS);
    EXPECT_EQ (std::memcmp (&In, &Out, sizeof (In)), 0);      // the answer comes back in the input record
    if (C.Header) {
      EXPECT_EQ (uint32_t (Out.Signature), SIGNATURE_32 ('$', 'E', 'D', 'O'));
      EXPECT_EQ (uint32_t (Out.RecordSize), 52u);
      // The reply does not echo the request type 0x50.
      EXPECT_EQ (Out.DataType, 0);
      EXPECT_EQ (Out.SubFunction, C.Byte9);
      EXPECT_EQ (uint32_t (Out.DataSize), C.Size);
    } else {
      EXPECT_EQ (std::memcmp (&Out, &OutBefore, 14), 0) << "bytes 0-13 untouched";
    }
    // Bit 3 marks missing data and is ORed onto the flags already present: 0x2222 becomes 0x222A
    // when the flash is erased and stays 0x2222 otherwise.
    uint16_t Flags = uint16_t (OutBefore.StatusFlags | (C.Present ? 0 : 0x0008));
    EXPECT_EQ (uint16_t (Out.StatusFlags), Flags) << int (C.Sub) << " " << C.Present;
    EXPECT_EQ (std::memcmp (Out.Reserved, OutBefore.Reserved, sizeof (Out.Reserved)), 0);
  }
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "SmmOemSvcChipsetLib OemSvcZapciS41T50HookOa30ReadWriteFunction, Status : Unsupported\n");
}

TEST_F (ExtraDataTest, TypesWithoutWorkAndHooks)
{
  Start ();
  // Hook is the name the matching OEM hook records when it runs; nullptr means that no hook may
  // run. Types 0x52 and 0x53 succeed without doing anything visible, and 0x99 ends in the reserved
  // hook.
  struct { uint8_t Type; EFI_STATUS Status; const char *Hook; } Cases[] = {
    { 0x01, EFI_SUCCESS, "Vbios" }, { 0x52, EFI_SUCCESS, nullptr }, { 0x53, EFI_SUCCESS, nullptr },
    { 0x54, EFI_SUCCESS, "Logo" }, { 0x55, EFI_SUCCESS, "BiosSign" }, { 0x99, EFI_UNSUPPORTED, "Reserved" },
  };
  for (const auto &C : Cases) {
    Hooks ().Called.clear ();
    auto In  = Record (C.Type, 1, 2, 0x11);
    auto Out = Record (0x33, 0x44, 0x55, 0x66);
    auto InBefore = In, OutBefore = Out;
    EXPECT_EQ (OemExtraDataCommHook (&In, &Out), C.Status) << int (C.Type);
    EXPECT_EQ (std::memcmp (&Out, &OutBefore, sizeof (Out)), 0);
    // Success copies the output record over the input record even when nothing was filled in; a
    // failure leaves the input as it was.
    EXPECT_EQ (std::memcmp (&In, C.Status == EFI_SUCCESS ? &OutBefore : &InBefore, sizeof (In)), 0) << int (C.Type);
    EXPECT_EQ (Hooks ().Called, C.Hook ? std::vector<std::string>{ C.Hook } : std::vector<std::string>{});
  }
  EXPECT_EQ (OemExtraDataCommHook (nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (ExtraDataTest, Oa30EraseRetriesAndReportsTheLastFailure)
{
  Start ();
  // Failures is how many erase attempts the flash rejects first. Three rejections take four
  // attempts; a hundred use up the limit and yield EFI_UNSUPPORTED. Without data nothing is
  // erased, and that counts as success.
  struct { bool Present; int Failures; EFI_STATUS Status; int Erases; } Cases[] = {
    { true, 0, EFI_SUCCESS, 1 }, { true, 3, EFI_SUCCESS, 4 }, { true, 100, EFI_UNSUPPORTED, 100 }, { false, 0, EFI_SUCCESS, 0 } };
  for (const auto &C : Cases) {
    std::fill (Fw.Flash.begin (), Fw.Flash.end (), 0xFF);
    if (C.Present) {
      PutOa30 ();
    }
    Fw.Erases = 0;
    Fw.EraseFailures = C.Failures;
    auto In = Record (0x51, 0xAB, 0x1234, 0x11);
    auto Out = Record (0, 0, 0, 0x22);
    auto InBefore = In;
    EXPECT_EQ (OemExtraDataCommHook (&In, &Out), C.Status);
    EXPECT_EQ (Fw.Erases, C.Erases);
    // SubFunction and DataSize are carried into the output record in the failing case too.
    EXPECT_EQ (Out.SubFunction, 0xAB);
    EXPECT_EQ (uint32_t (Out.DataSize), 0x1234u);
    // The flag describes the flash before the erase: after a successful erase the data is gone,
    // yet the bit is still clear. The mask hides the 0x22 filler in the other bits.
    EXPECT_EQ (uint16_t (Out.StatusFlags) & 0x0008, C.Present ? 0 : 0x0008);
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ (std::memcmp (&In, &InBefore, sizeof (In)), 0);
    } else if (C.Present) {
      EXPECT_EQ (Flash (kOa30)[1], 0xFF);
    }
  }
}

TEST_F (ExtraDataTest, PfatQueriesWithoutPfat)
{
  Start ();
  for (uint8_t Type : { 0x58, 0x5A }) {
    auto In = Record (Type, 0, 9, 0x11);
    auto Out = Record (0, 0, 0, 0x00);
    auto InBefore = In;
    EXPECT_EQ (OemExtraDataCommHook (&In, &Out), EFI_UNSUPPORTED);
    // The output flags start at 0, so 0x8000 comes from the hook, although the call fails and the
    // input record stays unchanged.
    EXPECT_EQ (uint16_t (Out.StatusFlags), 0x8000);
    EXPECT_EQ (std::memcmp (&In, &InBefore, sizeof (In)), 0);
  }
}

TEST_F (ExtraDataTest, PfatAvailabilityAndStatus)
{
  uint8_t *Pfat = Pages (1 << 20);
  Start (W->Address (Pfat), 1, 0x880);
  auto In = Record (0x58, 0, 0x321, 0x11);
  auto Out = Record (0, 0, 0, 0x00);
  ASSERT_EQ (OemExtraDataCommHook (&In, &Out), EFI_SUCCESS);
  EXPECT_EQ (In.DataType, 0xFF);
  EXPECT_EQ (In.SubFunction, 0xFF);
  // The size survives although the output record started with 0, so the hook took it over from the
  // request.
  EXPECT_EQ (uint32_t (In.DataSize), 0x321u);

  const uint8_t Status[8] = { 0x01, 0x02, 3, 4, 5, 6, 7, 8 };
  for (bool Zero : { false, true }) {
    std::memcpy (Pfat, Status, 8);
    // Clearing only the first two bytes must make all eight reported bytes zero, even though bytes
    // 2 to 7 still hold 3 to 8.
    if (Zero) {
      Pfat[0] = Pfat[1] = 0;
    }
    auto In2 = Record (0x5A, 0, 0x10, 0x11);
    // Filler 0x5C shows that the zeros are really written. It also shows that the flags are
    // replaced here, not ORed: 0x5C5C with 0x2000 added would read 0x7C5C.
    auto Out2 = Record (0, 0, 0, 0x5C);
    ASSERT_EQ (OemExtraDataCommHook (&In2, &Out2), EFI_SUCCESS);
    EXPECT_EQ (uint16_t (In2.StatusFlags), 0x2000);
    const uint8_t Zeros[8] = {};
    EXPECT_EQ (std::memcmp (In2.PfatStatus, Zero ? Zeros : Status, 8), 0) << Zero;
  }
}

TEST_F (ExtraDataTest, PfatStatusFromABufferInSmramIsRefused)
{
  // Answering from this address would copy SMRAM content into a record the caller can read.
  Start (fakesmm::kSmramBase + 0x100, 1, 0x880);
  auto In = Record (0x5A, 0, 0x10, 0x11);
  auto Out = Record (0, 0, 0, 0x00);
  EXPECT_EQ (OemExtraDataCommHook (&In, &Out), EFI_UNSUPPORTED);
}

TEST_F (ExtraDataTest, Oa30WriteKeepsTheRestOfTheWindowAndActs)
{
  Start ();
  for (size_t Index = 0; Index < 0x1000; Index++) {
    // The pattern wraps at 256: offset 49 holds 0xB1 and offset 0xFFF holds 0x7F. The new data
    // differs from it at each of the 49 offsets, so both the write and the preserved remainder can
    // be told apart.
    Flash (kOa30)[Index] = uint8_t (0x80 + Index);
  }
  uint8_t *Data = W->Ram (49);
  for (int Index = 0; Index < 49; Index++) {
    Data[Index] = uint8_t (0xA0 + Index);
  }
  // RCX 0 does nothing more, 0x103 acts like the plain 3 used in other tests and resets through
  // port 0xCF9, and 4 powers off with two writes to the register at kPmBase + 4. A nonzero
  // ResetValue stands for exactly one reset write.
  struct { uint32_t Rcx; uint64_t ResetValue; bool PowerOff; } Cases[] = { { 0, 0, false }, { 0x103, 0x06, false }, { 4, 0, true } };
  for (const auto &C : Cases) {
    Caller (uint32_t (W->Address (Data)), 49, C.Rcx);
    W->Bridge.ClearAccesses ();
    ASSERT_EQ (OemExtraDataWriteHook (0x50), EFI_SUCCESS);
    EXPECT_EQ (std::memcmp (Flash (kOa30), Data, 49), 0);
    EXPECT_EQ (Flash (kOa30)[49], uint8_t (0x80 + 49));
    EXPECT_EQ (Flash (kOa30)[0xFFF], uint8_t (0x80 + 0xFFF));
    auto Resets = IoWritesTo (0xCF9);
    EXPECT_EQ (Resets.size (), C.ResetValue ? 1u : 0u);
    EXPECT_EQ (IoWritesTo (kPmBase + 0x04).size (), C.PowerOff ? 2u : 0u);
  }
  EXPECT_TRUE (Fw.Protocol.WriteAccess);
}

TEST_F (ExtraDataTest, Oa30WriteRefusesBadLengthAndSmramBuffers)
{
  Start ();
  uint8_t *Data = W->Ram (64);
  // The lengths sit on either side of the required 49. EndsInSmram starts 48 bytes below SMRAM, so
  // only its last byte falls inside. Wraps ends at 0x100000021, past the 32-bit range.
  struct { const char *Name; uint64_t Rsi; uint32_t Rdi; } Cases[] = {
    { "Length48", W->Address (Data), 48 },
    { "Length50", W->Address (Data), 50 },
    { "InSmram", fakesmm::kSmramBase + 0x40, 49 },
    { "EndsInSmram", fakesmm::kSmramBase - 48, 49 },
    { "Wraps", 0xFFFFFFF0, 49 },
  };
  for (const auto &C : Cases) {
    Fw.Reads = Fw.Writes = Fw.Erases = 0;
    // RCX asks for a reset, so a refusal has to suppress the action as well as the flash access.
    Caller (uint32_t (C.Rsi), C.Rdi, 3);
    W->Bridge.ClearAccesses ();
    EXPECT_EQ (OemExtraDataWriteHook (0x50), EFI_INVALID_PARAMETER) << C.Name;
    EXPECT_EQ (Fw.Reads + Fw.Writes + Fw.Erases, 0) << C.Name;
    EXPECT_TRUE (IoWritesTo (0xCF9).empty ()) << C.Name;
  }
  EXPECT_EQ (OemExtraDataWriteHook (0x51), EFI_UNSUPPORTED);
}

TEST_F (ExtraDataTest, Oa30WriteThatNeverSucceedsFailsAndDoesNotReboot)
{
  Start ();
  uint8_t *Data = W->Ram (49);
  Caller (uint32_t (W->Address (Data)), 49, 3);
  // One hundred failures use up all attempts; the 99 set further down leave exactly the last one
  // to succeed, and only then does the reset follow.
  Fw.WriteFailures = 100;
  int Live = W->SmmPoolLive;
  EXPECT_EQ (OemExtraDataWriteHook (0x50), EFI_DEVICE_ERROR);
  EXPECT_EQ (Fw.Writes, 100);
  EXPECT_TRUE (IoWritesTo (0xCF9).empty ());
  EXPECT_EQ (W->SmmPoolLive, Live);     // the window buffer is freed

  Fw.WriteFailures = 99;
  Fw.Writes = 0;
  EXPECT_EQ (OemExtraDataWriteHook (0x50), EFI_SUCCESS);
  EXPECT_EQ (Fw.Writes, 100);
  EXPECT_EQ (IoWritesTo (0xCF9).size (), 1u);

  // The hook reads the window before it writes, so a failed read must end the request with no
  // write attempted.
  Fw.ReadFails = true;          // the rest of the window cannot be kept
  Fw.Writes = 0;
  EXPECT_EQ (OemExtraDataWriteHook (0x50), EFI_DEVICE_ERROR);
  EXPECT_EQ (Fw.Writes, 0);
}

// The area is reserved memory filled with 0x5A, so a byte that still reads 0x5A was neither
// cleared nor written. Tests of this fixture must not rely on a platform without PFAT.
class PfatTest : public ExtraDataTest {
 protected:
  static constexpr uint32_t kArea = 1 << 20;
  void SetUp () override
  {
    ExtraDataTest::SetUp ();
    PfatArea = Pages (kArea, EfiReservedMemoryType, 0x5A);
    Start (W->Address (PfatArea), 1, 0x880);
  }
  // Lays out a 48-byte header, two sections of S1 and S2 bytes and a 524-byte certificate. The
  // section sizes go to offsets 28 and 32 after the pattern is laid down, since the pattern would
  // overwrite them. Sizes 0x100 and 0x200 give 1340 bytes.
  uint8_t *Package (uint32_t S1, uint32_t S2)
  {
    uint32_t Total = 48 + S1 + S2 + 524;
    uint8_t *P = W->Ram (Total);
    for (uint32_t Index = 0; Index < Total; Index++) {
      P[Index] = uint8_t (Index * 7 + 1);
    }
    std::memcpy (P + 28, &S1, 4);
    std::memcpy (P + 32, &S2, 4);
    return P;
  }
  uint8_t *PfatArea = nullptr;
};

TEST_F (PfatTest, PackageAndCertificateLandInTheArea)
{
  uint8_t *P = Package (0x100, 0x200);
  const uint32_t L = 48 + 0x100 + 0x200;
  Caller (uint32_t (W->Address (P)), L + 524);
  W->Bridge.ClearAccesses ();
  ASSERT_EQ (OemExtraDataWriteHook (0x58), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (PfatArea, P, L), 0);
  EXPECT_EQ (PfatArea[L], 0);
  // The certificate has a fixed place 0x28000 below the end, here offset 0xD8000, whatever the
  // package length. The bytes after the package and after the certificate are cleared.
  EXPECT_EQ (std::memcmp (PfatArea + kArea - 0x28000, P + L, 524), 0);
  EXPECT_EQ (PfatArea[kArea - 0x28000 + 524], 0);
  EXPECT_EQ (PfatArea[kArea - 1], 0);
  auto Port = IoWritesTo (0x880);
  ASSERT_EQ (Port.size (), 1u);
  EXPECT_EQ (Port[0].Value, 0u);
  EXPECT_EQ (Port[0].Width, 1);
}

TEST_F (PfatTest, HostilePackagesAreRefusedAndNothingIsWritten)
{
  uint8_t *P = Package (0x100, 0x200);
  const uint32_t Good = 48 + 0x100 + 0x200 + 524;
  // In SectionsWrapTo32Bits the sizes add up to 0x100000300, which 32-bit arithmetic cuts to
  // 0x300, the same as 0x100 + 0x200. The length check has to be done in wider arithmetic to
  // notice.
  struct { const char *Name; uint64_t Rsi; uint32_t Rdi; uint32_t S1; uint32_t S2; } Cases[] = {
    { "LengthOneShort", W->Address (P), Good - 1, 0x100, 0x200 },
    { "LengthOneLong", W->Address (P), Good + 1, 0x100, 0x200 },
    { "SectionsWrapTo32Bits", W->Address (P), Good, 0xFFFFFF00, 0x300 + 0x100 },
    { "TooShortForHeader", W->Address (P), 100, 0x100, 0x200 },
    { "InSmram", fakesmm::kSmramBase, Good, 0x100, 0x200 },
    { "ReachesIntoSmram", fakesmm::kSmramBase - 100, Good, 0x100, 0x200 },
  };
  for (const auto &C : Cases) {
    // Only the real package gets its size fields rewritten; the other addresses point at or near
    // SMRAM and are just passed on.
    if (C.Rsi == W->Address (P)) {
      std::memcpy (P + 28, &C.S1, 4);
      std::memcpy (P + 32, &C.S2, 4);
    }
    Caller (uint32_t (C.Rsi), C.Rdi);
    W->Bridge.ClearAccesses ();
    EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_INVALID_PARAMETER) << C.Name;
    EXPECT_EQ (PfatArea[0], 0x5A) << C.Name;
    EXPECT_TRUE (IoWritesTo (0x880).empty ()) << C.Name;
  }
}

TEST_F (PfatTest, PackageThatWouldReachTheCertificateIsRefused)
{
  // Room is 884688 bytes. Header and sections then end exactly at 0xD8000, where the certificate
  // begins, so one byte more must be refused and Room itself must pass.
  const uint32_t Room = kArea - 0x28000 - 48;
  uint8_t *P = Package (Room + 1, 0);
  Caller (uint32_t (W->Address (P)), 48 + Room + 1 + 524);
  EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_INVALID_PARAMETER);
  EXPECT_EQ (PfatArea[0], 0x5A);
  uint8_t *Fits = Package (Room, 0);
  Caller (uint32_t (W->Address (Fits)), 48 + Room + 524);
  EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_SUCCESS);
}

TEST_F (ExtraDataTest, PfatAreaPublishedInSmramIsNotWritten)
{
  Start (fakesmm::kSmramBase, 1, 0x880);
  uint8_t *P = W->Ram (48 + 524);
  Caller (uint32_t (W->Address (P)), 48 + 524);
  EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_UNSUPPORTED);
  EXPECT_TRUE (IoWritesTo (0x880).empty ());
}

// The area the NVS values name must be the memory the firmware reserved for
// it: plain boot memory, MMIO, the flash window or an area running past the
// end of RAM is never cleared or written, and its status is not read.
TEST_F (ExtraDataTest, PfatAreaThatIsNotReservedMemoryIsNotUsed)
{
  const uint64_t RamEnd = fakesmm::kArenaBase + fakesmm::kArenaSize;
  uint8_t *Plain = Pages (1 << 20, EfiBootServicesData, 0x5A);
  struct { const char *Name; uint64_t Buffer; uint8_t AreaMiB; } Cases[] = {
    { "BootServicesMemory", W->Address (Plain), 1 },
    { "Mmio", 0xFED40000, 1 },
    { "FlashWindow", 0xFF800000, 1 },
    { "PastTheEndOfRam", RamEnd, 1 },
    { "Above4GiB", 0x100000000ull, 1 },
    { "ReservedAreaTooLongForItsPages", 0, 2 },    // 1 MiB reserved, 2 MiB named
  };
  for (const auto &C : Cases) {
    // Each case runs the entry again through Start, so the state kept from the previous run has to
    // go first.
    ChipsetHooksResetState ();
    uint8_t *Reserved = Pages (1 << 20, EfiReservedMemoryType, 0x5A);
    // A Buffer of 0 in the table stands for the area reserved just above, whose address is not
    // known when the table is built.
    Start (C.Buffer != 0 ? C.Buffer : W->Address (Reserved), C.AreaMiB, 0x880);
    uint8_t *P = W->Ram (48 + 524);
    Caller (uint32_t (W->Address (P)), 48 + 524);
    W->Bridge.ClearAccesses ();
    EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_UNSUPPORTED) << C.Name;
    auto In = Record (0x5A, 0, 0x10, 0x11);
    auto Out = Record (0, 0, 0, 0x00);
    EXPECT_EQ (OemExtraDataCommHook (&In, &Out), EFI_UNSUPPORTED) << C.Name;
    EXPECT_TRUE (W->Bridge.IoWrites ().empty ()) << C.Name;
    EXPECT_TRUE (W->Bridge.MmioWrites ().empty ()) << C.Name;
    EXPECT_EQ (Plain[0], 0x5A) << C.Name;
    EXPECT_EQ (Reserved[0], 0x5A) << C.Name;
  }
}

TEST_F (ExtraDataTest, PfatHandOverWithoutPfat)
{
  Start ();
  // No registers are set: the lack of a PFAT area gives EFI_UNSUPPORTED, not the
  // EFI_INVALID_PARAMETER of a bad buffer.
  EXPECT_EQ (OemExtraDataWriteHook (0x58), EFI_UNSUPPORTED);
}

}  // namespace
