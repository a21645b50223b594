// The memory initialisation's HOBs on a booted board, per variant: the
// memory-initialisation data carries the configured DIMMs at the variant's
// offsets; the training data reuses the flash record at 0xFFD4F000 in place
// only when its size is sane and its CRC (over the last 4 KiB) holds, else
// fresh data in PEI memory; the IIO stack records sit at their offsets; the
// SEC platform information answers one BIST record per thread; the PCH
// silicon PPI records the steps a PEIM calls, in order, and the DMI map is
// changed in place; a recovery medium serves its capsule file into RAM only.
#include <gtest/gtest.h>

#include <Guid/IioUdsData.h>
#include <Guid/MemoryInitData.h>
#include <Guid/RecoveryDevice.h>
#include <Ppi/DeviceRecoveryModule.h>
#include <Ppi/SecPlatformInformation.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MemoryInitStandIn.h"
#include "board/spi/flash.h"
#include "cores/PeiCore.h"
#include "imagebuilder/ImageBuilder.h"

#include <Ppi/MemoryDiscovered.h>

namespace {

const EFI_GUID kInitData = MEMORY_INIT_DATA_HOB_GUID;
const EFI_GUID kNvData = MEMORY_NVDATA_HOB_GUID;
const EFI_GUID kIio = IIO_UDS_HOB_GUID;

std::vector<uint8_t> GuidHob(void* list, const EFI_GUID& guid) {
  for (auto* h = static_cast<uint8_t*>(list);;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) return {};
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      if (std::memcmp(&g->Name, &guid, sizeof guid) == 0) {
        return {h + sizeof(EFI_HOB_GUID_TYPE), h + header->HobLength};
      }
    }
    h += header->HobLength;
  }
}

template <typename T>
T At(const std::vector<uint8_t>& d, size_t offset) {
  T v{};
  std::memcpy(&v, d.data() + offset, sizeof v);
  return v;
}

std::vector<uint8_t> Record(uint32_t size, bool goodCrc) {
  std::vector<uint8_t> r(6 + size);
  for (size_t i = 0; i < size; ++i) r[6 + i] = static_cast<uint8_t>(i ^ (i >> 8));
  uint16_t crc = standin::NvDataCrc(r.data() + 6, size);
  if (!goodCrc) crc ^= 1;
  std::memcpy(r.data(), &crc, 2);
  std::memcpy(r.data() + 2, &size, 4);
  return r;
}

struct RecordCase {
  const char* name;
  std::function<std::vector<uint8_t>()> record;  // empty: the area stays erased
  bool reused;
  const char* freshBecause;
};

struct Result {
  std::vector<uint8_t> init, nv, iio;
  std::vector<EFI_SEC_PLATFORM_INFORMATION_RECORD> bist;
  standin::MemoryInitStandIn::Run run;
  std::vector<uint8_t> nvBytes;
};

Result BootWith(int variant, const std::vector<uint8_t>& record) {
  auto image = imagebuilder::DefaultBoardImage(variant);
  const uint64_t base = (1ull << 32) - image.size();
  if (!record.empty()) std::memcpy(image.data() + (MEMORY_NVDATA_FLASH_ADDRESS - base), record.data(), record.size());
  board::Board board({.variant = variant});
  auto flash = board::spi::AttachFlash(board, {.primary = image});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  standin::MemoryInitStandIn memoryInit;
  runner.AddComponent(&memoryInit);
  Result r;
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.runBds = false;
  plan.afterPei = [&](cores::BootContext& ctx) {
    r.init = GuidHob(ctx.pei->HobList(), kInitData);
    r.nv = GuidHob(ctx.pei->HobList(), kNvData);
    r.iio = GuidHob(ctx.pei->HobList(), kIio);
    if (r.nv.size() >= sizeof(MEMORY_NVDATA_HOB)) {
      const auto nv = At<MEMORY_NVDATA_HOB>(r.nv, 0);
      const auto* bytes = static_cast<const uint8_t*>(board.memory().PhysicalToPointer(nv.Address, nv.Size));
      r.nvBytes.assign(bytes, bytes + nv.Size);
    }
    EFI_GUID g = EFI_SEC_PLATFORM_INFORMATION_GUID;
    void* ppi = nullptr;
    if (!EFI_ERROR(ctx.pei->LocatePpi(&g, 0, nullptr, &ppi))) {
      UINT64 size = 0;
      auto* info = static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI*>(ppi);
      EXPECT_EQ(info->PlatformInformation(ctx.pei->Services(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
      r.bist.resize(size / sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD));
      EXPECT_EQ(info->PlatformInformation(ctx.pei->Services(), &size, r.bist.data()), EFI_SUCCESS);
    }
  };
  const auto boots = runner.Run(plan, 1);
  EXPECT_EQ(boots.size(), 1u);
  r.run = memoryInit.Runs().at(0);
  return r;
}

class TrainingRecord : public ::testing::TestWithParam<std::tuple<int, RecordCase>> {};

TEST_P(TrainingRecord, ReusedOnlyWhenItHolds) {
  const auto& [variant, c] = GetParam();
  const auto record = c.record ? c.record() : std::vector<uint8_t>{};
  const Result r = BootWith(variant, record);
  EXPECT_EQ(r.run.reusedRecord, c.reused);
  EXPECT_EQ(r.run.freshBecause, c.freshBecause);
  ASSERT_GE(r.nv.size(), sizeof(MEMORY_NVDATA_HOB));  // HOB lengths round up to 8
  const auto nv = At<MEMORY_NVDATA_HOB>(r.nv, 0);
  const UINT64 address = nv.Address;  // packed: read the fields by value
  const UINT32 size = nv.Size;
  if (c.reused) {
    EXPECT_EQ(address, MEMORY_NVDATA_FLASH_ADDRESS + 6u);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 6, record.end()), r.nvBytes);
  } else {
    EXPECT_LT(address, 1ull << 32);
    EXPECT_EQ(size, 8192u);
  }
}

const RecordCase kRecords[] = {
    {"ErasedArea", nullptr, false, "no record"},
    {"SoundRecord", [] { return Record(3000, true); }, true, ""},
    {"SoundRecordCrcOverLast4K", [] { return Record(10000, true); }, true, ""},
    {"CrcBroken", [] { return Record(3000, false); }, false, "record CRC does not hold"},
    {"SizePastTheArea",
     [] {
       auto r = Record(16, true);
       const uint32_t size = 0x30000;
       std::memcpy(r.data() + 2, &size, 4);
       return r;
     },
     false, "record size 196608 past the area"},
};

INSTANTIATE_TEST_SUITE_P(BothVariants, TrainingRecord,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kRecords)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

class MemoryInitHobs : public ::testing::TestWithParam<int> {};

TEST_P(MemoryInitHobs, DimmsStacksAndBistAtTheirOffsets) {
  const int variant = GetParam();
  const Result r = BootWith(variant, {});
  ASSERT_GE(r.init.size(), static_cast<size_t>(MEMORY_INIT_DATA_SIZE));
  const size_t total = variant == 2 ? MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2 : MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1;
  const size_t speed = variant == 2 ? MEMORY_INIT_DATA_SPEED_OFFSET_V2 : MEMORY_INIT_DATA_SPEED_OFFSET_V1;
  EXPECT_EQ(At<uint32_t>(r.init, total), 256u);  // two 8 GB DIMMs
  EXPECT_EQ(At<uint16_t>(r.init, speed), 2133);
  EXPECT_EQ(r.init[MEMORY_INIT_DATA_NODE_ENABLED], 1);
  EXPECT_EQ(At<uint16_t>(r.init, MEMORY_INIT_DATA_NODE_DDR_TYPE), 12);
  // DIMM 0 of channel 1 of node 0.
  const size_t slot = MEMORY_INIT_DATA_CHANNEL_STRIDE * 1;
  EXPECT_EQ(r.init[MEMORY_INIT_DATA_CHANNEL_ENABLED + MEMORY_INIT_DATA_CHANNEL_STRIDE], 1);
  EXPECT_EQ(r.init[slot + MEMORY_INIT_DATA_DIMM_PRESENT], 1);
  EXPECT_EQ(At<uint16_t>(r.init, slot + MEMORY_INIT_DATA_DIMM_SIZE), 128);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.init[slot + MEMORY_INIT_DATA_DIMM_PART]), 16), "M393A1G40DB0-CPB");
  // No DIMM 1 there, no node 1.
  EXPECT_EQ(r.init[slot + MEMORY_INIT_DATA_DIMM_STRIDE + MEMORY_INIT_DATA_DIMM_PRESENT], 0);
  EXPECT_EQ(r.init[MEMORY_INIT_DATA_NODE_SIZE + MEMORY_INIT_DATA_NODE_ENABLED], 0);
  // The IIO stacks.
  ASSERT_GE(r.iio.size(), sizeof(IIO_UDS_DATA));
  const auto iio = At<IIO_UDS_DATA>(r.iio, 0);
  EXPECT_EQ(iio.Stack[1].Valid, 1);
  EXPECT_EQ(iio.Stack[1].BusBase, 0x80);
  EXPECT_EQ(iio.Stack[1].BusLimit, 0xFF);
  EXPECT_EQ(iio.Stack[2].Valid, 0);
  EXPECT_EQ(static_cast<UINT32>(iio.SocketMap), 3u);
  // One passed BIST record per thread.
  EXPECT_EQ(r.bist.size(), 8u);
  for (const auto& b : r.bist) EXPECT_EQ(b.IA32HealthFlags.Uint32, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, MemoryInitHobs, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace

namespace {

// A PEIM doing the DMI set-up's calls.
EFI_STATUS EFIAPI DmiSetupPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** services) {
  auto* pei = cores::PeiCore::Active();
  EFI_GUID pchGuid = PCH_SILICON_INIT_PPI_GUID, mapGuid = PCH_DMI_TC_VC_MAP_PPI_GUID;
  void* pch = nullptr;
  void* map = nullptr;
  if (EFI_ERROR(pei->LocatePpi(&pchGuid, 0, nullptr, &pch)) || EFI_ERROR(pei->LocatePpi(&mapGuid, 0, nullptr, &map))) {
    return EFI_NOT_FOUND;
  }
  auto* silicon = static_cast<PCH_SILICON_INIT_PPI*>(pch);
  auto* tcvc = static_cast<PCH_DMI_TC_VC_MAP*>(map);
  auto** s = const_cast<EFI_PEI_SERVICES**>(services);
  silicon->DmiPreInit(s);
  tcvc->TcVcMap[7] = PCH_DMI_VC1;
  tcvc->Vc[PCH_DMI_VC1].Enable = 1;
  silicon->DmiTcVcProg(s);
  silicon->DmiTcVcCommit(s);
  silicon->PostMemoryInit(s);
  return EFI_SUCCESS;
}

class PchSiliconInit : public ::testing::TestWithParam<int> {};

TEST_P(PchSiliconInit, StepsRecordedInOrderAndTheMapChangedInPlace) {
  board::Board board({.variant = GetParam()});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  loader.Register("DmiSetupPeim", DmiSetupPeim);
  cores::BootRunner runner(board, loader);
  standin::PchSiliconInitStandIn pch;
  runner.AddComponent(&pch);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  EFI_GUID pchGuid = PCH_SILICON_INIT_PPI_GUID;
  plan.peims = {{"DmiSetupPeim", cores::DepexAll({pchGuid})}};
  plan.runBds = false;
  const auto boots = runner.Run(plan, 1);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(pch.Calls(), (std::vector<std::string>{"DmiPreInit", "DmiTcVcProg", "DmiTcVcCommit", "PostMemoryInit"}));
  EXPECT_EQ(pch.Map().TcVcMap[7], static_cast<UINT32>(PCH_DMI_VC1));
  EXPECT_EQ(pch.Map().Vc[PCH_DMI_VC1].Enable, 1);
  EXPECT_EQ(pch.Map().Vc[PCH_DMI_VC0].Enable, 1);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, PchSiliconInit, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace

namespace {

struct RecoverySeen {
  UINTN count = 99;
  EFI_STATUS info = EFI_SUCCESS, second = EFI_SUCCESS, load = EFI_SUCCESS, hostile = EFI_SUCCESS;
  UINTN size = 0;
  EFI_GUID type{};
  std::vector<uint8_t> loaded;
};
RecoverySeen gRecoverySeen;

// A PEIM doing the recovery loader's calls, after memory.
EFI_STATUS EFIAPI RecoveryLoaderPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** services) {
  auto* pei = cores::PeiCore::Active();
  EFI_GUID g = EFI_PEI_DEVICE_RECOVERY_MODULE_PPI_GUID;
  void* iface = nullptr;
  if (EFI_ERROR(pei->LocatePpi(&g, 0, nullptr, &iface))) return EFI_NOT_FOUND;
  auto* device = static_cast<EFI_PEI_DEVICE_RECOVERY_MODULE_PPI*>(iface);
  auto** s = const_cast<EFI_PEI_SERVICES**>(services);
  auto& seen = gRecoverySeen;
  device->GetNumberRecoveryCapsules(s, device, &seen.count);
  seen.info = device->GetRecoveryCapsuleInfo(s, device, 0, &seen.size, &seen.type);
  UINTN size = 0;
  EFI_GUID type{};
  seen.second = device->GetRecoveryCapsuleInfo(s, device, 1, &size, &type);
  if (seen.count == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS pages = 0;
  if (EFI_ERROR(pei->AllocatePages(EfiBootServicesCode, (seen.size + 0xFFF) / 0x1000, &pages))) return EFI_OUT_OF_RESOURCES;
  void* buffer = pei->Platform().memory->PhysicalToPointer(pages, seen.size);
  seen.load = device->LoadRecoveryCapsule(s, device, 0, buffer);
  const auto* b = static_cast<const uint8_t*>(buffer);
  seen.loaded.assign(b, b + seen.size);
  // A buffer in SMRAM is refused.
  void* smram = pei->Platform().memory->PhysicalToPointer(pei->Platform().memory->smram_base(), seen.size);
  seen.hostile = device->LoadRecoveryCapsule(s, device, 0, smram);
  return EFI_SUCCESS;
}

class RecoveryMedium : public ::testing::TestWithParam<int> {};

TEST_P(RecoveryMedium, ServesItsCapsuleFileIntoRamOnly) {
  for (const bool withFile : {true, false}) {
    board::Board board({.variant = GetParam()});
    cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
    loader.Register("RecoveryLoaderPeim", RecoveryLoaderPeim);
    cores::BootRunner runner(board, loader);
    standin::RecoveryDeviceConfig config;
    if (withFile) {
      config.capsule.resize(70000);
      for (size_t i = 0; i < config.capsule.size(); ++i) config.capsule[i] = static_cast<uint8_t>(i * 13);
    }
    config.type = RECOVERY_ON_FAT_USB_DISK_GUID;
    standin::RecoveryDeviceStandIn medium(config);
    runner.AddComponent(&medium);
    cores::BootPlan plan;
    plan.source = cores::ModuleSource::List;
    EFI_GUID memory = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
    plan.peims = {{"RecoveryLoaderPeim", cores::DepexAll({memory})}};
    plan.runBds = false;
    gRecoverySeen = RecoverySeen{};
    runner.Run(plan, 1);
    const auto& seen = gRecoverySeen;
    if (withFile) {
      EXPECT_EQ(seen.count, 1u);
      EXPECT_EQ(seen.info, EFI_SUCCESS);
      EXPECT_EQ(seen.size, config.capsule.size());
      EFI_GUID usb = RECOVERY_ON_FAT_USB_DISK_GUID;
      EXPECT_EQ(std::memcmp(&seen.type, &usb, sizeof usb), 0);
      EXPECT_EQ(seen.second, EFI_NOT_FOUND);
      EXPECT_EQ(seen.load, EFI_SUCCESS);
      EXPECT_EQ(seen.loaded, config.capsule);
      EXPECT_EQ(seen.hostile, EFI_INVALID_PARAMETER);
      EXPECT_EQ(medium.Loads(), 1u);
    } else {
      EXPECT_EQ(seen.count, 0u);
      EXPECT_EQ(seen.info, EFI_NOT_FOUND);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothVariants, RecoveryMedium, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
