// Device-map lookups on maps laid out as in both variants' images and on
// malformed maps.
#include <gtest/gtest.h>

#include <FlashDeviceMap.h>
#include <Library/DualModePcdLib.h>
#include <Library/FlashDeviceMapLib.h>

#include <cstring>

#include "FlashTestEnv.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// One map entry in the form the tests write it. Offsets are relative to the flash base, so
// 0x5A8F00 is read back as 0xFF800000 + 0x5A8F00 = 0xFFDA8F00.
struct Row {
  const EFI_GUID* type;
  uint64_t offset;
  uint64_t size;
  uint16_t words[3];   // variable stores: SkuId, StoreId, Flags
  // Value 1 or 0 leaves an entry visible; 3 hides it from counts and lookups.
  uint32_t attributes;
};

// Lays the rows out behind the header in the order given. entry_size must be at least 52, because
// the fill length entry_size - 52 would otherwise wrap. The 23 rows below with a 28-byte header
// and 84-byte entries take 28 + 23 * 84 = 1960 bytes.
std::vector<uint8_t> BuildMap(uint32_t header_length, uint32_t entry_size, const std::vector<Row>& rows) {
  std::vector<uint8_t> map(header_length + entry_size * rows.size(), 0);
  FLASH_DEVICE_MAP_HEADER h{};
  h.Signature = FLASH_DEVICE_MAP_SIGNATURE;
  h.Size = static_cast<uint32_t>(map.size());
  h.HeaderLength = header_length;
  h.EntrySize = entry_size;
  h.HashType = 0;
  h.FdBaseAddress = FLASH_DEVICE_MAP_FD_BASE;
  // The short form carries only the first 20 bytes; bytes 20 to 27 then belong to the first
  // entry's type GUID.
  std::memcpy(map.data(), &h, header_length >= 28 ? 28 : 20);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* e = map.data() + header_length + i * entry_size;
    std::memcpy(e, rows[i].type, 16);
    std::memcpy(e + 16, rows[i].words, 6);
    std::memcpy(e + 32, &rows[i].offset, 8);
    std::memcpy(e + 40, &rows[i].size, 8);
    std::memcpy(e + 48, &rows[i].attributes, 4);
    // Bytes past the known fields hold the row number, so a reader that steps by the wrong size
    // meets nonzero data. With 52-byte entries the length is zero and nothing is written.
    std::memset(e + 52, static_cast<int>(i), entry_size - 52);
  }
  // Checksum over the bytes each header form sums.
  size_t span = header_length >= 28 ? 28 : 20;
  // The sum byte counts as zero while summing and then takes the negated total, so the span adds
  // up to 0 modulo 256: a total of 0x30 stores 0xD0.
  map[19] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < span; ++i) sum = static_cast<uint8_t>(sum + map[i]);
  map[19] = static_cast<uint8_t>(-sum);
  return map;
}

// Makes the sum valid again after a header field was changed, so that a lookup gets past the
// checksum to the check under test. The map must hold at least 28 bytes.
void Resum28(std::vector<uint8_t>& map) {
  map[19] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 28; ++i) sum = static_cast<uint8_t>(sum + map[i]);
  map[19] = static_cast<uint8_t>(-sum);
}

// Row order matters, because instances are numbered in this order and not by offset: the second Fv
// row has the lower offset, 0x20000, yet is instance 2.
std::vector<Row> SecondVariantRows() {
  const uint32_t a = 1;
  return {
      {&gFdmRegionTypeUnsignedDataGuid, 0x0, 0x20000, {}, a},
      {&gFdmRegionTypeUnsignedDataGuid, 0x4ED000, 0x10000, {}, a},
      {&gFdmRegionTypeVariableDefaultsGuid, 0x4FD000, 0x40000, {}, a},
      {&gFdmRegionTypeDeviceMapGuid, 0x53D000, 0x1000, {}, a},
      {&gFdmRegionTypeUnsignedDataGuid, 0x53E000, 0x30000, {}, a},
      {&gFdmRegionTypeMicrocodeGuid, 0x56E000, 0x24000, {}, a},
      {&gFdmRegionTypeDmiGuid, 0x592000, 0x1000, {}, a},
      {&gFdmRegionTypeGpnvGuid, 0x593000, 0x20, {}, a},
      {&gFdmRegionTypeGpnvGuid, 0x593020, 0x4DE0, {}, a},
      {&gFdmRegionTypeGpnvGuid, 0x597E00, 0x20, {}, a},
      {&gFdmRegionTypeGpnvGuid, 0x597E20, 0x20, {}, a},
      {&gFdmRegionTypeGpnvGuid, 0x597E40, 0x10C0, {}, a},
      {&gFdmRegionTypeReserved2Guid, 0x598F00, 0x10000, {}, a},
      {&gFdmRegionTypeBvdtGuid, 0x5A8F00, 0x200, {}, a},
      {&gFdmRegionTypeReservedGuid, 0x5A9100, 0x3F00, {}, a},
      {&gFdmRegionTypeFtwWorkingGuid, 0x5C4000, 0x1000, {}, a},
      {&gFdmRegionTypeFtwSpareGuid, 0x5C5000, 0x17000, {}, a},
      {&gFdmRegionTypeReservedGuid, 0x5E0000, 0x20000, {}, a},
      {&gFdmRegionTypeUnsignedDataGuid, 0x5AD000, 0x1000, {1, 0, 0}, a},
      {&gFdmRegionTypeVariableStoreGuid, 0x5AE000, 0x16000, {0, 0xFFFF, 0}, a},
      {&gFdmRegionTypeVariableStoreGuid, 0x5DC000, 0x4000, {0, 0x8000, 0}, a},
      {&gFdmRegionTypeFvGuid, 0x600000, 0x200000, {}, a},
      {&gFdmRegionTypeFvGuid, 0x20000, 0x4CD000, {}, a},
  };
}

class DeviceMap : public ::testing::Test {
 protected:
  // The service tables and PCD protocols are in place before the library constructors run. The map
  // address is set only later, by Place, so the tests rely on lookups reading the setting when
  // they are called.
  void SetUp() override {
    spi = std::make_unique<SpiControllerFake>(env.board());
    env.InstallTables();
    env.InstallPcd();
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashDeviceMapLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override { FlashDeviceMapLibDestructor(env.ImageHandle(), env.SystemTable()); }
  // Places a map in the flash image at `address` and points the setting at it.
  void Place(uint64_t address, const std::vector<uint8_t>& map) {
    // The part image is indexed from 0xFF000000, so address 0xFFD3D000 would be index 0xD3D000. A
    // whole 4 KB block is set to 0xFF first, which leaves no bytes of an earlier map behind a
    // shorter one; the map itself must fit in that block.
    std::fill(spi->part().begin() + (address - 0xFF000000u), spi->part().begin() + (address - 0xFF000000u) + 0x1000, 0xFF);
    std::memcpy(&spi->part()[address - 0xFF000000u], map.data(), map.size());
    // The bytes were changed directly in the part's buffer, so the fake is told before the next
    // lookup.
    spi->PartChanged();
    env.SetPcd64(gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN, address);
  }
  // Declared before spi so that it is destroyed after it; the fake is built on this environment's
  // board.
  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
};

TEST_F(DeviceMap, SecondVariantImageLookups) {
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, BuildMap(28, 84, SecondVariantRows()));
  EXPECT_EQ(FdmGetFlashBase(), FLASH_DEVICE_MAP_FD_BASE);
  UINT8 count = 0;
  ASSERT_EQ(FdmGetEntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 23);
  // Expected addresses are base plus row offset, with instances counted from 1. Gpnv instance 2 is
  // 0xFF800000 + 0x593020 = 0xFFD93020.
  struct Lookup {
    const EFI_GUID* type;
    UINT8 instance;
    uint64_t address;
    uint64_t size;
  } lookups[] = {
      {&gFdmRegionTypeBvdtGuid, 1, 0xFFDA8F00, 0x200},
      {&gFdmRegionTypeVariableDefaultsGuid, 1, 0xFFCFD000, 0x40000},
      {&gFdmRegionTypeGpnvGuid, 2, 0xFFD93020, 0x4DE0},
      {&gFdmRegionTypeGpnvGuid, 5, 0xFFD97E40, 0x10C0},
      {&gFdmRegionTypeFvGuid, 2, 0xFF820000, 0x4CD000},
      {&gFdmRegionTypeMicrocodeGuid, 1, 0xFFD6E000, 0x24000},
  };
  for (const auto& l : lookups) {
    UINT64 address = 0, size = 0;
    ASSERT_EQ(FdmGetRegion(const_cast<EFI_GUID*>(l.type), l.instance, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(address, l.address);
    EXPECT_EQ(size, l.size);
    EXPECT_EQ(FdmGetRegionSize(const_cast<EFI_GUID*>(l.type), l.instance), l.size);
  }
  // There are five Gpnv rows, so instance 6 is past the end. The short forms report a miss as null
  // or 0, while FdmGetEntry gives a status and rejects instance 0 outright.
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeGpnvGuid, 6), nullptr);
  EXPECT_EQ(FdmGetRegionSize(&gFdmRegionTypeOemActivationGuid, 1), 0u);
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  EXPECT_EQ(FdmGetEntry(&gFdmRegionTypeBvdtGuid, 0, id, &offset, &size, &attributes), EFI_INVALID_PARAMETER);
}

TEST_F(DeviceMap, VariableStoreBySkuWithFallbackToSkuZero) {
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, BuildMap(28, 84, SecondVariantRows()));
  // Both store rows are for SKU 0, so SKU 3 can reach 0xFFDAE000 only through the fallback.
  for (UINTN sku : {0u, 3u}) {
    env.sku = sku;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetVariableStoreAddress(FDM_STORE_ID_NV_STORAGE, 1)), 0xFFDAE000u) << sku;
  }
  // The second store row has another store id and does not count as a second instance of this one.
  EXPECT_EQ(FdmGetVariableStoreAddress(FDM_STORE_ID_NV_STORAGE, 2), nullptr);
  UINT64 address, size;
  EXPECT_EQ(FdmGetVariableStoreRegion(0x1234, 1, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(FdmGetVariableStoreRegion(FDM_STORE_ID_FACTORY_COPY, 1, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, 0xFFDDC000u);
}

// The lookup sums 28 bytes whatever the header length, so a map whose sum covers 20 bytes is
// refused as a security violation.
TEST_F(DeviceMap, FirstVariantMapFailsTheTwentyEightByteSum) {
  auto rows = SecondVariantRows();
  for (auto& r : rows) {
    r.attributes = 0;
    if (r.type == &gFdmRegionTypeVariableStoreGuid) r.words[2] = 0x8000;
  }
  auto map = BuildMap(20, 84, rows);
  uint8_t sum28 = 0;
  for (int i = 0; i < 28; ++i) sum28 = static_cast<uint8_t>(sum28 + map[i]);
  // The first 20 bytes already sum to zero, so this total is that of the first eight bytes of the
  // first row's type GUID. Were it zero too, the map would pass and the test would prove nothing.
  ASSERT_NE(sum28, 0) << "fixture: a 20-byte header that does not also sum over 28";
  Place(FLASH_DEVICE_MAP_ADDRESS_V1, map);
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  EXPECT_EQ(FdmGetEntry(&gFdmRegionTypeBvdtGuid, 1, id, &offset, &size, &attributes), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  // Signature and base still read.
  EXPECT_NE(FdmGetFlashBase(), 0u);
}

// Entries are 100 bytes wide here instead of 84, so the walk has to step by the header's
// EntrySize. The hidden middle row takes no instance number, which makes the 0x30 row instance 2.
TEST_F(DeviceMap, HiddenEntriesAreNotCountedAndWideEntriesAreStepped) {
  std::vector<Row> rows = {
      {&gFdmRegionTypeGpnvGuid, 0x1000, 0x10, {}, 1},
      {&gFdmRegionTypeGpnvGuid, 0x2000, 0x20, {}, 3},   // hidden
      {&gFdmRegionTypeGpnvGuid, 0x3000, 0x30, {}, 1},
  };
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, BuildMap(28, 100, rows));
  UINT8 count = 0;
  ASSERT_EQ(FdmGetEntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(FdmGetRegionSize(&gFdmRegionTypeGpnvGuid, 2), 0x30u);
  EXPECT_EQ(FdmGetRegionSize(&gFdmRegionTypeGpnvGuid, 3), 0u);
}

// One way to spoil a valid map. A damage function that should reach the checks behind the checksum
// has to restore the sum itself, as SetU32 does.
struct Malformed {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  EFI_STATUS entry_status;
};

class MalformedMap : public DeviceMap, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedMap, RejectedWithoutWalkingOutside) {
  auto map = BuildMap(28, 84, SecondVariantRows());
  GetParam().damage(map);
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, map);
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  EXPECT_EQ(FdmGetEntry(&gFdmRegionTypeBvdtGuid, 1, id, &offset, &size, &attributes), GetParam().entry_status);
  UINT8 count;
  EXPECT_EQ(FdmGetEntryCount(&count), GetParam().entry_status);
  // The pointer forms carry no status, so each kind of damage looks the same through them: null.
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  EXPECT_EQ(FdmGetVariableStoreAddress(FDM_STORE_ID_NV_STORAGE, 1), nullptr);
}

// Writes a header field at a byte offset and repairs the sum, so the expected status comes from
// the field and not from the checksum.
void SetU32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  std::memcpy(&m[at], &v, 4);
  Resum28(m);
}

// The undamaged map is 1960 bytes. A wrong signature also upsets the sum, yet must give
// EFI_NOT_FOUND, so the signature is checked first. Header length 0x900 (2304) exceeds the size,
// and 0x2000 exceeds the 4 KB block. Cutting 10 bytes leaves 1922 for entries, which is 22 entries
// of 84 and 74 bytes over.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMap,
    ::testing::Values(
        Malformed{"WrongSignature", [](auto& m) { m[0] = 'X'; }, EFI_NOT_FOUND},
        Malformed{"BadSum", [](auto& m) { m[19] ^= 1; }, EFI_SECURITY_VIOLATION},
        Malformed{"EntrySizeZero", [](auto& m) { SetU32(m, 12, 0); }, EFI_VOLUME_CORRUPTED},
        Malformed{"EntrySizeBelowFields", [](auto& m) { SetU32(m, 12, 40); }, EFI_VOLUME_CORRUPTED},
        Malformed{"SizeBelowHeaderLength", [](auto& m) { SetU32(m, 4, 24); }, EFI_VOLUME_CORRUPTED},
        Malformed{"HeaderLengthPastSize", [](auto& m) { SetU32(m, 8, 0x900); }, EFI_VOLUME_CORRUPTED},
        Malformed{"EntriesPastTheBlock", [](auto& m) { SetU32(m, 4, 0x2000); }, EFI_VOLUME_CORRUPTED},
        Malformed{"PartialLastEntry", [](auto& m) { SetU32(m, 4, static_cast<uint32_t>(m.size() - 10)); }, EFI_VOLUME_CORRUPTED}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceMap, MapOfMoreThan255VisibleEntriesIsRejected) {
  // The most minimal entries a 4 KB block holds are visible and counted.
  auto big = BuildMap(28, 52, std::vector<Row>(78, Row{&gFdmRegionTypeGpnvGuid, 0, 0x10, {}, 0}));
  // 28 + 78 * 52 = 4084 bytes fit in the block; a 79th entry would need 4136.
  ASSERT_LE(big.size(), 0x1000u);
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, big);
  UINT8 count = 0;
  ASSERT_EQ(FdmGetEntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 78);
  // The shape check itself counts visible entries against the one-byte count.
  std::vector<uint8_t> host = BuildMap(28, 52, std::vector<Row>(256, Row{&gFdmRegionTypeGpnvGuid, 0, 0x10, {}, 0}));
  EXPECT_EQ(FdmValidateMap(host.data(), host.size()), EFI_VOLUME_CORRUPTED);
  // 255 is the largest count one byte holds; 256 would wrap to 0. These maps are larger than 4 KB,
  // so they are validated in host memory against their own size instead of being placed in flash.
  host = BuildMap(28, 52, std::vector<Row>(255, Row{&gFdmRegionTypeGpnvGuid, 0, 0x10, {}, 0}));
  EXPECT_EQ(FdmValidateMap(host.data(), host.size()), EFI_SUCCESS);
}

TEST_F(DeviceMap, SettingZeroMeansNoMap) {
  env.SetPcd64(gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN, 0);
  EXPECT_EQ(FdmGetFlashBase(), 0u);
  UINT64 address, size;
  EXPECT_EQ(FdmGetRegion(&gFdmRegionTypeBvdtGuid, 1, &address, &size), EFI_NOT_FOUND);
}

TEST_F(DeviceMap, EveryLookupRefusedAfterExitBootServices) {
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, BuildMap(28, 84, SecondVariantRows()));
  // Shows that the lookup works beforehand, so the refusals below come from the event.
  ASSERT_NE(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  env.SignalGroup(gEfiEventExitBootServicesGuid);
  UINT8 count;
  UINT64 address, size;
  EXPECT_EQ(FdmGetEntryCount(&count), EFI_UNSUPPORTED);
  EXPECT_EQ(FdmGetRegion(&gFdmRegionTypeBvdtGuid, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(FdmGetVariableStoreRegion(FDM_STORE_ID_NV_STORAGE, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  EXPECT_EQ(FdmGetFlashBase(), 0u);
}

TEST_F(DeviceMap, SmmInstanceKeepsAnsweringAfterExitBootServices) {
  Place(FLASH_DEVICE_MAP_ADDRESS_V2, BuildMap(28, 84, SecondVariantRows()));
  // The instance built by SetUp is taken down first, then the constructor runs again with the SMM
  // base protocol reporting SMM. TearDown's destructor call pairs with this second construction.
  FlashDeviceMapLibDestructor(env.ImageHandle(), env.SystemTable());
  env.InstallSmmBase(true);
  ASSERT_EQ(FlashDeviceMapLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  env.SignalGroup(gEfiEventExitBootServicesGuid);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1)), 0xFFDA8F00u);
}

}  // namespace
