/*
 * Backs simulated physical memory with host mappings and translates between physical addresses and
 * host pointers. RAM is one anonymous mapping starting at physical 0; flash is a memory file
 * mapped twice, as a writable staging copy and a read-only view ending at 4 GiB. AttachFlash sizes
 * the window and FlashChanged pulls provider bytes in through the staging side. Lookups test MMIO
 * first, then RAM, then flash, and refusals are thrown as BoardStop. A process-wide SIGSEGV
 * handler names the physical address when a fault hits a flash view.
 */
#include "board/memory_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board/bus.h"
#include "board/types.h"

namespace board {

namespace {

std::string HexLower(uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%" PRIx64, value);
  return buffer;
}

constexpr uint64_t kMaxFlashWindow = 256ULL << 20;

// Read-only flash views of live boards, for the fault report. Written by
// the owning thread, read by the signal handler.
struct FlashViewSlot {
  // Zero marks a free slot, and the handler skips such slots.
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<uint64_t> base{0};
};
// When all slots are taken, a further view still works but its faults go without the message.
FlashViewSlot g_flash_views[32];
struct sigaction g_previous_segv;
std::once_flag g_segv_once;

// Writes exactly 16 digits and no terminator. It is called from the signal handler, where snprintf
// is not guaranteed to be usable.
void WriteHex(char* out, uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

void OnSegv(int signal_number, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (FlashViewSlot& slot : g_flash_views) {
    const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (begin != 0 && address >= begin && address < end) {
      // The index of the first digit: sizeof counts the terminating zero, hence the minus 1. This
      // text must stay identical to the start of the message below, or the digits land in the
      // wrong place.
      constexpr size_t kHexAt = sizeof("board: stray write to the read-only flash window at physical 0x") - 1;
      char message[] = "board: stray write to the read-only flash window at physical 0x0000000000000000"
                       " (flash is written through the SPI controller)\n";
      WriteHex(message + kHexAt, slot.base.load(std::memory_order_relaxed) + (address - begin));
      // write may be called from a signal handler, stdio may not.
      ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
      (void)ignored;
      break;
    }
  }
  // Hand the fault on: the previous handler (a sanitizer's report) or the
  // default action when the faulting write runs again.
  if ((g_previous_segv.sa_flags & SA_SIGINFO) != 0 && g_previous_segv.sa_sigaction != nullptr) {
    g_previous_segv.sa_sigaction(signal_number, info, context);
    return;
  }
  // An ignoring handler is not honoured: returning to the same write would fault again without
  // end, so that case takes the default action too.
  if (g_previous_segv.sa_handler != SIG_DFL && g_previous_segv.sa_handler != SIG_IGN &&
      g_previous_segv.sa_handler != nullptr) {
    g_previous_segv.sa_handler(signal_number);
    return;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &fallback, nullptr);
}

void InstallSegvReport() {
  // Installed once per process. A second installation would save OnSegv as its own predecessor and
  // make it call itself.
  std::call_once(g_segv_once, [] {
    struct sigaction action = {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
  });
}

void RegisterFlashView(const uint8_t* view, uint64_t size, uint64_t base) {
  InstallSegvReport();
  for (FlashViewSlot& slot : g_flash_views) {
    uintptr_t expected = 0;
    if (slot.begin.load() == 0) {
      // The end and base go in before begin, because a nonzero begin tells the handler that the
      // slot is filled.
      slot.end.store(reinterpret_cast<uintptr_t>(view) + size);
      slot.base.store(base);
      if (slot.begin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(view))) return;
    }
  }
}

void UnregisterFlashView(const uint8_t* view) {
  for (FlashViewSlot& slot : g_flash_views) {
    if (slot.begin.load() == reinterpret_cast<uintptr_t>(view)) {
      slot.begin.store(0);
      slot.end.store(0);
      return;
    }
  }
}

}  // namespace

void FilledFlashProvider::ReadWindow(uint64_t offset, std::span<uint8_t> out) const {
  // Written as a subtraction because offset plus size could overflow and slip under the limit.
  if (offset > size_ || out.size() > size_ - offset) throw std::out_of_range("flash provider read beyond its size");
  std::memset(out.data(), fill_, out.size());
}

void BytesFlashProvider::ReadWindow(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    throw std::out_of_range("flash provider read beyond its bytes");
  }
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

MemoryMap::MemoryMap(uint64_t ram_size, uint64_t smram_base, uint64_t smram_size)
    : ram_size_(ram_size), smram_base_(smram_base), smram_size_(smram_size) {
  // Page granularity matches the mapping below, and the upper bound keeps RAM from growing into
  // the ECAM range.
  if (ram_size == 0 || (ram_size & 0xFFF) != 0 || ram_size > (2ULL << 30)) {
    throw std::invalid_argument("RAM size must be a non-zero multiple of 4 KiB up to 2 GiB (ECAM sits at 2 GiB)");
  }
  if ((smram_base & 0xFFF) != 0 || (smram_size & 0xFFF) != 0 || smram_base < kLegacySegmentEnd ||
      smram_base + smram_size > ram_size) {
    throw std::invalid_argument("SMRAM must be page aligned, above 1 MiB and inside RAM");
  }
  // The pages start as zeros and take host memory only once touched, so a large RAM size costs
  // little by itself.
  void* ram = mmap(nullptr, ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (ram == MAP_FAILED) throw std::runtime_error("cannot reserve the RAM arena");
  ram_ = static_cast<uint8_t*>(ram);
}

MemoryMap::~MemoryMap() {
  UnmapFlashView();
  if (ram_ != nullptr) munmap(ram_, ram_size_);
}

// Always throws, so code after a call to it does not run; PhysicalToPointer relies on this and has
// no return at its end.
void MemoryMap::Refuse(uint64_t address, uint64_t length, const std::string& why) const {
  throw BoardStop(BoardStop::Reason::kFault,
                  "physical seam: " + HexLower(address) + " (length " + HexLower(length) + ") " + why);
}

// Translates a whole range or refuses it: the pointer is good for the full length, never just for
// a first part.
void* MemoryMap::PhysicalToPointer(uint64_t address, uint64_t length) const {
  // A zero length is checked as one byte, so the address itself still has to be valid.
  if (length == 0) length = 1;
  if (address + length < address) Refuse(address, length, "wraps around the address space");
  const uint64_t end = address + length;
  if (mmio_ != nullptr && mmio_->Overlaps(address, length)) {
    Refuse(address, length,
           "is MMIO (" + mmio_->RangeName(mmio_->Overlaps(address, 1) ? address : end - 1) +
               "): reach it through MmioRead/MmioWrite");
  }
  if (end <= ram_size_) {
    // SMRAM is refused only while the guard is on, SMM is inactive and the state is not open.
    // Touching it with a single byte is enough.
    if (smram_guard_ && !smm_active_ && smram_state_ != SmramState::kOpen && OverlapsSmram(address, length)) {
      Refuse(address, length, "lies in SMRAM, which is closed to code outside SMM");
    }
    return ram_ + address;
  }
  if (flash_view_ != nullptr && address >= flash_base_ && end <= flash_base_ + flash_size_) {
    return flash_view_ + (address - flash_base_);
  }
  // The request has failed by now; the remaining tests only choose the message. With 16 MiB of
  // RAM, address 0xFFFFF0 and length 0x20 end at 0x1000010 and run past RAM.
  if (address < ram_size_) Refuse(address, length, "runs past the end of RAM");
  if (flash_view_ != nullptr && end > flash_base_ && address < flash_base_ + flash_size_) {
    Refuse(address, length, "straddles the edge of the flash window");
  }
  Refuse(address, length, "is outside every memory range");
}

// The reverse lookup covers RAM and the read-only flash view. It ignores the SMRAM guard, and
// other pointers stop the board.
uint64_t MemoryMap::PointerToPhysical(const void* pointer) const {
  const auto* p = static_cast<const uint8_t*>(pointer);
  if (p >= ram_ && p < ram_ + ram_size_) return static_cast<uint64_t>(p - ram_);
  if (flash_view_ != nullptr && p >= flash_view_ && p < flash_view_ + flash_size_) {
    return flash_base_ + static_cast<uint64_t>(p - flash_view_);
  }
  char buffer[128];
  std::snprintf(buffer, sizeof(buffer), "physical seam: host pointer %p is outside simulated memory", pointer);
  throw BoardStop(BoardStop::Reason::kFault,
                  std::string(buffer) + (pointer == nullptr ? " (null pointer)" : " (stack, global or host heap?)"));
}

// Uses the same precedence as PhysicalToPointer, so MMIO laid over RAM reports as MMIO. SMRAM
// counts as RAM in every state.
RegionKind MemoryMap::Classify(uint64_t address) const {
  if (mmio_ != nullptr && mmio_->Overlaps(address, 1)) return RegionKind::kMmio;
  if (address < ram_size_) return RegionKind::kRam;
  if (flash_view_ != nullptr && address >= flash_base_ && address < flash_base_ + flash_size_) {
    return RegionKind::kFlash;
  }
  return RegionKind::kNone;
}

// Also true for a range wholly inside the flash window; one that touches MMIO or crosses an edge
// gives false. SMRAM is not treated specially.
bool MemoryMap::IsRam(uint64_t address, uint64_t length) const {
  if (length == 0) length = 1;
  if (address + length < address) return false;
  if (mmio_ != nullptr && mmio_->Overlaps(address, length)) return false;
  if (address + length <= ram_size_) return true;
  return flash_view_ != nullptr && address >= flash_base_ && address + length <= flash_base_ + flash_size_;
}

bool MemoryMap::SetSmramState(SmramState state) {
  // Once locked, the state stays until ResetVolatile. The result tells whether the requested state
  // is in effect.
  if (smram_state_ == SmramState::kLocked) return state == SmramState::kLocked;
  smram_state_ = state;
  return true;
}

// Asks for the whole range. With SMRAM at 0x7000000, two bytes at 0x6FFFFFF are not inside, though
// OverlapsSmram reports them.
bool MemoryMap::IsInsideSmram(uint64_t address, uint64_t length) const {
  if (length == 0) length = 1;
  if (address + length < address) return false;
  return address >= smram_base_ && address + length <= smram_base_ + smram_size_;
}

bool MemoryMap::OverlapsSmram(uint64_t address, uint64_t length) const {
  if (length == 0) length = 1;
  // A range that wraps is cut at the top of the address space, so it is still tested instead of
  // being reported as clear.
  const uint64_t end = (address + length < address) ? UINT64_MAX : address + length;
  return address < smram_base_ + smram_size_ && end > smram_base_;
}

void MemoryMap::MapFlashView(uint64_t size) {
  UnmapFlashView();
  flash_fd_ = memfd_create("board-flash-window", MFD_CLOEXEC);
  if (flash_fd_ < 0) throw std::runtime_error("memfd_create failed for the flash window");
  if (ftruncate(flash_fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size the flash window");
  // Both mappings share the file's pages, so bytes stored through the writable one appear in the
  // read-only one at once.
  void* rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, flash_fd_, 0);
  void* ro = mmap(nullptr, size, PROT_READ, MAP_SHARED, flash_fd_, 0);
  if (rw == MAP_FAILED || ro == MAP_FAILED) throw std::runtime_error("cannot map the flash window");
  flash_staging_ = static_cast<uint8_t*>(rw);
  flash_view_ = static_cast<uint8_t*>(ro);
  flash_size_ = size;
  // The window ends at 4 GiB: a 16 MiB flash starts at 0xFF000000.
  flash_base_ = k4GiB - size;
  RegisterFlashView(flash_view_, flash_size_, flash_base_);
}

void MemoryMap::UnmapFlashView() {
  if (flash_view_ != nullptr) {
    // Unregistered before the unmap, as the host may reuse the address range for something else
    // and the handler would then misreport it.
    UnregisterFlashView(flash_view_);
    munmap(flash_view_, flash_size_);
  }
  if (flash_staging_ != nullptr) munmap(flash_staging_, flash_size_);
  if (flash_fd_ >= 0) close(flash_fd_);
  flash_view_ = flash_staging_ = nullptr;
  flash_fd_ = -1;
  // Cleared only after both unmaps, which need the size. The reset fields make a second call
  // harmless.
  flash_size_ = 0;
  flash_base_ = k4GiB;
}

void MemoryMap::AttachFlash(std::shared_ptr<FlashWindowProvider> provider) {
  if (!provider) throw std::invalid_argument("flash provider is null");
  const uint64_t size = provider->WindowSize();
  if (size == 0 || (size & 0xFFF) != 0 || size > kMaxFlashWindow) {
    throw std::invalid_argument("flash window size must be a non-zero multiple of 4 KiB up to 256 MiB");
  }
  // With an unchanged size the mapping stays, so pointers into the window remain valid and show
  // the new provider's bytes. A different size invalidates them.
  if (size != flash_size_) MapFlashView(size);
  flash_provider_ = std::move(provider);
  FlashChanged(0, size);
}

void MemoryMap::FlashChanged(uint64_t window_offset, uint64_t length) {
  // Without a provider there is nothing to copy, so early change reports are ignored.
  if (!flash_provider_) return;
  if (window_offset > flash_size_ || length > flash_size_ - window_offset) {
    throw std::out_of_range("flash change beyond the window");
  }
  // Copies only the changed part, into the staging side, since the view cannot be written.
  flash_provider_->ReadWindow(window_offset, std::span<uint8_t>(flash_staging_ + window_offset, length));
}

void MemoryMap::ResetVolatile(bool keep_ram) {
  // For a private anonymous mapping this discards the contents, and later reads see zeros. The
  // address stays the same, so pointers into RAM remain usable.
  if (!keep_ram) madvise(ram_, ram_size_, MADV_DONTNEED);
  // A reset is the one way out of the locked state, which SetSmramState refuses to leave.
  smram_state_ = SmramState::kOpen;
  smm_active_ = false;
  // The flash view is not touched: providers report their changes.
}

}  // namespace board
