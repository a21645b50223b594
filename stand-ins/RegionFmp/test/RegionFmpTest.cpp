// The region firmware management driver on a booted board, per variant:
// firmware finds it by the firmware-file node its loaded image's FilePath
// starts with (another firmware management protocol beside it is passed
// over); it describes the NV-storage volume and the factory copy of the
// imagebuilder layout; GetImage answers a short size with the region size
// and reads the whole region; SetImage writes the whole region (only the
// sectors that differ), tells its progress and survives a power cycle; bad
// input is refused with its reason and nothing is written; a part that does
// not take the data fails the write; a power cut at any point of a write
// leaves the rest of the flash alone and a second run completes it.
#include <gtest/gtest.h>

#include <FlashLayoutV1.h>
#include <Guid/SecureFlash.h>
#include <Protocol/FirmwareManagement.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RegionFmpStandIn.h"
#include "SpiPartFlash.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/DxeCore.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using standin::FindRegionFmp;
namespace ib = imagebuilder;

EFI_GUID gFmp = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
const EFI_GUID kVariableRegion = FLASH_REGION_VARIABLE_GUID;
const EFI_GUID kFactoryCopyRegion = FLASH_REGION_FACTORY_COPY_GUID;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A board of the variant with its built image, and the driver over the two
// regions of its layout.
struct FmpBoard {
  explicit FmpBoard(int variant)
      : layout(ib::BoardLayoutFor(variant)),
        board({.variant = variant}),
        flash(board::spi::AttachFlash(board, {.primary = ib::DefaultBoardImage(variant)})),
        loader(cores::DefaultImageRoot(), board.host_bridge()),
        runner(board, loader),
        fmp(*flash, layout.partBase,
            {{kVariableRegion, layout.Get(ib::area::kNvStorage).base, layout.Get(ib::area::kNvStorage).size,
              u"Variable region"},
             {kFactoryCopyRegion, layout.Get(ib::area::kFactoryCopy).base, layout.Get(ib::area::kFactoryCopy).size,
              u"Factory copy region"}}) {
    runner.AddComponent(&fmp);
  }
  std::vector<cores::BootRecord> Boot(std::function<void(cores::BootContext&)> work) {
    cores::BootPlan plan;
    plan.source = cores::ModuleSource::List;
    plan.afterDxe = std::move(work);
    return runner.Run(plan, 1);
  }
  Bytes Image() const {
    const auto c = flash->selected().contents();
    return {c.begin(), c.end()};
  }
  // The region's bytes within a whole-part image.
  Bytes Region(const Bytes& image, std::string_view area) const {
    const ib::Area& a = layout.Get(area);
    return {image.begin() + layout.OffsetOf(a.base), image.begin() + layout.OffsetOf(a.base) + a.size};
  }
  // The image with the area's bytes replaced.
  Bytes With(Bytes image, std::string_view area, const Bytes& bytes) const {
    std::copy(bytes.begin(), bytes.end(), image.begin() + layout.OffsetOf(layout.Get(area).base));
    return image;
  }
  ib::BoardLayout layout;
  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  standin::RegionFmpDriver fmp;
};

uint8_t Sum8(const Bytes& b) {
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  return sum;
}

// A region image: a variable-store-like head, then erased bytes, then a
// tail, so some sectors stay erased.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size, 0xFF);
  for (size_t i = 0; i < std::min<size_t>(size, 0x1800); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  for (size_t i = size - 0x100; i < size; ++i) b[i] = static_cast<uint8_t>(seed ^ i);
  return b;
}

std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI Progress(UINTN completion) {
  gProgress.push_back(completion);
  return EFI_SUCCESS;
}

std::string VariantName(const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); }

class RegionFmp : public ::testing::TestWithParam<int> {};

TEST_P(RegionFmp, FoundThroughItsDriverFileAndDescribesEachRegion) {
  FmpBoard fb(GetParam());
  static EFI_FIRMWARE_MANAGEMENT_PROTOCOL other = {};
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
    // Another firmware management protocol on a handle of its own.
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &gFmp, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(bs);
    ASSERT_NE(fmp, nullptr);
    EXPECT_EQ(fmp, fb.fmp.protocol());
    void* onImage = nullptr;
    ASSERT_EQ(bs->HandleProtocol(fb.fmp.image_handle(), &gFmp, &onImage), EFI_SUCCESS);
    EXPECT_EQ(onImage, fmp);

    UINTN size = 0;
    UINT32 version = 0, package = 0;
    UINT8 count = 0;
    UINTN step = 0;
    CHAR16* packageName = nullptr;
    ASSERT_EQ(fmp->GetImageInfo(fmp, &size, nullptr, &version, &count, &step, &package, &packageName),
              EFI_BUFFER_TOO_SMALL);
    // Version-2 descriptors, 96 bytes apart: the step firmware walks.
    ASSERT_EQ(size, 2 * 96u);
    UINTN shortSize = size - 1;
    std::vector<uint8_t> info(size + 16, 0xA5);
    auto* buffer = reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(info.data());
    EXPECT_EQ(fmp->GetImageInfo(fmp, &shortSize, buffer, &version, &count, &step, &package, &packageName),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(fmp->GetImageInfo(fmp, &size, buffer, &version, &count, &step, &package, &packageName), EFI_SUCCESS);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(step, 96u);
    EXPECT_EQ(packageName, nullptr);
    EXPECT_EQ(info[size], 0xA5) << "written past the descriptors";
    std::vector<EFI_FIRMWARE_IMAGE_DESCRIPTOR> d(2);
    for (size_t i = 0; i < 2; ++i) {
      std::memcpy(&d[i], info.data() + i * step, offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptVersion));
    }
    const std::pair<EFI_GUID, std::string_view> expected[] = {{kVariableRegion, ib::area::kNvStorage},
                                                              {kFactoryCopyRegion, ib::area::kFactoryCopy}};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(expected[i].second);
      EXPECT_EQ(d[i].ImageIndex, i + 1);
      EXPECT_TRUE(SameGuid(d[i].ImageTypeId, expected[i].first));
      EXPECT_EQ(d[i].Size, fb.layout.Get(expected[i].second).size);
      EXPECT_NE(d[i].AttributesSetting & IMAGE_ATTRIBUTE_IMAGE_UPDATABLE, 0u);
    }
    // The output pointers are required once the size fits.
    EXPECT_EQ(fmp->GetImageInfo(fmp, &size, buffer, nullptr, &count, &step, &package, &packageName),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fmp->GetImageInfo(fmp, nullptr, buffer, &version, &count, &step, &package, &packageName),
              EFI_INVALID_PARAMETER);
  });
  // Both refusals are recorded with their reasons.
  ASSERT_EQ(fb.fmp.problems().size(), 2u);
  EXPECT_NE(fb.fmp.problems()[0].find("output pointer is missing"), std::string::npos) << fb.fmp.problems()[0];
  EXPECT_NE(fb.fmp.problems()[1].find("no size"), std::string::npos) << fb.fmp.problems()[1];
}

// GetImage with a size and buffer, per case.
struct GetCase {
  const char* name;
  UINT8 index;
  int sizeFromRegion;  // the size handed in: region size + this (INT_MIN: 0)
  bool buffer;
  bool nullSize;
  EFI_STATUS status;
};

class RegionFmpGetImage : public ::testing::TestWithParam<GetCase> {};

TEST_P(RegionFmpGetImage, AnswersPerUefiRules) {
  const GetCase& c = GetParam();
  FmpBoard fb(1);
  const Bytes before = fb.Image();
  const uint32_t regionSize = fb.layout.Get(ib::area::kFactoryCopy).size;
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(ctx.dxe->BootServices());
    ASSERT_NE(fmp, nullptr);
    UINTN size = c.sizeFromRegion == INT32_MIN ? 0 : regionSize + c.sizeFromRegion;
    Bytes buffer(regionSize + 64, 0xA5);
    const EFI_STATUS s = fmp->GetImage(fmp, c.index, c.buffer ? buffer.data() : nullptr, c.nullSize ? nullptr : &size);
    EXPECT_EQ(s, c.status);
    if (s == EFI_BUFFER_TOO_SMALL || s == EFI_SUCCESS) {
      EXPECT_EQ(size, regionSize);
    }
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + regionSize), fb.Region(before, ib::area::kFactoryCopy));
      EXPECT_EQ(buffer[regionSize], 0xA5) << "read past the region";
    }
  });
  EXPECT_EQ(fb.Image(), before);
}

constexpr EFI_STATUS kTooSmall = EFI_BUFFER_TOO_SMALL;
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionFmpGetImage,
    ::testing::Values(GetCase{"SizeZeroNoBuffer", 2, INT32_MIN, false, false, kTooSmall},
                      GetCase{"OneByteShort", 2, -1, true, false, kTooSmall},
                      GetCase{"ExactSize", 2, 0, true, false, EFI_SUCCESS},
                      GetCase{"LargerBuffer", 2, 64, true, false, EFI_SUCCESS},
                      GetCase{"NoBufferForAFittingSize", 2, 0, false, false, EFI_INVALID_PARAMETER},
                      GetCase{"NoSize", 2, 0, true, true, EFI_INVALID_PARAMETER},
                      GetCase{"IndexZero", 0, 0, true, false, EFI_INVALID_PARAMETER},
                      GetCase{"IndexPastTheRegions", 3, 0, true, false, EFI_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RegionFmp, SetImageWritesTheWholeRegionOnlyWhereItDiffersAndKeepsIt) {
  FmpBoard fb(GetParam());
  const Bytes before = fb.Image();
  const ib::Area& fc = fb.layout.Get(ib::area::kFactoryCopy);
  const ib::Area& nv = fb.layout.Get(ib::area::kNvStorage);
  const Bytes factory = Pattern(fc.size, 0x31);
  // Then the variable region (the factory copy inside it as just written)
  // with only its last sector changed.
  Bytes variables = fb.Region(fb.With(before, ib::area::kFactoryCopy, factory), ib::area::kNvStorage);
  variables[variables.size() - 5] ^= 0x5A;
  board::spi::PartCounters start{}, afterFirst{}, afterSecond{};
  gProgress.clear();
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(ctx.dxe->BootServices());
    ASSERT_NE(fmp, nullptr);
    start = fb.fmp.service()->counters();
    uint8_t sum = Sum8(factory);
    CHAR16* reason = nullptr;
    ASSERT_EQ(fmp->SetImage(fmp, 2, factory.data(), factory.size(), &sum, Progress, &reason), EFI_SUCCESS);
    EXPECT_EQ(reason, nullptr);
    // Told from 1 to 100, never backwards.
    ASSERT_FALSE(gProgress.empty());
    EXPECT_EQ(gProgress.front(), 1u);
    EXPECT_EQ(gProgress.back(), 100u);
    EXPECT_TRUE(std::is_sorted(gProgress.begin(), gProgress.end()));
    // Read back through the protocol.
    Bytes read(fc.size);
    UINTN size = read.size();
    ASSERT_EQ(fmp->GetImage(fmp, 2, read.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(read, factory);
    // The same image again: nothing to erase or program.
    afterFirst = fb.fmp.service()->counters();
    ASSERT_EQ(fmp->SetImage(fmp, 2, factory.data(), factory.size(), &sum, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fb.fmp.service()->counters().erases(), afterFirst.erases());
    EXPECT_EQ(fb.fmp.service()->counters().programs, afterFirst.programs);
    // One changed sector of a large region: one erase.
    uint8_t variablesSum = Sum8(variables);
    ASSERT_EQ(fmp->SetImage(fmp, 1, variables.data(), variables.size(), &variablesSum, nullptr, nullptr), EFI_SUCCESS);
    afterSecond = fb.fmp.service()->counters();
    EXPECT_EQ(afterSecond.erases(), afterFirst.erases() + 1);
  });
  // The first write erased exactly the sectors whose bytes differed.
  const Bytes old = fb.Region(before, ib::area::kFactoryCopy);
  uint64_t differing = 0;
  for (size_t at = 0; at < old.size(); at += board::spi::kSectorSize) {
    differing += !std::equal(old.begin() + at, old.begin() + at + board::spi::kSectorSize, factory.begin() + at);
  }
  EXPECT_EQ(afterFirst.erases() - start.erases(), differing);
  EXPECT_TRUE(fb.fmp.problems().empty()) << fb.fmp.problems().front();
  EXPECT_EQ(fb.Image(), fb.With(before, ib::area::kNvStorage, variables));
  // A power cycle later the flash still holds it.
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(ctx.dxe->BootServices());
    ASSERT_NE(fmp, nullptr);
    Bytes read(nv.size);
    UINTN size = read.size();
    ASSERT_EQ(fmp->GetImage(fmp, 1, read.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(read, variables);
  });
}

// Bad input, per case: refused with its reason, nothing written.
enum class Vendor { kNone, kRight, kWrong };
struct RefusalCase {
  const char* name;
  UINT8 index;
  int sizeFromRegion;
  bool image;
  Vendor vendor;
  const char* why;  // part of the reason
};

class RegionFmpRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RegionFmpRefusal, NothingIsWrittenAndTheReasonIsGiven) {
  const RefusalCase& c = GetParam();
  FmpBoard fb(1);
  const Bytes before = fb.Image();
  const Bytes factory = Pattern(fb.layout.Get(ib::area::kFactoryCopy).size, 0x44);
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(bs);
    ASSERT_NE(fmp, nullptr);
    Bytes image = factory;
    image.resize(factory.size() + c.sizeFromRegion, 0x11);
    uint8_t sum = static_cast<uint8_t>(Sum8(image) + (c.vendor == Vendor::kWrong ? 1 : 0));
    const board::spi::PartCounters counters = fb.fmp.service()->counters();
    CHAR16* reason = nullptr;
    gProgress.clear();
    EXPECT_EQ(fmp->SetImage(fmp, c.index, c.image ? image.data() : nullptr, image.size(),
                            c.vendor == Vendor::kNone ? nullptr : &sum, Progress, &reason),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(gProgress.empty());
    EXPECT_EQ(fb.fmp.service()->counters().erases(), counters.erases());
    EXPECT_EQ(fb.fmp.service()->counters().programs, counters.programs);
    ASSERT_NE(reason, nullptr);
    std::string text;
    for (const CHAR16* r = reason; *r != 0; ++r) text += static_cast<char>(*r);
    bs->FreePool(reason);
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    ASSERT_EQ(fb.fmp.problems().size(), 1u);
    EXPECT_EQ(fb.fmp.problems()[0].rfind(text, 0), 0u) << fb.fmp.problems()[0];
  });
  EXPECT_EQ(fb.Image(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionFmpRefusal,
    ::testing::Values(RefusalCase{"OneSectorShort", 2, -4096, true, Vendor::kRight, "bytes, the region"},
                      RefusalCase{"OneByteLong", 2, 1, true, Vendor::kNone, "bytes, the region"},
                      RefusalCase{"OneByteImage", 2, -8191, true, Vendor::kNone, "bytes, the region"},
                      RefusalCase{"VendorCodeNotTheSum", 2, 0, true, Vendor::kWrong, "sums to"},
                      RefusalCase{"NoVendorCode", 2, 0, true, Vendor::kNone, "no vendor code"},
                      RefusalCase{"VariableRegionWithoutVendorCode", 1,
                                  static_cast<int>(FLASH_V1_NV_STORAGE_SIZE - FLASH_V1_FACTORY_COPY_SIZE), true, Vendor::kNone,
                                  "no vendor code"},
                      RefusalCase{"NoImage", 2, 0, false, Vendor::kNone, "no image"},
                      RefusalCase{"IndexZero", 0, 0, true, Vendor::kRight, "no image 0"},
                      RefusalCase{"IndexPastTheRegions", 3, 0, true, Vendor::kRight, "no image 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RegionFmp, DataThePartDoesNotTakeFailsTheWrite) {
  FmpBoard fb(GetParam());
  const ib::Area& fc = fb.layout.Get(ib::area::kFactoryCopy);
  const Bytes factory = Pattern(fc.size, 0x20);  // bytes with bit 0 clear near the start
  fb.Boot([&](cores::BootContext& ctx) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(ctx.dxe->BootServices());
    ASSERT_NE(fmp, nullptr);
    fb.fmp.service()->SetStuckBits({fc.base + 0x10, 0x10, 0x01});
    CHAR16* reason = nullptr;
    uint8_t sum = Sum8(factory);
    EXPECT_EQ(fmp->SetImage(fmp, 2, factory.data(), factory.size(), &sum, nullptr, &reason), EFI_DEVICE_ERROR);
    EXPECT_NE(reason, nullptr);
    if (reason != nullptr) ctx.dxe->BootServices()->FreePool(reason);
  });
  ASSERT_EQ(fb.fmp.problems().size(), 1u);
  EXPECT_NE(fb.fmp.problems()[0].find("failed"), std::string::npos) << fb.fmp.problems()[0];
}

// A power cut at every program or erase of a write, the last one half
// done or whole: the flash outside the region is untouched, and the next
// boot's write completes with the region as written.
struct CutCase {
  const char* name;
  int variant;
  std::string_view area;
  bool halfDone;
  uint8_t seed;
};

class RegionFmpPowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(RegionFmpPowerCut, RestOfFlashUnchangedAndARerunCompletes) {
  const CutCase& c = GetParam();
  const UINT8 index = c.area == ib::area::kNvStorage ? 1 : 2;
  auto write = [&](FmpBoard& fb, const Bytes& data, std::function<void()> before) {
    return fb.Boot([&, before](cores::BootContext& ctx) {
      EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = FindRegionFmp(ctx.dxe->BootServices());
      ASSERT_NE(fmp, nullptr);
      before();
      uint8_t sum = Sum8(data);
      EXPECT_EQ(fmp->SetImage(fmp, index, data.data(), data.size(), &sum, nullptr, nullptr), EFI_SUCCESS);
    });
  };
  // The operations of a whole write.
  uint64_t operations = 0;
  {
    FmpBoard fb(c.variant);
    const Bytes data = Pattern(fb.layout.Get(c.area).size, c.seed);
    const auto start = fb.flash->selected().counters();
    write(fb, data, [] {});
    const auto end = fb.flash->selected().counters();
    operations = end.erases() + end.programs - start.erases() - start.programs;
  }
  ASSERT_GT(operations, 2u);
  for (uint64_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE("cut at operation " + std::to_string(k));
    FmpBoard fb(c.variant);
    const Bytes before = fb.Image();
    const Bytes data = Pattern(fb.layout.Get(c.area).size, c.seed);
    const auto cut = write(fb, data, [&] { fb.flash->ArmPowerCut({.after_operations = k, .half_done = c.halfDone}); });
    ASSERT_EQ(cut.size(), 1u);
    ASSERT_TRUE(cut[0].outcome.is_reset());
    EXPECT_EQ(cut[0].outcome.reset, board::ResetKind::kPowerLoss);
    const Bytes torn = fb.Image();
    EXPECT_EQ(fb.With(torn, c.area, fb.Region(before, c.area)), before) << "a byte outside the region changed";
    const auto rerun = write(fb, data, [] {});
    ASSERT_EQ(rerun.size(), 1u);
    EXPECT_TRUE(rerun[0].outcome.completed());
    ASSERT_EQ(fb.Image(), fb.With(before, c.area, data));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionFmpPowerCut,
    ::testing::Values(CutCase{"FactoryCopyV1", 1, ib::area::kFactoryCopy, false, 0x52},
                      CutCase{"FactoryCopyHalfDoneV1", 1, ib::area::kFactoryCopy, true, 0x52},
                      CutCase{"FactoryCopyHalfDoneV2", 2, ib::area::kFactoryCopy, true, 0x53},
                      CutCase{"VariableRegionV1", 1, ib::area::kNvStorage, false, 0x54},
                      CutCase{"VariableRegionHalfDoneV2", 2, ib::area::kNvStorage, true, 0x55}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BothVariants, RegionFmp, ::testing::Values(1, 2), VariantName);

}  // namespace
