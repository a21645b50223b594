/*
 * Models an SPI flash controller as an array of register bytes in front of a flash part held in
 * memory. The constructor attaches the registers to the board and gives it a view of the part. A
 * register write that carries a go bit runs a whole hardware or software cycle before it returns.
 * The cycle is logged, may be made to fail, has to pass the write checks before it changes the
 * part, and leaves its outcome in a status register for the next read. Programs and erases report
 * the changed range so that the board's view follows the part.
 */
#include "SpiControllerFake.h"

#include <algorithm>
#include <cstring>

namespace flashtest {

namespace {
constexpr uint32_t kHsfs = 0x04, kHsfc = 0x06, kFaddr = 0x08, kFdata = 0x10, kFreg1 = 0x58, kPr0 = 0x74;
constexpr uint32_t kSsfs = 0x90, kSsfc = 0x91, kOpmenu = 0x98, kFdoc = 0xB0, kFdod = 0xB4;
constexpr uint32_t kBfpr = 0x00;
}  // namespace

SpiControllerFake::SpiControllerFake(board::Board& board, bool descriptor_valid)
    : descriptor_valid(descriptor_valid), board_(board), part_(kPartSize, 0xFF), regs_(0x200, 0) {
  // BIOS region: linear 8 MiB to 16 MiB.
  uint32_t freg1 = (0xFFFu << 16) | 0x800u;
  // Region limits are kept in 4 KiB units: 0x800 gives a base of 0x800000 and 0xFFF a last byte of
  // 0xFFFFFF. The same value goes into both registers.
  std::memcpy(&regs_[kFreg1], &freg1, 4);
  std::memcpy(&regs_[kBfpr], &freg1, 4);
  board_.rcba().AttachSubrange(0x3800, 0x200, this);
  PartChanged();
}

SpiControllerFake::~SpiControllerFake() = default;

// Call this after changing the part's bytes directly. The view keeps a bare pointer to this
// object, so the fake must outlive the board's use of it.
void SpiControllerFake::PartChanged() {
  // The board keeps its own view; hand it a provider that reads this part.
  struct View : board::FlashWindowProvider {
    const SpiControllerFake* fake;
    uint64_t WindowSize() const override { return kPartSize; }
    void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override { fake->ReadWindow(offset, out); }
  };
  auto view = std::make_shared<View>();
  view->fake = this;
  board_.memory().AttachFlash(view);
}

void SpiControllerFake::ReadWindow(uint64_t offset, std::span<uint8_t> out) const {
  std::memcpy(out.data(), part_.data() + offset, out.size());
}

// Base and limit are stored in 4 KiB units with bit 31 as the enable: 0x800000 to 0x80FFFF becomes
// 0x880F0800. Index must be 0 to 4, the registers WriteAllowed examines.
void SpiControllerFake::SetProtectedRange(int index, uint32_t base, uint32_t limit) {
  uint32_t value = 0x80000000u | ((limit >> 12) & 0x1FFF) << 16 | ((base >> 12) & 0x1FFF);
  std::memcpy(&regs_[kPr0 + 4 * index], &value, 4);
}

uint32_t SpiControllerFake::Reg32(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &regs_[offset], 4);
  return v;
}

// Assembles the value byte by byte, low byte first, so computed registers come out right at any
// width or starting byte.
uint64_t SpiControllerFake::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint64_t o = offset + i;
    uint8_t byte = regs_[o];
    // Bit 14 of the status, descriptor valid, comes from the test's switch and not from what was
    // last stored.
    if (o == kHsfs + 1) byte = static_cast<uint8_t>((byte & ~0x40) | (descriptor_valid ? 0x40 : 0));
    if (o >= kFdod && o < kFdod + 4) {
      uint32_t d = 0;
      // The address register selects the descriptor word: bits 12 to 14 the section, bits 2 to 11
      // the word in it. Words not modelled read as zero.
      switch (fdoc_ & 0x7FFC) {
        case 0x0004: d = flmap0; break;
        case 0x1000: d = flcomp; break;
        case 0x3000: d = flmstr1; break;
        default: d = 0; break;
      }
      byte = static_cast<uint8_t>(d >> (8 * (o - kFdod)));
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void SpiControllerFake::Store(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) regs_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Status bits are cleared by writing one to them, so these writes must not reach Store: writing
// 0x01 to the hardware status drops the done bit and keeps the others.
void SpiControllerFake::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (offset == kHsfs && width == 2) {
    regs_[kHsfs] &= static_cast<uint8_t>(~(value & 0x07));
    return;
  }
  if (offset == kSsfs && width == 1) {
    regs_[kSsfs] &= static_cast<uint8_t>(~(value & 0x1C));
    return;
  }
  if (offset == kFdoc) {
    fdoc_ = static_cast<uint32_t>(value);
    Store(offset, width, value);
    return;
  }
  Store(offset, width, value);
  // The go bit is only noticed when the write begins at the control register. It is cleared before
  // the cycle runs, so it reads back as zero.
  if (offset == kHsfc && (value & 1)) {
    regs_[kHsfc] &= 0xFE;
    RunHardware();
  } else if (offset == kSsfc && (value & 2)) {
    regs_[kSsfc] &= 0xFD;
    RunSoftware();
  }
}

// Decides whether this cycle fails. fcerr_next fails one cycle without using up the count. With
// fail_after at 2, two cycles pass and every later one fails; a negative value never fails.
bool SpiControllerFake::Fail() {
  if (fcerr_next) {
    fcerr_next = false;
    return true;
  }
  if (fail_after == 0) return true;
  if (fail_after > 0) --fail_after;
  return false;
}

bool SpiControllerFake::WriteAllowed(uint32_t address, uint32_t length) {
  bool bioswe = (board_.lpc().Peek(0xDC, 1) & 1) != 0;
  // Logged before any refusal, so tests also see the enable bit for writes that were turned away.
  bioswe_at_write.push_back(bioswe);
  if (require_bioswe && !bioswe) return false;
  for (int i = 0; i < 5; ++i) {
    uint32_t pr = Reg32(kPr0 + 4 * i);
    if (!(pr & 0x80000000u)) continue;
    uint32_t base = (pr & 0x1FFF) << 12;
    uint32_t limit = (((pr >> 16) & 0x1FFF) << 12) | 0xFFF;
    // Refuses any overlap, not just a start inside the range: two bytes at 0x7FFFFF touch a range
    // based at 0x800000.
    if (address <= limit && address + length - 1 >= base) return false;
  }
  return true;
}

void SpiControllerFake::Program(uint32_t address, const uint8_t* data, uint32_t count) {
  // Programming can only clear bits, as in real flash: 0x3C over 0xF0 leaves 0x30.
  for (uint32_t i = 0; i < count; ++i) part_[(address + i) % kPartSize] &= data[i];
  board_.memory().FlashChanged(address, count);
}

void SpiControllerFake::Erase(uint32_t address, uint32_t size) {
  // Rounds down to the start of the unit, which needs a power-of-two size: 0x801234 with 0x1000
  // erases from 0x801000.
  address &= ~(size - 1);
  std::fill(part_.begin() + address, part_.begin() + address + size, 0xFF);
  board_.memory().FlashChanged(address, size);
}

// Bits 1 and 2 of the control word give the cycle type, and bits 8 to 13 the length minus one:
// 0x1F04 is a program of 32 bytes.
void SpiControllerFake::RunHardware() {
  uint16_t hsfc;
  std::memcpy(&hsfc, &regs_[kHsfc], 2);
  uint8_t cycle = (hsfc >> 1) & 3;
  uint32_t count = ((hsfc >> 8) & 0x3F) + 1;
  uint32_t address = Reg32(kFaddr) & 0xFFFFFF;
  cycles.push_back({true, cycle, address, count});
  if (stuck) {
    // Only the in-progress bit is set. Clearing status does not touch it, so a caller that polls
    // has to reach its own time limit.
    regs_[kHsfs] |= 0x20;
    return;
  }
  bool error = Fail();
  if (!error) {
    switch (cycle) {
      case 0: std::memcpy(&regs_[kFdata], &part_[address], count); break;
      case 2:
        if (!WriteAllowed(address, count)) error = true;
        else Program(address, &regs_[kFdata], count);
        break;
      case 3:
        // The check covers the whole sector, since the erase reaches bytes before and after the
        // given address.
        if (!WriteAllowed(address & ~0xFFFu, 0x1000)) error = true;
        else Erase(address, 0x1000);
        break;
      default: error = true;
    }
  }
  regs_[kHsfs] |= error ? 0x02 : 0x01;
}

// Works like RunHardware, except that bits 4 to 6 of the control word pick a slot in the opcode
// menu, so the caller must fill the menu first.
void SpiControllerFake::RunSoftware() {
  uint16_t ssfc;
  std::memcpy(&ssfc, &regs_[kSsfc], 2);
  uint8_t opcode = regs_[kOpmenu + ((ssfc >> 4) & 7)];
  uint32_t count = ((ssfc >> 8) & 0x3F) + 1;
  uint32_t address = Reg32(kFaddr) & 0xFFFFFF;
  cycles.push_back({false, opcode, address, count});
  if (stuck) {
    regs_[kSsfs] |= 0x01;
    return;
  }
  bool error = Fail();
  if (!error) {
    switch (opcode) {
      case 0x9F: {
        // The identifier is returned low byte first, and at most four bytes of the data register
        // are replaced.
        uint8_t idb[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16), 0};
        std::memcpy(&regs_[kFdata], idb, std::min<uint32_t>(count, 4));
        break;
      }
      case 0x03: std::memcpy(&regs_[kFdata], &part_[address], count); break;
      case 0x02:
        if (!WriteAllowed(address, count)) error = true;
        else Program(address, &regs_[kFdata], count);
        break;
      case 0x20:
      case 0xD8: {
        uint32_t size = opcode == 0x20 ? 0x1000 : 0x10000;
        if (!WriteAllowed(address & ~(size - 1), size)) error = true;
        else Erase(address, size);
        break;
      }
      // Any opcode not handled above ends in an error, even if the menu lists it.
      default: error = true;
    }
  }
  // Exactly one outcome bit is added, error or done. It stays set until the caller clears it.
  regs_[kSsfs] |= error ? 0x08 : 0x04;
}

}  // namespace flashtest
