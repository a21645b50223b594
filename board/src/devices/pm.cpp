/*
 * Models the power-management and TCO watchdog I/O registers. Register storage holds the state,
 * while the read and write hooks add the side effects: setting SLP_EN becomes an SMI or a sleep
 * transition, and timer reads are worked out from the board clock. Button, wake and watchdog
 * events set their status bit first and then go through RaiseSmi. The watchdog keeps one clock
 * event at its deadline, which halting, reloading and resetting must cancel or replace.
 */
#include "board/devices/pm.h"

#include "board/board.h"
#include "board/devices/pch_smi.h"

namespace board {

// ---------------------------------------------------------------- PM block

PmBlock::PmBlock(Board& board)
    : RegisterBlock("PM block", Space::kIo, board.config().pm_base, pm::kStorageSize, &board.bus_context()),
      board_(board) {
  SetWritableMask(pm::kPm1Sts, 2, 0);
  SetW1C(pm::kPm1Sts, 2, 0xCD31);  // PCIEXP_WAKE_STS (bit 14) too
  SetWritableMask(pm::kPm1Cnt, 4, 0x00003C07);
  SetReadOnly(pm::kPm1Tmr, 4);
  SetWritableMask(pm::kGpe0Sts, 4, 0);
  SetWritableMask(pm::kGpe0Sts + 4, 4, 0);
  SetW1C(pm::kGpe0Sts, 4, 0xFFFFFFFF);
  SetW1C(pm::kGpe0Sts + 4, 4, 0xFFFFFFFF);
  SetWritableMask(pm::kSmiSts, 4, 0);
  SetW1C(pm::kSmiSts, 4, 0xFFFFFFFF);
  SetWritableMask(pm::kDevActSts, 2, 0);
  SetW1C(pm::kDevActSts, 2, 0xFFFF);
  for (uint16_t reg = pm::kGpe0Series2Sts; reg < pm::kGpe0Series2En; reg += 4) {
    SetWritableMask(reg, 4, 0);
    SetW1C(reg, 4, 0xFFFFFFFF);
  }
  Preset(pm::kSmiEn, 4, board.config().smi_en_at_reset);
  SetWritableMask(pchsmi::kAltGpSmiSts, 2, 0);
  SetW1C(pchsmi::kAltGpSmiSts, 2, 0xFFFF);
}

void PmBlock::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  timer_origin_ns_ = board_.now_ns();
}

// Whole ticks since the origin, cut to 24 bits: the tick after 0xFFFFFF reads 0, so readers must
// take differences modulo 2^24.
uint32_t PmBlock::TimerValue() const {
  return static_cast<uint32_t>(NsToTicks(board_.now_ns() - timer_origin_ns_, kPmTimerHz) & 0xFFFFFF);
}

uint64_t PmBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (Touches(offset, width, pm::kPm1Tmr, 4)) return Merge(offset, width, stored, pm::kPm1Tmr, 4, TimerValue());
  return stored;
}

void PmBlock::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, pchsmi::kAltGpSmiSts, 2) || Touches(offset, width, pchsmi::kAltGpSmiEn, 2)) {
    // GPI_STS in SMI_STS reflects the enabled alternate-GPI statuses.
    if ((Peek(pchsmi::kAltGpSmiSts, 2) & Peek(pchsmi::kAltGpSmiEn, 2)) == 0) {
      Poke(pm::kSmiSts, 4, Peek(pm::kSmiSts, 4) & ~static_cast<uint64_t>(pchsmi::kSmiStsGpi));
    }
  }
  // The sleep fields are bits 10 to 13, all in the second byte, so a write that leaves that byte
  // alone cannot start a sleep.
  if (!Touches(offset, width, pm::kPm1Cnt + 1, 1)) return;
  const uint32_t control = static_cast<uint32_t>(Peek(pm::kPm1Cnt, 4));
  if ((control & pm::kPm1CntSlpEn) == 0) return;
  Poke(pm::kPm1Cnt, 4, control & ~pm::kPm1CntSlpEn);  // SLP_EN reads as 0
  const uint32_t sleep_type = (control & pm::kSlpTypMask) >> pm::kSlpTypShift;
  const uint32_t smi_en = static_cast<uint32_t>(Peek(pm::kSmiEn, 4));
  // smi_en was read before the SMI is raised, so the enables at the time of the write decide. With
  // the sleep enable set but the global enable clear, the event is raised and the sleep still
  // happens here.
  if ((smi_en & kSmiEnSleep) != 0) {
    SmiEvent event;
    event.source = SmiSource::kSleep;
    event.sleep_type = sleep_type;
    board_.RaiseSmi(kSmiStsSleep, kSmiEnSleep, event);
    if ((smi_en & kSmiEnGlobal) != 0) return;  // the SMI handler finishes the transition
  }
  Sleep(sleep_type);
}

void PmBlock::PciExpressWake() {
  Poke(pm::kPm1Sts, 2, Peek(pm::kPm1Sts, 2) | pm::kPm1StsPciExpWake);
  if ((Peek(pm::kPm1Cnt, 4) & pm::kPm1CntSciEn) != 0) return;  // an SCI for the OS
  SmiEvent event;
  event.source = SmiSource::kDevice;
  event.detail = pm::kPm1StsPciExpWake;
  board_.RaiseSmi(kSmiStsPm1, kSmiEnGlobal, event);
}

// The S3, S4 and S5 cases have no break and depend on ResetNow not returning; otherwise S3 would
// run on into S4.
void PmBlock::Sleep(uint32_t sleep_type) {
  switch (sleep_type) {
    case pm::kSlpTypS3:
      board_.ResetNow(ResetKind::kSleepS3, "SLP_EN with SLP_TYP S3");
    case pm::kSlpTypS4:
      board_.ResetNow(ResetKind::kSleepS4, "SLP_EN with SLP_TYP S4");
    case pm::kSlpTypS5:
      board_.ResetNow(ResetKind::kPowerOff, "SLP_EN with SLP_TYP S5");
    case pm::kSlpTypS1:
      // The board wakes at once.
      Poke(pm::kPm1Sts, 2, Peek(pm::kPm1Sts, 2) | pm::kPm1StsWake);
      return;
    default:
      return;  // S0 and reserved types do nothing
  }
}

// The status bit is set even when the button is disabled, so polling still shows the press. An SMI
// needs SCI_EN clear and the button enable set.
void PmBlock::PressPowerButton() {
  Poke(pm::kPm1Sts, 2, Peek(pm::kPm1Sts, 2) | pm::kPm1StsPwrBtn);
  const bool sci = (Peek(pm::kPm1Cnt, 4) & pm::kPm1CntSciEn) != 0;
  const bool enabled = (Peek(pm::kPm1En, 2) & pm::kPm1EnPwrBtn) != 0;
  if (sci || !enabled) return;  // the event goes to the OS as an SCI, or nowhere
  SmiEvent event;
  event.source = SmiSource::kPowerButton;
  board_.RaiseSmi(kSmiStsPm1, kSmiEnGlobal, event);
}

// ---------------------------------------------------------------- TCO

TcoBlock::TcoBlock(Board& board, bool running_at_reset)
    : RegisterBlock("TCO", Space::kIo, board.config().pm_base + tco::kOffset, tco::kBlockSize, &board.bus_context()),
      board_(board),
      running_at_reset_(running_at_reset) {
  SetWritableMask(tco::kTco1Sts, 2, 0);
  SetW1C(tco::kTco1Sts, 2, 0xFFFF);
  SetWritableMask(tco::kTco2Sts, 2, 0);
  SetW1C(tco::kTco2Sts, 2, 0x001F);
  SetWritableMask(tco::kTmr, 2, 0x03FF);
  Preset(tco::kTmr, 2, 0x0004);
  Preset(tco::kTco1Cnt, 2, running_at_reset ? 0 : tco::kTco1CntHalt);
  ResetVolatile();
}

bool TcoBlock::running() const { return (Peek(tco::kTco1Cnt, 2) & tco::kTco1CntHalt) == 0; }

// Rounds up: with 2.5 ticks to go this gives 3, and 0 only once the deadline is reached. While
// halted the deadline is stale, so the frozen count is returned instead.
uint32_t TcoBlock::TicksLeft() const {
  if (!running()) return frozen_ticks_;
  const uint64_t now = board_.now_ns();
  if (deadline_ns_ <= now) return 0;
  return static_cast<uint32_t>((deadline_ns_ - now + kTcoTickNs - 1) / kTcoTickNs);
}

// The kWdCnt byte outlives the reset: it is read before the base class resets the registers and
// put back after. The pending event is cancelled first so that an old deadline cannot fire into
// the new state.
void TcoBlock::ResetVolatile() {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = 0;
  const uint8_t marker = static_cast<uint8_t>(Peek(tco::kWdCnt, 1));
  RegisterBlock::ResetVolatile();
  Poke(tco::kWdCnt, 1, marker);
  frozen_ticks_ = static_cast<uint32_t>(Peek(tco::kTmr, 2) & 0x3FF);
  if (running()) Reload();
}

// Starts a new period from kTmr: a value of 4 puts the deadline four ticks from now, and 0 or 1
// gives two. While halted only the frozen count changes, and the resume uses it.
void TcoBlock::Reload() {
  uint32_t ticks = static_cast<uint32_t>(Peek(tco::kTmr, 2) & 0x3FF);
  if (ticks < 2) ticks = 2;  // the hardware ignores counts below 2
  frozen_ticks_ = ticks;
  if (running()) {
    deadline_ns_ = board_.now_ns() + ticks * kTcoTickNs;
    Reschedule();
  }
}

// Keeps at most one event pending. The callback zeroes event_ before Expire, because Expire
// reloads and would otherwise cancel an event that has already fired.
void TcoBlock::Reschedule() {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = 0;
  if (!running()) return;
  event_ = board_.clock().ScheduleAt(deadline_ns_, [this] {
    event_ = 0;
    Expire();
  });
}

// The time-out status bit is the memory between periods. The first expiry sets it and raises an
// SMI; if software has not cleared it by the next expiry, that one counts as the second. The
// reload comes before RaiseSmi, so the next period is already set up when the SMI is raised.
void TcoBlock::Expire() {
  const uint16_t status1 = static_cast<uint16_t>(Peek(tco::kTco1Sts, 2));
  if ((status1 & tco::kTco1StsTimeout) != 0) {
    // Second time-out in a row: the board resets unless NO_REBOOT is set.
    Poke(tco::kTco2Sts, 2, Peek(tco::kTco2Sts, 2) | tco::kTco2StsSecondTimeout);
    if (!board_.rcba().no_reboot()) board_.ResetNow(ResetKind::kWatchdog, "second TCO time-out");
    Reload();
    return;
  }
  Poke(tco::kTco1Sts, 2, status1 | tco::kTco1StsTimeout);
  Reload();
  SmiEvent event;
  event.source = SmiSource::kTcoTimeout;
  board_.RaiseSmi(kSmiStsTco, kSmiEnTco, event);
}

void TcoBlock::RaiseEvent(uint16_t tco1_status, uint16_t tco2_status) {
  Poke(tco::kTco1Sts, 2, Peek(tco::kTco1Sts, 2) | tco1_status);
  Poke(tco::kTco2Sts, 2, Peek(tco::kTco2Sts, 2) | tco2_status);
  SmiEvent event;
  event.source = SmiSource::kDevice;
  event.detail = (static_cast<uint32_t>(tco2_status) << 16) | tco1_status;
  board_.RaiseSmi(kSmiStsTco, kSmiEnTco, event);
}

void TcoBlock::ExpireNow() {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = 0;
  Expire();
}

uint64_t TcoBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (Touches(offset, width, tco::kRld, 2)) return Merge(offset, width, stored, tco::kRld, 2, TicksLeft());
  return stored;
}

void TcoBlock::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  if (Touches(offset, width, tco::kDatIn, 1)) RaiseEvent(tco::kTco1StsOsTcoSmi, 0);  // software TCO SMI
  if (Touches(offset, width, tco::kTco1Cnt, 2)) {
    // The register already holds the new value, so the old one is rebuilt by laying the
    // overwritten bytes back over it. A one-byte write thus compares correctly too.
    const uint64_t old_cnt = Merge(tco::kTco1Cnt, 2, Peek(tco::kTco1Cnt, 2), offset, width, old);
    const bool was_halted = (old_cnt & tco::kTco1CntHalt) != 0;
    const bool halted = !running();
    if (!was_halted && halted) {
      // Halting freezes the count where it stands.
      const uint64_t now = board_.now_ns();
      // TicksLeft cannot serve here: the halt bit is already stored, so it would return the
      // previous frozen count.
      frozen_ticks_ = deadline_ns_ > now ? static_cast<uint32_t>((deadline_ns_ - now + kTcoTickNs - 1) / kTcoTickNs) : 0;
      Reschedule();
    } else if (was_halted && !halted) {
      // A count frozen at 0 or 1 resumes as two ticks, the same minimum as in Reload.
      deadline_ns_ = board_.now_ns() + static_cast<uint64_t>(frozen_ticks_ < 2 ? 2 : frozen_ticks_) * kTcoTickNs;
      Reschedule();
    }
  }
  if (Touches(offset, width, tco::kRld, 2)) Reload();
}

}  // namespace board
