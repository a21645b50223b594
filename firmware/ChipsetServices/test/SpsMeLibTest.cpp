// The ME firmware status readers against the fake host bridge: HECI-1
// visible and hidden by the function-disable register, which must come back
// as it was on every path; the recovery cause read only in recovery.
#include <gtest/gtest.h>

#include <Library/SpsMeLib.h>

#include <string>
#include <vector>

#include "FakeHostBridge.h"
#include "FirmwareBuild.h"

namespace {

// Runs the status readers against a small chipset model in which HECI-1 can be hidden. Heci
// attaches callbacks to the fake bridge: status reads answer from its fields, or with all-ones
// while the hide bit is set, and a write to the function-disable register changes what later reads
// see. Each test builds a Heci before calling the library, then compares results, debug lines or
// recorded accesses with what it expects.
constexpr uint64_t kEcam    = 0x80000000;
// The device number is shifted by 15 to reach its configuration space: 31u << 15 is 0xF8000, so
// device 31 on bus 0 starts at 0x800F8000.
constexpr uint64_t kLpcRcba = kEcam + (31u << 15) + R_SPS_ME_LPC_RCBA;
constexpr uint64_t kRcba    = 0xFED1C000;
constexpr uint64_t kFd2     = kRcba + R_SPS_ME_RCBA_FD2;
constexpr uint64_t kFwsts1  = kEcam + (22u << 15) + R_SPS_ME_HECI_FWSTS1;
constexpr uint64_t kFwsts2  = kEcam + (22u << 15) + R_SPS_ME_HECI_FWSTS2;

using Kind = FakeHostBridge::AccessKind;

// HECI-1 behind the function-disable register: hidden, it answers all-ones.
struct Heci {
  // The callbacks capture this, so the object has to stay where it was built; a copy's bridge
  // would still work on the original's fields.
  explicit Heci (uint16_t Fd2Value) : Fd2 (Fd2Value)
  {
    Bridge.OnMmioRead = [this](uint64_t Address, uint8_t) -> uint64_t {
      if (Address == kLpcRcba) {
        // Bit 0 is set beside the base, so the reader has to mask it off before adding the
        // register offset; otherwise its next read misses kFd2 and fails below.
        return kRcba | 1;
      }
      if (Address == kFd2) {
        return Fd2;
      }
      if ((Address == kFwsts1) || (Address == kFwsts2)) {
        // Accumulates, so one read made while hidden stays recorded even if a later read is made
        // correctly.
        ReadWhileHidden |= (Fd2 & B_SPS_ME_RCBA_FD2_HECI1) != 0;
        return ((Fd2 & B_SPS_ME_RCBA_FD2_HECI1) != 0) ? ~0ULL : (Address == kFwsts1 ? Fwsts1 : Fwsts2);
      }
      ADD_FAILURE () << "unexpected read 0x" << std::hex << Address;
      return ~0ULL;
    };
    Bridge.OnMmioWrite = [this](uint64_t Address, uint8_t Width, uint64_t Value) {
      ASSERT_EQ (Address, kFd2);
      ASSERT_EQ (Width, 2);
      Fd2 = static_cast<uint16_t> (Value);
    };
  }
  // Values are enough here because the write callback already asserts the address and width.
  std::vector<uint64_t> Fd2Writes () const
  {
    std::vector<uint64_t> Out;
    for (const auto &A : Bridge.MmioWrites ()) {
      Out.push_back (A.Value);
    }
    return Out;
  }
  FakeHostBridge Bridge;
  uint16_t       Fd2;
  uint32_t       Fwsts1 = 0x00000005;
  uint32_t       Fwsts2 = 0x00000006;
  bool           ReadWhileHidden = false;
};

struct ReaderCase {
  const char *Name;
  uint16_t    Fd2;
  bool        Second;                 // status 2 instead of status 1
  // A visible device still gets one write of the unchanged value. A hidden one gets two: 0x00F6
  // has bit 1 cleared to 0x00F4 for the read, then 0x00F6 is put back.
  std::vector<uint64_t> Fd2Writes;    // in order
};

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P (Readers, ReadTheRegisterAndRestoreTheHideBit)
{
  const ReaderCase &C = GetParam ();
  Heci   H (C.Fd2);
  // The two registers hold different values so that reading the wrong one is noticed.
  H.Fwsts1 = 0x1F000245;
  H.Fwsts2 = 0x80000016;
  UINT32 Value = 0;
  ASSERT_EQ ((C.Second ? SpsMeChipsetReadFwStatus2 : SpsMeChipsetReadFwStatus1) (&Value), EFI_SUCCESS);
  EXPECT_EQ (Value, C.Second ? 0x80000016u : 0x1F000245u);
  EXPECT_FALSE (H.ReadWhileHidden);
  EXPECT_EQ (H.Fd2Writes (), C.Fd2Writes);
  EXPECT_EQ (H.Fd2, C.Fd2);
  EXPECT_EQ (H.Bridge.DebugLines (), DebugOutput (C.Second ? "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #2: 0x80000016\n"
                                                           : "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #1: 0x1f000245\n"));
}

INSTANTIATE_TEST_SUITE_P (
  Heci1, Readers,
  ::testing::Values (ReaderCase{ "Status1Visible", 0x0000, false, { 0x0000 } },
                     ReaderCase{ "Status1Hidden", 0x0002, false, { 0x0000, 0x0002 } },
                     ReaderCase{ "Status2Hidden", 0x0002, true, { 0x0000, 0x0002 } },
                     ReaderCase{ "OtherFunctionsStayHidden", 0x00F6, false, { 0x00F4, 0x00F6 } },
                     ReaderCase{ "Status2Visible", 0x0004, true, { 0x0004 } }),
  [](const ::testing::TestParamInfo<ReaderCase> &Info) { return std::string (Info.param.Name); });

TEST (SpsMeReaders, NullIsRefusedWithoutTouchingTheChipset)
{
  Heci H (0x0002);
  EXPECT_EQ (SpsMeChipsetReadFwStatus1 (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (SpsMeChipsetReadFwStatus2 (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (SpsMeGetFirmwareStatus (nullptr), EFI_INVALID_PARAMETER);
  // No access at all is allowed, so the pointer has to be checked before even the function-disable
  // register is read.
  EXPECT_TRUE (H.Bridge.Accesses ().empty ());
}

TEST (SpsMeGetFirmwareStatus, NormalOperationReadsStatusOneOnly)
{
  Heci   H (0x0002);
  UINT32 Status = 0;
  ASSERT_EQ (SpsMeGetFirmwareStatus (&Status), EFI_SUCCESS);
  EXPECT_EQ (Status, 5u);
  EXPECT_EQ (SPS_ME_FWSTS1_CURRENT_STATE (Status), SPS_ME_STATE_NORMAL);
  // Status 2 holds the recovery cause, which has no use in the normal state.
  for (const auto &A : H.Bridge.Accesses ()) {
    EXPECT_NE (A.Address, kFwsts2);
  }
  EXPECT_EQ (H.Bridge.DebugLines (),
             DebugOutput ("[SPS ME CHIPSET LIB] INFO: ME Firmware Status #1: 0x00000005\n"
                          "[SPS ME LIB] INFO: ME Firmware Status : 5\n"));
  EXPECT_EQ (H.Fd2, 0x0002);
}

TEST (SpsMeGetFirmwareStatus, RecoveryAlsoPrintsTheCause)
{
  Heci   H (0x0002);
  H.Fwsts1 = 0x00000002;
  H.Fwsts2 = 0x00000006;   // cause 3 in bits 3:1
  UINT32 Status = 0;
  ASSERT_EQ (SpsMeGetFirmwareStatus (&Status), EFI_SUCCESS);
  EXPECT_EQ (SPS_ME_FWSTS1_CURRENT_STATE (Status), SPS_ME_STATE_RECOVERY);
  // The order matters: the state in status 1 decides whether status 2 is read, and the summary
  // line comes last.
  EXPECT_EQ (H.Bridge.DebugLines (),
             DebugOutput ("[SPS ME CHIPSET LIB] INFO: ME Firmware Status #1: 0x00000002\n"
                          "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #2: 0x00000006\n"
                          "[SPS ME LIB] INFO: ME in Recovery mode. (Cause : 3)\n"
                          "[SPS ME LIB] INFO: ME Firmware Status : 2\n"));
  EXPECT_EQ (H.Fd2, 0x0002);
}

}  // namespace
