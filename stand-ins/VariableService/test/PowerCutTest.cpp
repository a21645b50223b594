// Power cuts at every program and erase of a variable update, and of an
// update that makes the store be rewritten whole (reclaim): after each cut
// PEI's reader (the HOB copy first, then the flash store) finds exactly one
// copy of the variable, holding the old or the new value; the next boot's
// DXE reads the same; every other variable keeps its value; and along the
// operations the value turns from old to new once.
#include <Guid/VariableStoreFormat.h>

#include "ServiceFixture.h"
#include "cores/PeiCore.h"

namespace varsvc::test {
namespace {

enum class Kind { kUpdate, kReclaim };

struct CutCase {
  int variant;
  Kind kind;
  bool halfDone;
};

std::string CutName(const ::testing::TestParamInfo<CutCase>& info) {
  return std::string(info.param.kind == Kind::kUpdate ? "Update" : "Reclaim") + "Variant" +
         std::to_string(info.param.variant) + (info.param.halfDone ? "HalfDone" : "Completed");
}

const std::vector<uint8_t> kOld = Bytes("old value of the target");
const std::vector<uint8_t> kNew = Bytes("NEW VALUE, a little longer than the old one");
const std::map<std::u16string, std::vector<uint8_t>> kOthers = {
    {u"Alpha", Bytes("alpha")}, {u"Beta", std::vector<uint8_t>(300, 0xB5)}, {u"Gamma", Bytes("g")}};

class PowerCutTest : public ::testing::TestWithParam<CutCase> {
 protected:
  // The flash after the set-up boot: the target holds the old value, the
  // other variables theirs; for a reclaim the store is nearly full of
  // replaced copies, so that the next update rewrites it.
  std::vector<uint8_t> Prepare(int variant, Kind kind) {
    ServiceBoard sb(variant);
    sb.Boot([&](cores::BootContext& ctx) {
      for (const auto& [name, data] : kOthers) ASSERT_EQ(ServiceBoard::Set(ctx, name, data), EFI_SUCCESS);
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Target", kOld), EFI_SUCCESS);
      if (kind == Kind::kReclaim) {
        std::vector<uint8_t> filler(1000, 0x11);
        const uint64_t reclaims = sb.service->reclaims();
        // Replaced copies of a filler, then a pad, until less room is left
        // than the new copy of the target needs.
        for (;;) {
          const auto scan = ScanVssStore(sb.service->StoreBytes());
          const uint32_t room = scan.size - scan.end;
          if (room >= 1200) {
            filler[0]++;
            ASSERT_EQ(ServiceBoard::Set(ctx, u"Filler", filler), EFI_SUCCESS);
            continue;
          }
          ASSERT_GT(room, 60u + 8u + 50u);
          ASSERT_EQ(ServiceBoard::Set(ctx, u"Pad", std::vector<uint8_t>(room - 60 - 8 - 50, 0x22)), EFI_SUCCESS);
          break;
        }
        ASSERT_EQ(sb.service->reclaims(), reclaims) << "the set-up itself reclaimed";
        ASSERT_EQ(ServiceBoard::Set(ctx, u"Filler", {}, 0), EFI_SUCCESS);
        ASSERT_EQ(ServiceBoard::Set(ctx, u"Pad", {}, 0), EFI_SUCCESS);
      }
    });
    const auto contents = sb.flash->selected().contents();
    return std::vector<uint8_t>(contents.begin(), contents.end());
  }

  // Operations of the part one update takes from this flash.
  uint64_t Operations(int variant, const std::vector<uint8_t>& image, Kind kind) {
    ServiceBoard sb(variant, image);
    uint64_t ops = 0;
    sb.Boot([&](cores::BootContext& ctx) {
      const auto before = sb.flash->selected().counters();
      const uint64_t reclaims = sb.service->reclaims();
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Target", kNew), EFI_SUCCESS);
      const auto after = sb.flash->selected().counters();
      ops = (after.programs - before.programs) + (after.sector_erases - before.sector_erases);
      EXPECT_EQ(sb.service->reclaims() - reclaims, kind == Kind::kReclaim ? 1u : 0u);
    });
    return ops;
  }
};

TEST_P(PowerCutTest, EveryCutLeavesTheOldOrTheNewValueAndTheReaderPicksOne) {
  const CutCase c = GetParam();
  const std::vector<uint8_t> image = Prepare(c.variant, c.kind);
  const uint64_t ops = Operations(c.variant, image, c.kind);
  ASSERT_GT(ops, c.kind == Kind::kReclaim ? 40u : 4u);
  bool sawNew = false;
  for (uint64_t k = 1; k <= ops; ++k) {
    SCOPED_TRACE("power cut at operation " + std::to_string(k) + " of " + std::to_string(ops));
    ServiceBoard sb(c.variant, image);
    auto cut = sb.Boot(
        [&](cores::BootContext& ctx) {
          sb.flash->ArmPowerCut({.after_operations = k, .half_done = c.halfDone});
          ServiceBoard::Set(ctx, u"Target", kNew);
        },
        {}, 1);
    ASSERT_TRUE(cut.back().outcome.is_reset()) << "the cut did not happen";

    std::optional<std::vector<uint8_t>> pei, dxe;
    std::map<std::u16string, std::optional<std::vector<uint8_t>>> others;
    size_t copies = 0;
    cores::BootPlan plan;
    plan.afterPei = [&](cores::BootContext& ctx) {
      const EFI_GUID hobName = EFI_AUTHENTICATED_VARIABLE_GUID;
      const std::span<const uint8_t> hob = cores::FindGuidHobData(ctx.pei->HobList(), hobName);
      pei = sb.Read(u"Target", hob);
      for (const auto& [name, data] : kOthers) others[name] = sb.Read(name, hob);
      const auto names = reader::Names(hob.empty() ? sb.FlashStore() : hob);
      copies = std::count(names.begin(), names.end(), u"Target");
    };
    plan.afterDxe = [&](cores::BootContext&) { dxe = sb.View(u"Target"); };
    auto next = sb.runner.Run(plan, 1);
    ASSERT_TRUE(next.back().outcome.completed()) << next.back().outcome.message;
    ASSERT_TRUE(pei.has_value()) << "the reader found no copy";
    EXPECT_EQ(copies, 1u);
    EXPECT_TRUE(*pei == kOld || *pei == kNew);
    EXPECT_EQ(dxe, pei);
    for (const auto& [name, data] : kOthers) EXPECT_EQ(others[name], data) << "lost or changed: " << std::string(name.begin(), name.end());
    if (sawNew) {
      EXPECT_EQ(*pei, kNew) << "the value went back to the old one";
    }
    sawNew = sawNew || *pei == kNew;
    // The store stays writable after the recovery.
    EXPECT_EQ(sb.Read(u"Target"), dxe);
  }
  EXPECT_TRUE(sawNew);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCutTest,
                         ::testing::Values(CutCase{1, Kind::kUpdate, false}, CutCase{1, Kind::kUpdate, true},
                                           CutCase{2, Kind::kUpdate, false}, CutCase{2, Kind::kUpdate, true},
                                           CutCase{1, Kind::kReclaim, false}, CutCase{1, Kind::kReclaim, true},
                                           CutCase{2, Kind::kReclaim, false}, CutCase{2, Kind::kReclaim, true}),
                         CutName);

}  // namespace
}  // namespace varsvc::test
