// PCH SPI controller at SPIBAR = RCBA + 0x3800 (0xFED1F800 with the default
// RCBA): hardware sequencing (HSFS/HSFC/FADDR/FDATA), software sequencing
// (SSFS/SSFC, PREOP, OPTYPE, OPMENU), the descriptor-derived registers
// (BFPR, FREG0-5, FRAP), protected ranges PR0-PR4, the descriptor window
// FDOC/FDOD, LVSCC/UVSCC, and FLOCKDN.
//
// The controller talks to one SpiNorPart (the chip the FPGA selected at
// reset). At every reset it reads the part's descriptor the way the PCH does
// at power-on: signature, regions, host master grants, partition boundary.
//
// Cycles run on virtual time: a started cycle sets SCIP and completes (FDONE
// or CDS) once the board clock passes its end, which includes the SPI
// transfer and, for writes and erases, the part's busy time. A cycle the
// rules refuse changes nothing and sets FCERR (with AEL for a region the
// host master may not access):
//   - hardware sequencing without a valid descriptor;
//   - a range overlapping a protected range with WPE (writes, erases) or RPE
//     (reads);
//   - a region without the host's read or write grant (FRAP);
//   - a write or erase touching the BIOS region while BIOS_CNTL.BIOSWE is
//     clear, or, with BIOS_CNTL.SMM_BWP set, while the board is not in SMM;
//   - a cycle started while another is in progress;
//   - an address beyond the part.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "board/bus.h"
#include "board/spi/nor_part.h"

namespace board {
class Board;
}

namespace board::spi {

constexpr uint64_t kSpiBarOffset = 0x3800;  // from RCBA
constexpr uint64_t kSpiBarSize = 0x200;

namespace reg {
constexpr uint16_t kBfpr = 0x00;
constexpr uint16_t kHsfs = 0x04, kHsfc = 0x06, kFaddr = 0x08, kFdata0 = 0x10, kFdataSize = 64;
constexpr uint16_t kFrap = 0x50, kFreg0 = 0x54;  // FREGn at 0x54 + 4n, n = 0..5
constexpr uint16_t kPr0 = 0x74;                  // PRn at 0x74 + 4n, n = 0..4
constexpr uint16_t kSsfs = 0x90, kSsfc = 0x91, kPreop = 0x94, kOptype = 0x96, kOpmenu = 0x98;
constexpr uint16_t kBbar = 0xA0, kFdoc = 0xB0, kFdod = 0xB4, kLvscc = 0xC4, kUvscc = 0xC8;

// HSFS
constexpr uint16_t kHsfsFdone = 1u << 0, kHsfsFcerr = 1u << 1, kHsfsAel = 1u << 2;
constexpr uint16_t kHsfsBeraseShift = 3, kHsfsScip = 1u << 5, kHsfsFdopss = 1u << 13;
constexpr uint16_t kHsfsFdv = 1u << 14, kHsfsFlockdn = 1u << 15;
// HSFC
constexpr uint16_t kHsfcFgo = 1u << 0, kHsfcCycleShift = 1, kHsfcCycleMask = 3u << 1;
constexpr uint16_t kHsfcFdbcShift = 8, kHsfcFdbcMask = 0x3Fu << 8;
constexpr uint8_t kCycleRead = 0, kCycleWrite = 2, kCycleErase = 3;
// SSFS (byte at 0x90) and SSFC (bits 23:0 at 0x91)
constexpr uint8_t kSsfsScip = 1u << 0, kSsfsCds = 1u << 2, kSsfsFcerr = 1u << 3, kSsfsAel = 1u << 4;
constexpr uint32_t kSsfcScgo = 1u << 1, kSsfcAcs = 1u << 2, kSsfcSpop = 1u << 3, kSsfcCopShift = 4;
constexpr uint32_t kSsfcDbcShift = 8, kSsfcDs = 1u << 14, kSsfcScfShift = 16;
// OPTYPE per menu slot
constexpr uint8_t kTypeReadNoAddress = 0, kTypeWriteNoAddress = 1, kTypeReadAddress = 2, kTypeWriteAddress = 3;
// PRn
constexpr uint32_t kPrRpe = 1u << 15, kPrWpe = 1u << 31;
// VSCC
constexpr uint32_t kVsccBsesMask = 3, kVsccWg = 1u << 2, kVsccWsr = 1u << 3, kVsccWews = 1u << 4;
constexpr uint32_t kVsccEoShift = 8, kVsccLock = 1u << 23;
// FDOC
constexpr uint32_t kFdocSectionShift = 12, kFdocIndexMask = 0x0FFC;
}  // namespace reg

// BIOS_CNTL (LPC 0:31:0 register 0xDC).
constexpr uint8_t kBiosCntlBioswe = 1u << 0, kBiosCntlBle = 1u << 1, kBiosCntlSmmBwp = 1u << 5;

// Flash regions of the descriptor (FREG numbers).
enum Region : uint8_t { kRegionDescriptor = 0, kRegionBios = 1, kRegionMe = 2, kRegionGbe = 3, kRegionPdr = 4 };

enum class Fault : uint8_t {
  kCycleError,   // the cycle ends with FCERR and does nothing
  kAccessError,  // the cycle ends with AEL and FCERR and does nothing
  kHang,         // the cycle never completes: SCIP stays set until reset
};

// One cycle as the controller ran it (or refused it).
struct CycleRecord {
  uint64_t time_ns = 0;
  bool hardware = true;
  uint8_t cycle = 0;      // hardware: FCYCLE; software: menu index
  uint8_t opcode = 0;     // opcode sent to the part (0 when none was sent)
  uint32_t address = 0;
  uint32_t bytes = 0;     // data bytes
  bool error = false;     // FCERR (and perhaps AEL) instead of done
  bool operator==(const CycleRecord&) const = default;
};

struct ControllerCounters {
  uint64_t hw_reads = 0, hw_writes = 0, hw_erases = 0, sw_cycles = 0, errors = 0;
  bool operator==(const ControllerCounters&) const = default;
};

// What the controller learned from the descriptor at reset.
struct DescriptorInfo {
  bool valid = false;
  uint32_t freg[6] = {};       // FREG values (0x00007FFF: unused)
  uint32_t master_host = 0;    // FLMSTR1
  uint32_t partition_boundary = 0;  // FPBA in bytes
  uint8_t components = 1;
  uint32_t section_base[5] = {};    // FDOC sections 0-4: map, component, region, master, PCH straps
};

class SpiController : public RegisterBlock {
 public:
  explicit SpiController(Board& board);

  // The chip the controller and the window talk to.
  void SetPart(SpiNorPart* part) { part_ = part; }
  SpiNorPart* part() const { return part_; }

  // Power-on state: registers to their reset values, FLOCKDN and VSCC lock
  // clear, faults dropped, descriptor read again from the part.
  void PowerOn();
  const DescriptorInfo& descriptor() const { return descriptor_; }
  bool descriptor_mode() const { return descriptor_.valid; }
  // BIOS region in linear addresses [base, base + size) (whole part
  // without a descriptor).
  uint32_t bios_region_base() const;
  uint32_t bios_region_size() const;

  // Faults for the next cycles: the `skip` cycles after this call run
  // normally, then the fault hits one cycle. Cleared by PowerOn.
  void InjectFault(Fault fault, unsigned skip = 0);
  void ClearFaults();

  // Time at which the cycle in progress ends (0 when idle or hung).
  uint64_t cycle_end_ns() const { return busy_ && !hung_ ? done_at_ : 0; }
  bool cycle_in_progress() const { return busy_; }

  const ControllerCounters& counters() const { return counters_; }
  // The last cycles, oldest first (bounded; capacity 0 turns it off).
  const std::deque<CycleRecord>& cycles() const { return cycles_; }
  void set_cycle_log_capacity(size_t capacity);
  void ClearCycles() { cycles_.clear(); }

  // SPI clock of hardware-sequencing cycles.
  static constexpr uint64_t kHardwareClockHz = 33000000;

  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  enum class Check : uint8_t { kOk, kProtected, kNoGrant, kOutside };
  void ApplyMasks();
  void LatchDescriptor();
  void Lock();
  void Complete();
  uint32_t VsccFor(uint32_t address) const;
  uint32_t Dword(uint32_t offset) const;  // from the part, 0xFFFFFFFF beyond it
  Check CheckRead(uint32_t first, uint32_t length) const;
  Check CheckWrite(uint32_t first, uint32_t length) const;
  bool BiosWritesAllowed() const;
  bool TakeFault(Fault* fault);
  void RunHardwareCycle();
  void RunSoftwareCycle();
  // Ends a refused cycle: sets the error bits and logs it.
  void Refuse(bool hardware, uint8_t cycle, uint8_t opcode, uint32_t address, uint32_t bytes, bool access_error);
  void Start(bool hardware, uint8_t cycle, uint8_t opcode, uint32_t address, uint32_t bytes, uint64_t end_ns,
             bool hang);
  void Log(const CycleRecord& record);
  uint64_t TransferNs(uint64_t bytes, uint64_t hz) const;

  Board& board_;
  SpiNorPart* part_ = nullptr;
  DescriptorInfo descriptor_;
  bool busy_ = false;
  bool busy_hardware_ = true;
  bool hung_ = false;
  uint64_t done_at_ = 0;
  bool locked_ = false;
  bool vscc_locked_ = false;
  struct PendingFault {
    Fault fault;
    unsigned skip;
  };
  std::deque<PendingFault> faults_;
  ControllerCounters counters_;
  std::deque<CycleRecord> cycles_;
  size_t cycle_capacity_ = 4096;
};

}  // namespace board::spi
