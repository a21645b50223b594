// ACPI power-management block at PMBASE (0x400 unless firmware moves it)
// and the TCO block at PMBASE + 0x60.
//
// PM block offsets: PM1_STS 0x00 (W1C), PM1_EN 0x02, PM1_CNT 0x04 (SLP_EN
// bit 13 acts and reads as 0), PM1_TMR 0x08 (24-bit, 3.579545 MHz),
// GPE0_STS 0x20-0x27 (W1C), GPE0_EN 0x28-0x2F, SMI_EN 0x30, SMI_STS 0x34
// (W1C), alternate-GPI SMI enable 0x38 and status 0x3A, device-activity
// status 0x44 (W1C), watchdog 0x54. The second PCH series' GPE0 block at
// 0x80-0x9F (status 0x80-0x8F W1C, enables 0x90-0x9F) is decoded too: the
// block stores 0x100 bytes and answers 0x00-0x5F and 0x80-0xFF.
// TCO offsets: TCO_RLD 0x00 (write reloads, read gives ticks left),
// TCO1_STS 0x04 (W1C), TCO2_STS 0x06 (W1C), TCO1_CNT 0x08 (bit 11 halts),
// TCO2_CNT 0x0A, TCO_WDCNT 0x0E (port 0x46E with PMBASE 0x400: the watchdog
// marker byte, kept across resets), TCO_TMR 0x12 (10 bits, ticks of 0.6 s).
#pragma once

#include <cstdint>

#include "board/bus.h"
#include "board/clock.h"

namespace board {

class Board;

constexpr uint64_t kPmTimerHz = 3579545;
constexpr uint64_t kTcoTickNs = 600 * kNsPerMs;

namespace pm {
constexpr uint16_t kPm1Sts = 0x00, kPm1En = 0x02, kPm1Cnt = 0x04, kPm1Tmr = 0x08;
constexpr uint16_t kGpe0Sts = 0x20, kGpe0En = 0x28, kSmiEn = 0x30, kSmiSts = 0x34;
constexpr uint16_t kDevActSts = 0x44;  // 0x38/0x3A: pchsmi::kAltGpSmiEn/Sts
constexpr uint16_t kWdt = 0x54;
constexpr uint16_t kBlockSize = 0x60;                       // 0x00-0x5F (TCO follows at 0x60)
constexpr uint16_t kGpe0Series2 = 0x80, kGpe0Series2Size = 0x80;  // 0x80-0xFF
constexpr uint16_t kGpe0Series2Sts = 0x80, kGpe0Series2En = 0x90;  // four dwords each
constexpr uint16_t kStorageSize = 0x100;
constexpr uint16_t kDecodeSize = 0x100;                     // PM, TCO and the second GPE0 block
constexpr uint16_t kPm1StsTmrOf = 1u << 0, kPm1StsPwrBtn = 1u << 8, kPm1StsRtc = 1u << 10;
constexpr uint16_t kPm1StsWake = 1u << 15;
constexpr uint16_t kPm1StsPciExpWake = 1u << 14;
constexpr uint16_t kPm1EnPwrBtn = 1u << 8;
constexpr uint32_t kPm1CntSciEn = 1u << 0, kPm1CntSlpEn = 1u << 13;
constexpr uint32_t kSlpTypShift = 10, kSlpTypMask = 7u << 10;
constexpr uint32_t kSlpTypS0 = 0, kSlpTypS1 = 1, kSlpTypS3 = 5, kSlpTypS4 = 6, kSlpTypS5 = 7;
}  // namespace pm

namespace tco {
constexpr uint16_t kOffset = 0x60;  // from PMBASE
constexpr uint16_t kRld = 0x00, kDatIn = 0x02, kDatOut = 0x03, kTco1Sts = 0x04, kTco2Sts = 0x06;
constexpr uint16_t kTco1Cnt = 0x08, kTco2Cnt = 0x0A, kWdCnt = 0x0E, kTmr = 0x12;
constexpr uint16_t kBlockSize = 0x20;
constexpr uint16_t kTco1StsNmi2Smi = 1u << 0;    // NMI2SMI_STS
constexpr uint16_t kTco1StsOsTcoSmi = 1u << 1;   // OS_TCO_SMI: a write to TCO_DAT_IN
constexpr uint16_t kTco1StsTimeout = 1u << 3;
constexpr uint16_t kTco1StsNewCentury = 1u << 7; // NEWCENTURY_STS: the RTC year rolled over
constexpr uint16_t kTco2StsIntruder = 1u << 0;   // INTRD_DET: the chassis was opened
constexpr uint16_t kTco1StsBiosWrite = 1u << 8;  // BIOSWR_STS: BIOS write-protect SMI
constexpr uint16_t kTco2StsSecondTimeout = 1u << 1;
constexpr uint16_t kTco1CntHalt = 1u << 11;
}  // namespace tco

class PmBlock : public RegisterBlock {
 public:
  explicit PmBlock(Board& board);
  void ResetVolatile() override;
  uint32_t TimerValue() const;  // 24-bit PM timer now
  // Power button press as the hardware sees it.
  void PressPowerButton();
  // What the I/O bus maps at PMBASE + 0x80: the block's bytes from 0x80.
  Target* series2_gpe_window() { return &series2_window_; }
  // A PCI Express wake (PME from a root port): PCIEXP_WAKE_STS (PM1_STS bit
  // 14); with SCI_EN clear the PM1 event is an SMI.
  void PciExpressWake();

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Sleep(uint32_t sleep_type);

  class Window : public Target {
   public:
    Window(PmBlock& block, uint64_t origin) : block_(block), origin_(origin) {}
    uint64_t Read(uint64_t offset, unsigned width) override { return block_.Read(origin_ + offset, width); }
    void Write(uint64_t offset, unsigned width, uint64_t value) override { block_.Write(origin_ + offset, width, value); }

   private:
    PmBlock& block_;
    uint64_t origin_;
  };

  Board& board_;
  uint64_t timer_origin_ns_ = 0;
  Window series2_window_{*this, pm::kGpe0Series2};
};

class TcoBlock : public RegisterBlock {
 public:
  explicit TcoBlock(Board& board, bool running_at_reset);
  void ResetVolatile() override;
  bool running() const;
  // Ticks left before the next time-out (0 while halted).
  uint32_t TicksLeft() const;
  // Forces the time-out now (test injection).
  void ExpireNow();
  // A TCO event: sets the TCO1/TCO2 status bits, TCO_STS and raises the SMI
  // (NMI2SMI, new century, intruder, ... from tests or device models).
  void RaiseEvent(uint16_t tco1_status, uint16_t tco2_status);
  // The byte at TCO + 0x0E, kept across resets.
  uint8_t marker() const { return static_cast<uint8_t>(Peek(tco::kWdCnt, 1)); }
  void set_marker(uint8_t value) { Poke(tco::kWdCnt, 1, value); }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Reload();
  void Reschedule();
  void Expire();

  Board& board_;
  bool running_at_reset_;
  uint64_t deadline_ns_ = 0;   // while running
  uint32_t frozen_ticks_ = 0;  // while halted
  uint64_t event_ = 0;
};

}  // namespace board
