/*
 * Joins two SPI NOR chips to a board: the FPGA state picks one of them, the SPI controller drives
 * it and a memory window shows its BIOS region. The wiring into the board is made once and goes
 * through a link that outlives the attachment, so later attachments reuse it. Register accesses,
 * LPC writes and resets arrive through that link, while content changes arrive from the chips'
 * listeners. Construction and reset both choose the chip, hand it to the controller, power the
 * controller on and then map the window, because the window's range comes from the controller.
 */
#include "board/spi/flash.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "board/board.h"

namespace board::spi {

// The window the memory map shows: a slice of the chip in use.
class AttachedFlash::Window : public FlashWindowProvider {
 public:
  uint64_t WindowSize() const override { return size; }
  void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override {
    // Comparing against size - offset, after offset itself is checked, keeps the sum of the two
    // from overflowing. An empty read at exactly the end passes.
    if (part == nullptr || offset > size || out.size() > size - offset) {
      throw std::out_of_range("flash window read beyond the window");
    }
    std::memcpy(out.data(), part->contents().data() + base + offset, out.size());
  }

  const SpiNorPart* part = nullptr;
  uint32_t base = 0;
  uint64_t size = 0;
};

// What the board keeps of the flash for its whole life: the RCBA subrange
// and the LPC and reset observers point here, and the link forwards to the
// attachment while there is one. One link per board, found again by a later
// AttachFlash on the same board.
struct AttachedFlash::Link : public Target {
  uint64_t Read(uint64_t offset, unsigned width) override {
    // With no attachment a read returns all ones in its width: width 2 gives 0xFFFF. Width 8 has
    // its own branch because shifting a 64-bit value by 64 is undefined.
    if (owner == nullptr) return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
    return owner->controller().Read(offset, width);
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    if (owner != nullptr) owner->controller().Write(offset, width, value);
  }
  AttachedFlash* owner = nullptr;
};

namespace {

std::mutex g_links_mutex;
// Weak entries, so the map keeps no link alive. The mutex above guards every access.
std::map<const Board*, std::weak_ptr<void>> g_links;

}  // namespace

AttachedFlash::AttachedFlash(Board& board, FlashConfig config) : board_(board) {
  // The golden image defaults to a copy of the primary one, so the primary must be filled in first
  // and moved out only afterwards. With neither given, both chips start erased.
  if (config.primary.empty()) config.primary.assign(config.part.size, 0xFF);
  if (config.golden.empty()) config.golden = config.primary;
  primary_ = std::make_unique<SpiNorPart>(config.part, std::move(config.primary));
  golden_ = std::make_unique<SpiNorPart>(config.part, std::move(config.golden));
  primary_->SetChangeListener([this](uint32_t offset, uint32_t length) { OnChipChanged(Chip::kPrimary, offset, length); });
  golden_->SetChangeListener([this](uint32_t offset, uint32_t length) { OnChipChanged(Chip::kGolden, offset, length); });
  controller_ = std::make_unique<SpiController>(board_);
  window_ = std::make_shared<Window>();

  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    // A new board may reuse the address of a destroyed one, so expired entries must go before the
    // lookup by address.
    std::erase_if(g_links, [](const auto& entry) { return entry.second.expired(); });
    auto it = g_links.find(&board_);
    if (it != g_links.end()) link_ = std::static_pointer_cast<Link>(it->second.lock());
    if (link_ && link_->owner != nullptr) throw std::logic_error("the board already has a flash attached");
    if (!link_) {
      auto link = std::make_shared<Link>();
      // The subrange gets a bare pointer; the shared copies captured by the two observers below
      // are what hold the link once this attachment is gone.
      board_.rcba().AttachSubrange(kSpiBarOffset, kSpiBarSize, link.get());
      board_.lpc().AddWriteObserver([link](uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
        (void)written;
        if (link->owner != nullptr) link->owner->OnLpcWrite(offset, width, old);
      });
      board_.AddResetObserver([link](ResetKind kind) {
        if (link->owner != nullptr) link->owner->OnReset(kind);
      });
      g_links[&board_] = link;
      link_ = std::move(link);
    }
  }

  SelectFromFpga();
  controller_->SetPart(&selected());
  controller_->PowerOn();
  MapWindow();
  // Set only once the controller and window are ready, so that register traffic and resets don't
  // reach a half-built attachment.
  link_->owner = this;
  // The ME reads its region from the chip in use; attaching the flash is
  // the ME's power-on.
  board_.me().SetRegionReader([this] { return MeRegion(); });
  board_.me().ResetMe();
}

// Returns a copy of the ME region of the selected chip, or nothing when there is no descriptor or
// the region is reversed or runs past the chip.
std::vector<uint8_t> AttachedFlash::MeRegion() const {
  if (!controller_->descriptor_mode()) return {};
  const uint32_t freg = controller_->descriptor().freg[kRegionMe];
  // Base and limit are 15-bit counts of 4 KiB blocks, and the limit block is included. For
  // example, 0x01FF0003 gives base 0x3000 and end 0x200000.
  const uint64_t base = static_cast<uint64_t>(freg & 0x7FFF) * 0x1000;
  const uint64_t limit = static_cast<uint64_t>((freg >> 16) & 0x7FFF) * 0x1000 + 0x1000;
  const std::span<const uint8_t> contents = (selected_ == Chip::kPrimary ? *primary_ : *golden_).contents();
  if (limit <= base || limit > contents.size()) return {};
  return {contents.begin() + static_cast<std::ptrdiff_t>(base), contents.begin() + static_cast<std::ptrdiff_t>(limit)};
}

// The board outlives this object, so everything that leads back here is cut: the link's owner, the
// region reader that captured this, and the window, which points into a chip about to be
// destroyed. The window is replaced only if it is still the mapped one.
AttachedFlash::~AttachedFlash() {
  link_->owner = nullptr;
  board_.me().SetRegionReader({});
  if (board_.memory().flash_provider() == window_.get()) {
    board_.memory().AttachFlash(std::make_shared<FilledFlashProvider>(board_.config().flash_window_size, 0xFF));
  }
}

// The window ends at 4 GiB, so 16 MiB of flash starts at 0xFF000000.
uint64_t AttachedFlash::window_base() const { return k4GiB - window_size_; }

void AttachedFlash::SelectFromFpga() {
  selected_ = board_.fpga().booting_from_flash_b() ? Chip::kGolden : Chip::kPrimary;
}

// The window object is updated in place. It is attached again only when the map shows another
// provider or size; otherwise reporting the whole range as changed is enough.
void AttachedFlash::MapWindow() {
  window_->part = &selected();
  window_->base = controller_->bios_region_base();
  window_->size = controller_->bios_region_size();
  window_part_base_ = window_->base;
  window_size_ = window_->size;
  MemoryMap& memory = board_.memory();
  if (memory.flash_provider() != window_.get() || memory.flash_size() != window_size_) {
    memory.AttachFlash(window_);
  } else {
    memory.FlashChanged(0, window_size_);
  }
}

// Both chips are power cycled, not just the selected one, and the choice is made afresh, so a
// reset can swap the chip behind the window.
void AttachedFlash::OnReset(ResetKind kind) {
  (void)kind;
  primary_->PowerCycle();
  golden_->PowerCycle();
  SelectFromFpga();
  controller_->SetPart(&selected());
  controller_->PowerOn();
  MapWindow();
}

void AttachedFlash::OnChipChanged(Chip which, uint32_t offset, uint32_t length) {
  if (which != selected_ || board_.memory().flash_provider() != window_.get()) return;
  // Clips the chip range to the window and makes it window-relative. With the window at 0x800000,
  // a change of 0x2000 bytes at 0x7FF000 is reported as offset 0, length 0x1000.
  const uint64_t first = std::max<uint64_t>(offset, window_part_base_);
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, window_part_base_ + window_size_);
  if (first >= end) return;
  board_.memory().FlashChanged(first - window_part_base_, end - first);
}

void AttachedFlash::OnLpcWrite(uint64_t offset, unsigned width, uint64_t old) {
  if (offset > lpc::kBiosCntl || offset + width <= lpc::kBiosCntl) return;
  // A wider write may cover the register from a lower offset; one starting a byte below it finds
  // the old value in bits 8 to 15. The new value is read back, since the register may not have
  // stored what was written.
  const uint8_t before = static_cast<uint8_t>(old >> (8 * (lpc::kBiosCntl - offset)));
  OnBiosCntl(before, static_cast<uint8_t>(board_.lpc().Peek(lpc::kBiosCntl, 1)));
}

void AttachedFlash::OnBiosCntl(uint8_t before, uint8_t stored) {
  // BLE and SMM_BWP are sticky: once set, a write of 0 doesn't clear them.
  uint8_t value = static_cast<uint8_t>(stored | (before & (kBiosCntlBle | kBiosCntlSmmBwp)));
  bool raise = false;
  // Only a 0 to 1 change of BIOSWE with BLE already set raises the SMI. Outside SMM the bit is
  // also taken back, so the write enable doesn't stick.
  if ((before & kBiosCntlBle) != 0 && (before & kBiosCntlBioswe) == 0 && (value & kBiosCntlBioswe) != 0) {
    raise = true;
    if (!board_.in_smm()) value = static_cast<uint8_t>(value & ~kBiosCntlBioswe);
  }
  if (value != stored) board_.lpc().Poke(lpc::kBiosCntl, 1, value);
  if (raise) {
    // The register and the TCO status are settled before the SMI is raised, so that its handler
    // finds the cause already recorded.
    board_.tco().Poke(tco::kTco1Sts, 2, board_.tco().Peek(tco::kTco1Sts, 2) | tco::kTco1StsBiosWrite);
    SmiEvent event;
    event.source = SmiSource::kBiosWrite;
    board_.RaiseSmi(kSmiStsTco, kSmiEnTco, event);
  }
}

std::unique_ptr<AttachedFlash> AttachFlash(Board& board, FlashConfig config) {
  return std::make_unique<AttachedFlash>(board, std::move(config));
}

}  // namespace board::spi
