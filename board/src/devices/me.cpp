#include "board/devices/me.h"

#include <stdexcept>
#include <string>

#include "board/board.h"

namespace board {

// ---------------------------------------------------------------- HeciFunction

HeciFunction::HeciFunction(Board& board, uint8_t fn)
    : PciFunction(fn == heci::kFnHeci1 ? "HECI-1 0:22:0" : "HECI-2 0:22:1", 0, heci::kDev, fn, heci::kVendorId,
                  fn == heci::kFnHeci1 ? heci::kDeviceIdHeci1 : heci::kDeviceIdHeci2, heci::kClassCode,
                  heci::kRevision, &board.bus_context()),
      board_(board) {
  // Everything the host does not own is read-only.
  SetReadOnly(0x04, 0x1000 - 0x04);
  SetWritableMask(heci::kCommand, 2, heci::kCommandMemory | heci::kCommandBusMaster | heci::kCommandIntxDisable);
  Preset(0x06, 2, 0x0010);                               // capabilities list
  Preset(0x0E, 1, fn == heci::kFnHeci1 ? 0x80 : 0x00);  // multi-function device
  Preset(heci::kBar, 4, heci::kBarFlags64);
  SetWritableMask(heci::kBar, 4, ~(heci::kBarSize - 1) & 0xFFFFFFFFu);
  SetWritableMask(heci::kBarHigh, 4, 0xFFFFFFFFu);
  Preset(0x2C, 4, (static_cast<uint32_t>(PciBdf(0, heci::kDev, fn)) << 16) | heci::kVendorId);  // subsystem
  Preset(0x34, 1, 0x50);                                 // capability pointer
  Preset(0x50, 2, 0x8C01);                               // power management, next 0x8C
  Preset(0x8C, 2, 0x0005);                               // MSI, last
  SetWritableMask(0x3C, 1, 0xFF);                        // interrupt line
  Preset(0x3D, 1, 0x01);                                 // INTA
  if (fn == heci::kFnHeci1) SetWritableMask(heci::kHgs, 4, 0xFFFFFFFFu);
  SetWritableMask(heci::kHidm, 1, 0x03);
}

uint64_t HeciFunction::bar() const {
  return (Peek(heci::kBarHigh, 4) << 32) | (Peek(heci::kBar, 4) & ~static_cast<uint64_t>(0xF));
}

void HeciFunction::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)old;
  if (Touches(offset, width, heci::kCommand, 2) || Touches(offset, width, heci::kBar, 8)) {
    board_.me().UpdateDecode();
  }
  if (fn() == heci::kFnHeci1 && Touches(offset, width, heci::kHgs, 4)) {
    (void)written;
    board_.me().OnHostGeneralStatus(static_cast<uint32_t>(Peek(heci::kHgs, 4)));
  }
}

// ---------------------------------------------------------------- ManagementEngine

ManagementEngine::ManagementEngine(Board& board, const MeConfig& config)
    : board_(board), config_(config), heci1_(board, heci::kFnHeci1), heci2_(board, heci::kFnHeci2) {
  nmfs_ = config_.nmfs;
  board_.pci().Add(&heci1_);
  board_.pci().Add(&heci2_);
  board_.fpga().AddWriteObserver(
      [this](uint64_t offset, unsigned width, uint64_t, uint64_t) { OnFpgaWrite(offset, width); });
  ResetMe();
}

ManagementEngine::~ManagementEngine() {
  Cancel(&init_event_);
  Cancel(&recovery_event_);
  Cancel(&hsio_event_);
}

void ManagementEngine::Cancel(VirtualClock::EventId* id) {
  if (*id != 0) board_.clock().Cancel(*id);
  *id = 0;
}

uint32_t ManagementEngine::fwsts1() const {
  return static_cast<uint32_t>(state_ & heci::kStateMask) | (static_cast<uint32_t>(error_ & 0xF) << heci::kErrorShift) |
         (static_cast<uint32_t>(mode_ & 0xF) << heci::kModeShift) | (flags_ & heci::kFlagMask) |
         (static_cast<uint32_t>(ack_ & 0xF) << heci::kAckShift);
}

void ManagementEngine::Publish() {
  heci1_.Poke(heci::kFwsts1, 4, fwsts1());
  heci1_.Poke(heci::kFwsts2, 4, fwsts2_);
  heci1_.Poke(heci::kHsioVersion, 4, hsio_version_shown_);
  heci2_.Poke(heci::kNmfs, 4, nmfs_);
}

void ManagementEngine::CancelTransitions() {
  Cancel(&init_event_);
  Cancel(&recovery_event_);
}

void ManagementEngine::ResetMe() {
  CancelTransitions();
  Cancel(&hsio_event_);
  state_ = heci::kStateInitialising;
  error_ = 0;
  mode_ = heci::kModeSps;
  flags_ = 0;
  ack_ = 0;
  fwsts2_ = 0;
  hsio_version_shown_ = 0;
  Publish();
  init_event_ = board_.clock().ScheduleIn(config_.init_ns, [this] {
    init_event_ = 0;
    FinishInitialisation();
  });
}

void ManagementEngine::FinishInitialisation() {
  flags_ |= heci::kFlagInitComplete;
  if (FpgaRequestsRecovery()) {
    EnterRecovery();
    return;
  }
  state_ = heci::kStateNormal;
  Publish();
}

void ManagementEngine::EnterRecovery() {
  state_ = heci::kStateRecovery;
  fwsts2_ = (fwsts2_ & ~heci::kRecoveryCauseMask) |
            (static_cast<uint32_t>(heci::kRecoveryCausePlatform) << heci::kRecoveryCauseShift);
  Publish();
}

bool ManagementEngine::FpgaRequestsRecovery() const {
  return !ignore_fpga_ && (board_.fpga().Peek(fpga::kBiosStatus, 1) & fpga::kStatusIntegrityFail) != 0;
}

void ManagementEngine::OnFpgaWrite(uint64_t offset, unsigned width) {
  if (offset > fpga::kBiosStatus || offset + width <= fpga::kBiosStatus) return;
  if (!FpgaRequestsRecovery() || in_recovery() || init_event_ != 0 || recovery_event_ != 0) return;
  recovery_event_ = board_.clock().ScheduleIn(config_.recovery_ns, [this] {
    recovery_event_ = 0;
    EnterRecovery();
  });
}

void ManagementEngine::OnBoardReset(ResetKind kind) {
  // Host-side registers go back to their reset values; what the ME owns is
  // written again. The ME notices the host's reset and drops the HSIO ack.
  heci1_.ResetVolatile();
  heci2_.ResetVolatile();
  Cancel(&hsio_event_);
  ack_ = 0;
  if (kind == ResetKind::kGlobal || kind == ResetKind::kPowerLoss) {
    ResetMe();
  } else {
    Publish();
  }
  UpdateDecode();
}

void ManagementEngine::ApplyFunctionDisable(uint32_t fd2) {
  board_.pci().SetHidden(0, heci::kDev, heci::kFnHeci1, (fd2 & lpc::kFd2Heci1Disable) != 0);
  board_.pci().SetHidden(0, heci::kDev, heci::kFnHeci2, (fd2 & lpc::kFd2Heci2Disable) != 0);
  UpdateDecode();
}

void ManagementEngine::UpdateDecode() {}

void ManagementEngine::OnHostGeneralStatus(uint32_t value) {
  if (value == heci::kHgsGetHsioVersion) {
    if (hsio_never_ack_ || state_ != heci::kStateNormal) return;
    Cancel(&hsio_event_);
    hsio_event_ = board_.clock().ScheduleIn(config_.hsio_ack_ns, [this] {
      hsio_event_ = 0;
      ack_ = heci::kAckHsio;
      hsio_version_shown_ = config_.hsio_version;
      Publish();
    });
  } else if (value == heci::kHgsEndHsio) {
    Cancel(&hsio_event_);
    ack_ = 0;
    Publish();
  }
}

// ---------------------------------------------------------------- test controls

void ManagementEngine::SetCurrentState(uint8_t state) {
  CancelTransitions();
  state_ = static_cast<uint8_t>(state & heci::kStateMask);
  Publish();
}

void ManagementEngine::SetErrorCode(uint8_t error) {
  CancelTransitions();
  error_ = static_cast<uint8_t>(error & 0xF);
  Publish();
}

void ManagementEngine::SetOperatingMode(uint8_t mode) {
  CancelTransitions();
  mode_ = static_cast<uint8_t>(mode & 0xF);
  Publish();
}

void ManagementEngine::SetFlags(uint32_t mask, uint32_t bits) {
  CancelTransitions();
  mask &= heci::kFlagMask;
  flags_ = (flags_ & ~mask) | (bits & mask);
  Publish();
}

void ManagementEngine::SetNodeManagerStatus(uint32_t nmfs) {
  nmfs_ = nmfs;
  Publish();
}

void ManagementEngine::AssignBar(uint8_t fn, uint64_t address) {
  HeciFunction& function = fn == heci::kFnHeci1 ? heci1_ : heci2_;
  if ((address & (heci::kBarSize - 1)) != 0) throw std::invalid_argument("HECI BAR must be 16-byte aligned");
  function.Poke(heci::kBar, 4, (address & 0xFFFFFFF0u) | heci::kBarFlags64);
  function.Poke(heci::kBarHigh, 4, address >> 32);
  function.Poke(heci::kCommand, 2, function.Peek(heci::kCommand, 2) | heci::kCommandMemory | heci::kCommandBusMaster);
  UpdateDecode();
}

}  // namespace board
