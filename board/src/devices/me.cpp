/*
 * Simulates the management engine behind two PCI functions, with its firmware status, its delays
 * and the HECI-1 message interface. Host dwords enter a circular buffer through WindowWrite, and
 * an interrupt request in the host control register schedules Service. That assembles messages and
 * schedules Answer, which hands them to the firmware model and queues the replies for
 * PushFragments. Delays are events on the board clock, with an id of 0 meaning none pending. State
 * changes become visible in PCI configuration space only through Publish.
 */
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
  // This and the later mask calls reopen single fields, so they must come after the range above
  // has been closed.
  SetWritableMask(heci::kCommand, 2, heci::kCommandMemory | heci::kCommandBusMaster | heci::kCommandIntxDisable);
  Preset(0x06, 2, 0x0010);                               // capabilities list
  Preset(0x0E, 1, fn == heci::kFnHeci1 ? 0x80 : 0x00);  // multi-function device
  Preset(heci::kBar, 4, heci::kBarFlags64);
  // The address bits below the window size stay fixed, which is how a host that writes all ones
  // can read back the size.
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
  // The low four bits are flags, not address.
  return (Peek(heci::kBarHigh, 4) << 32) | (Peek(heci::kBar, 4) & ~static_cast<uint64_t>(0xF));
}

void HeciFunction::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)old;
  // Eight bytes cover both halves of the 64-bit base, and either half can move the window.
  if (Touches(offset, width, heci::kCommand, 2) || Touches(offset, width, heci::kBar, 8)) {
    board_.me().UpdateDecode();
  }
  if (fn() == heci::kFnHeci1 && Touches(offset, width, heci::kHgs, 4)) {
    (void)written;
    board_.me().OnHostGeneralStatus(static_cast<uint32_t>(Peek(heci::kHgs, 4)));
  }
}

// ---------------------------------------------------------------- ManagementEngine

// The HECI-1 memory window on the MMIO bus.
class ManagementEngine::Window : public Target {
 public:
  explicit Window(ManagementEngine& me) : me_(me) {}
  uint64_t Read(uint64_t offset, unsigned width) override { return me_.WindowRead(offset, width); }
  void Write(uint64_t offset, unsigned width, uint64_t value) override { me_.WindowWrite(offset, width, value); }

 private:
  ManagementEngine& me_;
};

ManagementEngine::ManagementEngine(Board& board, const MeConfig& config)
    : board_(board),
      config_(config),
      heci1_(board, heci::kFnHeci1),
      heci2_(board, heci::kFnHeci2),
      window_(std::make_unique<Window>(*this)) {
  nmfs_ = config_.nmfs;
  board_.pci().Add(&heci1_);
  board_.pci().Add(&heci2_);
  // Lets a host write to the FPGA status register start a recovery while the ME is already
  // running.
  board_.fpga().AddWriteObserver(
      [this](uint64_t offset, unsigned width, uint64_t, uint64_t) { OnFpgaWrite(offset, width); });
  // Comes last, as it publishes into the two functions and starts the first initialisation.
  ResetMe();
}

ManagementEngine::~ManagementEngine() {
  for (VirtualClock::EventId* id :
       {&init_event_, &recovery_event_, &hsio_event_, &service_event_, &answer_event_, &handshake_event_}) {
    // Pending callbacks capture this object, so none may be left on the clock after it is gone.
    Cancel(id);
  }
}

void ManagementEngine::Cancel(VirtualClock::EventId* id) {
  // The id is zeroed afterwards because other methods test it to see whether an event is pending.
  // Each callback zeroes its own id for the same reason.
  if (*id != 0) board_.clock().Cancel(*id);
  *id = 0;
}

bool ManagementEngine::Fault(MeFault fault) const { return (faults_ & (1u << static_cast<unsigned>(fault))) != 0; }

// Used for faults that strike once. The others stay in force until ClearFaults.
void ManagementEngine::TakeFault(MeFault fault) { faults_ &= ~(1u << static_cast<unsigned>(fault)); }

void ManagementEngine::InjectFault(MeFault fault) {
  faults_ |= 1u << static_cast<unsigned>(fault);
  // Takes effect at once; SetMeReady then keeps ready down for as long as the fault is set.
  if (fault == MeFault::kNeverReady) me_ready_ = false;
}

void ManagementEngine::ClearFaults() {
  const bool was_never_ready = Fault(MeFault::kNeverReady);
  faults_ = 0;
  // Ready comes back only if nothing else holds it down: the ME must have finished initialising,
  // and neither side may be asking for a reset.
  if (was_never_ready && running_ && !host_reset_ && !me_reset_request_) SetMeReady(true);
}

uint32_t ManagementEngine::fwsts1() const {
  // Each field is cut to its width before it is shifted, so an oversized value cannot spill into
  // its neighbour.
  return static_cast<uint32_t>(state_ & heci::kStateMask) | (static_cast<uint32_t>(error_ & 0xF) << heci::kErrorShift) |
         (static_cast<uint32_t>(mode_ & 0xF) << heci::kModeShift) | (flags_ & heci::kFlagMask) |
         (static_cast<uint32_t>(ack_ & 0xF) << heci::kAckShift);
}

void ManagementEngine::Publish() {
  // These registers are read-only to the host, so Poke is used. Any change to the fields behind
  // them stays unseen until this runs.
  heci1_.Poke(heci::kFwsts1, 4, fwsts1());
  heci1_.Poke(heci::kFwsts2, 4, fwsts2_);
  heci1_.Poke(heci::kHsioVersion, 4, hsio_version_shown_);
  heci2_.Poke(heci::kNmfs, 4, nmfs_);
}

void ManagementEngine::CancelTransitions() {
  // These two events would overwrite the state later, so they go before a reset or a forced state.
  Cancel(&init_event_);
  Cancel(&recovery_event_);
}

// ---------------------------------------------------------------- life

void ManagementEngine::ResetMe() {
  // Events of the previous run are removed first, or they would act on the freshly reset state.
  CancelTransitions();
  Cancel(&hsio_event_);
  Cancel(&handshake_event_);
  state_ = heci::kStateInitialising;
  error_ = 0;
  mode_ = heci::kModeSps;
  flags_ = 0;
  ack_ = 0;
  fwsts2_ = 0;
  hsio_version_shown_ = 0;
  running_ = false;
  // The region is read again at each ME reset, so the firmware model starts from its current
  // contents. Without a reader it gets an empty region.
  const std::vector<uint8_t> region = region_reader_ ? region_reader_() : std::vector<uint8_t>{};
  // The counter gives each reset a different nonce seed, yet the same configuration and number of
  // resets give the same seed again.
  firmware_.Reset(me::ReadRegion(region), config_.nonce_seed + 0x9E3779B97F4A7C15ULL * ++me_resets_);
  ResetInterface();
  host_ie_ = host_is_ = host_ready_ = host_reset_ = false;
  me_ready_ = me_reset_request_ = false;
  Publish();
  init_event_ = board_.clock().ScheduleIn(config_.init_ns, [this] {
    init_event_ = 0;
    FinishInitialisation();
  });
}

void ManagementEngine::FinishInitialisation() {
  flags_ |= heci::kFlagInitComplete;
  running_ = true;
  // An integrity failure reported during initialisation is picked up here, since OnFpgaWrite
  // ignores writes while init_event_ is pending.
  if (FpgaRequestsRecovery()) {
    EnterRecovery();
  } else {
    state_ = heci::kStateNormal;
    Publish();
  }
  if (!host_reset_) SetMeReady(true);
}

void ManagementEngine::EnterRecovery() {
  state_ = heci::kStateRecovery;
  // Only the cause field is replaced; the other bits of the second status word are kept.
  fwsts2_ = (fwsts2_ & ~heci::kRecoveryCauseMask) |
            (static_cast<uint32_t>(heci::kRecoveryCausePlatform) << heci::kRecoveryCauseShift);
  Publish();
}

bool ManagementEngine::FpgaRequestsRecovery() const {
  return !ignore_fpga_ && (board_.fpga().Peek(fpga::kBiosStatus, 1) & fpga::kStatusIntegrityFail) != 0;
}

void ManagementEngine::OnFpgaWrite(uint64_t offset, unsigned width) {
  // Ignores writes that do not cover the status byte, including wide ones that end just before it.
  if (offset > fpga::kBiosStatus || offset + width <= fpga::kBiosStatus) return;
  // At most one recovery is scheduled, and none when the ME is already in recovery or still
  // initialising.
  if (!FpgaRequestsRecovery() || in_recovery() || init_event_ != 0 || recovery_event_ != 0) return;
  recovery_event_ = board_.clock().ScheduleIn(config_.recovery_ns, [this] {
    recovery_event_ = 0;
    EnterRecovery();
  });
}

void ManagementEngine::OnBoardReset(ResetKind kind) {
  // Host-side registers go back to their reset values; what the ME owns is
  // written again. The ME notices the host's reset: it drops the HSIO ack
  // and starts its side of the interface afresh.
  heci1_.ResetVolatile();
  heci2_.ResetVolatile();
  Cancel(&hsio_event_);
  ack_ = 0;
  // Only these two resets restart the ME itself. For the others its state, its running flag and a
  // pending initialisation carry on, and just the interface starts again.
  if (kind == ResetKind::kGlobal || kind == ResetKind::kPowerLoss) {
    ResetMe();
  } else {
    Cancel(&handshake_event_);
    ResetInterface();
    host_ie_ = host_is_ = host_ready_ = host_reset_ = false;
    me_reset_request_ = false;
    me_ready_ = false;
    // Ready was forced off just above, so this counts as a fresh rise and interrupts. An ME still
    // initialising becomes ready in FinishInitialisation instead.
    if (running_) SetMeReady(true);
    Publish();
  }
  // The base address and memory enable may have been reset, so the mapping must follow them.
  UpdateDecode();
}

void ManagementEngine::ApplyFunctionDisable(uint32_t fd2) {
  board_.pci().SetHidden(0, heci::kDev, heci::kFnHeci1, (fd2 & lpc::kFd2Heci1Disable) != 0);
  board_.pci().SetHidden(0, heci::kDev, heci::kFnHeci2, (fd2 & lpc::kFd2Heci2Disable) != 0);
  // A hidden function must not decode memory, so hiding HECI-1 also takes its window away.
  UpdateDecode();
}

void ManagementEngine::UpdateDecode() {
  const uint64_t bar = heci1_.bar();
  // The window exists only with a base address assigned, memory decoding enabled and the function
  // visible.
  const bool decode = bar != 0 && heci1_.memory_enabled() && !board_.pci().IsHidden(0, heci::kDev, heci::kFnHeci1);
  const uint64_t wanted = decode ? bar : 0;
  // Leaves an unchanged mapping alone, so callers can run this after any write that might matter.
  // The value 0 stands for no window.
  if (wanted == mapped_bar_) return;
  if (mapped_bar_ != 0) board_.mmio().Unmap(mapped_bar_);
  mapped_bar_ = 0;
  if (wanted == 0) return;
  try {
    board_.mmio().Map(wanted, heci::kBarSize, window_.get(), "HECI-1");
  } catch (const std::logic_error& error) {
    board_.Fault(std::string("HECI-1 BAR conflict: ") + error.what());
  }
  mapped_bar_ = wanted;
}

void ManagementEngine::OnHostGeneralStatus(uint32_t value) {
  if (value == heci::kHgsGetHsioVersion) {
    // The request is ignored outside the normal state, and the host then never sees an
    // acknowledgement.
    if (Fault(MeFault::kHsioNeverAcknowledged) || state_ != heci::kStateNormal) return;
    // A repeated request starts the delay again, so only one acknowledgement is pending at a time.
    Cancel(&hsio_event_);
    hsio_event_ = board_.clock().ScheduleIn(config_.hsio_ack_ns, [this] {
      hsio_event_ = 0;
      ack_ = heci::kAckHsio;
      hsio_version_shown_ = config_.hsio_version;
      Publish();
    });
  } else if (value == heci::kHgsEndHsio) {
    // Ending the exchange also drops a pending acknowledgement. The version already shown stays in
    // place.
    Cancel(&hsio_event_);
    ack_ = 0;
    Publish();
  }
}

// ---------------------------------------------------------------- HECI interface

uint32_t ManagementEngine::host_csr() const {
  // The fault makes the register claim 200 filled dwords wherever the read pointer stands. The
  // real pointer is untouched, so the counts recover when the fault is cleared.
  const uint8_t wp = Fault(MeFault::kBrokenBufferCounts) ? static_cast<uint8_t>(host_rp_ + 200) : host_wp_;
  return (host_ie_ ? heci::kCsrIe : 0) | (host_is_ ? heci::kCsrIs : 0) | (host_ready_ ? heci::kCsrReady : 0) |
         (host_reset_ ? heci::kCsrReset : 0) | (static_cast<uint32_t>(host_rp_) << 8) |
         (static_cast<uint32_t>(wp) << 16) | (heci::kDepth << 24);
}

uint32_t ManagementEngine::me_csr() const {
  const uint8_t wp = Fault(MeFault::kBrokenBufferCounts) ? static_cast<uint8_t>(me_rp_ + 200) : me_wp_;
  return (me_ready_ ? heci::kCsrReady : 0) | (me_reset_request_ ? heci::kCsrReset : 0) |
         (static_cast<uint32_t>(me_rp_) << 8) | (static_cast<uint32_t>(wp) << 16) | (heci::kDepth << 24);
}

uint64_t ManagementEngine::WindowRead(uint64_t offset, unsigned width) {
  if (offset == heci::kMeWindow && width == 4) {
    // Reading an empty buffer must not move the read pointer, or the count would wrap to a huge
    // value. It is counted and returns 0.
    if (MeCount() == 0 || MeCount() > heci::kDepth) {
      ++empty_reads_;
      return 0;
    }
    // The pointers are free-running bytes and are reduced only when indexing. The depth must
    // divide 256, or the slot order would jump when a pointer wraps from 255 to 0.
    const uint32_t dword = me_buffer_[me_rp_ % heci::kDepth];
    // The read itself removes the dword, so reading the window twice gives two different entries.
    ++me_rp_;
    return dword;
  }
  // Control registers read in any width; the windows read 0 otherwise.
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint64_t reg = at & ~3ULL;
    // Works byte by byte from the dword holding each address, so an access may cross from one
    // register into the next.
    const uint32_t dword = reg == heci::kHostCsr ? host_csr() : reg == heci::kMeCsr ? me_csr() : 0;
    value |= static_cast<uint64_t>((dword >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return value;
}

void ManagementEngine::WindowWrite(uint64_t offset, unsigned width, uint64_t value) {
  if (offset == heci::kHostWindow && width == 4) {
    // A write during a host reset or into a full buffer is counted and dropped, so unread dwords
    // are not overwritten.
    if (host_reset_ || HostCount() >= heci::kDepth) {
      ++dropped_writes_;
      return;
    }
    host_buffer_[host_wp_ % heci::kDepth] = static_cast<uint32_t>(value);
    ++host_wp_;
    return;
  }
  if (offset + width <= heci::kHostCsr || offset >= heci::kHostCsr + 4) return;  // read-only or windows
  uint32_t csr = host_csr() & ~heci::kCsrIs;  // bytes not written keep their value; IS only by a written 1
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < heci::kHostCsr || at >= heci::kHostCsr + 4) continue;
    const unsigned shift = 8 * static_cast<unsigned>(at - heci::kHostCsr);
    // Each written byte replaces only its own eight bits: a one-byte write at the second byte
    // changes bits 15:8.
    csr = (csr & ~(0xFFu << shift)) | (static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << shift);
  }
  WriteHostCsr(csr);
}

void ManagementEngine::WriteHostCsr(uint32_t value) {
  host_ie_ = (value & heci::kCsrIe) != 0;
  // Runs before the reset test, so a write that both resets and acknowledges clears the old
  // interrupt too.
  if ((value & heci::kCsrIs) != 0) host_is_ = false;
  const bool reset = (value & heci::kCsrReset) != 0;
  // Only the rising edge starts a reset. Writing the bit again while it is set does not restart
  // the handshake.
  if (reset && !host_reset_) {
    // Host reset: both sides drop ready, both buffers empty; the ME comes
    // back once it has reset its side.
    host_reset_ = true;
    host_ready_ = false;
    me_ready_ = false;
    me_reset_request_ = false;
    ResetInterface();
    Cancel(&handshake_event_);
    if (running_) {
      handshake_event_ = board_.clock().ScheduleIn(config_.handshake_ns, [this] {
        handshake_event_ = 0;
        SetMeReady(true);
      });
    }
    // The other bits of this write are skipped, so ready or an interrupt request sent along with a
    // new reset has no effect.
    return;
  }
  host_reset_ = reset;
  // The host cannot be ready while it holds its reset bit, whatever else it writes.
  host_ready_ = !reset && (value & heci::kCsrReady) != 0;
  // One pending event is enough for several requests, because Service empties the whole buffer
  // when it runs.
  if ((value & heci::kCsrIg) != 0 && host_ready_ && me_ready_ && service_event_ == 0) {
    service_event_ = board_.clock().ScheduleIn(config_.service_ns, [this] {
      service_event_ = 0;
      Service();
    });
  }
}

void ManagementEngine::SetMeReady(bool ready) {
  const bool was = me_ready_;
  me_ready_ = ready && !Fault(MeFault::kNeverReady);
  // Interrupts on a change to ready only, so setting ready twice signals once.
  if (me_ready_ && !was) Interrupt();
}

void ManagementEngine::ResetInterface() {
  // The events go first, since they would otherwise work on the emptied queues.
  Cancel(&service_event_);
  Cancel(&answer_event_);
  // Equal pointers mean empty, so the old dwords can stay in the buffers. The history in received_
  // is kept.
  host_wp_ = host_rp_ = me_wp_ = me_rp_ = 0;
  assembler_.Clear();
  requests_.clear();
  outgoing_.clear();
  outgoing_started_ = false;
}

void ManagementEngine::RequestInterfaceReset() {
  // The ME only asks here. The buffer pointers stay as they are until the host answers with its
  // own reset, which runs ResetInterface.
  me_reset_request_ = true;
  me_ready_ = false;
  host_ready_ = false;
  Cancel(&service_event_);
  Cancel(&answer_event_);
  assembler_.Clear();
  requests_.clear();
  outgoing_.clear();
  outgoing_started_ = false;
  Interrupt();
}

void ManagementEngine::Service() {
  // Either side may have dropped ready between the request and this event.
  if (!me_ready_ || !host_ready_) return;
  bool took = false;
  while (HostCount() != 0) {
    const uint32_t dword = host_buffer_[host_rp_ % heci::kDepth];
    ++host_rp_;
    took = true;
    // A message split over several fragments stays in the assembler between calls, so Service may
    // run many times before a request is complete.
    if (assembler_.Push(dword) == me::FragmentAssembler::Result::kMessage) {
      MeMessage message{assembler_.me_address(), assembler_.host_address(), assembler_.message()};
      // The history keeps the latest 1024 messages and drops the oldest. The request queue is
      // separate and is not limited by it.
      if (received_.size() >= 1024) received_.erase(received_.begin());
      received_.push_back(message);
      requests_.push_back(std::move(message));
    }
  }
  // The fault waits until a message is half received, so single-fragment messages pass without
  // setting it off here.
  if (assembler_.in_message() && Fault(MeFault::kResetRequestMidMessage)) {
    TakeFault(MeFault::kResetRequestMidMessage);
    RequestInterfaceReset();
    return;
  }
  if (!requests_.empty() && answer_event_ == 0) {
    answer_event_ = board_.clock().ScheduleIn(config_.reply_ns, [this] {
      answer_event_ = 0;
      Answer();
    });
  }
  // Tells the host that its dwords were taken and there is room again.
  if (took) Interrupt();
  // The host also requests service after reading a fragment, so replies that did not fit earlier
  // continue from here.
  PushFragments();
}

void ManagementEngine::Answer() {
  while (!requests_.empty()) {
    const MeMessage request = std::move(requests_.front());
    requests_.pop_front();
    std::vector<uint8_t> reply;
    bool answers = firmware_.HandleMessage(request.me_address, request.bytes, &reply);
    // The firmware model has already handled the request by now, so its effects stand and only the
    // reply is lost.
    if (answers && Fault(MeFault::kNoReply)) {
      TakeFault(MeFault::kNoReply);
      answers = false;
    }
    if (!answers) continue;
    if (Fault(MeFault::kWrongReplyLength)) {
      TakeFault(MeFault::kWrongReplyLength);
      // The reply always changes length by four bytes and never becomes empty: 12 bytes become 8,
      // while 3 bytes become 7 with zeros at the end.
      reply.resize(reply.size() > 4 ? reply.size() - 4 : reply.size() + 4, 0);
    }
    for (auto& fragment : me::Fragment(request.me_address, request.host_address, reply, heci::kDepth)) {
      outgoing_.push_back(std::move(fragment));
    }
  }
  PushFragments();
}

void ManagementEngine::PushFragments() {
  // Fragments stay queued while either side is not ready.
  if (!me_ready_ || !host_ready_) return;
  bool pushed = false;
  while (!outgoing_.empty()) {
    const std::vector<uint32_t>& fragment = outgoing_.front();
    if (outgoing_started_ && Fault(MeFault::kResetRequestMidMessage)) {
      TakeFault(MeFault::kResetRequestMidMessage);
      RequestInterfaceReset();
      // The request has just cleared outgoing_, so the fragment reference is no longer valid and
      // the loop must end at once.
      return;
    }
    // Fragments are never split. One that does not fit waits until the host has read more and
    // requests service again.
    if (heci::kDepth - MeCount() < fragment.size()) break;
    for (uint32_t dword : fragment) {
      me_buffer_[me_wp_ % heci::kDepth] = dword;
      ++me_wp_;
    }
    // Must be read before pop_front destroys the fragment. It stays true between the fragments of
    // one reply, which is where the reset fault can strike.
    outgoing_started_ = !me::FragmentHeader::Decode(fragment.front()).complete;
    outgoing_.pop_front();
    pushed = true;
  }
  if (pushed) Interrupt();
}

// ---------------------------------------------------------------- test controls

void ManagementEngine::SetCurrentState(uint8_t state) {
  // A pending transition would overwrite the forced value. If initialisation was still pending it
  // is dropped too, and the ME does not start running until its next reset.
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
  // Flags outside the mask keep their value: with flags 0b0110, mask 0b0011 and bits 0b0001, the
  // result is 0b0101, provided kFlagMask covers these bits.
  flags_ = (flags_ & ~mask) | (bits & mask);
  Publish();
}

void ManagementEngine::SetNodeManagerStatus(uint32_t nmfs) {
  nmfs_ = nmfs;
  Publish();
}

void ManagementEngine::AssignBar(uint8_t fn, uint64_t address) {
  HeciFunction& function = fn == heci::kFnHeci1 ? heci1_ : heci2_;
  // The low address bits hold flags in the register, so an unaligned address could not be stored.
  if ((address & (heci::kBarSize - 1)) != 0) throw std::invalid_argument("HECI BAR must be 16-byte aligned");
  function.Poke(heci::kBar, 4, (address & 0xFFFFFFF0u) | heci::kBarFlags64);
  function.Poke(heci::kBarHigh, 4, address >> 32);
  function.Poke(heci::kCommand, 2, function.Peek(heci::kCommand, 2) | heci::kCommandMemory | heci::kCommandBusMaster);
  // Poke does not go through OnWrite, so the mapping is updated by hand. Only HECI-1 has a memory
  // window, so assigning an address to the other function maps nothing.
  UpdateDecode();
}

}  // namespace board
