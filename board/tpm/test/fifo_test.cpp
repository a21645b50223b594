// FIFO front end against the TPM profile, for both families: locality,
// the command-ready / reception / execution / completion states, burst
// counts, expect, dataAvail, response retry, abort and the writes the
// profile drops.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::FamilyTestName;
using testing_support::TpmBoardTest;

class FifoTest : public TpmBoardTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override { Attach(GetParam()); }
  uint8_t Sts() { return static_cast<uint8_t>(Rd(fifo::kSts)); }
  // The burst count is a 16-bit field in bytes 1 and 2 of the status register, low byte first.
  uint16_t Burst() { return static_cast<uint16_t>(Rd(fifo::kSts + 1) | (Rd(fifo::kSts + 2) << 8)); }
  // The locality must come first, because a status write without it is dropped. Call this from
  // idle only: after a completed command the first commandReady merely returns to idle, and the
  // assertion would fail.
  void Ready() {
    Wr(fifo::kAccess, fifo::kAccessRequestUse);
    Wr(fifo::kSts, fifo::kStsCommandReady);
    ASSERT_TRUE(Sts() & fifo::kStsCommandReady);
  }
  void Fill(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) Wr(fifo::kDataFifo, b);
  }
  // Reads until dataAvail clears. The cap of 8192 bytes ends the loop even if the bit never does.
  std::vector<uint8_t> Drain() {
    std::vector<uint8_t> out;
    while ((Sts() & fifo::kStsDataAvail) != 0 && out.size() < 8192) out.push_back(static_cast<uint8_t>(Rd(fifo::kDataFifo)));
    return out;
  }
  // Ready, command in, go, wait out the delay, response out.
  std::vector<uint8_t> Run(std::span<const uint8_t> command) {
    Ready();
    Fill(command);
    Wr(fifo::kSts, fifo::kStsGo);
    // The command finishes only as virtual time passes. Without this step Drain would find
    // dataAvail clear and return nothing.
    Advance(tpm_->config().default_delay_ns);
    return Drain();
  }
};

TEST_P(FifoTest, LocalityMustBeActiveForStatusAndData) {
  EXPECT_EQ(Rd(fifo::kAccess), fifo::kAccessValid | fifo::kAccessEstablishment);
  EXPECT_EQ(Sts(), 0xFF);
  Wr(fifo::kSts, fifo::kStsCommandReady);  // dropped: no locality
  Wr(fifo::kAccess, fifo::kAccessRequestUse);
  EXPECT_EQ(Rd(fifo::kAccess), fifo::kAccessValid | fifo::kAccessActiveLocality | fifo::kAccessEstablishment);
  EXPECT_EQ(Sts() & fifo::kStsCommandReady, 0) << "the write without locality was taken";
  EXPECT_TRUE(Sts() & fifo::kStsValid);
  Wr(fifo::kAccess, fifo::kAccessActiveLocality);  // relinquish
  EXPECT_EQ(Rd(fifo::kAccess) & fifo::kAccessActiveLocality, 0u);
  EXPECT_EQ(Rd(fifo::kDataFifo), 0xFFu);
}

TEST_P(FifoTest, ExpectHoldsUntilParamSizeBytesAreIn) {
  Ready();
  EXPECT_EQ(Sts() & fifo::kStsExpect, 0) << "ready state expects nothing yet";
  EXPECT_EQ(Burst(), tpm_->config().burst_count);
  const std::vector<uint8_t> command = StartupCommand();
  Fill(std::span(command).first(5));
  // The size field occupies bytes 2 to 5, so after five bytes the total is not yet known and
  // expect has to stay set.
  EXPECT_TRUE(Sts() & fifo::kStsExpect);
  EXPECT_EQ(Sts() & fifo::kStsCommandReady, 0);
  Wr(fifo::kSts, fifo::kStsGo);  // too early: dropped
  // Ten times the delay is ample for the command to have run if the early GO had been taken.
  Advance(10 * tpm_->config().default_delay_ns);
  EXPECT_FALSE(tpm_->command_in_flight());
  EXPECT_EQ(tpm_->counters().commands, 0u);
  Fill(std::span(command).subspan(5));
  EXPECT_EQ(Sts() & fifo::kStsExpect, 0);
  EXPECT_EQ(Burst(), 0) << "a complete command takes no more bytes";
  Wr(fifo::kDataFifo, 0xEE);  // data while expect is clear: dropped
  Wr(fifo::kSts, fifo::kStsGo);
  EXPECT_TRUE(tpm_->command_in_flight());
  Advance(tpm_->config().default_delay_ns);
  const std::vector<uint8_t> response = Drain();
  EXPECT_EQ(wire::CodeOf(response), 0u) << wire::Hex(response);
}

TEST_P(FifoTest, ResponseArrivesOnTheVirtualClockInBursts) {
  StartUp();
  Ready();
  // Each family gets a command with a response of known length: a PCR read gives a 10-byte header
  // and a 20-byte digest, 30 bytes; GetRandom gives the header, a 2-byte count and 48 bytes, 60.
  const std::vector<uint8_t> command =
      GetParam() == Family::kTpm12 ? wire::Writer(wire::kTagRquCommand, wire::kOrdPcrRead).U32(0).Finish()
                                   : wire::Writer(wire::kStNoSessions, wire::kCcGetRandom).U16(48).Finish();
  Fill(command);
  Wr(fifo::kSts, fifo::kStsGo);
  Advance(tpm_->config().default_delay_ns - 2000);
  // The read itself costs the read quantum (1 us): still 1 us short.
  EXPECT_EQ(Sts() & fifo::kStsDataAvail, 0);
  Advance(1000);
  ASSERT_TRUE(Sts() & fifo::kStsDataAvail);
  const size_t expected = GetParam() == Family::kTpm12 ? 30 : 60;
  // The burst count is what is left of the response, capped at the configured burst.
  EXPECT_EQ(Burst(), std::min<size_t>(expected, tpm_->config().burst_count));
  std::vector<uint8_t> first;
  // Ten bytes make up the header, just enough for SizeOf to read the declared length.
  for (int i = 0; i < 10; ++i) first.push_back(static_cast<uint8_t>(Rd(fifo::kDataFifo)));
  EXPECT_EQ(wire::SizeOf(first), expected);
  // Follows the read position: 20 or 50 bytes remain after the header, before the cap is applied.
  EXPECT_EQ(Burst(), std::min<size_t>(expected - 10, tpm_->config().burst_count));
  std::vector<uint8_t> rest = Drain();
  EXPECT_EQ(rest.size(), expected - 10);
  EXPECT_EQ(Burst(), 0);
  EXPECT_EQ(Rd(fifo::kDataFifo), 0xFFu) << "reads past the response";
  // Response retry starts the response again.
  Wr(fifo::kSts, fifo::kStsResponseRetry);
  std::vector<uint8_t> again = Drain();
  // The full length, not just the unread part, shows that retry moves the read position back to
  // the start.
  ASSERT_EQ(again.size(), expected);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), again.begin()));
  // commandReady ends the command: idle, then ready again on request.
  Wr(fifo::kSts, fifo::kStsCommandReady);
  EXPECT_EQ(Sts() & (fifo::kStsCommandReady | fifo::kStsDataAvail), 0);
  Wr(fifo::kSts, fifo::kStsCommandReady);
  EXPECT_TRUE(Sts() & fifo::kStsCommandReady);
}

TEST_P(FifoTest, WideFifoAccessesMoveSeveralBytes) {
  Ready();
  const std::vector<uint8_t> command = StartupCommand();  // 12 bytes
  for (size_t i = 0; i < command.size(); i += 4) {
    // The lowest byte of a wide write enters the FIFO first, so the command is packed in that
    // order. The last byte is widened before the shift because shifting it by 24 as an int could
    // reach the sign bit. The 12 bytes divide evenly by 4, which keeps i + 3 in range.
    Wr(fifo::kDataFifo, command[i] | command[i + 1] << 8 | command[i + 2] << 16 | static_cast<uint64_t>(command[i + 3]) << 24, 4);
  }
  EXPECT_EQ(Sts() & fifo::kStsExpect, 0);
  Wr(fifo::kSts, fifo::kStsGo);
  Advance(tpm_->config().default_delay_ns);
  const uint32_t head = static_cast<uint32_t>(Rd(fifo::kDataFifo, 4));
  // The tag is big-endian on the wire but arrives in the low bytes of the read: 00 C4 reads as
  // 0xC400 and 80 01 as 0x0180.
  EXPECT_EQ(head & 0xFFFF, GetParam() == Family::kTpm12 ? 0xC400u : 0x0180u);
}

TEST_P(FifoTest, CommandReadyAbortsReceptionAndExecution) {
  Ready();
  const std::vector<uint8_t> command = StartupCommand();
  // Seven bytes take in the size field but not the whole 12-byte command, so the TPM is still in
  // reception.
  Fill(std::span(command).first(7));
  Wr(fifo::kSts, fifo::kStsCommandReady);  // abort in reception
  // The abort leads to idle, not to ready, which is why a second commandReady is written before
  // the command is sent again.
  EXPECT_EQ(Sts() & (fifo::kStsCommandReady | fifo::kStsExpect), 0);
  Wr(fifo::kSts, fifo::kStsCommandReady);
  Fill(command);
  Wr(fifo::kSts, fifo::kStsGo);
  ASSERT_TRUE(tpm_->command_in_flight());
  Wr(fifo::kSts, fifo::kStsCommandReady);  // abort in execution
  EXPECT_FALSE(tpm_->command_in_flight());
  Advance(10 * tpm_->config().default_delay_ns);
  EXPECT_EQ(Sts() & fifo::kStsDataAvail, 0);
  // Only the abort in execution counts. The one in reception came before GO, when the command unit
  // had nothing running to drop.
  EXPECT_EQ(tpm_->counters().aborted, 1u);
  EXPECT_EQ(tpm_->counters().commands, 0u) << "the aborted command ran";
  // The TPM was never started: a fresh Startup succeeds.
  EXPECT_EQ(wire::CodeOf(Run(command)), 0u);
}

TEST_P(FifoTest, DataOutsideReadyAndReceptionIsDropped) {
  Wr(fifo::kAccess, fifo::kAccessRequestUse);
  Fill(StartupCommand());  // idle: dropped
  EXPECT_EQ(Sts() & fifo::kStsExpect, 0);
  Wr(fifo::kSts, fifo::kStsGo);
  EXPECT_FALSE(tpm_->command_in_flight());
}

TEST_P(FifoTest, DelayFollowsTheOrdinal) {
  // Only one TPM may be live, so the one from SetUp is released before attaching with the changed
  // delay.
  tpm_.reset();
  TpmConfig config;
  config.family = GetParam();
  const uint32_t startup = GetParam() == Family::kTpm12 ? wire::kOrdStartup : wire::kCcStartup;
  // The key is the command code at byte 6 of the command, just after tag and size. Commands
  // without an entry use the default delay.
  config.delay_ns[startup] = 50 * kNsPerMs;
  Attach(config);
  Ready();
  Fill(StartupCommand());
  Wr(fifo::kSts, fifo::kStsGo);
  // Stops 1 ms short of the delay, so the check fails if the default delay was used in place of
  // the entry and was shorter than 49 ms.
  Advance(49 * kNsPerMs);
  EXPECT_EQ(Sts() & fifo::kStsDataAvail, 0);
  Advance(1 * kNsPerMs);
  EXPECT_TRUE(Sts() & fifo::kStsDataAvail);
}

TEST_P(FifoTest, InterfaceIdentifierTellsTheFamily) {
  Wr(fifo::kAccess, fifo::kAccessRequestUse);
  if (GetParam() == Family::kTpm12) {
    EXPECT_EQ(Rd(fifo::kInterfaceId, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Rd(fifo::kInterfaceId) & 0x0F, 0x0Fu);
    EXPECT_EQ(Rd(fifo::kSts + 3), 0u);
  } else {
    EXPECT_EQ(Rd(fifo::kInterfaceId) & 0x0F, 0u);
    // Bits 26 and 27 of the 32-bit register lie in its top byte, which reads as 0 on a TPM 1.2.
    EXPECT_EQ((Rd(fifo::kSts, 4) >> 26) & 3, 1u) << "tpmFamily";
  }
  EXPECT_EQ(Rd(fifo::kDidVid, 4), (static_cast<uint32_t>(kDeviceId) << 16) | kVendorId);
}

INSTANTIATE_TEST_SUITE_P(Families, FifoTest, ::testing::Values(Family::kTpm12, Family::kTpm20),
                         [](const auto& info) { return FamilyTestName(info.param); });

TEST_F(TpmBoardTest, Fifo20CommandCancelEndsWithCanceled) {
  Attach(Family::kTpm20);
  RegisterDriver driver(board_, Interface::kFifo);
  ASSERT_EQ(driver.RequestLocality(), RegisterDriver::Result::kOk);
  ASSERT_EQ(driver.Send(wire::Tpm2Startup(wire::kSuClear)), RegisterDriver::Result::kOk);
  // A single-byte write to the top status byte reaches the cancel bit without touching
  // commandReady or GO in the lowest byte.
  Wr(fifo::kSts + 3, fifo::kSts3CommandCancel);
  std::vector<uint8_t> response;
  // Cancelling yields a complete response, so Receive succeeds, and the cancellation shows only in
  // the response code.
  ASSERT_EQ(driver.Receive(&response), RegisterDriver::Result::kOk);
  EXPECT_EQ(response, wire::HeaderOnly(wire::kStNoSessions, wire::kRcCanceled));
  driver.End();
  // The cancelled Startup never ran.
  EXPECT_THROW(tpm_->ReadPcr(0), std::runtime_error);
}

TEST_F(TpmBoardTest, Tpm20AnswersATpm12StartupWithBadTag) {
  Attach(Family::kTpm20);
  RegisterDriver driver(board_, Interface::kFifo);
  std::vector<uint8_t> response;
  ASSERT_EQ(driver.Submit(wire::Tpm12Startup(wire::kStClear), &response), RegisterDriver::Result::kOk);
  // The answer has a TPM 1.2 response tag although the TPM is a 2.0, so a caller probing for the
  // family has to look at the code and not just the tag.
  EXPECT_EQ(response, wire::HeaderOnly(wire::kTagRspCommand, wire::kRcBadTag));
}

}  // namespace
}  // namespace board::tpm
