// The memory initialisation's HOBs on a booted board, per variant: the
// memory-initialisation data carries the configured DIMMs at the variant's
// offsets; the training data reuses the flash record at 0xFFD4F000 in place
// only when its size is sane and its CRC (over the last 4 KiB) holds, else
// fresh data in PEI memory; the IIO stack records sit at their offsets; the
// SEC platform information answers one BIST record per thread; the PCH
// silicon PPI records the steps a PEIM calls, in order, and the DMI map is
// changed in place; a recovery medium serves its capsule file into RAM only.
#include <gtest/gtest.h>

#include <Guid/AcpiS3Context.h>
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
#include <Ppi/PchPlatformPolicy.h>
#include <Ppi/PlatformMemory.h>
#include <Ppi/ResetRequestSignal.h>

#include <algorithm>
#include <tuple>

namespace {

const EFI_GUID kInitData = MEMORY_INIT_DATA_HOB_GUID;
const EFI_GUID kNvData = MEMORY_NVDATA_HOB_GUID;
const EFI_GUID kIio = IIO_UDS_HOB_GUID;

// Walks the HOB list by each header's HobLength and returns a copy of the payload of the first
// GUID HOB with this name, or an empty vector when there is none. HOB lengths are padded, so the
// copy can be longer than the structure in it, and callers compare its size with at-least checks.
std::vector<uint8_t> GuidHob(void* list, const EFI_GUID& guid) {
  for (auto* h = static_cast<uint8_t*>(list);;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    // A zero length would leave the walk standing on the same header forever, so it ends the
    // search like the end-of-list HOB does.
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

// Copies the value out with memcpy because the offsets need not suit T's alignment. There is no
// bounds check here: the caller must first have made sure that offset plus sizeof(T) fits in the
// vector.
template <typename T>
T At(const std::vector<uint8_t>& d, size_t offset) {
  T v{};
  std::memcpy(&v, d.data() + offset, sizeof v);
  return v;
}

// Builds a flash record as a 2-byte CRC at offset 0, a 4-byte size at offset 2 and the data from
// offset 6. Data byte i is i ^ (i >> 8), cut to 8 bits, so neighbouring 256-byte blocks differ:
// byte 1 is 1, byte 257 is 0.
std::vector<uint8_t> Record(uint32_t size, bool goodCrc) {
  std::vector<uint8_t> r(6 + size);
  for (size_t i = 0; i < size; ++i) r[6 + i] = static_cast<uint8_t>(i ^ (i >> 8));
  // The CRC covers at most the last 4096 data bytes. For 3000 bytes that is the whole of the data,
  // for 10000 bytes it is offsets 5904 to 9999.
  uint16_t crc = standin::NvDataCrc(r.data() + 6, size);
  // Flipping one bit of the stored CRC is enough to make it differ from the computed one, while
  // size and data stay sound, so the CRC is the sole reason left for refusing the record.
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

// Everything a test looks at after the boot. The HOB payloads and training bytes are copies,
// because the board and its memory are gone once BootWith returns. A HOB that was not found leaves
// its vector empty.
struct Result {
  std::vector<uint8_t> init, nv, iio;
  std::vector<EFI_SEC_PLATFORM_INFORMATION_RECORD> bist;
  standin::MemoryInitStandIn::Run run;
  std::vector<uint8_t> nvBytes;
};

Result BootWith(int variant, const std::vector<uint8_t>& record, unsigned sockets = 2,
                standin::MemoryInitConfig config = {}) {
  auto image = imagebuilder::DefaultBoardImage(variant);
  // The image is mapped so that it ends at 4 GiB, which turns a physical address into an image
  // offset by subtracting this base. With a 16 MiB image the base is 0xFF000000, and the record
  // address 0xFFD4F000 falls at offset 0xD4F000.
  const uint64_t base = (1ull << 32) - image.size();
  if (!record.empty()) std::memcpy(image.data() + (MEMORY_NVDATA_FLASH_ADDRESS - base), record.data(), record.size());
  board::BoardConfig boardConfig;
  boardConfig.variant = variant;
  boardConfig.cpus.sockets = sockets;
  board::Board board(boardConfig);
  auto flash = board::spi::AttachFlash(board, {.primary = image});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  standin::MemoryInitStandIn memoryInit(std::move(config));
  runner.AddComponent(&memoryInit);
  Result r;
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.runBds = false;
  // Runs after PEI while the core and its HOB list can still be read, so everything is copied out
  // here. The lambda captures locals by reference and must not outlive this function.
  plan.afterPei = [&](cores::BootContext& ctx) {
    r.init = GuidHob(ctx.pei->HobList(), kInitData);
    r.nv = GuidHob(ctx.pei->HobList(), kNvData);
    r.iio = GuidHob(ctx.pei->HobList(), kIio);
    // The data is read through its physical address, so the same code serves a record left in
    // flash and fresh data in RAM. Without the HOB, nvBytes stays empty instead of being filled
    // from a made-up address.
    if (r.nv.size() >= sizeof(MEMORY_NVDATA_HOB)) {
      const auto nv = At<MEMORY_NVDATA_HOB>(r.nv, 0);
      const auto* bytes = static_cast<const uint8_t*>(board.memory().PhysicalToPointer(nv.Address, nv.Size));
      r.nvBytes.assign(bytes, bytes + nv.Size);
    }
    EFI_GUID g = EFI_SEC_PLATFORM_INFORMATION_GUID;
    void* ppi = nullptr;
    // The PPI is asked twice: size 0 with no buffer must answer EFI_BUFFER_TOO_SMALL and give the
    // needed size, then the vector of that size is filled. If the PPI is absent, bist stays empty
    // and the record count checked by the test does not match.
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

// Checks the decision on the flash record along with where the data ends up. A reused record must
// be named at its flash address, just behind the 6-byte header, with unchanged bytes; otherwise
// the HOB must name a fresh block below 4 GiB.
TEST_P(TrainingRecord, ReusedOnlyWhenItHolds) {
  const auto& [variant, c] = GetParam();
  // A null function stands for the erased area. It has to be tested before the call, since calling
  // an empty std::function throws.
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
    // 8192 is the default of MemoryInitConfig::trainingBytes, which BootWith uses here because no
    // config is passed. Changing that default means changing this number.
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
       // The record is made for 16 bytes and its size field is then overwritten with 0x30000,
       // which is 196608. The expected reason names the size and not the CRC, so the size has to
       // be judged before a CRC is taken over that many bytes.
       auto r = Record(16, true);
       const uint32_t size = 0x30000;
       std::memcpy(r.data() + 2, &size, 4);
       return r;
     },
     false, "record size 196608 past the area"},
};

// Two variants times five records give ten tests. The suffix becomes part of the test name, for
// example Variant1_ErasedArea, so a row name must be unique and use letters, digits or
// underscores.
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
  // Total memory and speed sit at different offsets in the two variants; the other fields read
  // below use the same offsets for both.
  const size_t total = variant == 2 ? MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2 : MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1;
  const size_t speed = variant == 2 ? MEMORY_INIT_DATA_SPEED_OFFSET_V2 : MEMORY_INIT_DATA_SPEED_OFFSET_V1;
  // Sizes are counted in 64 MB units: one DIMM has 128 units, which is 8 GB, so two make 256.
  EXPECT_EQ(At<uint32_t>(r.init, total), 256u);  // two 8 GB DIMMs
  EXPECT_EQ(At<uint16_t>(r.init, speed), 2133);
  EXPECT_EQ(r.init[MEMORY_INIT_DATA_NODE_ENABLED], 1);
  EXPECT_EQ(At<uint16_t>(r.init, MEMORY_INIT_DATA_NODE_DDR_TYPE), 12);
  // DIMM 0 of channel 1 of node 0.
  const size_t slot = MEMORY_INIT_DATA_CHANNEL_STRIDE * 1;
  EXPECT_EQ(r.init[MEMORY_INIT_DATA_CHANNEL_ENABLED + MEMORY_INIT_DATA_CHANNEL_STRIDE], 1);
  EXPECT_EQ(r.init[slot + MEMORY_INIT_DATA_DIMM_PRESENT], 1);
  EXPECT_EQ(At<uint16_t>(r.init, slot + MEMORY_INIT_DATA_DIMM_SIZE), 128);
  // The part number is exactly 16 characters long, so the length is given explicitly instead of
  // relying on a terminating zero inside the field.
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
  // The map has one bit per socket: sockets 0 and 1 give 1 | 2 = 3. The cast makes a plain value
  // of the field, because EXPECT_EQ takes its arguments by reference.
  EXPECT_EQ(static_cast<UINT32>(iio.SocketMap), 3u);
  // One passed BIST record per thread.
  EXPECT_EQ(r.bist.size(), 8u);
  // Zero health flags mean the thread passed its self-test. The default config leaves its bist
  // list empty, which stands for every thread having passed.
  for (const auto& b : r.bist) EXPECT_EQ(b.IA32HealthFlags.Uint32, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, MemoryInitHobs, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// One topology with the stacks it must lead to. An empty configured list asks for the stacks
// derived from the board's sockets; a filled one replaces them entirely.
struct IioCase {
  const char* name;
  unsigned sockets;
  std::vector<standin::IioStack> configured;
  std::vector<standin::IioStack> expect;  // valid records, in order
  UINT32 socketMap;
};

class IioStacks : public ::testing::TestWithParam<IioCase> {};

// Compares the whole record array, not just the expected entries: records past the end of the
// expected list must be marked invalid, so a leftover or additional stack is noticed.
TEST_P(IioStacks, OnePerSocketOfTheBoardUnlessConfigured) {
  const auto& c = GetParam();
  standin::MemoryInitConfig config;
  config.iio = c.configured;
  const Result r = BootWith(1, {}, c.sockets, config);
  ASSERT_GE(r.iio.size(), sizeof(IIO_UDS_DATA));
  const auto iio = At<IIO_UDS_DATA>(r.iio, 0);
  for (size_t i = 0; i < IIO_UDS_STACK_RECORD_COUNT; ++i) {
    SCOPED_TRACE("stack record " + std::to_string(i));
    if (i >= c.expect.size()) {
      EXPECT_EQ(iio.Stack[i].Valid, 0);
      continue;
    }
    EXPECT_EQ(iio.Stack[i].Valid, 1);
    // The position in the array and the stack number are separate things. In ConfiguredStacksWin
    // the single stack has number 1 but sits in record 0, and the socket map is 2, which is bit 1,
    // although the board has two sockets.
    EXPECT_EQ(iio.Stack[i].IioNumber, c.expect[i].number);
    EXPECT_EQ(iio.Stack[i].BusBase, c.expect[i].busBase);
    EXPECT_EQ(iio.Stack[i].BusLimit, c.expect[i].busLimit);
  }
  EXPECT_EQ(static_cast<UINT32>(iio.SocketMap), c.socketMap);
}

INSTANTIATE_TEST_SUITE_P(Topologies, IioStacks,
                         ::testing::Values(IioCase{"OneSocket", 1, {}, {{0, 0x00, 0x7F}}, 1u},
                                           IioCase{"TwoSockets", 2, {}, {{0, 0x00, 0x7F}, {1, 0x80, 0xFF}}, 3u},
                                           IioCase{"ConfiguredStacksWin", 2, {{1, 0x80, 0xBF}}, {{1, 0x80, 0xBF}}, 2u}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  // The map is changed after DmiPreInit and before DmiTcVcProg, since the programming step is the
  // one meant to take up the platform's choice.
  tcvc->TcVcMap[7] = PCH_DMI_VC1;
  tcvc->Vc[PCH_DMI_VC1].Enable = 1;
  silicon->DmiTcVcProg(s);
  silicon->DmiTcVcCommit(s);
  silicon->PostMemoryInit(s);
  return EFI_SUCCESS;
}

using PeimEntry = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**);

// Boots a board with the PCH silicon stand-in: the `first` test PEIMs, then
// `step` once the silicon PPI is there.
std::vector<cores::BootRecord> BootPch(int variant, standin::PchSiliconInitStandIn& pch,
                                       std::vector<std::pair<const char*, PeimEntry>> first,
                                       std::pair<const char*, PeimEntry> step, int maxBoots = 1) {
  board::Board board({.variant = variant});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  runner.AddComponent(&pch);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.runBds = false;
  // These PEIMs get an empty dependency and stand before the step in the plan, so they can set up
  // things such as notifications before the step runs.
  for (const auto& [name, entry] : first) {
    loader.Register(name, entry);
    plan.peims.push_back({name, {}});
  }
  EFI_GUID pchGuid = PCH_SILICON_INIT_PPI_GUID;
  loader.Register(step.first, step.second);
  plan.peims.push_back({step.first, cores::DepexAll({pchGuid})});
  // maxBoots limits how many boots a run may take when resets are asked for. The caller owns pch,
  // so its recorded state can still be read after the board and runner are gone.
  return runner.Run(plan, maxBoots);
}

class PchSiliconInit : public ::testing::TestWithParam<int> {};

TEST_P(PchSiliconInit, StepsRecordedInOrderAndTheMapChangedInPlace) {
  standin::PchSiliconInitStandIn pch;
  ASSERT_EQ(BootPch(GetParam(), pch, {}, {"DmiSetupPeim", DmiSetupPeim}).size(), 1u);
  EXPECT_EQ(pch.Calls(), (std::vector<std::string>{"DmiPreInit", "DmiTcVcProg", "DmiTcVcCommit", "PostMemoryInit"}));
  EXPECT_EQ(pch.Map().TcVcMap[7], static_cast<UINT32>(PCH_DMI_VC1));
  EXPECT_EQ(pch.Map().Vc[PCH_DMI_VC1].Enable, 1);
  EXPECT_EQ(pch.Map().Vc[PCH_DMI_VC0].Enable, 1);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, PchSiliconInit, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace

namespace {

// What the recovery PEIM saw. The initial count of 99 is one no case expects, so a PEIM that did
// not run is noticed, and the second and hostile statuses start as success where an error is
// expected.
struct RecoverySeen {
  UINTN count = 99;
  EFI_STATUS info = EFI_SUCCESS, second = EFI_SUCCESS, load = EFI_SUCCESS, hostile = EFI_SUCCESS;
  UINTN size = 0;
  EFI_GUID type{};
  std::vector<uint8_t> loaded;
};
// A PEIM entry point has a fixed signature with no room for a context, so the results go through
// this global. The test resets it before each boot, which keeps one round's values out of the
// next.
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
  // The medium holds one capsule at most, so instance 1 must be refused whether or not a file is
  // configured. Separate size and type variables keep the answer for instance 0 untouched.
  seen.second = device->GetRecoveryCapsuleInfo(s, device, 1, &size, &type);
  // With no capsule there is nothing to allocate or load. The two information calls come before
  // this return so that their answers are recorded in that case as well.
  if (seen.count == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS pages = 0;
  // Rounds the size up to whole 4 KiB pages: 70000 bytes give (70000 + 4095) / 4096 = 18 pages,
  // where 17 would hold just 69632 bytes.
  if (EFI_ERROR(pei->AllocatePages(EfiBootServicesCode, (seen.size + 0xFFF) / 0x1000, &pages))) return EFI_OUT_OF_RESOURCES;
  void* buffer = pei->Platform().memory->PhysicalToPointer(pages, seen.size);
  seen.load = device->LoadRecoveryCapsule(s, device, 0, buffer);
  const auto* b = static_cast<const uint8_t*>(buffer);
  seen.loaded.assign(b, b + seen.size);
  // A buffer in SMRAM is refused.
  void* smram = pei->Platform().memory->PhysicalToPointer(pei->Platform().memory->smram_base(), seen.size);
  // This follows the successful load and uses a valid instance, so the buffer address is the one
  // thing left to refuse. The test then expects a load count of 1, which means a refused call is
  // not counted.
  seen.hostile = device->LoadRecoveryCapsule(s, device, 0, smram);
  return EFI_SUCCESS;
}

class RecoveryMedium : public ::testing::TestWithParam<int> {};

// Boots once with a 70000-byte file and once without. The file bytes follow i * 13 modulo 256, so
// bytes shifted or missing in the copy show up in the comparison.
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
    // The PEIM allocates pages for the whole capsule, so it waits for the PPI that announces
    // permanent memory.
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

// ---- memory installed from the platform's memory-size and memory-range PPIs ----

namespace {

// What the platform policy PEIM offers and answers. The defaults describe a working platform, and
// each case changes just what it is about. The default size is 0x4042000, or 67379200 bytes, a
// number that returns in an expected message below.
struct PolicyOffer {
  bool sizePpi = true;
  EFI_STATUS sizeStatus = EFI_SUCCESS;
  UINT64 size = 0x4000000 + 0x42000;  // 64 MiB, page tables, memory types
  bool rangePpi = true;
  // The second mask carries the SMRAM cacheability choice in its top bit: 0x80050041 must give a
  // cacheable SMRAM descriptor and 0x00050041 an uncacheable one.
  UINT32 masks[4] = {0, 0x80050041, 0, 0};
};
PolicyOffer gOffer;

EFI_STATUS EFIAPI GetSize(EFI_PEI_SERVICES**, PLATFORM_MEMORY_SIZE_PPI*, UINT64* size) {
  *size = gOffer.size;
  return gOffer.sizeStatus;
}
EFI_STATUS EFIAPI GetMasks(EFI_PEI_SERVICES**, PLATFORM_MEMORY_RANGE_PPI*, UINT32* m1, UINT32* m2, UINT32* m3, UINT32* m4) {
  *m1 = gOffer.masks[0];
  *m2 = gOffer.masks[1];
  *m3 = gOffer.masks[2];
  *m4 = gOffer.masks[3];
  return EFI_SUCCESS;
}
PLATFORM_MEMORY_SIZE_PPI gSizePpi = {GetSize};
PLATFORM_MEMORY_RANGE_PPI gRangePpi = {GetMasks};
EFI_GUID gSizeGuid = PLATFORM_MEMORY_SIZE_PPI_GUID;
EFI_GUID gRangeGuid = PLATFORM_MEMORY_RANGE_PPI_GUID;

// The early platform policy as far as memory initialisation needs it: both
// PPIs in one list (the range PPI first, so the size PPI's arrival finds it).
EFI_STATUS EFIAPI PlatformPolicyPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  // The PEI core keeps pointers to installed descriptors, so the list must outlive this call. Each
  // entry used is assigned anew on every call, which also clears a terminate flag left by an
  // earlier boot.
  static EFI_PEI_PPI_DESCRIPTOR list[2];
  size_t n = 0;
  if (gOffer.rangePpi) list[n++] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gRangeGuid, &gRangePpi};
  if (gOffer.sizePpi) list[n++] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gSizeGuid, &gSizePpi};
  // With neither PPI offered there is no last entry to mark, and n - 1 would wrap around.
  if (n == 0) return EFI_SUCCESS;
  // The end mark goes on whichever entry came last, so the list is also well formed when the case
  // offers one PPI alone.
  list[n - 1].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  return cores::PeiCore::Active()->InstallPpi(list);
}

// A PEIM that runs only once memory is there.
EFI_STATUS EFIAPI AfterMemoryPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) { return EFI_SUCCESS; }

// One row of the installation table: a function that changes the default offer or config, then the
// results expected. A null function keeps the defaults.
struct InstallCase {
  const char* name;
  std::function<void(PolicyOffer&, standin::MemoryInitConfig&)> set;
  const char* sizeFrom;
  uint64_t peiBytes;  // PEI memory the stand-in installed (0: the core installed it)
  bool cacheableSmram;
  const char* problem;
};

// The state gathered from one boot, copied out of the HOB list. The flags start at the failing
// value: afterMemoryRan false and stateAreaFree true, so a hook that did not run cannot look like
// a pass.
struct Installed {
  standin::MemoryInitStandIn::Run run;
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> resources;  // type, base, length
  int smramHobs = 0;
  uint64_t smramBase = 0, smramSize = 0, smramState = 0;
  uint64_t bottom = 0, top = 0;
  bool afterMemoryRan = false;
  std::vector<EFI_SMRAM_DESCRIPTOR> acpiVariable;  // the ACPI-variable HOBs
  bool stateAreaFree = true;  // the SMM allocator could still hand out that page
};

// Boots the policy PEIM and a PEIM that waits for permanent memory, then reads the HOB list in one
// pass. The policy PEIM takes its answers from gOffer, so the caller must fill that in before
// calling.
Installed BootWithPolicy(int variant, const standin::MemoryInitConfig& config) {
  board::Board board({.variant = variant});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  loader.Register("PlatformPolicyPeim", PlatformPolicyPeim);
  loader.Register("AfterMemoryPeim", AfterMemoryPeim);
  cores::BootRunner runner(board, loader);
  standin::MemoryInitStandIn memoryInit(config);
  runner.AddComponent(&memoryInit);
  Installed out;
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.runBds = false;
  EFI_GUID memory = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
  EFI_GUID acpiVariable = EFI_ACPI_VARIABLE_GUID;
  plan.peims = {{"PlatformPolicyPeim", {}}, {"AfterMemoryPeim", cores::DepexAll({memory})}};
  plan.afterPei = [&](cores::BootContext& ctx) {
    // Resource HOBs are kept in list order, since the test compares the whole sequence. Reserve
    // and ACPI-variable HOBs are counted or collected instead of stopping at the first, so a
    // duplicate is noticed.
    for (auto* h = static_cast<uint8_t*>(ctx.pei->HobList());;) {
      const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) break;
      if (header->HobType == EFI_HOB_TYPE_HANDOFF) {
        const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(h);
        out.bottom = phit->EfiMemoryBottom;
        out.top = phit->EfiMemoryTop;
      } else if (header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
        const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
        out.resources.emplace_back(r->ResourceType, r->PhysicalStart, r->ResourceLength);
      } else if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
                 std::memcmp(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h)->Name, &cores::kSmramReserveHobGuid,
                             sizeof(EFI_GUID)) == 0) {
        cores::SmramHobBlock block;
        std::memcpy(&block, h + sizeof(EFI_HOB_GUID_TYPE), sizeof block);
        ++out.smramHobs;
        out.smramBase = block.Descriptor[0].PhysicalStart;
        out.smramSize = block.Descriptor[0].PhysicalSize;
        out.smramState = block.Descriptor[0].RegionState;
      } else if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
                 std::memcmp(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h)->Name, &acpiVariable, sizeof(EFI_GUID)) == 0) {
        EFI_SMRAM_DESCRIPTOR d;
        std::memcpy(&d, h + sizeof(EFI_HOB_GUID_TYPE), sizeof d);
        out.acpiVariable.push_back(d);
      }
      h += header->HobLength;
    }
    uint64_t at = ctx.board.memory().smram_base();
    // Tries to allocate the first SMRAM page at its fixed address. Success means nobody had
    // reserved it. The attempt itself takes a free page, so it is made last, after the HOBs have
    // been read.
    out.stateAreaFree = !EFI_ERROR(ctx.board.smram_allocator().AllocatePages(
        board::kAllocateAddress, board::kEfiRuntimeServicesData, 1, &at));
  };
  const auto boots = runner.Run(plan, 1);
  EXPECT_EQ(boots.size(), 1u);
  if (!boots.empty()) {
    const auto& done = boots[0].pei.dispatched;
    out.afterMemoryRan = std::find(done.begin(), done.end(), "AfterMemoryPeim") != done.end();
  }
  out.run = memoryInit.Runs().at(0);
  return out;
}

class MemoryInstall : public ::testing::TestWithParam<std::tuple<int, InstallCase>> {};

// Applies one case to fresh defaults, boots, and checks where PEI memory went, the resource HOBs,
// the SMRAM descriptor and the reserved S3 page. A second board of the same variant supplies the
// SMRAM geometry, because the booted one is gone by then.
TEST_P(MemoryInstall, FromThePlatformsSizeAndRangeChoice) {
  const auto& [variant, c] = GetParam();
  gOffer = PolicyOffer{};
  standin::MemoryInitConfig config;
  if (c.set) c.set(gOffer, config);
  const Installed r = BootWithPolicy(variant, config);
  board::Board reference({.variant = variant});
  const auto& memory = reference.memory();

  EXPECT_TRUE(r.afterMemoryRan);
  EXPECT_EQ(r.run.sizeFrom, c.sizeFrom);
  EXPECT_EQ(r.run.problem, c.problem);
  EXPECT_EQ(r.run.peiMemorySize, c.peiBytes);
  if (c.peiBytes != 0) {
    // PEI runs from what the stand-in installed: below SMRAM, on 1 MiB.
    EXPECT_EQ(r.bottom, r.run.peiMemoryBase);
    EXPECT_EQ(r.top, r.run.peiMemoryBase + c.peiBytes);
    // The top may lie below SMRAM because the base is on a 1 MiB boundary while the size need not
    // be. With SMRAM at 0x3F800000 and 0x4042000 bytes, the highest such base is 0x3B700000 and
    // the top is 0x3F742000.
    EXPECT_LE(r.top, memory.smram_base());
    EXPECT_EQ(r.bottom % 0x100000, 0u);
  }
  // The memory is described once: the configured map or RAM with SMRAM reserved.
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> expect;
  for (const auto& m : config.memoryMap.empty() ? cores::DefaultMemoryResources(memory) : config.memoryMap) {
    expect.emplace_back(m.type, m.base, m.length);
  }
  EXPECT_EQ(r.resources, expect);
  ASSERT_EQ(r.smramHobs, 1);
  EXPECT_EQ(r.smramBase, memory.smram_base());
  EXPECT_EQ(r.smramSize, memory.smram_size());
  EXPECT_EQ(r.smramState, EFI_SMRAM_CLOSED | (c.cacheableSmram ? EFI_CACHEABLE : 0));
  // The first SMRAM page is kept for the SMM S3 resume state and named by
  // the ACPI-variable HOB.
  ASSERT_EQ(r.acpiVariable.size(), 1u) << r.run.smmS3Problem;
  EXPECT_EQ(r.acpiVariable[0].CpuStart, memory.smram_base());
  EXPECT_EQ(r.acpiVariable[0].PhysicalStart, memory.smram_base());
  EXPECT_EQ(r.acpiVariable[0].PhysicalSize, standin::MemoryInitStandIn::kSmmS3StateArea);
  EXPECT_EQ(r.acpiVariable[0].RegionState,
            EFI_SMRAM_CLOSED | EFI_ALLOCATED | (c.cacheableSmram ? EFI_CACHEABLE : 0));
  EXPECT_EQ(r.run.smmS3State, memory.smram_base());
  EXPECT_FALSE(r.stateAreaFree);
  // The range choice is kept as the platform gave it.
  EXPECT_EQ(r.run.rangeChoice, gOffer.rangePpi);
  if (gOffer.rangePpi) {
    EXPECT_EQ(r.run.masks[1], gOffer.masks[1]);
  }
}

// Sizes are expected in whole pages, so 0x2000001 becomes 0x2001000. The failing PPI's status
// 0x8000000000000009 is EFI_OUT_OF_RESOURCES, the 64-bit error bit plus 9. In the last row 2 GiB
// fit nowhere below SMRAM, and the core's own memory lets the boot go on.
const InstallCase kInstalls[] = {
    {"SizeAndCacheableSmramChoice", nullptr, "memory-size PPI", 0x4042000, true, ""},
    {"UncacheableSmramChoice", [](PolicyOffer& o, standin::MemoryInitConfig&) { o.masks[1] = 0x00050041; },
     "memory-size PPI", 0x4042000, false, ""},
    {"NoRangeChoiceKeepsSmramCacheable", [](PolicyOffer& o, standin::MemoryInitConfig&) { o.rangePpi = false; },
     "memory-size PPI", 0x4042000, true, ""},
    {"SizeRoundedUpToPages", [](PolicyOffer& o, standin::MemoryInitConfig&) { o.size = 0x2000001; },
     "memory-size PPI", 0x2001000, true, ""},
    {"NoSizePpiDefaultSizeWhenStalled",
     [](PolicyOffer& o, standin::MemoryInitConfig& c) {
       o.sizePpi = false;
       c.peiMemoryWithoutSizePpi = 0x1800000;
     },
     "default", 0x1800000, true, ""},
    {"SizePpiFailsDefaultSizeWhenStalled",
     [](PolicyOffer& o, standin::MemoryInitConfig&) { o.sizeStatus = EFI_OUT_OF_RESOURCES; },
     "default", 0x1000000, true, "the memory-size PPI answered 0x8000000000000009 with 67379200 bytes: the default size is used"},
    {"ConfiguredMemoryMap",
     [](PolicyOffer&, standin::MemoryInitConfig& c) {
       // The second range ends at 0x100000 + 0x3F700000 = 0x3F800000, exactly where the reserved
       // range begins, and that one ends at 0x40000000. The hole from 0xA0000 to 0x100000 is left
       // undescribed.
       c.memoryMap = {{0, 0xA0000}, {0x100000, 0x3F700000}, {0x3F800000, 0x800000, EFI_RESOURCE_MEMORY_RESERVED, 0x3C03}};
     },
     "memory-size PPI", 0x4042000, true, ""},
    {"SizePastRamLeavesItToTheCore", [](PolicyOffer& o, standin::MemoryInitConfig&) { o.size = 2ull << 30; },
     "memory-size PPI", 0, true, "no free range below SMRAM holds 2147483648 bytes of PEI memory"},
};

INSTANTIATE_TEST_SUITE_P(BothVariants, MemoryInstall,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kInstalls)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

// ---- the PCH post-memory step: HSIO-version handshake through the PCH
// policy's callbacks, and the reset-request signal ----

namespace {

// One PCH policy and the handshake it must lead to. Revision and callbacks are set separately, so
// a policy can have an old revision with its pointers filled in, or a new revision with them
// missing.
struct HsioCase {
  const char* name;
  bool policy;
  UINT8 revision;
  bool callbacks;
  EFI_STATUS answer;                   // MphyGetHsioVersion's
  std::vector<std::string> calls;      // the callbacks called, in order
  bool ended;
  const char* problem;
};

std::vector<std::string> gHsioCalls;
// The callbacks and the PEIM have no context parameter and find the current case here. Null means
// no policy is offered, which the reset tests rely on when they reuse PostMemoryPeim.
const HsioCase* gHsioCase = nullptr;
PCH_PLATFORM_POLICY_PPI gPolicy;
EFI_GUID gPolicyGuid = PCH_PLATFORM_POLICY_PPI_GUID;

EFI_STATUS EFIAPI FakeGetVersion(VOID*, UINT32* elapsedUs) {
  gHsioCalls.push_back("GetHsioVersion");
  *elapsedUs = 300;
  return gHsioCase->answer;
}
EFI_STATUS EFIAPI FakeReadVersion(VOID*, UINT32* value) {
  gHsioCalls.push_back("ReadHsioVersion");
  *value = 0x00030012;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeEndHandshake() {
  gHsioCalls.push_back("EndHsioHandshake");
  return EFI_SUCCESS;
}

// The platform's PCH policy (when the case has one), then the post-memory step.
EFI_STATUS EFIAPI PostMemoryPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** services) {
  auto* pei = cores::PeiCore::Active();
  if (gHsioCase != nullptr && gHsioCase->policy) {
    // Clears what the previous case left behind; otherwise its callbacks would still be set in the
    // case that leaves them out.
    gPolicy = PCH_PLATFORM_POLICY_PPI{};
    gPolicy.Revision = gHsioCase->revision;
    if (gHsioCase->callbacks) {
      gPolicy.MphyGetHsioVersion = FakeGetVersion;
      gPolicy.MphyReadHsioVersion = FakeReadVersion;
      gPolicy.MphyEndHsioHandshake = FakeEndHandshake;
    }
    // Static because the core keeps a pointer to the descriptor after this function returns. It is
    // assigned on each call and not in its initialiser, so every boot installs a complete one.
    static EFI_PEI_PPI_DESCRIPTOR d;
    d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPolicyGuid, &gPolicy};
    // The policy has to be installed before PostMemoryInit is called, since that step looks for it
    // to make the handshake.
    pei->InstallPpi(&d);
  }
  EFI_GUID pchGuid = PCH_SILICON_INIT_PPI_GUID;
  void* pch = nullptr;
  if (EFI_ERROR(pei->LocatePpi(&pchGuid, 0, nullptr, &pch))) return EFI_NOT_FOUND;
  return static_cast<PCH_SILICON_INIT_PPI*>(pch)->PostMemoryInit(const_cast<EFI_PEI_SERVICES**>(services));
}

class PchHsioHandshake : public ::testing::TestWithParam<HsioCase> {};

TEST_P(PchHsioHandshake, ThroughThePolicyCallbacksInOrder) {
  const HsioCase& c = GetParam();
  gHsioCase = &c;
  gHsioCalls.clear();
  standin::PchSiliconInitStandIn pch;
  ASSERT_EQ(BootPch(1, pch, {}, {"PostMemoryPeim", PostMemoryPeim}).size(), 1u);
  EXPECT_EQ(gHsioCalls, c.calls);
  EXPECT_EQ(pch.Hsio().policy, c.policy);
  EXPECT_EQ(pch.Hsio().ended, c.ended);
  EXPECT_EQ(pch.Hsio().problem, c.problem);
  if (c.ended) {
    EXPECT_EQ(pch.Hsio().value, 0x00030012u);
    EXPECT_EQ(pch.Hsio().elapsedUs, 300u);
  }
  EXPECT_EQ(pch.ResetsRequested(), 0u);
  gHsioCase = nullptr;
}

const std::vector<std::string> kAllSteps = {"GetHsioVersion", "ReadHsioVersion", "EndHsioHandshake"};

// A version request that is not acknowledged stops the sequence after its first callback;
// 0x8000000000000012 is EFI_TIMEOUT, the error bit plus 18. The revision 3 row does fill in the
// pointers yet expects no calls, so the revision must be checked before they are used.
INSTANTIATE_TEST_SUITE_P(
    Policies, PchHsioHandshake,
    ::testing::Values(HsioCase{"HandshakeCompletes", true, 4, true, EFI_SUCCESS, kAllSteps, true, ""},
                      HsioCase{"MeDoesNotAcknowledge", true, 4, true, EFI_TIMEOUT, {"GetHsioVersion"}, false,
                               "the ME did not acknowledge the version request (0x8000000000000012)"},
                      HsioCase{"OlderRevisionWithoutCallbacks", true, 3, true, EFI_SUCCESS, {}, false,
                               "PCH policy revision 3 has no HSIO callbacks"},
                      HsioCase{"CallbacksLeftOut", true, 4, false, EFI_SUCCESS, {}, false,
                               "the PCH policy leaves an HSIO callback out"},
                      HsioCase{"NoPolicy", false, 0, false, EFI_SUCCESS, {}, false, "no PCH platform policy"}),
    [](const auto& info) { return std::string(info.param.name); });

// The late platform policy as far as the signal goes: it resets when the
// reset-request signal appears.
EFI_STATUS EFIAPI ResetOnRequest(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return (*services)->ResetSystem(const_cast<const EFI_PEI_SERVICES**>(services));
}
EFI_STATUS EFIAPI LatePolicyPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  static EFI_GUID signal = RESET_REQUEST_SIGNAL_PPI_GUID;
  // The descriptor and its GUID are static because the core holds on to them until the signal
  // arrives, long after this PEIM has returned.
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &signal, ResetOnRequest};
  return cores::PeiCore::Active()->NotifyPpi(&notify);
}

class PchResetRequest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PchResetRequest, AskedInTheFirstBootsThenTheBootCompletes) {
  const unsigned requests = GetParam();
  gHsioCase = nullptr;
  standin::PchSiliconInitStandIn pch({.resetRequests = requests});
  // LatePolicyPeim goes first so that its notification is registered before the post-memory step
  // raises the signal. The limit of 5 boots is above the 3 that the largest case needs, so one
  // reset too many shows in the record count instead of being cut off.
  const auto boots = BootPch(2, pch, {{"LatePolicyPeim", LatePolicyPeim}}, {"PostMemoryPeim", PostMemoryPeim}, 5);
  ASSERT_EQ(boots.size(), requests + 1);
  for (unsigned i = 0; i < requests; ++i) EXPECT_TRUE(boots[i].outcome.is_reset()) << "boot " << i;
  EXPECT_TRUE(boots.back().outcome.completed());
  EXPECT_EQ(pch.ResetsRequested(), requests);
}

INSTANTIATE_TEST_SUITE_P(Requests, PchResetRequest, ::testing::Values(0u, 1u, 2u),
                         [](const auto& info) { return "Requests" + std::to_string(info.param); });

}  // namespace
