/*
 * Boots a simulated board from given primary and golden flash contents and reports, boot by boot,
 * what the boot block's integrity check decided. Small PEIMs registered with the loader mark the
 * start of each boot in the debug output and install the PPI that triggers the check. After the
 * run, the debug output is cut at those marks and joined by index with the boot records and the
 * chip noted by the mark PEIM. ReadFlashMap works separately: it finds the device map in a flash
 * image and recomputes the digests of the hashed regions.
 */
#include "scenario/IntegrityBoot.h"

#include <FlashDeviceMap.h>
#include <FpgaRegisters.h>
#include <Ppi/IntegrityCheckTrigger.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "scenario/Platform.h"

namespace scenario {
namespace {

constexpr uint64_t kPartBase = 0xFF000000;  // CPU address of the 16 MiB part
constexpr uint64_t kBiosBase = 0xFF800000;
constexpr uint64_t kTop = 0x100000000ULL;
constexpr const char* kChecking = "\nChecking Primary BIOS code integrity...";
constexpr const char* kPassed = "\nChecking Primary BIOS code integrity...Passed!\n";
constexpr const char* kFailed = "\nPrimary BIOS failed code integrity check!!! Reset to Golden BIOS...\n";
constexpr const char* kBootMark = "\n@@integrity-boot\n";
constexpr const char* kCheckModule = "PrimaryBiosVerifyPei";  // the check's PEIM in the boot-block volume

EFI_GUID kTriggerGuid = INTEGRITY_CHECK_TRIGGER_PPI_GUID;
EFI_GUID kTokenSpace = {0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};
const EFI_GUID kHashedTypes[] = {
    {0xB5E8E758, 0xA7E6, 0x4C8B, {0xAB, 0x85, 0xFF, 0x2A, 0x95, 0x9B, 0x99, 0xBA}},  // firmware volume
    {0x32415DFC, 0xD106, 0x48C7, {0x9E, 0xB5, 0x80, 0x6C, 0x11, 0x4D, 0xD1, 0x07}},  // version table
    {0xB49866F8, 0x8CD2, 0x49E4, {0xA1, 0x6D, 0xB6, 0x0F, 0xBE, 0xC3, 0x1C, 0x4B}},  // microcode
};

// The FPGA's BIOS status as a power-on leaves it: bit 2 as it stands then is
// the reference a later toggle is measured against (the model latches bit 2
// at each reset; the second latch turns bit 1 back).
void SetPowerOnStatus(board::ChassisFpga& fpga, uint8_t status) {
  // With the bits as described above, a wanted status of 0x04 pokes 0x00 and latches it, then
  // pokes 0x06 and latches again, which ends at 0x04.
  fpga.Poke(FPGA_REG_BIOS_STATUS, 1, status & ~FPGA_BIOS_STATUS_FLASH_TOGGLE);
  fpga.OnBoardReset();
  if ((status & FPGA_BIOS_STATUS_FLASH_TOGGLE) != 0) {
    fpga.Poke(FPGA_REG_BIOS_STATUS, 1, status ^ FPGA_BIOS_STATUS_FLASH_B);
    fpga.OnBoardReset();
  }
}

// Copies the bytes as they lie, so the result is little-endian only on a little-endian host;
// memcpy also allows unaligned addresses.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The map at CPU address `at` when it is usable by the check's rules.
bool UsableMap(const std::vector<uint8_t>& flash, int variant, uint64_t at) {
  // The caller must pass the full 16 MiB part, because the address is turned into an index without
  // checking the vector's size.
  const uint32_t header = variant == 2 ? 28 : 20;
  if (at < kBiosBase || at + header > kTop) return false;
  const uint8_t* m = flash.data() + (at - kPartBase);
  if (std::memcmp(m, "VFDM", 4) != 0) return false;
  const uint32_t size = Le32(m + 4), headerLength = Le32(m + 8), entrySize = Le32(m + 12);
  // ReadFlashMap reads a 32-byte digest at entry offset 52, so an entry needs at least 84 bytes.
  // Requiring headerLength to be no larger than size keeps the subtraction below from wrapping.
  if (entrySize < 84 || headerLength < header || headerLength > size || at + size > kTop) return false;
  if ((size - headerLength) / entrySize > 255) return false;
  uint8_t sum = 0;
  // The bytes must add up to zero modulo 256: if the others sum to 0x134, the checksum byte has to
  // be 0xCC. Variant 2 covers the whole stated header, other variants just the first 20 bytes.
  for (uint32_t i = 0; i < (variant == 2 ? headerLength : 20); ++i) sum = static_cast<uint8_t>(sum + m[i]);
  return sum == 0;
}

}  // namespace

MapView ReadFlashMap(const std::vector<uint8_t>& flash, int variant) {
  MapView view;
  // Every later index assumes the full part, so an image of another size gives an empty view.
  if (flash.size() != kTop - kPartBase) return view;
  uint64_t at = variant == 2 ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;
  if (!UsableMap(flash, variant, at)) {
    at = 0;
    // When the fixed address holds no usable map, the 4 KiB block starts are tried from the top
    // down, so the highest usable map wins.
    for (uint64_t block = 0xFFFFF000; block >= kBiosBase; block -= 0x1000) {
      if (UsableMap(flash, variant, block)) {
        at = block;
        break;
      }
    }
  }
  if (at == 0) return view;
  view.map_address = static_cast<uint32_t>(at);
  const uint8_t* m = flash.data() + (at - kPartBase);
  const uint32_t size = Le32(m + 4), headerLength = Le32(m + 8), entrySize = Le32(m + 12);
  for (uint32_t e = headerLength; e + entrySize <= size; e += entrySize) {
    const uint8_t* entry = m + e;
    const bool hashed = std::any_of(std::begin(kHashedTypes), std::end(kHashedTypes),
                                    [&](const EFI_GUID& g) { return std::memcmp(&g, entry, 16) == 0; });
    if (!hashed) continue;
    HashedRegion region;
    const uint64_t offset = Le64(entry + 32), length = Le64(entry + 40);
    const uint64_t start = kBiosBase + offset;
    // Offsets count from kBiosBase. Offset 0x7F0000 gives 0xFFFF0000, which leaves room for
    // 0x10000 bytes; a length of 0x10001 is refused. A nonzero header byte 16 makes every hashed
    // entry of the map unusable.
    if (offset >= kTop || start >= kTop || length > kTop - start || m[16] != 0) {
      view.regions.push_back(region);  // unusable: never matches
      continue;
    }
    region.address = static_cast<uint32_t>(start);
    region.size = static_cast<uint32_t>(length);
    uint8_t digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(flash.data() + (start - kPartBase), length, digest, &digestLength, EVP_sha256(), nullptr);
    // The stored SHA-256 digest sits at entry offset 52 and is compared with one taken over the
    // region as it is in this image.
    region.digest_matches = std::memcmp(digest, entry + 52, 32) == 0;
    view.regions.push_back(region);
  }
  return view;
}

IntegrityBootResult BootWithIntegrityCheck(const IntegrityBootOptions& options) {
  IntegrityBootResult result;
  board::Board board{board::BoardConfig{.variant = options.variant}};
  SetPowerOnStatus(board.fpga(), options.bios_status);
  board::spi::FlashConfig config;
  config.primary = options.primary;
  config.golden = options.golden;
  auto flash = board::spi::AttachFlash(board, std::move(config));
  if (options.prepare) options.prepare(board);
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  PlatformOptions platformOptions;
  // The platform keeps this raw pointer, so flash is declared before it and destroyed after it.
  platformOptions.flash = flash.get();
  BoardPlatform platform(board, runner, std::move(platformOptions));
  std::vector<bool> golden;
  loader.Register("IntegrityBootPlatform", [&](void*, void*) -> EFI_STATUS {
    if (options.before_check) options.before_check(board);
    return EFI_SUCCESS;
  });
  loader.Register("IntegrityBootMark", [&](void*, void*) -> EFI_STATUS {
    // Runs once in each boot that dispatches it; the position in golden is what ties the chip to a
    // boot record later.
    golden.push_back(flash->selected_chip() == board::spi::Chip::kGolden);
    board.DebugWrite(kBootMark, std::strlen(kBootMark));
    return EFI_SUCCESS;
  });
  // The platform's trigger of the check (outside the system).
  loader.Register("IntegrityCheckTriggerPei", [](void*, void* services) -> EFI_STATUS {
    static UINT8 kNothing = 0;
    // The PEI core keeps a pointer to the descriptor rather than a copy, so the descriptor and
    // what it points to must outlive this entry point; hence the statics.
    static EFI_PEI_PPI_DESCRIPTOR kTrigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &kTriggerGuid, &kNothing};
    auto** pei = static_cast<const EFI_PEI_SERVICES**>(services);
    return (*pei)->InstallPpi(pei, &kTrigger);
  });
  // The boot runs what the selected chip holds (the window PEIM and the check
  // among it); the stand-ins of the plan run ahead of the flash's PEIMs.
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::Flash;
  plan.peims = {{"IntegrityBootMark"}, {"IntegrityBootPlatform"}, {"IntegrityCheckTriggerPei"}};
  // AddTo inserts its entries at the front of the plan's lists, so the PEIMs listed above keep
  // their order among themselves.
  platform.AddTo(plan);
  plan.variantPcds[2] = {{kTokenSpace, PCD_FLASH_DEVICE_MAP_BASE_TOKEN, cores::PcdType::Uint64, FLASH_DEVICE_MAP_ADDRESS_V2}};
  plan.runBds = false;
  std::vector<cores::BootRecord> records = runner.Run(plan, options.max_boots);

  std::string all = board.debug_output();
  // The texts searched for use bare line feeds and would not match across carriage returns.
  all.erase(std::remove(all.begin(), all.end(), '\r'), all.end());
  std::vector<std::string> outputs;
  for (size_t at = all.find(kBootMark); at != std::string::npos;) {
    const size_t next = all.find(kBootMark, at + 1);
    // Each piece runs from behind one mark to the next mark or the end; anything printed before
    // the first mark is dropped.
    outputs.push_back(all.substr(at + std::strlen(kBootMark), next == std::string::npos ? std::string::npos
                                                                                         : next - at - std::strlen(kBootMark)));
    at = next;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    IntegrityBoot boot;
    boot.outcome = records[i].outcome;
    // Records, chips and outputs are matched by index, which expects each recorded boot to have
    // run the mark PEIM once. Missing entries fall back to false or an empty text.
    boot.on_golden = i < golden.size() && golden[i];
    boot.output = i < outputs.size() ? outputs[i] : std::string();
    boot.problems = records[i].problems;
    for (const auto& e : records[i].dispatchLog) {
      // The first PEI entry for the check decides; if there is none, check_dispatch stays empty.
      if (e.phase != "PEI" || e.module != kCheckModule) continue;
      boot.check_dispatch = e.result;
      boot.check_passed_over = !e.ran();
      break;
    }
#if defined(MDEPKG_NDEBUG)
    // Release firmware prints nothing: the verdict shows in what the check
    // does, the boot going on with the check dispatched, or a reset (switch
    // to the other chip) or halt.
    boot.passed = boot.outcome.completed() && !boot.check_dispatch.empty() && !boot.check_passed_over;
    boot.failed = !boot.outcome.completed();
#else
    boot.passed = boot.output.find(kPassed) != std::string::npos;
    // The opening line must be there too, so a boot that never reached the check counts as neither
    // passed nor failed.
    boot.failed = boot.output.find(kChecking) != std::string::npos && boot.output.find(kFailed) != std::string::npos;
#endif
    result.boots.push_back(std::move(boot));
  }
  for (const auto& e : board.fpga().journal().entries()) {
    // Keeps the journal's order, and just the low byte of each value.
    if (e.address == FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS) result.status_writes.push_back(static_cast<uint8_t>(e.value));
  }
  result.post_codes = board.post_codes().codes();
  return result;
}

}  // namespace scenario
