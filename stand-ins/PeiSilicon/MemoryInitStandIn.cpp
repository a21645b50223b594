#include "MemoryInitStandIn.h"

#include <Guid/IioUdsData.h>
#include <Guid/MemoryInitData.h>
#include <Ppi/DeviceRecoveryModule.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/SecPlatformInformation.h>

#include <algorithm>
#include <cstring>

#include "cores/PeiCore.h"

namespace standin {
namespace {

MemoryInitStandIn* gActive = nullptr;
EFI_GUID gMemoryInitData = MEMORY_INIT_DATA_HOB_GUID;
EFI_GUID gMemoryNvData = MEMORY_NVDATA_HOB_GUID;
EFI_GUID gIioUds = IIO_UDS_HOB_GUID;
EFI_GUID gMemoryInstalled = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
EFI_GUID gSecPlatformInformation = EFI_SEC_PLATFORM_INFORMATION_GUID;

EFI_STATUS EFIAPI OnMemory(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  if (gActive != nullptr) gActive->AfterMemory();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformInformationEntry(const EFI_PEI_SERVICES**, UINT64* size, EFI_SEC_PLATFORM_INFORMATION_RECORD* r) {
  return gActive != nullptr ? gActive->PlatformInformation(size, r) : EFI_NOT_READY;
}
EFI_SEC_PLATFORM_INFORMATION_PPI gSecPpi = {PlatformInformationEntry};
EFI_PEI_PPI_DESCRIPTOR gSecPpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gSecPlatformInformation, &gSecPpi};
EFI_PEI_NOTIFY_DESCRIPTOR gMemoryNotify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gMemoryInstalled, OnMemory};

template <typename T>
void Put(std::vector<uint8_t>& data, size_t offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

}  // namespace

uint16_t NvDataCrc(const uint8_t* data, size_t size) {
  const size_t start = size > MEMORY_NVDATA_CRC_SPAN ? size - MEMORY_NVDATA_CRC_SPAN : 0;
  uint16_t crc = 0;
  for (size_t i = start; i < size; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

void MemoryInitStandIn::StartPei(cores::BootContext& ctx) {
  ctx_ = &ctx;
  gActive = this;
  runs_.emplace_back();
  ctx.pei->InstallPpi(&gSecPpiList);
  ctx.pei->NotifyPpi(&gMemoryNotify);
}

void MemoryInitStandIn::EndBoot() {
  if (gActive == this) gActive = nullptr;
  ctx_ = nullptr;
}

EFI_STATUS MemoryInitStandIn::PlatformInformation(UINT64* size, void* record) const {
  if (size == nullptr || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint32_t> bist = config_.bist;
  if (bist.empty()) bist.assign(ctx_->board.cpu_count(), 0);
  const UINT64 need = bist.size() * sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD);
  if (*size < need || record == nullptr) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD*>(record);
  for (size_t i = 0; i < bist.size(); ++i) out[i].IA32HealthFlags.Uint32 = bist[i];
  *size = need;
  return EFI_SUCCESS;
}

void MemoryInitStandIn::AfterMemory() {
  if (ctx_ == nullptr) return;
  cores::PeiCore& pei = *ctx_->pei;
  Run& run = runs_.back();
  const int variant = ctx_->board.variant();

  // The memory-initialisation data.
  std::vector<uint8_t> data(MEMORY_INIT_DATA_SIZE, 0);
  uint32_t total = 0;
  for (const auto& d : config_.dimms) {
    if (d.node < 0 || d.node >= MEMORY_INIT_DATA_MAX_NODES || d.channel < 0 || d.channel >= MEMORY_INIT_DATA_CHANNELS_PER_NODE ||
        d.dimm < 0 || d.dimm >= MEMORY_INIT_DATA_MAX_DIMMS_PER_CHANNEL) {
      continue;
    }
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
    const size_t partAt = config_.ddrType == 11 ? MEMORY_INIT_DATA_DIMM_DDR3_PART : MEMORY_INIT_DATA_DIMM_PART;
    const size_t partMax = config_.ddrType == 11 ? 18 : 20;
    std::memcpy(data.data() + slot + partAt, d.part.data(), std::min(d.part.size(), partMax));
    Put<uint32_t>(data, slot + MEMORY_INIT_DATA_DIMM_SERIAL, d.serial);
    total += d.sizeUnits;
  }
  Put<uint32_t>(data, variant == 2 ? MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2 : MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1, total);
  Put<uint16_t>(data, variant == 2 ? MEMORY_INIT_DATA_SPEED_OFFSET_V2 : MEMORY_INIT_DATA_SPEED_OFFSET_V1, config_.speedMhz);
  if (void* hob = pei.BuildGuidHob(gMemoryInitData, data.size())) std::memcpy(hob, data.data(), data.size());

  // The training data: the flash record when it holds, else fresh.
  board::MemoryMap& memory = ctx_->board.memory();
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
    if (record.Size == 0 || record.Size == 0xFFFFFFFF) {
      run.freshBecause = "no record";
    } else if (record.Size > kArea - sizeof record) {
      run.freshBecause = "record size " + std::to_string(record.Size) + " past the area";
    } else if (NvDataCrc(area + sizeof record, record.Size) != record.Crc) {
      run.freshBecause = "record CRC does not hold";
    } else {
      nv.Size = record.Size;
      nv.Address = MEMORY_NVDATA_FLASH_ADDRESS + sizeof record;
      run.reusedRecord = true;
    }
  }
  if (!run.reusedRecord) {
    EFI_PHYSICAL_ADDRESS pages = 0;
    if (!EFI_ERROR(pei.AllocatePages(EfiBootServicesData, (config_.trainingBytes + 0xFFF) / 0x1000, &pages))) {
      auto* bytes = static_cast<uint8_t*>(memory.PhysicalToPointer(pages, config_.trainingBytes));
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

  // The IIO stacks.
  IIO_UDS_DATA iio{};
  for (size_t i = 0; i < config_.iio.size() && i < IIO_UDS_STACK_RECORD_COUNT; ++i) {
    iio.Stack[i].Valid = 1;
    iio.Stack[i].IioNumber = config_.iio[i].number;
    iio.Stack[i].BusBase = config_.iio[i].busBase;
    iio.Stack[i].BusLimit = config_.iio[i].busLimit;
    if (config_.iio[i].number < 32) iio.SocketMap |= 1u << config_.iio[i].number;
  }
  iio.VcEnable = config_.vcEnable;
  iio.VcmEnable = config_.vcmEnable;
  if (void* hob = pei.BuildGuidHob(gIioUds, sizeof iio)) std::memcpy(hob, &iio, sizeof iio);
}

// ---- PCH silicon initialisation ----
namespace {
PchSiliconInitStandIn* gPch = nullptr;
EFI_STATUS EFIAPI PostMemoryInit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("PostMemoryInit") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiTcVcProg(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiTcVcProg") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiTcVcCommit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiTcVcCommit") : EFI_NOT_READY; }
EFI_STATUS EFIAPI DmiPreInit(EFI_PEI_SERVICES**) { return gPch != nullptr ? gPch->Step("DmiPreInit") : EFI_NOT_READY; }
PCH_SILICON_INIT_PPI gPchPpi = {1, PostMemoryInit, DmiTcVcProg, DmiTcVcCommit, DmiPreInit};
EFI_GUID gPchPpiGuid = PCH_SILICON_INIT_PPI_GUID;
EFI_GUID gMapPpiGuid = PCH_DMI_TC_VC_MAP_PPI_GUID;
}  // namespace

void PchSiliconInitStandIn::StartPei(cores::BootContext& ctx) {
  gPch = this;
  calls_.clear();
  map_ = PCH_DMI_TC_VC_MAP{};
  map_.Vc[PCH_DMI_VC0] = {1, 0};
  map_.Vc[PCH_DMI_VC1] = {0, 1};
  map_.Vc[PCH_DMI_VCP] = {0, 2};
  map_.Vc[PCH_DMI_VCM] = {0, 7};
  // The map first: the DMI set-up finds both when the silicon PPI appears.
  static EFI_PEI_PPI_DESCRIPTOR list[2];
  list[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gMapPpiGuid, &map_};
  list[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPchPpiGuid, &gPchPpi};
  ctx.pei->InstallPpi(list);
}

void PchSiliconInitStandIn::EndBoot() {
  if (gPch == this) gPch = nullptr;
}

EFI_STATUS PchSiliconInitStandIn::Step(const char* name) {
  calls_.push_back(name);
  return EFI_SUCCESS;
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

EFI_STATUS RecoveryDeviceStandIn::Count(UINTN* count) const {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = config_.capsule.empty() ? 0 : 1;
  return EFI_SUCCESS;
}

EFI_STATUS RecoveryDeviceStandIn::Info(UINTN instance, UINTN* size, EFI_GUID* type) const {
  if (size == nullptr || type == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.capsule.empty() || instance != 0) return EFI_NOT_FOUND;
  *size = config_.capsule.size();
  *type = config_.type;
  return EFI_SUCCESS;
}

EFI_STATUS RecoveryDeviceStandIn::Load(UINTN instance, void* buffer) {
  if (buffer == nullptr || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.capsule.empty() || instance != 0) return EFI_NOT_FOUND;
  // The medium writes by DMA: only into RAM outside SMRAM.
  board::MemoryMap& memory = ctx_->board.memory();
  uint64_t at = 0;
  try {
    at = memory.PointerToPhysical(buffer);
  } catch (const board::BoardStop&) {
    return EFI_INVALID_PARAMETER;
  }
  if (!memory.IsRam(at, config_.capsule.size()) || memory.OverlapsSmram(at, config_.capsule.size())) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(buffer, config_.capsule.data(), config_.capsule.size());
  ++loads_;
  return EFI_SUCCESS;
}

}  // namespace standin
