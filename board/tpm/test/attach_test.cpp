// Attaching the TPM: no TPM floats, one live TPM per process, interfaces
// and families that go together.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::TpmBoardTest;

TEST_F(TpmBoardTest, NoTpmLeavesTheRangeFloating) {
  Attach(Family::kNone);
  EXPECT_EQ(Rd(fifo::kAccess), 0xFFu);
  EXPECT_EQ(Rd(fifo::kSts, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Rd(fifo::kInterfaceId, 4), 0xFFFFFFFFu);
  // The host channel has no TPM to talk to either, and reports that by throwing, not by returning
  // floating bytes.
  EXPECT_THROW(tpm_->HostCommand(wire::Tpm2Startup(wire::kSuClear)), std::logic_error);
  RegisterDriver driver(board_);
  EXPECT_EQ(driver.RequestLocality(), RegisterDriver::Result::kNoTpm);
}

TEST_F(TpmBoardTest, OtherLocalitiesFloat) {
  Attach(Family::kTpm20);
  EXPECT_NE(Rd(fifo::kAccess), 0xFFu);
  // Each locality has its own 0x1000-byte page, so locality 1 is probed at 0x1000 plus the
  // register offset and locality 4 at 0x4000.
  for (uint32_t locality = 1; locality <= 4; ++locality) {
    EXPECT_EQ(Rd(locality * 0x1000 + fifo::kAccess), 0xFFu) << "locality " << locality;
  }
}

TEST_F(TpmBoardTest, SecondLiveTpmIsRefusedAndTheNextMayChooseTheOtherFamily) {
  Attach(Family::kTpm20);
  Board other;
  // Caught by hand instead of with EXPECT_THROW because the message text is checked as well.
  try {
    TpmConfig config;
    config.family = Family::kTpm12;
    AttachTpm(other, config);
    FAIL() << "a second TPM was attached";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("one TPM per process"), std::string::npos) << error.what();
  }
  // The refused attach left the first one working.
  StartUp();
  // The live TPM must be destroyed before the next attach, or that attach would be refused like
  // the one above.
  tpm_.reset();
  Attach(Family::kTpm12);
  StartUp();
  EXPECT_EQ(tpm_->ReadPcr(0), Zeros());
}

TEST_F(TpmBoardTest, CrbBelongsToTpm20) {
  EXPECT_THROW(Attach(Family::kTpm12, Interface::kCrb), std::invalid_argument);
  // Nothing was claimed by the refused attach.
  Attach(Family::kTpm12);
  // All ones is what a TPM 1.2 gives here, so the second attach did take the range with the family
  // asked for.
  EXPECT_EQ(Rd(fifo::kInterfaceId, 4), 0xFFFFFFFFu);
}

TEST_F(TpmBoardTest, PresetOfTheOtherFamilyIsRefused) {
  EXPECT_THROW(Attach(Family::kTpm20, Interface::kFifo, Preset::kTpm12Owned), std::invalid_argument);
  EXPECT_THROW(Attach(Family::kTpm12, Interface::kFifo, Preset::kTpm20OwnerAuth), std::invalid_argument);
}

TEST_F(TpmBoardTest, HostChannelWaitsForTheFirmwareCommand) {
  Attach(Family::kTpm20, Interface::kCrb);
  RegisterDriver driver(board_);
  ASSERT_EQ(driver.RequestLocality(), RegisterDriver::Result::kOk);
  ASSERT_EQ(driver.Send(wire::Tpm2Startup(wire::kSuClear)), RegisterDriver::Result::kOk);
  // Send returns once the command is started, and its delay has not yet passed, so the host
  // channel has to refuse PCR reads until Receive has let the command finish.
  ASSERT_TRUE(tpm_->command_in_flight());
  EXPECT_THROW(tpm_->ReadPcr(0), std::logic_error);
  std::vector<uint8_t> response;
  ASSERT_EQ(driver.Receive(&response), RegisterDriver::Result::kOk);
  EXPECT_EQ(wire::CodeOf(response), 0u);
  EXPECT_EQ(tpm_->ReadPcr(0), Zeros());
}

}  // namespace
}  // namespace board::tpm
