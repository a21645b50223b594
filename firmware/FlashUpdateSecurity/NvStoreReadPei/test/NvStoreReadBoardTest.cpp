// The PEI variable reader on booted boards of both variants, with the
// platform's variable service writing the flash store in DXE: the next
// boot's PEI, reading through the reader's PPI (the PEI core's own variable
// PPI withdrawn), sees exactly the non-volatile variables the service listed,
// although the store holds deleted and replaced records; the debug-mask PEIM
// reads its setting through it; and a power cut during the update of one
// variable, in place or rewriting the whole store, leaves PEI with that
// variable's old or new value and every other variable as it was.
#include <Guid/DebugMask.h>
#include <Library/DebugLevelLib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "ReaderBoard.h"
#include "VariableService/FlashVariableService.h"
#include "VariableService/VariableStoreHob.h"

namespace nvstore::test {
namespace {

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
struct Value {
  UINT32 attributes;
  Bytes data;
  bool operator==(const Value&) const = default;
};
using VariableMap = std::map<Key, Value>;

std::string GuidBytes(const EFI_GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

// A board with its flash and the platform's variable service, booted with
// the reader (and further PEIMs) in the PEI list.
struct ServiceBoard {
  explicit ServiceBoard(int variant, Bytes image = {})
      : board({.variant = variant}),
        flash(board::spi::AttachFlash(
            board, {.primary = image.empty() ? imagebuilder::DefaultBoardImage(variant) : std::move(image)})),
        loader(cores::DefaultImageRoot(), board.host_bridge()),
        runner(board, loader),
        service(std::make_unique<varsvc::FlashVariableService>(board)) {
    runner.UseVariableServices(service.get());
    runner.AddComponent(service.get());
  }

  std::vector<cores::BootRecord> Boot(std::vector<std::string> peims, std::function<void(cores::BootContext&)> afterPei,
                                      std::function<void(cores::BootContext&)> afterDxe, int maxBoots = 1) {
    cores::BootPlan plan;
    for (auto& p : peims) plan.peims.push_back({std::move(p)});
    plan.afterPei = std::move(afterPei);
    plan.afterDxe = std::move(afterDxe);
    return runner.Run(plan, maxBoots);
  }

  static EFI_STATUS Set(cores::BootContext& ctx, const std::u16string& name, const Bytes& data,
                        const EFI_GUID& guid = kVendor, UINT32 attributes = kNvBsRt) {
    EFI_GUID g = guid;
    return ctx.dxe->SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(name.c_str()), &g, attributes,
                                                                  data.size(), const_cast<uint8_t*>(data.data()));
  }

  Bytes Contents() {
    const auto c = flash->selected().contents();
    return Bytes(c.begin(), c.end());
  }

  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  std::unique_ptr<varsvc::FlashVariableService> service;
};

const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ReaderPpi(cores::BootContext& ctx) {
  EFI_GUID guid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  void* ppi = nullptr;
  EXPECT_EQ(ctx.pei->LocatePpi(&guid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_FALSE(ctx.pei->OffersReadOnlyVariable()) << "the PEI core still offers its own variable PPI";
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
}

// Every variable PEI enumerates, read with GetVariable.
VariableMap PeiVariables(cores::BootContext& ctx) {
  const auto* ppi = ReaderPpi(ctx);
  VariableMap out;
  EFI_STATUS end = EFI_SUCCESS;
  for (const auto& n : Enumerate(ppi, &end)) {
    UINTN size = 0;
    UINT32 attributes = 0;
    EXPECT_EQ(ppi->GetVariable(ppi, n.name.c_str(), &n.guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes data(size);
    EXPECT_EQ(ppi->GetVariable(ppi, n.name.c_str(), &n.guid, &attributes, &size, data.data()), EFI_SUCCESS);
    EXPECT_TRUE(out.emplace(Key{n.name, GuidBytes(n.guid)}, Value{attributes, data}).second)
        << "listed twice: " << std::string(n.name.begin(), n.name.end());
  }
  EXPECT_EQ(end, EFI_NOT_FOUND);
  return out;
}

// Every non-volatile variable the runtime services list in DXE.
VariableMap DxeNonVolatileVariables(cores::BootContext& ctx) {
  EFI_RUNTIME_SERVICES* rt = ctx.dxe->SystemTable()->RuntimeServices;
  VariableMap out;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = rt->GetNextVariableName(&size, name.data(), &guid);
    if (s != EFI_SUCCESS) {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      return out;
    }
    UINTN dataSize = 0;
    UINT32 attributes = 0;
    EXPECT_EQ(rt->GetVariable(name.data(), &guid, &attributes, &dataSize, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes data(dataSize);
    EXPECT_EQ(rt->GetVariable(name.data(), &guid, &attributes, &dataSize, data.data()), EFI_SUCCESS);
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) out[{std::u16string(name.data()), GuidBytes(guid)}] = {attributes, data};
  }
}

class ReaderOnBoard : public ::testing::TestWithParam<int> {};

std::string VariantName(const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); }

TEST_P(ReaderOnBoard, PeiReadsWhatTheServiceListedInDxe) {
  ServiceBoard sb(GetParam());
  VariableMap dxe;
  auto first = sb.Boot({}, {}, [&](cores::BootContext& ctx) {
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Alpha", Text("1")), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Bravo", Text("2")), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Charlie", Bytes(700, 0xC3)), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Alpha", Text("one, replaced")), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Bravo", {}), EFI_SUCCESS);  // deleted
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Alpha", Text("other vendor"), kOtherVendor, 3), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"ANameOfThirtyTwoCharactersLong_", Text("long")), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Volatile", Text("v"), kVendor, 6), EFI_SUCCESS);
    dxe = DxeNonVolatileVariables(ctx);
  });
  ASSERT_TRUE(first.back().outcome.completed()) << first.back().outcome.message;
  ASSERT_EQ(dxe.size(), 4u);
  // The store keeps the replaced and deleted copies behind the live ones.
  const auto scan = varsvc::ScanVssStore(sb.service->StoreBytes());
  EXPECT_GE(std::count_if(scan.variables.begin(), scan.variables.end(),
                          [](const varsvc::VssVariable& v) { return v.state == VSS_STATE_DELETED; }),
            2);

  VariableMap pei;
  auto second = sb.Boot({cores::kVariableReaderPeim}, [&](cores::BootContext& ctx) { pei = PeiVariables(ctx); }, {});
  ASSERT_TRUE(second.back().outcome.completed()) << second.back().outcome.message;
  EXPECT_EQ(second.back().pei.dispatched, std::vector<std::string>{cores::kVariableReaderPeim});
  EXPECT_EQ(pei, dxe);
}

// The debug-mask PEIM waits for the read-only variable PPI and reads the
// board's setting through the reader (the first variant's "Setup", the
// second variant's "DebugMessageConfig").
TEST_P(ReaderOnBoard, DebugLevelHobPeiReadsItsSettingThroughTheReader) {
  const int variant = GetParam();
  ServiceBoard sb(variant);
  EFI_GUID setupGuid = SYSTEM_CONFIGURATION_GUID;
  EFI_GUID maskGuid = DEBUG_MASK_HOB_GUID;
  sb.Boot({}, {}, [&](cores::BootContext& ctx) {
    if (variant == 1) {
      Bytes setup(SETUP_VARIABLE_SIZE_V1, 0);
      setup[SETUP_DEBUG_PRINT_LEVEL] = 2;
      ASSERT_EQ(ServiceBoard::Set(ctx, SETUP_VARIABLE_NAME, setup, setupGuid, 3), EFI_SUCCESS);
    } else {
      Bytes config(sizeof(DEBUG_MESSAGE_CONFIG), 0);
      config[4] = 1;  // custom levels
      config[9] = 1;  // informational
      ASSERT_EQ(ServiceBoard::Set(ctx, DEBUG_MESSAGE_CONFIG_NAME, config, maskGuid, 3), EFI_SUCCESS);
    }
  });
  bool found = false;
  UINT32 mask = 0;
  auto boot = sb.Boot({cores::kVariableReaderPeim, "DebugLevelHobPei"},
                      [&](cores::BootContext& ctx) {
                        EXPECT_FALSE(ctx.pei->OffersReadOnlyVariable());
                        found = DebugMaskFindInHobList(ctx.pei->HobList(), &mask);
                      },
                      {});
  ASSERT_TRUE(boot.back().outcome.completed()) << boot.back().outcome.message;
  EXPECT_TRUE(boot.back().pei.failed.empty());
  ASSERT_TRUE(found) << "no debug-mask HOB";
  EXPECT_EQ(mask, variant == 1 ? DEBUG_MASK_ERROR : DEBUG_MASK_INFO);
}

// A store handed over in the HOB by a producer outside the system comes
// before the flash store the service wrote: its copy of a variable hides the
// flash one (listed once), its own variables join, and the flash store shows
// through again at a boot without the HOB.
TEST_P(ReaderOnBoard, HandedStoreHidesTheFlashCopiesUntilItIsGone) {
  ServiceBoard sb(GetParam());
  varsvc::VariableStoreHobProducer producer;
  sb.runner.AddComponent(&producer);
  VariableMap dxe;
  sb.Boot({}, {}, [&](cores::BootContext& ctx) {
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Alpha", Text("from the flash")), EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Bravo", Text("b")), EFI_SUCCESS);
    dxe = DxeNonVolatileVariables(ctx);
  });
  ASSERT_EQ(dxe.size(), 2u);

  producer.SetStore(Store({Var(u"Alpha", Text("from the HOB")), Var(u"Delta", Text("d"), VSS_STATE_ADDED, kOtherVendor, 3)}));
  VariableMap withHob;
  auto handed = sb.Boot({cores::kVariableReaderPeim}, [&](cores::BootContext& ctx) { withHob = PeiVariables(ctx); }, {});
  ASSERT_TRUE(handed.back().outcome.completed()) << handed.back().outcome.message;
  VariableMap expected = dxe;
  expected[{u"Alpha", GuidBytes(kVendor)}] = {kNvBsRt, Text("from the HOB")};
  expected[{u"Delta", GuidBytes(kOtherVendor)}] = {3, Text("d")};
  EXPECT_EQ(withHob, expected);

  producer.SetStore({});
  VariableMap withoutHob;
  sb.Boot({cores::kVariableReaderPeim}, [&](cores::BootContext& ctx) { withoutHob = PeiVariables(ctx); }, {});
  EXPECT_EQ(withoutHob, dxe);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, ReaderOnBoard, ::testing::Values(1, 2), VariantName);

// ---- A power cut during the update of one variable ----------------------

const Bytes kOld = Text("old value of the target");
const Bytes kNew = Text("NEW VALUE, a little longer than the old one");
const std::map<std::u16string, Bytes> kOthers = {
    {u"Alpha", Text("alpha")}, {u"Beta", Bytes(300, 0xB5)}, {u"Gamma", Text("g")}};

// The update in place, or the update that finds the store too full and has
// the service rewrite it whole (while a rewrite is unfinished, the service
// hands PEI the new store in the HOB, before the flash store).
enum class Update { kInPlace, kRewritingTheStore };

using CutParam = std::tuple<int, Update, bool>;  // variant, update, operation half done

// Fills the store with deleted copies until fewer bytes are free than the
// target's new copy needs, so that its update rewrites the store.
void LeaveNoRoomForTheNewCopy(ServiceBoard& sb, cores::BootContext& ctx) {
  constexpr uint32_t kPadRecord = sizeof(VSS_AUTH_VARIABLE_HEADER) + sizeof(u"Pad");
  constexpr uint32_t kLeft = 50;  // free bytes at the end, fewer than the new copy's
  for (;;) {
    const auto scan = varsvc::ScanVssStore(sb.service->StoreBytes());
    const uint32_t room = scan.size - scan.end;
    if (room < kPadRecord + kLeft) {
      ASSERT_EQ(room, kLeft);
      return;
    }
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Pad", Bytes(std::min<uint32_t>(room - kPadRecord - kLeft, 0x2000), 0x22)),
              EFI_SUCCESS);
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Pad", {}), EFI_SUCCESS);
  }
}

class ReaderAfterPowerCut : public ::testing::TestWithParam<CutParam> {};

TEST_P(ReaderAfterPowerCut, PeiFindsTheOldOrTheNewValueAndEveryOtherVariable) {
  const auto [variant, update, halfDone] = GetParam();
  const bool rewrite = update == Update::kRewritingTheStore;
  // The flash before the update, and the part operations the update takes.
  Bytes image;
  {
    ServiceBoard sb(variant);
    sb.Boot({}, {}, [&](cores::BootContext& ctx) {
      for (const auto& [name, data] : kOthers) ASSERT_EQ(ServiceBoard::Set(ctx, name, data), EFI_SUCCESS);
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Target", kOld), EFI_SUCCESS);
      if (rewrite) {
        const uint64_t reclaims = sb.service->reclaims();
        LeaveNoRoomForTheNewCopy(sb, ctx);
        ASSERT_EQ(sb.service->reclaims(), reclaims) << "the set-up itself rewrote the store";
      }
    });
    image = sb.Contents();
  }
  uint64_t operations = 0;
  {
    ServiceBoard sb(variant, image);
    sb.Boot({}, {}, [&](cores::BootContext& ctx) {
      const auto before = sb.flash->selected().counters();
      const uint64_t reclaims = sb.service->reclaims();
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Target", kNew), EFI_SUCCESS);
      const auto after = sb.flash->selected().counters();
      operations = (after.programs - before.programs) + (after.sector_erases - before.sector_erases);
      EXPECT_EQ(sb.service->reclaims() - reclaims, rewrite ? 1u : 0u);
    });
  }
  ASSERT_GE(operations, rewrite ? 20u : 3u);

  bool sawNew = false;
  for (uint64_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE("power cut after operation " + std::to_string(k) + " of " + std::to_string(operations));
    ServiceBoard sb(variant, image);
    auto cut = sb.Boot({}, {}, [&](cores::BootContext& ctx) {
      sb.flash->selected().ArmPowerCut({.after_operations = k, .half_done = halfDone});
      ServiceBoard::Set(ctx, u"Target", kNew);
    });
    ASSERT_TRUE(cut.back().outcome.is_reset()) << "the cut did not happen";

    VariableMap pei;
    auto next = sb.Boot({cores::kVariableReaderPeim}, [&](cores::BootContext& ctx) { pei = PeiVariables(ctx); }, {});
    ASSERT_TRUE(next.back().outcome.completed()) << next.back().outcome.message;
    const auto target = pei.find({u"Target", GuidBytes(kVendor)});
    ASSERT_NE(target, pei.end()) << "PEI lost the variable";
    EXPECT_TRUE(target->second.data == kOld || target->second.data == kNew) << "a torn value";
    if (sawNew) {
      EXPECT_EQ(target->second.data, kNew) << "the value went back to the old one";
    }
    sawNew = sawNew || target->second.data == kNew;
    EXPECT_EQ(pei.size(), kOthers.size() + 1);
    for (const auto& [name, data] : kOthers) {
      const auto it = pei.find({name, GuidBytes(kVendor)});
      ASSERT_NE(it, pei.end()) << "lost: " << std::string(name.begin(), name.end());
      EXPECT_EQ(it->second, (Value{kNvBsRt, data}));
    }
  }
  EXPECT_TRUE(sawNew);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, ReaderAfterPowerCut,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(Update::kInPlace, Update::kRewritingTheStore),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<CutParam>& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Update::kInPlace ? "InPlace" : "RewritingTheStore") +
                                  (std::get<2>(info.param) ? "HalfDone" : "Completed");
                         });

}  // namespace
}  // namespace nvstore::test
