#include "board/spi/flash.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "board/board.h"
#include "imagebuilder/ImageBuilder.h"

namespace board::spi {

// The window the memory map shows: a slice of the chip in use.
class AttachedFlash::Window : public FlashWindowProvider {
 public:
  uint64_t WindowSize() const override { return size; }
  void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override {
    if (part == nullptr || offset > size || out.size() > size - offset) {
      throw std::out_of_range("flash window read beyond the window");
    }
    std::memcpy(out.data(), part->contents().data() + base + offset, out.size());
  }

  const SpiNorPart* part = nullptr;
  uint32_t base = 0;
  uint64_t size = 0;
};

const std::vector<uint8_t>& BoardImage(int variant) {
  static std::mutex mutex;
  static std::map<int, std::vector<uint8_t>> images;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = images.find(variant);
  if (it == images.end()) {
    imagebuilder::BuildOptions options;
    options.variant = variant;
    it = images.emplace(variant, imagebuilder::BuildBoardImage(options)).first;
  }
  return it->second;
}

AttachedFlash::AttachedFlash(Board& board, FlashConfig config) : board_(board) {
  if (config.primary.empty()) {
    const std::vector<uint8_t>& image = BoardImage(board.variant());
    if (image.size() == config.part.size) config.primary = image;
  }
  if (config.golden.empty()) config.golden = config.primary;
  primary_ = std::make_unique<SpiNorPart>(config.part, std::move(config.primary));
  golden_ = std::make_unique<SpiNorPart>(config.part, std::move(config.golden));
  primary_->SetChangeListener([this](uint32_t offset, uint32_t length) { OnChipChanged(Chip::kPrimary, offset, length); });
  golden_->SetChangeListener([this](uint32_t offset, uint32_t length) { OnChipChanged(Chip::kGolden, offset, length); });
  controller_ = std::make_unique<SpiController>(board_);
  window_ = std::make_shared<Window>();

  board_.rcba().AttachWindow(kSpiBarOffset, kSpiBarSize, controller_.get());
  board_.lpc().SetBiosCntlHook([this](uint8_t before, uint8_t stored) { OnBiosCntl(before, stored); });
  reset_hook_ = board_.AddResetHook([this](ResetKind kind) { OnReset(kind); });

  SelectFromFpga();
  controller_->SetPart(&selected());
  controller_->PowerOn();
  MapWindow();
}

AttachedFlash::~AttachedFlash() {
  board_.RemoveResetHook(reset_hook_);
  if (board_.rcba().window() == controller_.get()) board_.rcba().AttachWindow(0, 0, nullptr);
  board_.lpc().SetBiosCntlHook(nullptr);
  if (board_.memory().flash_provider() == window_.get()) {
    board_.memory().AttachFlash(
        std::make_shared<BytesFlashProvider>(std::vector<uint8_t>(board_.config().flash_window_size, 0xFF)));
  }
}

uint64_t AttachedFlash::window_base() const { return k4GiB - window_size_; }

void AttachedFlash::SelectFromFpga() {
  selected_ = board_.fpga().booting_from_flash_b() ? Chip::kGolden : Chip::kPrimary;
}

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
  const uint64_t first = std::max<uint64_t>(offset, window_part_base_);
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, window_part_base_ + window_size_);
  if (first >= end) return;
  board_.memory().FlashChanged(first - window_part_base_, end - first);
}

void AttachedFlash::OnBiosCntl(uint8_t before, uint8_t stored) {
  uint8_t value = static_cast<uint8_t>(stored | (before & (kBiosCntlBle | kBiosCntlSmmBwp)));
  bool raise = false;
  if ((before & kBiosCntlBle) != 0 && (before & kBiosCntlBioswe) == 0 && (value & kBiosCntlBioswe) != 0) {
    raise = true;
    if (!board_.in_smm()) value = static_cast<uint8_t>(value & ~kBiosCntlBioswe);
  }
  if (value != stored) board_.lpc().Poke(lpc::kBiosCntl, 1, value);
  if (raise) {
    board_.tco().Poke(tco::kTco1Sts, 2, board_.tco().Peek(tco::kTco1Sts, 2) | kTco1StsBiosWr);
    SmiEvent event;
    event.source = SmiSource::kBiosWrite;
    board_.RaiseSmi(kSmiStsTco, kSmiEnTco, event);
  }
}

std::unique_ptr<AttachedFlash> AttachFlash(Board& board, FlashConfig config) {
  return std::make_unique<AttachedFlash>(board, std::move(config));
}

}  // namespace board::spi
