// The BIOS version settings PEIM on a board boot of the variant this binary
// is built for (BOARD_VARIANT): board images carry version tables built by
// the test, the host image runs in PEI, and the platform's settings database
// shows what it set. The module's own field reader is also called directly
// (its object code is linked in) for its size and argument rules.
#include <gtest/gtest.h>

#include <PlatformPcds.h>
#include <Library/PeiServicesTablePointerLib.h>

#include <Host/HostBridge.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BiosVersionPcdPei.h"
#include "BvdtBuilder.h"
#include "DeviceMapFiller.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kVariant = BOARD_VARIANT;
constexpr uint32_t kShippedRevision = 0x01020304;

bvdt::Fields ShippedFields() {
  bvdt::Fields f;
  f.BiosVersion = "V5N.1.02.3";
  f.ProductName = "RIZOVUZOZAD";
  f.CcbVersion = "CCB 5.0";
  f.ReleaseDate = bvdt::Date{2024, 2, 29};
  f.EsrtInfo = bvdt::Esrt{kShippedRevision, {}};
  return f;
}

// Offset of the first occurrence of `tag` in the table.
size_t TagOffset(const Bytes& table, const std::string& tag) {
  auto it = std::search(table.begin(), table.end(), tag.begin(), tag.end());
  EXPECT_NE(it, table.end()) << tag;
  return static_cast<size_t>(it - table.begin());
}

void SetVersion(Bytes& table, size_t length) {
  for (size_t i = 0; i < length; ++i) table[BVDT_BIOS_VERSION_OFFSET + i] = static_cast<uint8_t>('A' + i % 26);
  table[BVDT_BIOS_VERSION_OFFSET + length] = 0;
}

std::u16string VersionText(size_t length) {
  std::u16string s;
  for (size_t i = 0; i < length; ++i) s.push_back(static_cast<char16_t>(u'A' + i % 26));
  return s;
}

// A board of this variant whose image carries `table` as its version table
// (and, in the second variant, the device map that points at it).
struct VersionBoard {
  explicit VersionBoard(const Bytes& table) : board({.variant = kVariant}) {
    imagebuilder::FillerRegistry fillers;
    fillers.AddAreaFiller(imagebuilder::area::kBvdt, [table](imagebuilder::FillContext& ctx) {
      std::copy(table.begin(), table.end(), ctx.bytes.begin());
    });
    imagebuilder::AddDeviceMapFiller(fillers);
    flash = board::spi::AttachFlash(board, {.primary = imagebuilder::BuildBoardImage({kVariant, ""}, fillers)});
    loader = std::make_unique<cores::ImageLoader>(cores::DefaultImageRoot(), board.host_bridge());
    runner = std::make_unique<cores::BootRunner>(board, *loader);
  }

  // Boots with the PEIM; `inPei` runs after PEI with the PEI core up.
  cores::BootRecord Boot(std::function<void(cores::BootContext&)> inPei = {}) {
    cores::BootPlan plan;
    plan.peims = {{"BiosVersionPcdPei"}};
    plan.runBds = false;
    plan.afterPei = std::move(inPei);
    auto records = runner->Run(plan, 1);
    EXPECT_EQ(records.size(), 1u);
    return records.back();
  }

  // The text of a string setting (up to its terminator, which the setting's
  // zero-filled buffer holds) and the size it was set with.
  std::u16string StringSetting(UINTN token, UINTN* size = nullptr) {
    auto* p = static_cast<const char16_t*>(runner->Pcds().GetPtr(cores::kDynamicTokenSpace, token));
    if (size != nullptr) *size = runner->Pcds().GetSize(cores::kDynamicTokenSpace, token);
    return std::u16string(p);
  }
  uint32_t Revision() {
    return static_cast<uint32_t>(runner->Pcds().Get(cores::kDynamicTokenSpace, PCD_FIRMWARE_REVISION, cores::PcdType::Uint32));
  }

  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  std::unique_ptr<cores::ImageLoader> loader;
  std::unique_ptr<cores::BootRunner> runner;
};

struct SettingsCase {
  std::string name;
  std::function<void(Bytes&)> change;   // applied to the shipped table
  uint32_t revision;                    // PcdFirmwareRevision after the boot
  std::u16string version;               // PcdBiosVersionString
  std::u16string releaseDate;           // PcdBiosReleaseDateString
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

std::vector<SettingsCase> SettingsCases() {
  return {
      {"ShippedTableSetsAllThree", [](Bytes&) {}, kShippedRevision, u"V5N.1.02.3", u"02/29/2024"},
      {"TableWithoutEsrtLeavesTheRevisionAtItsDefault",
       [](Bytes& t) { t[TagOffset(t, "$ESRT") + 1] = 'X'; }, 0, u"V5N.1.02.3", u"02/29/2024"},
      {"ThirtiethOfFebruaryIsRefused",
       [](Bytes& t) { t[TagOffset(t, "$RDATE") + 8] = 0x30; }, kShippedRevision, u"V5N.1.02.3", u""},
      {"TwentyNinthOfFebruaryOfANonLeapYearIsRefused",
       [](Bytes& t) { t[TagOffset(t, "$RDATE") + 6] = 0x23; }, kShippedRevision, u"V5N.1.02.3", u""},
      {"TableWithoutReleaseDateLeavesTheDate",
       [](Bytes& t) { t[TagOffset(t, "$RDATE") + 2] = 'X'; }, kShippedRevision, u"V5N.1.02.3", u""},
      {"VersionOf63CharactersIsSet", [](Bytes& t) { SetVersion(t, 63); }, kShippedRevision, VersionText(63),
       u"02/29/2024"},
      {"VersionOf64CharactersIsRefused", [](Bytes& t) { SetVersion(t, 64); }, kShippedRevision, u"", u"02/29/2024"},
      {"NotATableSetsNothing", [](Bytes& t) { t[1] = 'X'; }, 0, u"", u""},
  };
}

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, BootSetsWhatTheTableHolds) {
  const SettingsCase& c = GetParam();
  Bytes table = bvdt::Build(ShippedFields());
  c.change(table);
  VersionBoard vb(table);
  auto record = vb.Boot();
  ASSERT_TRUE(record.outcome.completed()) << record.outcome.message;
  ASSERT_EQ(record.pei.dispatched, std::vector<std::string>{"BiosVersionPcdPei"});
  EXPECT_TRUE(record.pei.failed.empty());
  EXPECT_EQ(vb.Revision(), c.revision);
  UINTN size = 0;
  EXPECT_EQ(vb.StringSetting(PCD_BIOS_VERSION_STRING, &size), c.version);
  if (!c.version.empty()) {
    EXPECT_EQ(size, c.version.size() * 2) << "set without its terminator";
  }
  EXPECT_EQ(vb.StringSetting(PCD_BIOS_RELEASE_DATE_STRING, &size), c.releaseDate);
  if (!c.releaseDate.empty()) {
    EXPECT_EQ(size, c.releaseDate.size() * 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, Settings, ::testing::ValuesIn(SettingsCases()),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// The module's own field reader, called with the PEI core of a boot up (the
// second variant finds the table through the device map's PEI lookups).
class FieldReader : public ::testing::Test {
 protected:
  void Read(const Bytes& table, const std::function<void()>& checks) {
    VersionBoard vb(table);
    HostBridgeInstall(vb.board.host_bridge());
    bool ran = false;
    vb.Boot([&](cores::BootContext& ctx) {
      SetPeiServicesTablePointer(ctx.pei->Services());
      checks();
      ran = true;
    });
    SetPeiServicesTablePointer(nullptr);
    EXPECT_TRUE(ran);
  }
};

TEST_F(FieldReader, SizeComesBackWithoutTheTerminatorAndAFullBufferIsRefused) {
  Bytes table = bvdt::Build(ShippedFields());
  SetVersion(table, 20);
  Read(table, [] {
    CHAR16 buffer[24];
    std::fill(std::begin(buffer), std::end(buffer), 0xAAAA);
    UINTN size = 20;
    EXPECT_EQ(BvdtReadField(BvdtBiosVersion, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(buffer[0], 0xAAAA) << "nothing copied";
    size = 21;
    ASSERT_EQ(BvdtReadField(BvdtBiosVersion, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(std::u16string(buffer), VersionText(20));
    EXPECT_EQ(buffer[21], 0xAAAA) << "written past the terminator";

    size = 10;
    EXPECT_EQ(BvdtReadField(BvdtReleaseDate, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 10u);
    size = 11;
    ASSERT_EQ(BvdtReadField(BvdtReleaseDate, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(buffer), u"02/29/2024");
    // Other fields follow the library's rules, sized the same way.
    size = 24;
    ASSERT_EQ(BvdtReadField(BvdtProductName, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 11u);
  });
}

TEST_F(FieldReader, ArgumentsAreChecked) {
  Read(bvdt::Build(ShippedFields()), [] {
    CHAR16 buffer[64];
    UINTN size = 64;
    EXPECT_EQ(BvdtReadField(BvdtBiosVersion, nullptr, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BvdtReadField(BvdtBiosVersion, &size, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BvdtReadField(9, &size, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BvdtReadField(-1, &size, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, 64u);
  });
}

// A version without its zero byte ends at the end of the table, not behind it.
TEST_F(FieldReader, VersionIsReadOnlyInsideTheTable) {
  Bytes table = bvdt::Build(ShippedFields());
  Read(table, [] {
    CHAR16 buffer[64];
    UINTN size = 64;
    ASSERT_EQ(BvdtReadField(BvdtBiosVersion, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"V5N.1.02.3");
  });
  // Every byte from the version on is text: the string would run to the
  // table's end (498 characters), far beyond any buffer of the module.
  std::fill(table.begin() + BVDT_BIOS_VERSION_OFFSET, table.end() - 12, 'v');
  const std::string end = "$ENDOFBVDT";
  std::copy(end.begin(), end.end(), table.end() - 12);
  table[BVDT_SIZE - 2] = 'z';
  table[BVDT_SIZE - 1] = 'z';
  Read(table, [] {
    CHAR16 buffer[600];
    UINTN size = 600;
    EXPECT_EQ(BvdtReadField(BvdtBiosVersion, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, BVDT_SIZE - BVDT_BIOS_VERSION_OFFSET);
  });
}

}  // namespace
