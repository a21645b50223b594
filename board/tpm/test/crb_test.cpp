// CRB front end against the TPM profile: locality, idle and ready, start,
// cancel, goIdle, the writes it drops, and the identifier the firmware's detection
// reads.
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::TpmBoardTest;

class CrbTest : public TpmBoardTest {
 protected:
  void SetUp() override { Attach(Family::kTpm20, Interface::kCrb); }
  uint32_t Reg(uint32_t offset) { return static_cast<uint32_t>(Rd(offset, 4)); }
  void Set(uint32_t offset, uint32_t value) { Wr(offset, value, 4); }
  // ASSERT_EQ returns only from this helper, so a failure here is recorded but the calling test
  // carries on.
  void Locality() {
    Set(crb::kLocCtrl, crb::kLocCtrlRequest);
    // Bits 2 to 4 hold the number of the active locality, so including 0x1C in the mask also
    // demands that it is locality 0.
    ASSERT_EQ(Reg(crb::kLocState) & (crb::kLocStateAssigned | 0x1C), crb::kLocStateAssigned);
  }
  void Load(std::span<const uint8_t> command) {
    for (size_t i = 0; i < command.size(); ++i) Wr(crb::kDataBuffer + static_cast<uint32_t>(i), command[i]);
  }
  std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(Rd(crb::kDataBuffer + static_cast<uint32_t>(i))));
    return out;
  }
};

TEST_F(CrbTest, IdentifiesAsCrbAndFailsATpm12LocalityRequest) {
  const uint64_t id = Rd(crb::kIntfId, 8);
  EXPECT_EQ(id & 0x0F, 1u) << "interface type";
  EXPECT_EQ((id >> 4) & 0x0F, 1u) << "interface version";
  EXPECT_TRUE(id & (1u << 14)) << "CapCRB";
  EXPECT_EQ(Reg(crb::kCmdSize), kCrbBufferSize);
  EXPECT_EQ(Reg(crb::kCmdLaddr), kTpmBase + kCrbBufferOffset);
  EXPECT_EQ(Rd(crb::kRspAddr, 8), kTpmBase + kCrbBufferOffset);
  // A TPM 1.2 driver writes requestUse to TPM_ACCESS and waits for
  // tpmRegValidSts and activeLocality: offset 0 is TPM_LOC_STATE_0 here.
  EXPECT_NE(Rd(0), 0xFFu) << "a TPM is present";
  Wr(0, fifo::kAccessRequestUse);
  Advance(kNsPerMs);
  // Both bits of 0xA0 must be set for a TPM 1.2 driver to see its locality granted. One of them
  // alone, such as the valid bit, must not be enough.
  EXPECT_NE(Rd(0) & 0xA0, 0xA0u);
}

TEST_F(CrbTest, ControlNeedsTheLocality) {
  EXPECT_EQ(Reg(crb::kLocState), crb::kLocStateValid | crb::kLocStateEstablished);
  EXPECT_EQ(Reg(crb::kCtrlSts), crb::kStsIdle);
  Set(crb::kCtrlReq, crb::kReqCmdReady);  // dropped
  EXPECT_EQ(Reg(crb::kCtrlSts), crb::kStsIdle);
  Locality();
  EXPECT_EQ(Reg(crb::kLocSts), crb::kLocStsGranted);
  Set(crb::kCtrlReq, crb::kReqCmdReady);
  EXPECT_EQ(Reg(crb::kCtrlSts), 0u);
  EXPECT_EQ(Reg(crb::kCtrlReq), 0u) << "request bits clear themselves";
  Set(crb::kLocCtrl, crb::kLocCtrlRelinquish);
  EXPECT_EQ(Reg(crb::kLocState) & crb::kLocStateAssigned, 0u);
  Set(crb::kCtrlReq, crb::kReqGoIdle);  // dropped again
  // Had goIdle been taken, this would read kStsIdle. The zero also shows that giving up the
  // locality does not itself return the interface to idle.
  EXPECT_EQ(Reg(crb::kCtrlSts), 0u);
}

TEST_F(CrbTest, StartRunsTheBufferOnlyWhenReady) {
  Locality();
  const std::vector<uint8_t> command = wire::Tpm2Startup(wire::kSuClear);
  Load(command);  // idle: the buffer takes nothing
  // A load that had been taken would show the command's tag here, 0x80 0x01.
  EXPECT_EQ(Buffer(2), std::vector<uint8_t>({0, 0}));
  Set(crb::kCtrlStart, 1);  // START while idle: dropped
  EXPECT_EQ(Reg(crb::kCtrlStart), 0u);
  EXPECT_FALSE(tpm_->command_in_flight());

  Set(crb::kCtrlReq, crb::kReqCmdReady);
  Load(command);
  Set(crb::kCtrlStart, 1);
  EXPECT_EQ(Reg(crb::kCtrlStart), 1u);
  // Twelve bytes would cover the whole Startup command.
  Load(std::vector<uint8_t>(12, 0xEE));  // running: the buffer takes nothing
  Set(crb::kCtrlReq, crb::kReqGoIdle);   // running: goIdle waits
  // The later START works without another cmdReady, so this goIdle does not take effect when the
  // command completes either.
  EXPECT_EQ(Reg(crb::kCtrlSts), 0u);
  Advance(tpm_->config().default_delay_ns);
  EXPECT_EQ(Reg(crb::kCtrlStart), 0u);
  EXPECT_EQ(Buffer(10), wire::HeaderOnly(wire::kStNoSessions, 0));
  // Still ready: a second command without cmdReady.
  Load(wire::Writer(wire::kStNoSessions, wire::kCcGetRandom).U16(16).Finish());
  Set(crb::kCtrlStart, 1);
  Advance(tpm_->config().default_delay_ns);
  // GetRandom for 16 bytes gives a 10-byte header, a 2-byte count and the 16 bytes, 28 in all.
  const std::vector<uint8_t> response = Buffer(28);
  EXPECT_EQ(wire::SizeOf(response), 28u);
  EXPECT_EQ(wire::CodeOf(response), 0u);
  Set(crb::kCtrlReq, crb::kReqGoIdle);
  EXPECT_EQ(Reg(crb::kCtrlSts), crb::kStsIdle);
}

TEST_F(CrbTest, CancelEndsTheCommandAndDoesNotCancelTheNext) {
  // SetUp has already attached a TPM with default delays. It has to go first, since only one may
  // be live and the long delay is part of the configuration given at attach.
  tpm_.reset();
  TpmConfig config;
  config.family = Family::kTpm20;
  config.interface = Interface::kCrb;
  // Five seconds leaves the command still running when CANCEL is written after one second.
  config.delay_ns[wire::kCcStartup] = 5 * kNsPerSecond;
  Attach(config);
  Locality();
  Set(crb::kCtrlReq, crb::kReqCmdReady);
  Load(wire::Tpm2Startup(wire::kSuClear));
  Set(crb::kCtrlStart, 1);
  Advance(kNsPerSecond);
  Set(crb::kCtrlCancel, 1);
  // No time is advanced after CANCEL: the unit builds the cancelled response and runs its callback
  // within the register write.
  EXPECT_EQ(Reg(crb::kCtrlStart), 0u);
  EXPECT_EQ(Buffer(10), wire::HeaderOnly(wire::kStNoSessions, wire::kRcCanceled));
  EXPECT_EQ(tpm_->counters().cancelled, 1u);
  // Software left CANCEL at 1 (the firmware transport does): the TPM
  // clears it when it takes the next START.
  Load(wire::Tpm2Startup(wire::kSuClear));
  Set(crb::kCtrlStart, 1);
  EXPECT_EQ(Reg(crb::kCtrlCancel), 0u);
  // A code of 0 also proves that the cancelled Startup never reached the engine, as a TPM that was
  // already started would refuse a second one.
  Advance(5 * kNsPerSecond);
  EXPECT_EQ(Buffer(10), wire::HeaderOnly(wire::kStNoSessions, 0));
}

TEST_F(CrbTest, ResponsesFitTheBuffer) {
  StartUp();
  // TPM2_GetCapability(TPM_PROPERTIES, TPM_PT_MAX_COMMAND_SIZE, 2).
  const std::vector<uint8_t> response = tpm_->HostCommand(
      wire::Writer(wire::kStNoSessions, wire::kCcGetCapability).U32(wire::kCapTpmProperties).U32(0x11E).U32(2).Finish());
  ASSERT_EQ(wire::CodeOf(response), 0u);
  wire::Reader r(response, wire::kHeaderSize);
  r.U8();   // moreData
  r.U32();  // capability
  // Two properties were asked for from 0x11E on, so the list holds 0x11E and 0x11F, each followed
  // by its value. The reads must follow this order because each one moves the reader on.
  ASSERT_EQ(r.U32(), 2u);
  EXPECT_EQ(r.U32(), 0x11Eu);
  EXPECT_LE(r.U32(), kCrbBufferSize) << "max command size";
  EXPECT_EQ(r.U32(), 0x11Fu);
  EXPECT_LE(r.U32(), kCrbBufferSize) << "max response size";
}

TEST_F(CrbTest, OversizedDeclaredLengthIsRefusedByTheTpm) {
  Locality();
  Set(crb::kCtrlReq, crb::kReqCmdReady);
  std::vector<uint8_t> command = wire::Tpm2Startup(wire::kSuClear);
  // Overwrites the size field, which follows the 2-byte tag, with 1 MiB while only 12 bytes are
  // loaded. START is still accepted, and the refusal comes back as a bare 10-byte header with an
  // error code.
  wire::PutU32(command, 2, 0x00100000);
  Load(command);
  Set(crb::kCtrlStart, 1);
  Advance(tpm_->config().default_delay_ns);
  const std::vector<uint8_t> response = Buffer(10);
  EXPECT_EQ(wire::SizeOf(response), 10u);
  EXPECT_NE(wire::CodeOf(response), 0u);
}

}  // namespace
}  // namespace board::tpm
