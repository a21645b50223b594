// Injected faults as a driver meets them: a command that never completes,
// a burst count stuck at 0, a locality never granted, a fatal CRB status,
// a chosen response tag or length.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::TpmBoardTest;

struct FaultCase {
  const char* name;
  Family family;
  Interface interface;
  // Initialised as kind, value, skip. Kinds that need no value leave the rest out.
  Fault fault;
  RegisterDriver::Result result;  // of the first Submit
  uint16_t tag;                   // of its response when it succeeds
  uint32_t size;
};

class FaultTest : public TpmBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, DriverSeesTheFaultAndTheTpmRecoversWhenItIsCleared) {
  const FaultCase& c = GetParam();
  TpmConfig config;
  config.family = c.family;
  config.interface = c.interface;
  config.fault = c.fault;
  Attach(config);
  RegisterDriver driver(board_, c.interface);
  std::vector<uint8_t> response;
  // Virtual time, so the cases that time out do not wait 100 ms for real.
  const uint64_t limit = 100 * kNsPerMs;
  // The streamed operands are evaluated only when the comparison fails, so a passing case submits
  // exactly once here. That matters for the case with skip 1, where a second Submit would meet the
  // fault.
  EXPECT_EQ(driver.Submit(StartupCommand(), &response, limit), c.result) << ResultName(driver.Submit(StartupCommand(), &response, limit));
  if (c.result == RegisterDriver::Result::kOk) {
    EXPECT_EQ(wire::TagOf(response), c.tag) << wire::Hex(response);
    EXPECT_EQ(wire::SizeOf(response), c.size) << wire::Hex(response);
  }
  tpm_->ClearFaults();
  // Must hold for the never-completing cases too, whose command has no clock event that could end
  // it.
  EXPECT_FALSE(tpm_->command_in_flight());
  ASSERT_EQ(driver.Submit(StartupCommand(), &response, limit), RegisterDriver::Result::kOk);
  // Whether the first Startup reached the TPM depends on the fault. A changed tag or length is
  // patched in after the engine has run, so the TPM is already started and answers with this code;
  // a command that never completed leaves it unstarted and the answer is 0.
  const uint32_t started = c.family == Family::kTpm12 ? wire::kTpm12InvalidPostInit : wire::kRcInitialize;
  EXPECT_TRUE(wire::CodeOf(response) == 0 || wire::CodeOf(response) == started) << wire::Hex(response);
}

// A length of 4 is less than the 10-byte header, so the driver reports a device error, while
// 0x1000 is more than it will accept and gives kBufferTooSmall. In the last row skip is 1, so the
// first Submit only uses up the skip and its response keeps its true length of 10, not 11. Rows
// that do not expect kOk leave tag and size at 0 because the test does not look at them.
const FaultCase kFaultCases[] = {
    {"NeverCompletesFifo12", Family::kTpm12, Interface::kFifo, {FaultKind::kNeverCompletes}, RegisterDriver::Result::kTimeout, 0, 0},
    {"NeverCompletesFifo20", Family::kTpm20, Interface::kFifo, {FaultKind::kNeverCompletes}, RegisterDriver::Result::kTimeout, 0, 0},
    {"NeverCompletesCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kNeverCompletes}, RegisterDriver::Result::kTimeout, 0, 0},
    {"BurstStuckFifo12", Family::kTpm12, Interface::kFifo, {FaultKind::kBurstStuckZero}, RegisterDriver::Result::kDeviceError, 0, 0},
    {"BurstStuckFifo20", Family::kTpm20, Interface::kFifo, {FaultKind::kBurstStuckZero}, RegisterDriver::Result::kDeviceError, 0, 0},
    {"LocalityFifo12", Family::kTpm12, Interface::kFifo, {FaultKind::kLocalityNeverGranted}, RegisterDriver::Result::kTimeout, 0, 0},
    {"LocalityCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kLocalityNeverGranted}, RegisterDriver::Result::kTimeout, 0, 0},
    {"FatalCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kFatalStatus}, RegisterDriver::Result::kDeviceError, 0, 0},
    {"ResponseTagFifo20", Family::kTpm20, Interface::kFifo, {FaultKind::kResponseTag, 0x00C4}, RegisterDriver::Result::kOk, 0x00C4, 10},
    {"ResponseTagCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kResponseTag, 0x8002}, RegisterDriver::Result::kOk, 0x8002, 10},
    {"ResponseLengthShortCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kResponseLength, 4}, RegisterDriver::Result::kDeviceError, 0, 0},
    {"ResponseLengthLongCrb", Family::kTpm20, Interface::kCrb, {FaultKind::kResponseLength, 0x1000}, RegisterDriver::Result::kBufferTooSmall, 0, 0},
    {"ResponseLengthAfterOneFifo12", Family::kTpm12, Interface::kFifo, {FaultKind::kResponseLength, 11, 1}, RegisterDriver::Result::kOk, 0x00C4, 10},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO response whose length field claims more than the TPM has: the
// burst count runs out and a bounded reader gives up.
TEST_F(TpmBoardTest, LongerLengthThanTheResponseRunsTheBurstCountDry) {
  TpmConfig config;
  config.family = Family::kTpm20;
  config.fault = {FaultKind::kResponseLength, 64};
  Attach(config);
  RegisterDriver driver(board_, Interface::kFifo);
  std::vector<uint8_t> response;
  EXPECT_EQ(driver.Submit(StartupCommand(), &response, kNsPerSecond), RegisterDriver::Result::kDeviceError);
  // The driver keeps what it did receive: the 10 real bytes of the 64 claimed.
  EXPECT_EQ(response.size(), 10u);
}

TEST_F(TpmBoardTest, NeverCompletingCommandStillEndsAtAReset) {
  TpmConfig config;
  config.family = Family::kTpm20;
  config.interface = Interface::kCrb;
  config.fault = {FaultKind::kNeverCompletes};
  Attach(config);
  RegisterDriver driver(board_, Interface::kCrb);
  ASSERT_EQ(driver.RequestLocality(), RegisterDriver::Result::kOk);
  ASSERT_EQ(driver.Send(StartupCommand()), RegisterDriver::Result::kOk);
  // A hanging command has no event scheduled, so no amount of time can finish it, and only the
  // reset below ends it.
  Advance(kNsPerSecond * 60);
  EXPECT_TRUE(tpm_->command_in_flight());
  board_.Reset(ResetKind::kCold);
  EXPECT_FALSE(tpm_->command_in_flight());
  // The reset drops the command through the abort path, so it is counted there and not as
  // cancelled.
  EXPECT_EQ(tpm_->counters().aborted, 1u);
}

}  // namespace
}  // namespace board::tpm
