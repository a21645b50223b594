// Resets as the TPM sees them: only the INIT-only warm reset leaves it
// running; every reset with PLTRST# powers it off and on, so PCRs and the
// started state go while owners stay, and Startup(STATE) restores PCRs only
// after a saved state.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::FamilyTestName;
using testing_support::TpmBoardTest;

// Runs each kind of board reset against a started TPM and checks what is left afterwards: PCR 0,
// the started state and the owner. The helpers in ResetTest hide the command differences between
// the families, so one test body serves both. SavedStateTest reuses them to check resume with and
// without a saved state, and the last test looks at the CRB registers instead of TPM state. After
// a reset that reaches the TPM, a Startup has to come before any PCR read or ownership query.
struct ResetCase {
  Family family;
  ResetKind kind;
  bool pcr_kept;
};

class ResetTest : public TpmBoardTest, public ::testing::WithParamInterface<ResetCase> {
 protected:
  // Asks the TPM itself, so it must be started. The checks are EXPECTs because ASSERT cannot be
  // used in a function that returns a value.
  bool Owned() {
    if (tpm_->family() == Family::kTpm12) {
      const std::vector<uint8_t> r = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapProperty, wire::kCapPropOwner));
      EXPECT_EQ(wire::CodeOf(r), 0u);
      return r.size() > 14 && r[14] != 0;
    }
    const std::vector<uint8_t> r = tpm_->HostCommand(
        wire::Writer(wire::kStNoSessions, wire::kCcGetCapability).U32(wire::kCapTpmProperties).U32(wire::kPtPermanent).U32(1).Finish());
    EXPECT_EQ(wire::CodeOf(r), 0u);
    // moreData, capability, count, property, value
    return (wire::GetU32(r, wire::kHeaderSize + 13) & wire::kPermOwnerAuthSet) != 0;
  }
  // Takes the 2.0 startup type and maps it for 1.2: kSuState becomes kStState, any other value
  // kStClear. The code is returned unchecked so that callers can also expect a failure.
  uint32_t StartupCode(uint16_t type) {
    const std::vector<uint8_t> command =
        tpm_->family() == Family::kTpm12 ? wire::Tpm12Startup(type == wire::kSuState ? wire::kStState : wire::kStClear)
                                         : wire::Tpm2Startup(type);
    return wire::CodeOf(tpm_->HostCommand(command));
  }
  // Sends the command firmware issues before sleep, which is not the same as tpm_->SaveState(),
  // the call that exports the blobs. A failed ASSERT leaves only this helper; the calling test
  // goes on.
  void SaveState() {
    const std::vector<uint8_t> command = tpm_->family() == Family::kTpm12 ? wire::Tpm12Simple(wire::kOrdSaveState)
                                                                         : wire::Tpm2Shutdown(wire::kSuState);
    ASSERT_EQ(wire::CodeOf(tpm_->HostCommand(command)), 0u);
  }
};

TEST_P(ResetTest, PcrsSurviveOnlyWarmResetsAndOwnersSurviveAll) {
  const ResetCase& c = GetParam();
  Attach(c.family, Interface::kFifo, c.family == Family::kTpm12 ? Preset::kTpm12Owned : Preset::kTpm20OwnerAuth);
  StartUp();
  ASSERT_TRUE(Owned());
  Extend(0, 0x5A);
  const std::vector<uint8_t> extended = tpm_->ReadPcr(0);
  // PCR 0 has to differ from zero here, or the zero check after the reset would prove nothing.
  ASSERT_NE(extended, Zeros());

  board_.Reset(c.kind);

  if (c.pcr_kept) {
    EXPECT_EQ(tpm_->ReadPcr(0), extended) << "a warm reset does not reach the TPM";
    EXPECT_EQ(tpm_->counters().power_cycles, 0u);
  } else {
    // Has to run before the Startup below, which would hide whether the reset really cleared the
    // started state.
    EXPECT_THROW(tpm_->ReadPcr(0), std::runtime_error) << "the TPM kept its started state";
    EXPECT_EQ(StartupCode(wire::kSuClear), 0u);
    EXPECT_EQ(tpm_->ReadPcr(0), Zeros());
    EXPECT_EQ(tpm_->counters().power_cycles, 1u);
  }
  // The TPM is started on both paths by now: it never stopped after a warm reset, and the other
  // branch has sent Startup(CLEAR).
  EXPECT_TRUE(Owned());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ResetTest,
    ::testing::Values(ResetCase{Family::kTpm12, ResetKind::kWarm, true}, ResetCase{Family::kTpm12, ResetKind::kCold, false},
                      ResetCase{Family::kTpm12, ResetKind::kSleepS3, false},
                      ResetCase{Family::kTpm12, ResetKind::kPowerLoss, false},
                      ResetCase{Family::kTpm20, ResetKind::kWarm, true}, ResetCase{Family::kTpm20, ResetKind::kCold, false},
                      ResetCase{Family::kTpm20, ResetKind::kSleepS3, false},
                      ResetCase{Family::kTpm20, ResetKind::kPowerLoss, false}),
    [](const auto& info) {
      std::string kind = ResetKindName(info.param.kind);
      // gtest accepts only letters, digits and underscores in test names. The cast is needed
      // because isalnum is undefined for negative char values.
      std::erase_if(kind, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
      return FamilyTestName(info.param.family) + "_" + kind;
    });

// A type of its own keeps this test out of the Kinds instantiation. Only the family of each
// ResetCase is read here.
class SavedStateTest : public ResetTest {};

TEST_P(SavedStateTest, StartupStateRestoresPcrsOnlyAfterASave) {
  Attach(GetParam().family);
  StartUp();
  Extend(0, 0x11);
  const std::vector<uint8_t> extended = tpm_->ReadPcr(0);
  SaveState();
  board_.Reset(ResetKind::kSleepS3);
  EXPECT_EQ(StartupCode(wire::kSuState), 0u);
  EXPECT_EQ(tpm_->ReadPcr(0), extended);

  // No save before the next resume: Startup(STATE) fails, CLEAR works.
  board_.Reset(ResetKind::kSleepS3);
  EXPECT_NE(StartupCode(wire::kSuState), 0u);
  // Another power cycle gives CLEAR an unstarted TPM, whatever the refused STATE left behind.
  board_.Reset(ResetKind::kCold);
  EXPECT_EQ(StartupCode(wire::kSuClear), 0u);
  EXPECT_EQ(tpm_->ReadPcr(0), Zeros());
}

INSTANTIATE_TEST_SUITE_P(Families, SavedStateTest,
                         ::testing::Values(ResetCase{Family::kTpm12, ResetKind::kSleepS3, false},
                                           ResetCase{Family::kTpm20, ResetKind::kSleepS3, false}),
                         [](const auto& info) { return FamilyTestName(info.param.family); });

TEST_F(TpmBoardTest, ResetReturnsTheFrontEndToPowerOn) {
  Attach(Family::kTpm20, Interface::kCrb);
  RegisterDriver driver(board_, Interface::kCrb);
  ASSERT_EQ(driver.RequestLocality(), RegisterDriver::Result::kOk);
  Wr(crb::kCtrlReq, crb::kReqCmdReady, 4);
  // Shows that the interface has left idle, so the idle status read after the reset can only come
  // from the reset.
  ASSERT_EQ(Rd(crb::kCtrlSts, 4), 0u);
  board_.Reset(ResetKind::kCold);
  EXPECT_EQ(Rd(crb::kCtrlSts, 4), crb::kStsIdle);
  EXPECT_EQ(Rd(crb::kLocState, 4) & crb::kLocStateAssigned, 0u);
}

}  // namespace
}  // namespace board::tpm
