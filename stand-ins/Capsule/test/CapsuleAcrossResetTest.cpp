// A capsule across a warm reset, per variant: the operating system hands a
// persistent capsule to UpdateCapsule with its block list and resets warm;
// the next boot runs in flash-update mode, PEI gathers the capsule from the
// kept RAM into a capsule HOB, the boot manager hands it to the firmware
// management protocol that takes its GUID and resets cold; the boot after
// that is an ordinary one. UpdateCapsule refuses what it cannot keep or
// reach (no block list, a list in SMRAM, a header outside memory, a list
// that does not hold the capsules, a capsule processed at runtime) and a
// cold reset loses the capsule without harm.
#include <gtest/gtest.h>

#include <Protocol/FirmwareManagement.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BootManagerStandIn.h"
#include "MemoryInitStandIn.h"
#include "PeiCapsuleService.h"
#include "cores/Capsule.h"
#include "cores/DxeCore.h"

namespace {

// The test capsules carry this GUID and GetImageInfo reports it as the image type, so the two
// match. The system-table test looks up its configuration table under the same value.
constexpr EFI_GUID kUpdateGuid = {0x1F2E3D4C, 0x5B6A, 0x4798, {0x86, 0x75, 0x64, 0x53, 0x42, 0x31, 0x20, 0x1F}};

// ---- a firmware management protocol taking kUpdateGuid ----
std::vector<std::vector<uint8_t>> gSetImages;
// Keeps to the usual two-step size protocol: a buffer smaller than one descriptor gets the needed
// size and EFI_BUFFER_TOO_SMALL, a larger one gets the single descriptor.
EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info,
                               UINT32* version, UINT8* count, UINTN* descriptorSize, UINT32* package, CHAR16** name) {
  if (*size < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *size = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only the index and the type GUID are set afterwards; the other fields, the name pointers among
  // them, stay zero.
  std::memset(info, 0, sizeof *info);
  info->ImageIndex = 1;
  info->ImageTypeId = kUpdateGuid;
  *version = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *count = 1;
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *package = 0;
  *name = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8 index, const VOID* image, UINTN size, const VOID*,
                           EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16**) {
  // GetImageInfo reports one image with index 1, so another index would mean that the caller did
  // not use the descriptor.
  EXPECT_EQ(index, 1);
  const auto* b = static_cast<const uint8_t*>(image);
  // Copies the bytes, because the tests compare them after the boots have ended and the caller's
  // buffer is out of reach by then.
  gSetImages.emplace_back(b, b + size);
  return EFI_SUCCESS;
}
// Only GetImageInfo and SetImage are filled in. A boot manager that began to call another member,
// such as CheckImage, would jump through a null pointer here.
EFI_FIRMWARE_MANAGEMENT_PROTOCOL gFmp = {GetImageInfo, nullptr, SetImage, nullptr, nullptr, nullptr};

void InstallFmp(cores::BootContext& ctx) {
  EFI_GUID g = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
  // A null handle asks the boot services for a new handle to carry the protocol.
  EFI_HANDLE h = nullptr;
  ctx.dxe->BootServices()->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &gFmp);
}

// Builds a header and a payload whose bytes follow i * 7 modulo 256. Since 7 is odd, the pattern
// repeats only after 256 bytes, so a small shift or a lost piece shows in a comparison. A payload
// of 64 gives 28 + 64 = 92 bytes, and the header's image size counts both parts.
std::vector<uint8_t> MakeCapsule(uint32_t flags, size_t payload) {
  std::vector<uint8_t> c(sizeof(EFI_CAPSULE_HEADER) + payload);
  for (size_t i = sizeof(EFI_CAPSULE_HEADER); i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7);
  EFI_CAPSULE_HEADER h{kUpdateGuid, sizeof(EFI_CAPSULE_HEADER), flags, static_cast<UINT32>(c.size())};
  std::memcpy(c.data(), &h, sizeof h);
  return c;
}

struct CapsuleBoard {
  explicit CapsuleBoard(int variant)
      : board({.variant = variant}), loader(cores::DefaultImageRoot(), board.host_bridge()), runner(board, loader) {
    runner.AddComponent(&capsules);
    runner.AddComponent(&memoryInit);  // decides flash-update mode and gathers the capsules
    runner.UseBootManager(&bds);
    // The list is a global, so it is emptied for each new board; otherwise the images of an
    // earlier test would count in this one.
    gSetImages.clear();
  }
  // Boots with the FMP installed; `os` runs after exit of boot services
  // with OS-owned pages reserved for it at `osPages`.
  std::vector<cores::BootRecord> Boot(std::function<void(cores::OsHarness&, uint8_t* pages, uint64_t physical)> os,
                                      int maxBoots) {
    cores::BootPlan plan;
    plan.source = cores::ModuleSource::List;
    plan.afterPei = [this](cores::BootContext& ctx) { bootModes.push_back(ctx.pei->BootMode()); };
    plan.afterDxe = InstallFmp;
    plan.readyToBoot = [this](cores::BootContext& ctx) {
      // The pages have to be allocated while boot services still work, and each boot sets osPages
      // anew. Sixteen pages are 64 KiB; the highest use in these tests is a 228-byte capsule at
      // offset 0x8000.
      ctx.dxe->BootServices()->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &osPages);
    };
    if (os) {
      plan.os = [this, os](cores::OsHarness& h) {
        // The callback gets the same pages in two forms: a host pointer to write through, and the
        // physical address that the block descriptors need.
        os(h, static_cast<uint8_t*>(board.memory().PhysicalToPointer(osPages, 16 * 4096)), osPages);
      };
    }
    return runner.Run(plan, maxBoots);
  }
  // Makes the same query as StartBoot. Every status but success counts as not kept, so a variable
  // larger than 8 bytes would also give false.
  bool BlockListKept() {
    UINT64 list = 0;
    UINTN size = sizeof list;
    UINT32 attributes = 0;
    return runner.VariableService().GetVariable(reinterpret_cast<const CHAR16*>(cores::capsule::kBlockListVariable),
                                                &cores::capsule::kBlockListVariableGuid, &attributes, &size,
                                                &list) == EFI_SUCCESS;
  }
  // The order of the members matters: loader and runner are built from board, so board has to be
  // declared before them.
  board::Board board;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  standin::PeiCapsuleService capsules;
  standin::MemoryInitStandIn memoryInit;
  standin::BootManagerStandIn bds;
  std::vector<EFI_BOOT_MODE> bootModes;
  EFI_PHYSICAL_ADDRESS osPages = 0;
};

// Lays the capsule out in two data blocks at `pages` and returns the list's address.
uint64_t LayOut(const std::vector<uint8_t>& capsule, uint8_t* pages, uint64_t physical) {
  // The 5028-byte capsule splits into 2514 and 2514 bytes. The blocks leave a gap between them, so
  // only a reader that follows the descriptors gets the capsule whole. The first half must hold
  // the full 28-byte header, because the tests pass pages + 0x1000 as the header pointer; the
  // smallest capsule laid out here has 92 bytes and so a half of 46. It must also stay within
  // 0x2000 bytes, or the second block would overwrite its end.
  const size_t half = capsule.size() / 2;
  std::memcpy(pages + 0x1000, capsule.data(), half);
  std::memcpy(pages + 0x3000, capsule.data() + half, capsule.size() - half);
  // The last descriptor, with length zero and a null address, ends the list.
  const EFI_CAPSULE_BLOCK_DESCRIPTOR list[] = {
      {half, {physical + 0x1000}}, {capsule.size() - half, {physical + 0x3000}}, {0, {0}}};
  std::memcpy(pages, list, sizeof list);
  return physical;
}

class CapsuleAcrossReset : public ::testing::TestWithParam<int> {};

TEST_P(CapsuleAcrossReset, ReachesTheFirmwareManagementProtocolOnTheNextBoot) {
  CapsuleBoard b(GetParam());
  const auto capsule = MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 5000);
  int osRuns = 0;
  const auto boots = b.Boot(
      [&](cores::OsHarness& os, uint8_t* pages, uint64_t physical) {
        // The operating system runs again in the last boot. Without this return it would hand over
        // the capsule anew and reset until the boot limit.
        if (osRuns++ != 0) return;
        const uint64_t list = LayOut(capsule, pages, physical);
        auto* header = reinterpret_cast<EFI_CAPSULE_HEADER*>(pages + 0x1000);
        UINT64 max = 0;
        // Starts as the wrong answer, so the check below proves that the call wrote the type.
        EFI_RESET_TYPE type = EfiResetCold;
        // A failed ASSERT leaves only this lambda. The reset is then never asked for, and the boot
        // count after the run fails as well.
        ASSERT_EQ(os.rt->QueryCapsuleCapabilities(&header, 1, &max, &type), EFI_SUCCESS);
        EXPECT_EQ(type, EfiResetWarm);
        EXPECT_GE(max, capsule.size());
        ASSERT_EQ(os.rt->UpdateCapsule(&header, 1, list), EFI_SUCCESS);
        os.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      },
      4);
  // The limit is 4, so a count of exactly 3 shows that the run ended by itself and not at the
  // limit.
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(boots[0].outcome.reset, board::ResetKind::kWarm);
  // The capsule boot: flash-update mode, the capsule delivered, then a cold reset.
  EXPECT_EQ(b.bootModes.at(1), static_cast<EFI_BOOT_MODE>(BOOT_ON_FLASH_UPDATE));
  EXPECT_TRUE(boots[1].outcome.is_reset());
  EXPECT_EQ(boots[1].outcome.reset, board::ResetKind::kCold);
  ASSERT_EQ(gSetImages.size(), 1u);
  // SetImage is expected to get the whole capsule, with its 28-byte header and not just the
  // payload. Equality also shows that the two blocks were joined in the right order.
  EXPECT_EQ(gSetImages[0], capsule);
  // The index fixes the delivery as the third entry of that boot's log, so a new entry ahead of it
  // would need a change here.
  EXPECT_EQ(b.bds.Runs().at(1).log.at(2), "capsule delivered");
  // Then an ordinary boot: no capsule left.
  EXPECT_TRUE(boots[2].outcome.completed()) << boots[2].outcome.message;
  EXPECT_EQ(b.bootModes.at(2), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  EXPECT_FALSE(b.BlockListKept());
  EXPECT_TRUE(b.capsules.Problems().empty());
}

TEST_P(CapsuleAcrossReset, InitiateResetFlagResetsFromUpdateCapsule) {
  CapsuleBoard b(GetParam());
  const auto capsule = MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET, 64);
  bool returned = false;
  int osRuns = 0;
  const auto boots = b.Boot(
      [&](cores::OsHarness& os, uint8_t* pages, uint64_t physical) {
        if (osRuns++ != 0) return;
        const uint64_t list = LayOut(capsule, pages, physical);
        auto* header = reinterpret_cast<EFI_CAPSULE_HEADER*>(pages + 0x1000);
        os.rt->UpdateCapsule(&header, 1, list);
        // Reached only if UpdateCapsule comes back. As long as it stays false, the reset was made
        // inside the call, for this test never calls ResetSystem.
        returned = true;
      },
      4);
  EXPECT_FALSE(returned);
  ASSERT_GE(boots.size(), 2u);
  EXPECT_EQ(boots[0].outcome.reset, board::ResetKind::kWarm);
  EXPECT_EQ(gSetImages.size(), 1u);
}

TEST_P(CapsuleAcrossReset, ColdResetLosesTheCapsuleWithoutHarm) {
  CapsuleBoard b(GetParam());
  const auto capsule = MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 64);
  int osRuns = 0;
  const auto boots = b.Boot(
      [&](cores::OsHarness& os, uint8_t* pages, uint64_t physical) {
        if (osRuns++ != 0) return;
        const uint64_t list = LayOut(capsule, pages, physical);
        auto* header = reinterpret_cast<EFI_CAPSULE_HEADER*>(pages + 0x1000);
        ASSERT_EQ(os.rt->UpdateCapsule(&header, 1, list), EFI_SUCCESS);
        os.rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      },
      3);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[1].outcome.completed()) << boots[1].outcome.message;
  EXPECT_TRUE(gSetImages.empty());
  // The variable outlives the cold reset but the RAM it points to does not, so StartBoot of the
  // second boot records one problem. The first boot finds no variable and adds none.
  ASSERT_EQ(b.capsules.Problems().size(), 1u);
  // Both messages of StartBoot end with these words, so the check does not depend on which step
  // failed.
  EXPECT_NE(b.capsules.Problems()[0].find("no capsule update"), std::string::npos);
  EXPECT_FALSE(b.BlockListKept());  // dropped by the boot manager
}

TEST_P(CapsuleAcrossReset, PopulateSystemTableCapsuleReachesTheOperatingSystem) {
  CapsuleBoard b(GetParam());
  const auto capsule =
      MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 300);
  int osRuns = 0;
  std::vector<uint8_t> seen;
  const auto boots = b.Boot(
      [&](cores::OsHarness& os, uint8_t* pages, uint64_t physical) {
        // Here the callback has work in both boots: the first sends the capsule, the second looks
        // for it. ResetSystem does not come back, which keeps the first run from going on to the
        // lookup.
        if (osRuns++ == 0) {
          const uint64_t list = LayOut(capsule, pages, physical);
          auto* header = reinterpret_cast<EFI_CAPSULE_HEADER*>(pages + 0x1000);
          ASSERT_EQ(os.rt->UpdateCapsule(&header, 1, list), EFI_SUCCESS);
          os.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
        }
        // The next boot: the capsule table under the capsule's GUID.
        const auto* table = static_cast<const EFI_CAPSULE_TABLE*>(os.dxe->FindConfigurationTable(kUpdateGuid));
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->CapsuleArrayNumber, 1u);
        const auto* c = static_cast<const uint8_t*>(table->CapsulePtr[0]);
        // The capsule table holds pointers but no lengths, so the size of the capsule sent is
        // used. The copy lets the comparison wait until the run has ended.
        seen.assign(c, c + capsule.size());
      },
      3);
  // Unlike a firmware update, this capsule brings no cold reset after it: the boot that receives
  // it goes on to the operating system and completes.
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[1].outcome.completed()) << boots[1].outcome.message;
  EXPECT_EQ(seen, capsule);
  EXPECT_TRUE(gSetImages.empty());  // not an update for the firmware
}

// One call that UpdateCapsule must refuse. make runs inside the operating system's callback, where
// the pages exist. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct RefusalCase {
  const char* name;
  // Fills the pages, returns the header array entry and the list address.
  std::function<std::pair<EFI_CAPSULE_HEADER*, uint64_t>(cores::OsHarness&, uint8_t*, uint64_t)> make;
  EFI_STATUS status;
};

class UpdateCapsuleRefuses : public ::testing::TestWithParam<std::tuple<int, RefusalCase>> {};

TEST_P(UpdateCapsuleRefuses, WhatItCannotKeepOrReach) {
  const auto& [variant, c] = GetParam();
  CapsuleBoard b(variant);
  // No case expects EFI_SUCCESS, so the test also fails if the callback never runs.
  EFI_STATUS status = EFI_SUCCESS;
  const auto boots = b.Boot(
      [&](cores::OsHarness& os, uint8_t* pages, uint64_t physical) {
        auto [header, list] = c.make(os, pages, physical);
        status = os.rt->UpdateCapsule(&header, 1, list);
      },
      1);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  EXPECT_EQ(status, c.status);
  // A refused call must leave no variable behind either, or the next boot would go looking for a
  // capsule.
  EXPECT_FALSE(b.BlockListKept());
}

// Lays out a well-formed 92-byte capsule and returns the header and list that belong to it, so
// that a case can spoil one of the two and leave the other as it was.
std::pair<EFI_CAPSULE_HEADER*, uint64_t> Persistent(uint8_t* pages, uint64_t physical) {
  const auto capsule = MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 64);
  return {reinterpret_cast<EFI_CAPSULE_HEADER*>(pages + 0x1000), LayOut(capsule, pages, physical)};
}

const RefusalCase kRefusals[] = {
    {"PersistentWithoutBlockList",
     [](cores::OsHarness&, uint8_t* p, uint64_t a) { return std::make_pair(Persistent(p, a).first, uint64_t{0}); },
     EFI_INVALID_PARAMETER},
    {"BlockListInSmram",
     [](cores::OsHarness& os, uint8_t* p, uint64_t a) {
       return std::make_pair(Persistent(p, a).first, os.board.memory().smram_base());
     },
     EFI_INVALID_PARAMETER},
    {"BlockListPastRam",
     [](cores::OsHarness& os, uint8_t* p, uint64_t a) {
       return std::make_pair(Persistent(p, a).first, os.board.memory().ram_size() + 0x1000);
     },
     EFI_INVALID_PARAMETER},
    {"BlockListHoldsAnotherCapsule",
     [](cores::OsHarness&, uint8_t* p, uint64_t a) {
       // The list describes the 92-byte capsule, while the header pointer names a 228-byte one at
       // 0x8000, clear of both data blocks. Each is well formed by itself, so only comparing the
       // two can lead to the refusal.
       auto r = Persistent(p, a);
       const auto other = MakeCapsule(CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 200);
       std::memcpy(p + 0x8000, other.data(), other.size());
       return std::make_pair(reinterpret_cast<EFI_CAPSULE_HEADER*>(p + 0x8000), r.second);
     },
     EFI_INVALID_PARAMETER},
    {"HeaderOutsideMemory",
     [](cores::OsHarness&, uint8_t* p, uint64_t a) {
       // A variable of the test program lies outside the board's RAM. It is static because
       // UpdateCapsule gets the pointer after this lambda has returned. The size 28 is a header
       // without payload.
       static EFI_CAPSULE_HEADER host{kUpdateGuid, 28, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 28};
       return std::make_pair(&host, Persistent(p, a).second);
     },
     EFI_INVALID_PARAMETER},
    {"ResetFlagWithoutPersist",
     [](cores::OsHarness&, uint8_t* p, uint64_t a) {
       // UEFI allows the initiate-reset flag only together with the persist flag. The list and the
       // header are in order here, so the flags alone cause the refusal.
       const auto capsule = MakeCapsule(CAPSULE_FLAGS_INITIATE_RESET, 64);
       return std::make_pair(reinterpret_cast<EFI_CAPSULE_HEADER*>(p + 0x1000), LayOut(capsule, p, a));
     },
     EFI_INVALID_PARAMETER},
    {"NotPersistentAtRuntime",
     [](cores::OsHarness&, uint8_t* p, uint64_t a) {
       // Without flags the capsule would have to be processed at once. After boot services have
       // ended, UEFI uses EFI_OUT_OF_RESOURCES to say that the capsule itself is acceptable but
       // cannot be processed at runtime, hence the different status.
       const auto capsule = MakeCapsule(0, 64);
       return std::make_pair(reinterpret_cast<EFI_CAPSULE_HEADER*>(p + 0x1000), LayOut(capsule, p, a));
     },
     EFI_OUT_OF_RESOURCES},
};

INSTANTIATE_TEST_SUITE_P(BothVariants, CapsuleAcrossReset, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });
// Two variants times seven refusals give 14 tests, with names such as Variant1_BlockListInSmram.
INSTANTIATE_TEST_SUITE_P(BothVariants, UpdateCapsuleRefuses,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kRefusals)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
