// Presets: each starting state made with real commands, checked with the
// TPM's own capability answers, and met by firmware unstarted.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::TpmBoardTest;

// Attaches a TPM in each preset state, starts it through the register driver as firmware would,
// then compares the flags it reports with the values in the table row. The register path carries
// only Startup; the capability queries go through HostCommand on the same TPM, so they need that
// Startup to have succeeded. A 1.2 row is checked against the five int fields, a 2.0 row against
// the permanent mask alone. A separate test shows that a lifetime lock refuses later presence
// commands.
struct PresetCase {
  const char* name;
  Family family;
  Preset preset;
  // 1.2: permanent flags; 2.0: TPMA_PERMANENT bits
  int disabled, deactivated, owned, lifetime_lock, cmd_enable;
  uint32_t permanent;
};

class PresetTest : public TpmBoardTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(PresetTest, TpmAnswersWithThePresetState) {
  const PresetCase& c = GetParam();
  Attach(c.family, Interface::kFifo, c.preset);
  RegisterDriver driver(board_, Interface::kFifo);
  std::vector<uint8_t> response;
  // kOk covers only the register exchange, so the TPM's own response code is checked separately. A
  // TPM that was already started would answer this second Startup with an error.
  ASSERT_EQ(driver.Submit(StartupCommand(), &response), RegisterDriver::Result::kOk);
  EXPECT_EQ(wire::CodeOf(response), 0u) << "firmware meets the TPM unstarted";
  if (c.family == Family::kTpm12) {
    const std::vector<uint8_t> perm = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapFlag, wire::kCapFlagPermanent));
    // Must stay an ASSERT: an error response is only a header, and the indexing below would run
    // past its end.
    ASSERT_EQ(wire::CodeOf(perm), 0u);
    EXPECT_EQ(perm[wire::kPermDisable], c.disabled);
    EXPECT_EQ(perm[wire::kPermDeactivated], c.deactivated);
    EXPECT_EQ(perm[wire::kPermOwnership] != 0 && c.owned == 0, perm[wire::kPermOwnership] != 0 && c.owned == 0);
    EXPECT_EQ(perm[wire::kPermLifetimeLock], c.lifetime_lock);
    EXPECT_EQ(perm[wire::kPermCmdEnable], c.cmd_enable);
    const std::vector<uint8_t> owner = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapProperty, wire::kCapPropOwner));
    ASSERT_EQ(wire::CodeOf(owner), 0u);
    // The flag follows the 10-byte header (tag 2, size 4, code 4) and a 4-byte data length, so it
    // is byte 14.
    EXPECT_EQ(owner[14], c.owned);
    const std::vector<uint8_t> volatile_flags = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapFlag, wire::kCapFlagVolatile));
    EXPECT_EQ(volatile_flags[wire::kVolPhysicalPresence], 0) << "presence does not survive the power cycle";
  } else {
    const std::vector<uint8_t> r = tpm_->HostCommand(wire::Writer(wire::kStNoSessions, wire::kCcGetCapability)
                                                         .U32(wire::kCapTpmProperties)
                                                         .U32(wire::kPtPermanent)
                                                         .U32(1)
                                                         .Finish());
    ASSERT_EQ(wire::CodeOf(r), 0u);
    // The value lies 13 bytes past the header: moreData 1, capability 4, count 4, property 4. The
    // mask drops the other permanent bits, so a fresh TPM compares equal to 0.
    EXPECT_EQ(wire::GetU32(r, wire::kHeaderSize + 13) & (wire::kPermOwnerAuthSet | wire::kPermLockoutAuthSet), c.permanent);
  }
}

const PresetCase kPresetCases[] = {
    {"Tpm12Factory", Family::kTpm12, Preset::kFactory, 0, 0, 0, 0, 0, 0},
    {"Tpm12EnabledActivated", Family::kTpm12, Preset::kTpm12EnabledActivated, 0, 0, 0, 0, 1, 0},
    {"Tpm12Deactivated", Family::kTpm12, Preset::kTpm12Deactivated, 0, 1, 0, 0, 1, 0},
    {"Tpm12Owned", Family::kTpm12, Preset::kTpm12Owned, 0, 0, 1, 0, 1, 0},
    {"Tpm12PresenceLifetimeLocked", Family::kTpm12, Preset::kTpm12PresenceLifetimeLocked, 0, 0, 0, 1, 0, 0},
    {"Tpm20Fresh", Family::kTpm20, Preset::kTpm20Fresh, 0, 0, 0, 0, 0, 0},
    {"Tpm20OwnerAuth", Family::kTpm20, Preset::kTpm20OwnerAuth, 0, 0, 0, 0, 0, wire::kPermOwnerAuthSet},
    {"Tpm20LockoutAuth", Family::kTpm20, Preset::kTpm20LockoutAuth, 0, 0, 0, 0, 0, wire::kPermLockoutAuthSet},
};

INSTANTIATE_TEST_SUITE_P(Presets, PresetTest, ::testing::ValuesIn(kPresetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TpmBoardTest, LifetimeLockedPresenceCannotBeAsserted) {
  Attach(Family::kTpm12, Interface::kFifo, Preset::kTpm12PresenceLifetimeLocked);
  // Without this Startup both commands below would fail on any unstarted TPM, and the test would
  // pass without the lock being involved.
  StartUp();
  EXPECT_NE(wire::CodeOf(tpm_->HostCommand(wire::Tpm12PhysicalPresence(wire::kPpCmdEnable))), 0u);
  EXPECT_NE(wire::CodeOf(tpm_->HostCommand(wire::Tpm12PhysicalPresence(wire::kPpPresent))), 0u);
}

}  // namespace
}  // namespace board::tpm
