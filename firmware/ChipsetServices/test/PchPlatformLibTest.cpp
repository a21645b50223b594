// The PCH queries on the board model: every LPC device id of both series and
// the ids beside them, revisions to steppings, port counts, and the flash
// descriptor and GbE region as the SPI controller reports them from the part
// the board carries.
#include <gtest/gtest.h>

#include <Host/HostBridge.h>
#include <Library/PchPlatformLib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DescriptorPart.h"
#include "FirmwareBuild.h"
#include "board/board.h"
#include "board/spi/flash.h"

namespace {

// Checks the PCH query functions against a simulated board. Each test builds a board::Board from a
// device id and revision, passes its host bridge to HostBridgeInstall and only then calls the
// queries, which take no board argument and so depend on the bridge installed last. Results are
// compared with tables, and the debug output is checked as part of the behaviour. The descriptor
// tests also attach a flash part and pass kRcba, the base of the SPI registers they read and
// write.
constexpr uint64_t kRcba = board::lpc::kDefaultRcba;

// The board's debug output with the serial line ends as "\n".
std::string Output(const board::Board& board) {
  std::string text = board.debug_output();
  std::erase(text, '\r');
  return text;
}

// The vendor id is left at the board's default. Revision 5 matters only to the stepping query,
// whose tests pass their own value.
board::BoardConfig Config(uint16_t device_id, uint8_t revision = 0x05) {
  board::BoardConfig config;
  config.lpc_device_id = device_id;
  config.lpc_revision_id = revision;
  return config;
}

// ---------------------------------------------------------------- ids

struct IdCase {
  uint16_t id;
  PCH_SERIES series;
};

// Gives 34 cases: 16 ids of the first series, 7 of the second and 11 unknown ones. The first
// series is a list with holes, so 0x8C43 is unknown although its neighbours are not; the second is
// the closed range 0x9C41 to 0x9C47.
std::vector<IdCase> IdCases() {
  std::vector<IdCase> cases;
  for (uint16_t id : {0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C, 0x8C4E, 0x8C4F, 0x8C50, 0x8C52,
                      0x8C54, 0x8C56, 0x8C58, 0x8C5C}) {
    cases.push_back({id, PchSeries1});
  }
  for (uint16_t id = 0x9C41; id <= 0x9C47; ++id) cases.push_back({id, PchSeries2});
  // The gaps of the first list and the ids on either side of the second.
  for (uint16_t id : {0x8C40, 0x8C43, 0x8C45, 0x8C47, 0x8C48, 0x8C4D, 0x8C51, 0x8C5A, 0x8C5D, 0x9C40, 0x9C48}) {
    cases.push_back({id, PchUnknownSeries});
  }
  return cases;
}

class PchIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(PchIds, SeriesPortCountsAndSupport) {
  const IdCase c = GetParam();
  board::Board board(Config(c.id));
  HostBridgeInstall(board.host_bridge());

  EXPECT_EQ(QueryPchSeries(), c.series);
  struct Counts {
    UINT8 usb2, usb3, sata, pcie;
  };
  // An unknown series has no ports of any kind, so callers that loop over the counts do nothing.
  const Counts expected = c.series == PchSeries1 ? Counts{14, 6, 6, 8}
                          : c.series == PchSeries2 ? Counts{8, 4, 4, 6}
                                                   : Counts{0, 0, 0, 0};
  EXPECT_EQ(QueryPchUsb2PortCount(), expected.usb2);
  EXPECT_EQ(QueryPchUsb3PortCount(), expected.usb3);
  EXPECT_EQ(QueryPchSataPortCount(), expected.sata);
  EXPECT_EQ(QueryPchPcieRootPortCount(), expected.pcie);
  EXPECT_EQ(QueryPchSupported() != FALSE, c.series != PchUnknownSeries);

  // Six characters and the terminator fit in eight bytes. The digits are lower case, as in the
  // messages compared below.
  char id[8];
  std::snprintf(id, sizeof id, "0x%04x", c.id);
  const std::string out = Output(board);
  const std::string unsupported = std::string("Unsupported PCH SKU, LpcDeviceId: ") + id + "!\n";
  const std::string notSupported = std::string("PCH code doesn't support the LpcDeviceId: ") + id + "!\n";
  if (kReleaseFirmware) {
    EXPECT_EQ(out, "") << "a release build prints nothing";
  } else if (c.series == PchUnknownSeries) {
    // Once for the series and once for each of the four counts.
    size_t count = 0;
    for (size_t at = out.find(unsupported); at != std::string::npos; at = out.find(unsupported, at + 1)) ++count;
    // The support query is not among the five, because it prints the other message.
    EXPECT_EQ(count, 5u) << out;
    // This is the text of an EDK II ASSERT (FALSE), whose FALSE expands to ((BOOLEAN)(0==1)). The
    // assertion reports and execution goes on, since the queries still returned their values.
    EXPECT_NE(out.find("): ((BOOLEAN)(0==1))\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PchPlatformLib.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find(notSupported), std::string::npos) << out;
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(AllIds, PchIds, ::testing::ValuesIn(IdCases()),
                         [](const ::testing::TestParamInfo<IdCase>& info) {
                           char name[32];
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the id is printed without a prefix.
                           std::snprintf(name, sizeof name, "Id%04X", info.param.id);
                           return std::string(name);
                         });

TEST(PchSupport, AnotherVendorIsNotSupported) {
  board::Board board(Config(0x8C54));
  HostBridgeInstall(board.host_bridge());
  // Offset 0 of the configuration space is the 16-bit vendor id. It is changed after the bridge is
  // installed, so the query has to read it at the time of the call.
  board.lpc().Poke(0x00, 2, 0x1022);
  EXPECT_FALSE(QueryPchSupported());
  EXPECT_NE(Output(board).find(DebugOutput("PCH code doesn't support the LpcDeviceId: 0x8c54!\n")), std::string::npos);
  // The series follows the device id alone.
  EXPECT_EQ(QueryPchSeries(), PchSeries1);
}

// ---------------------------------------------------------------- steppings

struct SteppingCase {
  const char* name;
  uint16_t id;
  uint8_t revision;
  PCH_STEPPING stepping;
};

// The revision means something different in each series. In the first, 0 to 2 are all stepping A,
// then 3, 4 and 5 give B, C and D; in the second, 2, 3 and 4 give A, B and C and anything else is
// unknown. An unknown device id yields an unknown stepping whatever its revision.
const SteppingCase kSteppings[] = {
    {"Series1Rev0", 0x8C54, 0, PchSeries1SteppingA},   {"Series1Rev1", 0x8C54, 1, PchSeries1SteppingA},
    {"Series1Rev2IsNotB", 0x8C56, 2, PchSeries1SteppingA}, {"Series1Rev3", 0x8C56, 3, PchSeries1SteppingB},
    {"Series1Rev4", 0x8C41, 4, PchSeries1SteppingC},   {"Series1Rev5", 0x8C5C, 5, PchSeries1SteppingD},
    {"Series1Rev6", 0x8C54, 6, PchSteppingUnknown},     {"Series1RevFF", 0x8C54, 0xFF, PchSteppingUnknown},
    {"Series2Rev0", 0x9C41, 0, PchSteppingUnknown},     {"Series2Rev1", 0x9C43, 1, PchSteppingUnknown},
    {"Series2Rev2", 0x9C43, 2, PchSeries2SteppingA},   {"Series2Rev3", 0x9C45, 3, PchSeries2SteppingB},
    {"Series2Rev4", 0x9C47, 4, PchSeries2SteppingC},   {"Series2Rev5", 0x9C47, 5, PchSteppingUnknown},
    {"UnknownIdRev2", 0x8C43, 2, PchSteppingUnknown},   {"UnknownIdRev5", 0x8C5A, 5, PchSteppingUnknown},
};

class PchSteppings : public ::testing::TestWithParam<SteppingCase> {};

TEST_P(PchSteppings, RevisionGivesStepping) {
  const SteppingCase c = GetParam();
  board::Board board(Config(c.id, c.revision));
  HostBridgeInstall(board.host_bridge());
  EXPECT_EQ(QueryPchStepping(), c.stepping);
  // This holds for the unknown ids too, for which the series query would print a message.
  EXPECT_EQ(board.debug_output(), "") << "the stepping query prints nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, PchSteppings, ::testing::ValuesIn(kSteppings),
                         [](const ::testing::TestParamInfo<SteppingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- descriptor

enum class Part { kDescriptorWithGbe, kDescriptorWithoutGbe, kErased, kSignatureGoneAfterReset, kNoController };

struct DescriptorCase {
  const char* name;
  Part part;
  bool descriptorValid;
  bool gbeValid;
};

// A GbE region is reported only together with a valid descriptor, so no row has gbeValid without
// descriptorValid.
const DescriptorCase kDescriptors[] = {
    {"DescriptorWithGbe", Part::kDescriptorWithGbe, true, true},
    {"DescriptorWithoutGbe", Part::kDescriptorWithoutGbe, true, false},
    {"ErasedPart", Part::kErased, false, false},
    {"SignatureGoneAfterReset", Part::kSignatureGoneAfterReset, false, false},
    {"NoSpiController", Part::kNoController, false, false},
};

class PchDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(PchDescriptor, ValidityAndGbeRegion) {
  const DescriptorCase c = GetParam();
  board::Board board(Config(0x8C54));
  HostBridgeInstall(board.host_bridge());
  std::unique_ptr<board::spi::AttachedFlash> flash;
  switch (c.part) {
    case Part::kDescriptorWithGbe: flash = board::spi::AttachFlash(board, {.primary = DescriptorPart(true)}); break;
    case Part::kDescriptorWithoutGbe: flash = board::spi::AttachFlash(board, {.primary = DescriptorPart(false)}); break;
    // With no primary image given, the part is blank.
    case Part::kErased: flash = board::spi::AttachFlash(board, {}); break;
    case Part::kSignatureGoneAfterReset: {
      flash = board::spi::AttachFlash(board, {.primary = DescriptorPart(true)});
      const uint8_t zero[4] = {0, 0, 0, 0};
      // Offset 0x10 holds the descriptor signature. It is cleared after the part was attached, so
      // a query that relied on what was seen at reset would still answer yes; the expected answer
      // is no.
      flash->selected().Load(0x10, zero);
      break;
    }
    case Part::kNoController: break;
  }
  // Another section and dword selected before the query.
  if (flash) board.MmioWrite(kRcba + R_PCH_SPI_FDOC, 4, (3u << 12) | (5u << 2));

  EXPECT_EQ(QueryPchFlashDescriptorValid(kRcba) != FALSE, c.descriptorValid);
  EXPECT_EQ(QueryPchGbeRegionValid(kRcba) != FALSE, c.gbeValid);

  // FDOC is checked only with a part attached and FDV set. The mask 0x7FFC covers bits 2 to 14, so
  // the 0x3014 written earlier would still show there if the query had left it.
  if (flash && (board.MmioRead(kRcba + R_PCH_SPI_HSFS, 2) & B_PCH_SPI_HSFS_FDV) != 0) {
    // The query leaves FDOC at section 0, dword 0.
    EXPECT_EQ(board.MmioRead(kRcba + R_PCH_SPI_FDOC, 4) & 0x7FFC, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, PchDescriptor, ::testing::ValuesIn(kDescriptors),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

}  // namespace
