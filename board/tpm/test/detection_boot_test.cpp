// Detection on a booted board: a PEIM probes 0xFED40000 the way the
// firmware's device selection and transport do (TPM_ACCESS, a TPM 1.2
// locality request, a TPM 1.2 TPM_Startup, the interface type), for no TPM,
// a TPM 1.2 on FIFO and a TPM 2.0 on FIFO and on CRB. A TPM 2.0 must leave
// the probe unstarted so that its own TPM2_Startup succeeds.
#include "board/tpm/driver.h"
#include "cores/BootRunner.h"
#include "tpm_fixture.h"

namespace board::tpm {
namespace {

struct Detection {
  int device = -1;          // 0 none, 1 TPM 1.2, 2 TPM 2.0
  bool crb = false;         // interface type 1
  uint16_t probe_tag = 0;   // response to the TPM 1.2 TPM_Startup, when one came
  uint32_t probe_code = 0;
  uint32_t tpm2_startup = ~0u;  // a TPM 2.0's own TPM2_Startup(CLEAR) afterwards
};

// The selection's probe: 0xFF means no TPM; a TPM 1.2 driver's locality
// request (requestUse, then tpmRegValidSts and activeLocality within
// 750 ms); TPM_Startup(ST_CLEAR) answered with 0 or TPM_INVALID_POSTINIT.
Detection Probe(Board& board) {
  Detection d;
  const auto access = [&] { return static_cast<uint8_t>(board.MmioRead(kTpmBase + fifo::kAccess, 1)); };
  if (access() == 0xFF) {
    d.device = 0;
    return d;
  }
  d.crb = (board.MmioRead(kTpmBase + fifo::kInterfaceId, 1) & 0x0F) == 1;
  board.MmioWrite(kTpmBase + fifo::kAccess, 1, fifo::kAccessRequestUse);
  bool granted = false;
  for (uint64_t waited = 0; waited < 750000; waited += 30) {
    if ((access() & 0xA0) == 0xA0) {
      granted = true;
      break;
    }
    board.AdvanceTime(30 * kNsPerUs);
  }
  d.device = 2;
  if (granted) {
    RegisterDriver tis(board, Interface::kFifo);
    tis.set_step_ns(30 * kNsPerUs);
    std::vector<uint8_t> response;
    if (tis.Submit(wire::Tpm12Startup(wire::kStClear), &response) == RegisterDriver::Result::kOk) {
      d.probe_tag = wire::TagOf(response);
      d.probe_code = wire::CodeOf(response);
      if (d.probe_tag == wire::kTagRspCommand && (d.probe_code == 0 || d.probe_code == wire::kTpm12InvalidPostInit)) {
        d.device = 1;
      }
    }
  }
  if (d.device == 2) {
    RegisterDriver transport(board, d.crb ? Interface::kCrb : Interface::kFifo);
    std::vector<uint8_t> response;
    if (transport.Submit(wire::Tpm2Startup(wire::kSuClear), &response) == RegisterDriver::Result::kOk) {
      d.tpm2_startup = wire::CodeOf(response);
    }
  }
  return d;
}

struct DetectionCase {
  const char* name;
  Family family;
  Interface interface;
  int device;
  bool crb;
};

class DetectionBootTest : public testing_support::TpmBoardTest, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(DetectionBootTest, FirmwareProbeAnswers) {
  const DetectionCase& c = GetParam();
  Attach(c.family, c.interface);
  cores::ImageLoader loader(cores::DefaultImageRoot(), board_.host_bridge());
  cores::BootRunner runner(board_, loader);
  Detection seen;
  loader.Register("TpmDetectPei", [&](void*, void*) -> EFI_STATUS {
    seen = Probe(board_);
    return EFI_SUCCESS;
  });
  cores::BootPlan plan;
  plan.peims = {{"TpmDetectPei"}};
  const std::vector<cores::BootRecord> records = runner.Run(plan, 1);
  ASSERT_TRUE(records.back().outcome.completed()) << records.back().outcome.message;
  EXPECT_EQ(seen.device, c.device);
  EXPECT_EQ(seen.crb, c.crb);
  if (c.family == Family::kTpm20) {
    if (c.interface == Interface::kFifo) {
      EXPECT_EQ(seen.probe_tag, wire::kTagRspCommand);
      EXPECT_EQ(seen.probe_code, wire::kRcBadTag);
    } else {
      EXPECT_EQ(seen.probe_tag, 0) << "the TPM 1.2 probe never reaches a CRB TPM";
    }
    EXPECT_EQ(seen.tpm2_startup, 0u) << "the probe left the TPM 2.0 unstarted";
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, DetectionBootTest,
                         ::testing::Values(DetectionCase{"None", Family::kNone, Interface::kFifo, 0, false},
                                           DetectionCase{"Tpm12Fifo", Family::kTpm12, Interface::kFifo, 1, false},
                                           DetectionCase{"Tpm20Fifo", Family::kTpm20, Interface::kFifo, 2, false},
                                           DetectionCase{"Tpm20Crb", Family::kTpm20, Interface::kCrb, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board::tpm
