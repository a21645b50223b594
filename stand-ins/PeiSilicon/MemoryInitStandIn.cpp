/*
 * Plays the silicon side of the PEI phase: it installs the boot's memory, hands memory and I/O
 * topology data to later code in HOBs, gathers capsules, answers the PCH initialisation calls and
 * serves a recovery capsule. PPI functions carry no object pointer, so each class puts itself into
 * a file-level pointer in StartPei and takes itself out in EndBoot; outside that span the entry
 * points do nothing or answer EFI_NOT_READY. For memory, control runs from the size PPI, or the
 * stall fallback, to InstallMemory, and from the memory-installed notification to AfterMemory.
 * What happened in a boot is kept in the last entry of runs_, which StartPei must add first.
 */
#include "MemoryInitStandIn.h"

#include <Guid/AcpiS3Context.h>
#include <Guid/IioUdsData.h>
#include <Guid/MemoryInitData.h>
#include <Ppi/Capsule.h>
#include <Ppi/DeviceRecoveryModule.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/PchPlatformPolicy.h>
#include <Ppi/PlatformMemory.h>
#include <Ppi/ResetRequestSignal.h>
#include <Ppi/SecPlatformInformation.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cores/PeiCore.h"

namespace standin {
namespace {

// The instance that the callbacks below reach. The latest StartPei wins, so one instance at a time
// can serve a boot.
MemoryInitStandIn* gActive = nullptr;
EFI_GUID gMemoryInitData = MEMORY_INIT_DATA_HOB_GUID;
EFI_GUID gMemoryNvData = MEMORY_NVDATA_HOB_GUID;
EFI_GUID gIioUds = IIO_UDS_HOB_GUID;
EFI_GUID gMemoryInstalled = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
EFI_GUID gSecPlatformInformation = EFI_SEC_PLATFORM_INFORMATION_GUID;
EFI_GUID gMemorySize = PLATFORM_MEMORY_SIZE_PPI_GUID;
EFI_GUID gMemoryRange = PLATFORM_MEMORY_RANGE_PPI_GUID;
EFI_GUID gCapsule = EFI_PEI_CAPSULE_PPI_GUID;
EFI_GUID gAcpiVariable = EFI_ACPI_VARIABLE_GUID;

EFI_STATUS EFIAPI OnMemory(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  if (gActive != nullptr) gActive->AfterMemory();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnMemorySize(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  if (gActive != nullptr) gActive->SizeOffered(ppi);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnCapsule(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  if (gActive != nullptr) gActive->CapsuleOffered(ppi);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformInformationEntry(const EFI_PEI_SERVICES**, UINT64* size, EFI_SEC_PLATFORM_INFORMATION_RECORD* r) {
  return gActive != nullptr ? gActive->PlatformInformation(size, r) : EFI_NOT_READY;
}
EFI_SEC_PLATFORM_INFORMATION_PPI gSecPpi = {PlatformInformationEntry};
EFI_PEI_PPI_DESCRIPTOR gSecPpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gSecPlatformInformation, &gSecPpi};
// The list ends at the entry with the terminate flag, so a new notification belongs before the
// last one or must take over the flag.
EFI_PEI_NOTIFY_DESCRIPTOR gNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gMemorySize, OnMemorySize},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gCapsule, OnCapsule},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryInstalled, OnMemory}};

std::string StatusText(EFI_STATUS s) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(s));
  return text;
}

// Rounds up to a multiple of eight: 13 becomes 16, and 16 stays 16.
size_t Aligned8(size_t n) { return (n + 7) & ~size_t{7}; }

// Copies bytewise because the layout's offsets need not suit T's alignment. The explicit T at each
// call fixes the field's width, and the caller keeps offset plus that width inside data.
template <typename T>
void Put(std::vector<uint8_t>& data, size_t offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

}  // namespace

// CRC-16 with polynomial 0x1021, start value 0 and the high bit first. A record longer than the
// span is covered only over its last MEMORY_NVDATA_CRC_SPAN bytes, and empty data gives 0. The
// single byte 0x01 enters as 0x0100, shifts to 0x8000 after seven steps, and the eighth step
// leaves 0x1021.
uint16_t NvDataCrc(const uint8_t* data, size_t size) {
  const size_t start = size > MEMORY_NVDATA_CRC_SPAN ? size - MEMORY_NVDATA_CRC_SPAN : 0;
  uint16_t crc = 0;
  for (size_t i = start; i < size; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// The context, the active pointer and the new run are set before anything is registered, because
// registering a notification can call back at once when its PPI is already there.
void MemoryInitStandIn::StartPei(cores::BootContext& ctx) {
  ctx_ = &ctx;
  gActive = this;
  installed_ = false;
  runs_.emplace_back();
  // Read at the start of the boot; ReserveSmmS3State later uses it to tell a page still held since
  // before sleep from a conflict.
  runs_.back().keptRam = ctx.pei->BootMode() == BOOT_ON_S3_RESUME;
  ctx.pei->InstallPpi(&gSecPpiList);
  ctx.pei->NotifyPpi(gNotifies);
  // Without the platform's memory-size PPI the memory is installed with the
  // default size once nothing else can run.
  ctx.pei->OnStallBeforeMemory([this] {
    // Also reached when a size PPI was offered but gave no usable answer, since SizeOffered then
    // leaves installed_ false.
    if (!installed_) InstallMemory(config_.peiMemoryWithoutSizePpi, "default");
  });
}

void MemoryInitStandIn::EndBoot() {
  // Another instance may have started since; its registration must survive this call.
  if (gActive == this) gActive = nullptr;
  ctx_ = nullptr;
}

void MemoryInitStandIn::SizeOffered(void* sizePpi) {
  // Memory is installed once per boot: later offers are ignored, as is any offer after the PEI
  // core already has its memory.
  if (ctx_ == nullptr || installed_ || ctx_->pei->MemoryDiscovered()) return;
  auto* ppi = static_cast<PLATFORM_MEMORY_SIZE_PPI*>(sizePpi);
  UINT64 size = 0;
  const EFI_STATUS s = ppi->GetPlatformMemorySize(const_cast<EFI_PEI_SERVICES**>(ctx_->pei->Services()), ppi, &size);
  // Returning without setting installed_ is what lets the stall fallback step in with the default
  // size.
  if (EFI_ERROR(s) || size == 0) {
    runs_.back().problem = "the memory-size PPI answered " + StatusText(s) + " with " + std::to_string(size) +
                           " bytes: the default size is used";
    return;
  }
  InstallMemory(size, "memory-size PPI");
}

// Publishes the memory map and the SMRAM reserve first, then looks for a place for PEI memory.
// Failures are written to run.problem, and the base and size are recorded only once the PEI core
// has accepted them.
void MemoryInitStandIn::InstallMemory(uint64_t size, const char* from) {
  // Set before the work, so neither a second offer nor the stall fallback starts another
  // installation, even if this one fails further down.
  installed_ = true;
  cores::PeiCore& pei = *ctx_->pei;
  Run& run = runs_.back();
  run.sizeFrom = from;
  auto** services = const_cast<EFI_PEI_SERVICES**>(pei.Services());

  // The memory-range choice: the second mask is the SMRAM choice.
  void* found = nullptr;
  // The range PPI is optional. Without it, or when it answers an error, run.masks is left as it
  // was and rangeChoice is not set here.
  if (!EFI_ERROR(pei.LocatePpi(&gMemoryRange, 0, nullptr, &found)) && found != nullptr) {
    auto* range = static_cast<PLATFORM_MEMORY_RANGE_PPI*>(found);
    UINT32 m[4] = {};
    if (!EFI_ERROR(range->GetMemoryRangeMasks(services, range, &m[0], &m[1], &m[2], &m[3]))) {
      run.rangeChoice = true;
      std::memcpy(run.masks, m, sizeof m);
    }
  }
  const uint32_t smramChoice = run.masks[1];
  // An SMRAM mask of 0 counts as no choice made and gives cacheable; a nonzero mask decides by its
  // cacheable bit.
  const bool cacheable = smramChoice == 0 || (smramChoice & PLATFORM_MEMORY_RANGE_SMRAM_CACHEABLE) != 0;

  // The memory map and the SMRAM reserve.
  board::MemoryMap& memory = ctx_->board.memory();
  // A configured map replaces the board's default completely; the two are not merged.
  for (const auto& r : config_.memoryMap.empty() ? cores::DefaultMemoryResources(memory) : config_.memoryMap) {
    pei.BuildResourceDescriptorHob(r.type, r.attributes, r.base, r.length);
  }
  // A board without SMRAM gets neither the reserve HOB nor the S3 state page.
  if (memory.smram_size() != 0) {
    pei.BuildSmramReserveHob(memory.smram_base(), memory.smram_size(), EFI_SMRAM_CLOSED | (cacheable ? EFI_CACHEABLE : 0));
    ReserveSmmS3State(cacheable);
  }

  // PEI memory: the top of the highest free range below SMRAM and 4 GiB,
  // on a 1 MiB boundary where the range allows.
  const uint64_t bytes = (size + EFI_PAGE_MASK) & ~uint64_t{EFI_PAGE_MASK};
  // SMRAM, when present, bounds the search from above. The size was rounded up to whole pages just
  // before, so 0x1234 bytes become 0x2000.
  uint64_t limit = memory.smram_size() != 0 ? memory.smram_base() : memory.ram_size();
  limit = std::min<uint64_t>(limit, 1ull << 32);
  const auto ranges = ctx_->board.allocator().MemoryMapSnapshot();
  uint64_t at = 0;
  // Walks from the back and stops at the first fit, so taking the highest range relies on the
  // snapshot being in ascending order. An address of 0 stands for nothing found yet.
  for (auto r = ranges.rbegin(); r != ranges.rend() && at == 0; ++r) {
    if (r->type != board::kEfiConventionalMemory || r->base >= limit) continue;
    const uint64_t end = std::min(r->base + r->pages * EFI_PAGE_SIZE, limit);
    // The base is already known to lie below the limit, so the unsigned difference does not wrap.
    if (end - r->base < bytes) continue;
    // With the end at 0x7F480000 and 0x400000 bytes wanted, the block would start at 0x7F080000
    // and is moved down to 0x7F000000. If the range begins at 0x7F040000 that is too low, and the
    // unrounded start is used.
    at = (end - bytes) & ~uint64_t{0xFFFFF};
    if (at < r->base || at == 0) at = end - bytes;
  }
  if (at == 0) {
    run.problem = "no free range below SMRAM holds " + std::to_string(bytes) + " bytes of PEI memory";
    return;
  }
  const EFI_STATUS s = pei.InstallPeiMemory(at, bytes);
  if (EFI_ERROR(s)) {
    run.problem = "InstallPeiMemory answered " + StatusText(s);
    return;
  }
  run.peiMemoryBase = at;
  run.peiMemorySize = bytes;
}

// Reserves the page and describes it in the ACPI-variable HOB, with the same cacheability as the
// SMRAM reserve.
void MemoryInitStandIn::ReserveSmmS3State(bool cacheable) {
  // The first page of SMRAM holds the SMM S3 resume state. A boot through
  // DXE takes it from a fresh SMRAM allocator; an S3 resume finds it still
  // taken by the sleeping system, whose SMM filled it.
  board::Board& b = ctx_->board;
  Run& run = runs_.back();
  uint64_t at = b.memory().smram_base();
  const EFI_STATUS s = b.smram_allocator().AllocatePages(board::kAllocateAddress, board::kEfiRuntimeServicesData,
                                                         EFI_SIZE_TO_PAGES(kSmmS3StateArea), &at);
  // Prints the reason before moving the string into the run record; after the move its content is
  // no longer usable.
  auto refuse = [&](std::string why) {
    std::fprintf(stderr, "memory init: %s\n", why.c_str());
    run.smmS3Problem = std::move(why);
  };
  // On an S3 resume the failed allocation is the expected case, since the page is still taken, so
  // the error counts only for other boots.
  if (EFI_ERROR(s) && !run.keptRam) {
    return refuse("the SMM S3 resume state's SMRAM page is taken (" + StatusText(s) + "): no ACPI-variable HOB");
  }
  auto* d = static_cast<EFI_SMRAM_DESCRIPTOR*>(ctx_->pei->BuildGuidHob(gAcpiVariable, sizeof(EFI_SMRAM_DESCRIPTOR)));
  if (d == nullptr) return refuse("no room for the ACPI-variable HOB");
  d->PhysicalStart = b.memory().smram_base();
  d->CpuStart = d->PhysicalStart;
  d->PhysicalSize = kSmmS3StateArea;
  d->RegionState = EFI_SMRAM_CLOSED | EFI_ALLOCATED | (cacheable ? EFI_CACHEABLE : 0);
  // Set only when the HOB has been filled in; the refusals above leave it as it was.
  run.smmS3State = d->CpuStart;
}

void MemoryInitStandIn::CapsuleOffered(void* capsulePpi) {
  if (ctx_ == nullptr) return;
  // Until the platform policy decides the boot mode from a waiting capsule,
  // the memory initialisation does: a capsule update outranks all but recovery.
  auto* ppi = static_cast<EFI_PEI_CAPSULE_PPI*>(capsulePpi);
  // Success is the answer for a waiting capsule; any other status leaves the boot mode alone.
  if (ppi->CheckCapsuleUpdate(const_cast<EFI_PEI_SERVICES**>(ctx_->pei->Services())) != EFI_SUCCESS) return;
  if (ctx_->pei->BootMode() != BOOT_IN_RECOVERY_MODE) ctx_->pei->SetBootMode(BOOT_ON_FLASH_UPDATE);
}

// Uses the capsule PPI's two-step protocol: a call without room learns the size, a second one
// gathers into pages of that size, and CreateState then turns the result into HOBs. It needs
// installed memory for those pages, so it runs from AfterMemory.
void MemoryInitStandIn::GatherCapsules() {
  cores::PeiCore& pei = *ctx_->pei;
  if (pei.BootMode() != BOOT_ON_FLASH_UPDATE) return;
  void* found = nullptr;
  if (EFI_ERROR(pei.LocatePpi(&gCapsule, 0, nullptr, &found)) || found == nullptr) return;
  auto* ppi = static_cast<EFI_PEI_CAPSULE_PPI*>(found);
  auto** services = const_cast<EFI_PEI_SERVICES**>(pei.Services());
  Run& run = runs_.back();
  // Ask for the size first, then gather into PEI pages of that size.
  void* probe = pei.HobList();
  // A size of 0 ensures that nothing can be gathered yet; the HOB list address only serves as a
  // non-null base. The one useful answer is therefore EFI_BUFFER_TOO_SMALL with the needed size,
  // and even success is treated as a problem.
  UINTN need = 0;
  EFI_STATUS s = ppi->Coalesce(services, &probe, &need);
  if (s != EFI_BUFFER_TOO_SMALL || need == 0) {
    run.problem = "the capsule service gave no capsule size (" + StatusText(s) + ")";
    return;
  }
  need = Aligned8(need);
  EFI_PHYSICAL_ADDRESS pages = 0;
  if (EFI_ERROR(pei.AllocatePages(EfiBootServicesData, EFI_SIZE_TO_PAGES(need), &pages))) {
    run.problem = "no PEI memory for the capsules";
    return;
  }
  void* base = ctx_->board.memory().PhysicalToPointer(pages, need);
  // Offers the whole pages, not just the need: 0x1801 bytes round to 0x1808, take two pages and
  // are offered as 0x2000.
  UINTN size = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(need));
  s = ppi->Coalesce(services, &base, &size);
  // Passes on base and size as Coalesce left them, because the call takes both by address and can
  // change them.
  if (!EFI_ERROR(s)) s = ppi->CreateState(services, base, size);
  if (EFI_ERROR(s)) {
    run.problem = "the capsules were not gathered (" + StatusText(s) + ")";
    return;
  }
  // Counts the capsule HOBs that CreateState produced. The check for a zero length keeps a
  // malformed entry from holding the walk in place forever.
  for (auto* h = static_cast<uint8_t*>(pei.HobList());;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) break;
    if (header->HobType == EFI_HOB_TYPE_UEFI_CAPSULE) ++run.capsuleHobs;
    h += header->HobLength;
  }
}

// Answers one health record per processor. Without configured results each processor reports 0,
// and the number of records follows the board's processor count.
EFI_STATUS MemoryInitStandIn::PlatformInformation(UINT64* size, void* record) const {
  if (size == nullptr || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint32_t> bist = config_.bist;
  if (bist.empty()) bist.assign(ctx_->board.cpu_count(), 0);
  const UINT64 need = bist.size() * sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD);
  // Callers first ask with no buffer or a short one and get the needed size back. Nothing is
  // written to the record until it fits completely.
  if (*size < need || record == nullptr) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD*>(record);
  for (size_t i = 0; i < bist.size(); ++i) out[i].IA32HealthFlags.Uint32 = bist[i];
  *size = need;
  return EFI_SUCCESS;
}

// Runs once the permanent memory is announced, because the training data and the capsules need
// pages from it. Each HOB is filled only if the PEI core had room for it, and the steps after a
// missing one still run.
void MemoryInitStandIn::AfterMemory() {
  if (ctx_ == nullptr) return;
  cores::PeiCore& pei = *ctx_->pei;
  Run& run = runs_.back();
  const int variant = ctx_->board.variant();

  // The memory-initialisation data.
  std::vector<uint8_t> data(MEMORY_INIT_DATA_SIZE, 0);
  uint32_t total = 0;
  for (const auto& d : config_.dimms) {
    // An entry outside the layout would write into another slot or past the buffer, so it is
    // skipped and does not count in the total either.
    if (d.node < 0 || d.node >= MEMORY_INIT_DATA_MAX_NODES || d.channel < 0 || d.channel >= MEMORY_INIT_DATA_CHANNELS_PER_NODE ||
        d.dimm < 0 || d.dimm >= MEMORY_INIT_DATA_MAX_DIMMS_PER_CHANNEL) {
      continue;
    }
    // Positions add up from strides: the node's block, then the channel's share, then the DIMM's.
    // The node and channel marks are written again for each DIMM, so a node or channel without one
    // stays at 0.
    const size_t node = static_cast<size_t>(d.node) * MEMORY_INIT_DATA_NODE_SIZE;
    data[node + MEMORY_INIT_DATA_NODE_ENABLED] = 1;
    data[node + MEMORY_INIT_DATA_NODE_DIMM_TYPE] = config_.dimmType;
    Put<uint16_t>(data, node + MEMORY_INIT_DATA_NODE_DDR_TYPE, config_.ddrType);
    data[node + MEMORY_INIT_DATA_NODE_VOLTAGE] = config_.voltage;
    data[node + MEMORY_INIT_DATA_CHANNEL_ENABLED + MEMORY_INIT_DATA_CHANNEL_STRIDE * d.channel] = 1;
    const size_t slot = node + MEMORY_INIT_DATA_CHANNEL_STRIDE * d.channel + MEMORY_INIT_DATA_DIMM_STRIDE * d.dimm;
    data[slot + MEMORY_INIT_DATA_DIMM_PRESENT] = 1;
    data[slot + MEMORY_INIT_DATA_DIMM_RANKS] = d.ranks;
    data[slot + MEMORY_INIT_DATA_DIMM_WIDTH] = d.width;
    Put<uint16_t>(data, slot + MEMORY_INIT_DATA_DIMM_MANUFACTURER, d.manufacturer);
    Put<uint16_t>(data, slot + MEMORY_INIT_DATA_DIMM_SIZE, d.sizeUnits);
    Put<uint32_t>(data, slot + MEMORY_INIT_DATA_DIMM_TCK_FS, d.tckFs);
    // Type 11 is DDR3, which keeps the part number at another offset and with 18 characters
    // instead of 20. A longer name is cut, and a shorter one is padded by the zeros already in the
    // buffer.
    const size_t partAt = config_.ddrType == 11 ? MEMORY_INIT_DATA_DIMM_DDR3_PART : MEMORY_INIT_DATA_DIMM_PART;
    const size_t partMax = config_.ddrType == 11 ? 18 : 20;
    std::memcpy(data.data() + slot + partAt, d.part.data(), std::min(d.part.size(), partMax));
    Put<uint32_t>(data, slot + MEMORY_INIT_DATA_DIMM_SERIAL, d.serial);
    total += d.sizeUnits;
  }
  // The two board variants place the total and the speed differently; the total stays in the units
  // of sizeUnits.
  Put<uint32_t>(data, variant == 2 ? MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2 : MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1, total);
  Put<uint16_t>(data, variant == 2 ? MEMORY_INIT_DATA_SPEED_OFFSET_V2 : MEMORY_INIT_DATA_SPEED_OFFSET_V1, config_.speedMhz);
  if (void* hob = pei.BuildGuidHob(gMemoryInitData, data.size())) std::memcpy(hob, data.data(), data.size());

  // The training data: the flash record when it holds, else fresh.
  board::MemoryMap& memory = ctx_->board.memory();
  // The end address is the last byte of the area, hence the + 1. For the same reason the mapping
  // test below compares it with less-than against the first address behind the flash.
  constexpr uint64_t kArea = MEMORY_NVDATA_FLASH_AREA_END - MEMORY_NVDATA_FLASH_ADDRESS + 1;
  MEMORY_NVDATA_HOB nv{};
  const bool mapped = memory.flash_size() != 0 && MEMORY_NVDATA_FLASH_ADDRESS >= memory.flash_base() &&
                      MEMORY_NVDATA_FLASH_AREA_END < memory.flash_base() + memory.flash_size();
  if (!mapped) {
    run.freshBecause = "the flash does not map the record";
  } else {
    const auto* area = static_cast<const uint8_t*>(memory.PhysicalToPointer(MEMORY_NVDATA_FLASH_ADDRESS, kArea));
    MEMORY_NVDATA_FLASH_RECORD record;
    std::memcpy(&record, area, sizeof record);
    // A size of all ones is what erased flash reads as. The order of these checks matters: the
    // size must be known to fit the area before the CRC is run over that many bytes.
    if (record.Size == 0 || record.Size == 0xFFFFFFFF) {
      run.freshBecause = "no record";
    } else if (record.Size > kArea - sizeof record) {
      run.freshBecause = "record size " + std::to_string(record.Size) + " past the area";
    } else if (NvDataCrc(area + sizeof record, record.Size) != record.Crc) {
      run.freshBecause = "record CRC does not hold";
    } else {
      nv.Size = record.Size;
      // Points at the payload in flash right behind the record header; nothing is copied to RAM.
      nv.Address = MEMORY_NVDATA_FLASH_ADDRESS + sizeof record;
      run.reusedRecord = true;
    }
  }
  if (!run.reusedRecord) {
    EFI_PHYSICAL_ADDRESS pages = 0;
    // Rounds up to whole pages, so 0x1001 bytes take two. If the allocation fails, nv stays zero
    // and no training HOB is built.
    if (!EFI_ERROR(pei.AllocatePages(EfiBootServicesData, (config_.trainingBytes + 0xFFF) / 0x1000, &pages))) {
      auto* bytes = static_cast<uint8_t*>(memory.PhysicalToPointer(pages, config_.trainingBytes));
      // A fixed pattern, 7, 38, 69 and so on modulo 256, so fresh data is the same in each boot
      // and can be recognised.
      for (size_t i = 0; i < config_.trainingBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
      nv.Size = static_cast<UINT32>(config_.trainingBytes);
      nv.Address = pages;
    }
  }
  run.nvDataAddress = nv.Address;
  run.nvDataSize = nv.Size;
  if (nv.Size != 0) {
    if (void* hob = pei.BuildGuidHob(gMemoryNvData, sizeof nv)) std::memcpy(hob, &nv, sizeof nv);
  }

  // The IIO stacks: one per socket, over the socket's buses up to its
  // uncore bus, unless configured.
  std::vector<IioStack> stacks = config_.iio;
  if (stacks.empty()) {
    for (unsigned s = 0; s < ctx_->board.socket_count(); ++s) {
      stacks.push_back({static_cast<uint8_t>(s), board::pcie::SocketFirstBus(s), board::pcie::SocketUncoreBus(s)});
    }
  }
  IIO_UDS_DATA iio{};
  // Stacks beyond the record count of the HOB are dropped.
  for (size_t i = 0; i < stacks.size() && i < IIO_UDS_STACK_RECORD_COUNT; ++i) {
    iio.Stack[i].Valid = 1;
    iio.Stack[i].IioNumber = stacks[i].number;
    iio.Stack[i].BusBase = stacks[i].busBase;
    iio.Stack[i].BusLimit = stacks[i].busLimit;
    // Shifting a 32-bit value by 32 or more is undefined, so a larger number keeps its record but
    // gets no bit. Stacks 0 and 1 together give a map of 0x3.
    if (stacks[i].number < 32) iio.SocketMap |= 1u << stacks[i].number;
  }
  iio.VcEnable = config_.vcEnable;
  iio.VcmEnable = config_.vcmEnable;
  if (void* hob = pei.BuildGuidHob(gIioUds, sizeof iio)) std::memcpy(hob, &iio, sizeof iio);

  GatherCapsules();
}

// ---- PCH silicon initialisation ----
namespace {
// Reaches the running instance from PPI functions that receive nothing but the PEI services.
PchSiliconInitStandIn* gPch = nullptr;
EFI_STATUS EFIAPI PostMemoryInit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("PostMemoryInit") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiTcVcProg(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiTcVcProg") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiTcVcCommit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiTcVcCommit") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiPreInit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiPreInit") : EFI_NOT_READY; }
PCH_SILICON_INIT_PPI gPchPpi = {1, PostMemoryInit, DmiTcVcProg, DmiTcVcCommit, DmiPreInit};
EFI_GUID gPchPpiGuid = PCH_SILICON_INIT_PPI_GUID;
EFI_GUID gMapPpiGuid = PCH_DMI_TC_VC_MAP_PPI_GUID;
EFI_GUID gPchPolicyGuid = PCH_PLATFORM_POLICY_PPI_GUID;
EFI_GUID gResetRequestGuid = RESET_REQUEST_SIGNAL_PPI_GUID;
// Carries no interface: the appearance of the GUID is itself the request.
EFI_PEI_PPI_DESCRIPTOR gResetRequest = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &gResetRequestGuid, nullptr};
}  // namespace

// Clears what belongs to one boot. The count of requested resets is deliberately not cleared,
// since it has to last across the resets it causes.
void PchSiliconInitStandIn::StartPei(cores::BootContext& ctx) {
  gPch = this;
  ctx_ = &ctx;
  hsio_ = HsioHandshake{};
  calls_.clear();
  map_ = PCH_DMI_TC_VC_MAP{};
  // The map is published by address, so changes made through the PPI land in this object. It is
  // filled again for each boot, so changes from the boot before do not carry over.
  map_.Vc[PCH_DMI_VC0] = {1, 0};
  map_.Vc[PCH_DMI_VC1] = {0, 1};
  map_.Vc[PCH_DMI_VCP] = {0, 2};
  map_.Vc[PCH_DMI_VCM] = {0, 7};
  // The map first: the DMI set-up finds both when the silicon PPI appears.
  static EFI_PEI_PPI_DESCRIPTOR list[2];
  // The list is static because the PEI core may refer to it after this function returns. It is
  // filled at each start because the map's address depends on the instance.
  list[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gMapPpiGuid, &map_};
  list[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPchPpiGuid, &gPchPpi};
  ctx.pei->InstallPpi(list);
}

void PchSiliconInitStandIn::EndBoot() {
  if (gPch == this) gPch = nullptr;
  ctx_ = nullptr;
}

// Records each call in order, whichever it is. Only PostMemoryInit does work; the other steps just
// succeed.
EFI_STATUS PchSiliconInitStandIn::Step(const char* name) {
  calls_.push_back(name);
  if (std::strcmp(name, "PostMemoryInit") == 0) PostMemory();
  return EFI_SUCCESS;
}

void PchSiliconInitStandIn::PostMemory() {
  if (ctx_ == nullptr) return;
  cores::PeiCore& pei = *ctx_->pei;
  // The HSIO-version handshake with the ME, through the platform's callbacks,
  // before the HSIO lanes are programmed. Without it the lanes get the
  // built-in settings.
  hsio_ = HsioHandshake{};
  void* found = nullptr;
  if (EFI_ERROR(pei.LocatePpi(&gPchPolicyGuid, 0, nullptr, &found)) || found == nullptr) {
    hsio_.problem = "no PCH platform policy";
  } else {
    hsio_.policy = true;
    const auto* policy = static_cast<const PCH_PLATFORM_POLICY_PPI*>(found);
    // Checked before the callback pointers are read, because an older policy structure does not
    // have those fields.
    if (policy->Revision < PCH_PLATFORM_POLICY_PPI_REVISION) {
      hsio_.problem = "PCH policy revision " + std::to_string(policy->Revision) + " has no HSIO callbacks";
    } else if (policy->MphyGetHsioVersion == nullptr || policy->MphyReadHsioVersion == nullptr ||
               policy->MphyEndHsioHandshake == nullptr) {
      hsio_.problem = "the PCH policy leaves an HSIO callback out";
    } else {
      // Each stage needs the one before it: the version is read and the handshake ended only after
      // the ME has acknowledged the request. On an error neither call is made, and the reason
      // stays in hsio_.problem.
      hsio_.version = policy->MphyGetHsioVersion(nullptr, &hsio_.elapsedUs);
      if (EFI_ERROR(hsio_.version)) {
        hsio_.problem = "the ME did not acknowledge the version request (" + StatusText(hsio_.version) + ")";
      } else {
        policy->MphyReadHsioVersion(nullptr, &hsio_.value);
        policy->MphyEndHsioHandshake();
        hsio_.ended = true;
      }
    }
  }
  // Settings that take effect only after a reset: ask for one.
  if (resetsRequested_ < config_.resetRequests) {
    // Counted before the request goes out, since acting on it can end the boot. With resetRequests
    // at 1 the first boot asks and the next finds the limit reached, so the resets come to an end.
    ++resetsRequested_;
    pei.InstallPpi(&gResetRequest);
  }
}

// ---- recovery medium ----
namespace {
RecoveryDeviceStandIn* gRecovery = nullptr;
EFI_STATUS EFIAPI RecoveryCount(EFI_PEI_SERVICES**, EFI_PEI_DEVICE_RECOVERY_MODULE_PPI*, UINTN* count) {
  return gRecovery != nullptr ? gRecovery->Count(count) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI RecoveryInfo(EFI_PEI_SERVICES**, EFI_PEI_DEVICE_RECOVERY_MODULE_PPI*, UINTN instance, UINTN* size,
                               EFI_GUID* type) {
  return gRecovery != nullptr ? gRecovery->Info(instance, size, type) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI RecoveryLoad(EFI_PEI_SERVICES**, EFI_PEI_DEVICE_RECOVERY_MODULE_PPI*, UINTN instance, void* buffer) {
  return gRecovery != nullptr ? gRecovery->Load(instance, buffer) : EFI_NOT_READY;
}
// One table serves all boots; its functions find the device through gRecovery.
EFI_PEI_DEVICE_RECOVERY_MODULE_PPI gRecoveryPpi = {RecoveryCount, RecoveryInfo, RecoveryLoad};
EFI_GUID gRecoveryPpiGuid = EFI_PEI_DEVICE_RECOVERY_MODULE_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR gRecoveryList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &gRecoveryPpiGuid, &gRecoveryPpi};
}  // namespace

void RecoveryDeviceStandIn::StartPei(cores::BootContext& ctx) {
  ctx_ = &ctx;
  gRecovery = this;
  ctx.pei->InstallPpi(&gRecoveryList);
}

void RecoveryDeviceStandIn::EndBoot() {
  if (gRecovery == this) gRecovery = nullptr;
  ctx_ = nullptr;
}

// The medium holds one capsule or none, so 0 is the only valid instance for the two calls that
// follow. An empty medium is a count of 0, not an error.
EFI_STATUS RecoveryDeviceStandIn::Count(UINTN* count) const {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = config_.capsule.empty() ? 0 : 1;
  return EFI_SUCCESS;
}

// Tells the caller how large a buffer to bring, which Load depends on.
EFI_STATUS RecoveryDeviceStandIn::Info(UINTN instance, UINTN* size, EFI_GUID* type) const {
  if (size == nullptr || type == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.capsule.empty() || instance != 0) return EFI_NOT_FOUND;
  *size = config_.capsule.size();
  *type = config_.type;
  return EFI_SUCCESS;
}

// The call has no size parameter, so the buffer must hold the full size that Info reported.
EFI_STATUS RecoveryDeviceStandIn::Load(UINTN instance, void* buffer) {
  if (buffer == nullptr || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.capsule.empty() || instance != 0) return EFI_NOT_FOUND;
  // The medium writes by DMA: only into RAM outside SMRAM.
  board::MemoryMap& memory = ctx_->board.memory();
  uint64_t at = 0;
  // A pointer that does not belong to the board's memory makes the translation throw; this becomes
  // a status here because callers of the PPI expect one.
  try {
    at = memory.PointerToPhysical(buffer);
  } catch (const board::BoardStop&) {
    return EFI_INVALID_PARAMETER;
  }
  // Both checks cover the full length, so a buffer that starts in RAM but runs out of it or into
  // SMRAM is refused before a byte is written.
  if (!memory.IsRam(at, config_.capsule.size()) || memory.OverlapsSmram(at, config_.capsule.size())) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(buffer, config_.capsule.data(), config_.capsule.size());
  // Counts completed loads only; refused ones return earlier.
  ++loads_;
  return EFI_SUCCESS;
}

}  // namespace standin
