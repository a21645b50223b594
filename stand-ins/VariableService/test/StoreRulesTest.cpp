// The variable rules the service adds to the store: "SetupMode" follows the
// platform key; authenticated writes stay refused and the key databases
// cannot be changed or deleted without them; the secure-boot restore writes
// the board's defaults or fails as scripted; a store whose live variables
// would not fit refuses the write and loses nothing; a rewrite leaves the
// update-in-progress block alone; a torn record is rewritten away.
#include <Guid/GlobalVariable.h>
#include <Protocol/SecureBootRestore.h>

#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "ServiceFixture.h"
#include "cores/DxeCore.h"

namespace varsvc::test {
namespace {

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
const EFI_GUID kDb = IMAGE_SECURITY_DATABASE_GUID;

SECURE_BOOT_RESTORE_PROTOCOL* Restore(cores::BootContext& ctx) {
  EFI_GUID g = SECURE_BOOT_RESTORE_PROTOCOL_GUID;
  void* iface = nullptr;
  EXPECT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, &iface), EFI_SUCCESS);
  return static_cast<SECURE_BOOT_RESTORE_PROTOCOL*>(iface);
}

class StoreRules : public ::testing::TestWithParam<int> {};

TEST_P(StoreRules, SetupModeFollowsThePlatformKeyAndKeyDatabasesStayClosed) {
  ServiceBoard sb(GetParam());
  EFI_STATUS authWrite = 0, setupModeWrite = 0, pkDelete = 0, pkPlain = 0, badMode = 0;
  std::optional<std::vector<uint8_t>> before, after;
  sb.Boot([&](cores::BootContext& ctx) {
    before = sb.View(u"SetupMode", kGlobal);
    authWrite = ServiceBoard::Set(ctx, u"db", Bytes("key"), kNvBsRt | 0x20, kDb);
    setupModeWrite = ServiceBoard::Set(ctx, u"SetupMode", {0}, 6, kGlobal);
    auto* restore = Restore(ctx);
    badMode = restore->RestoreSecureBootDatabases(restore, 2);
    ASSERT_EQ(restore->RestoreSecureBootDatabases(restore, SECURE_BOOT_RESTORE_MODE_DEFAULTS), EFI_SUCCESS);
    after = sb.View(u"SetupMode", kGlobal);
    pkDelete = ServiceBoard::Set(ctx, u"PK", {}, 0, kGlobal);
    pkPlain = ServiceBoard::Set(ctx, u"PK", Bytes("mine"), kNvBsRt, kGlobal);
  });
  EXPECT_EQ(before, std::vector<uint8_t>{1});
  EXPECT_EQ(after, std::vector<uint8_t>{0});
  EXPECT_EQ(authWrite, EFI_UNSUPPORTED);
  EXPECT_EQ(setupModeWrite, EFI_WRITE_PROTECTED);
  EXPECT_EQ(badMode, EFI_INVALID_PARAMETER);
  EXPECT_EQ(pkDelete, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(pkPlain, EFI_SECURITY_VIOLATION);
  const auto defaults = BoardSecureBootDefaults();
  EXPECT_EQ(sb.Read(u"PK", {}, kGlobal), defaults.pk);
  EXPECT_EQ(sb.Read(u"KEK", {}, kGlobal), defaults.kek);
  EXPECT_EQ(sb.Read(u"db", {}, kDb), defaults.db);
  EXPECT_EQ(sb.Read(u"dbx", {}, kDb), defaults.dbx);
  // The key survives a power cycle, and with it user mode.
  std::optional<std::vector<uint8_t>> nextBoot;
  sb.Boot([&](cores::BootContext&) { nextBoot = sb.View(u"SetupMode", kGlobal); });
  EXPECT_EQ(nextBoot, std::vector<uint8_t>{0});
}

TEST_P(StoreRules, ScriptedRestoreFailureWritesNothing) {
  ServiceBoard sb(GetParam());
  sb.service->SetRestoreAnswer(EFI_DEVICE_ERROR);
  EFI_STATUS s = 0;
  sb.Boot([&](cores::BootContext& ctx) {
    auto* restore = Restore(ctx);
    s = restore->RestoreSecureBootDatabases(restore, SECURE_BOOT_RESTORE_MODE_DEFAULTS);
  });
  EXPECT_EQ(s, EFI_DEVICE_ERROR);
  EXPECT_EQ(sb.Read(u"PK", {}, kGlobal), std::nullopt);
  EXPECT_EQ(sb.View(u"SetupMode", kGlobal), std::vector<uint8_t>{1});
}

TEST_P(StoreRules, AFullStoreRefusesTheWriteAndLosesNothing) {
  ServiceBoard sb(GetParam());
  EFI_STATUS last = EFI_SUCCESS;
  int written = 0;
  UINT64 remaining = 0, maxStorage = 0, maxVariable = 0;
  sb.Boot([&](cores::BootContext& ctx) {
    std::vector<uint8_t> chunk(0x3000, 0x5C);
    for (int i = 0; i < 40 && last == EFI_SUCCESS; ++i) {
      last = ServiceBoard::Set(ctx, u"Chunk" + std::u16string(1, static_cast<char16_t>(u'A' + i)), chunk);
      written += last == EFI_SUCCESS;
    }
    ctx.dxe->SystemTable()->RuntimeServices->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable);
    // Replacing a value keeps working on a full store (the rewrite drops
    // the dead copies).
    for (uint8_t round = 1; round <= 3; ++round) {
      chunk[0] = round;
      EXPECT_EQ(ServiceBoard::Set(ctx, u"ChunkA", chunk), EFI_SUCCESS);
    }
  });
  EXPECT_EQ(last, EFI_OUT_OF_RESOURCES);
  EXPECT_GE(written, 4);
  EXPECT_LT(remaining, 0x3000u + 0x50u);
  EXPECT_EQ(maxVariable, 0x4000u - 0x3Cu);
  for (int i = 0; i < written; ++i) {
    const auto data = sb.Read(u"Chunk" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    ASSERT_TRUE(data.has_value()) << i;
    EXPECT_EQ(data->size(), 0x3000u);
  }
  EXPECT_EQ(sb.Read(u"ChunkA")->at(0), 3);
  EXPECT_GE(sb.service->reclaims(), 1u);
}

TEST_P(StoreRules, RewritesLeaveTheUpdateInProgressBlockAlone) {
  const int variant = GetParam();
  std::vector<uint8_t> image = imagebuilder::DefaultBoardImage(variant);
  const uint32_t flag = variant == 1 ? FLASH_V1_UPDATE_FLAG_BASE : FLASH_V2_UPDATE_FLAG_BASE;
  const uint8_t marker[16] = {0xF6, 0xD4, 0x28, 0xEB, 0xBE, 0x52, 0xD7, 0x47, 0xBA, 0xDF, 0xDC, 0x90, 0x4A, 0x7A, 0xE5, 0x69};
  std::memcpy(image.data() + (flag - FLASH_PART_BASE), marker, sizeof marker);
  ServiceBoard sb(variant, image);
  sb.Boot([&](cores::BootContext& ctx) {
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Kept", Bytes("k")), EFI_SUCCESS);
    ASSERT_EQ(sb.service->Reclaim(), EFI_SUCCESS);
    ASSERT_EQ(sb.service->Reclaim(), EFI_SUCCESS);
  });
  EXPECT_EQ(sb.service->reclaims(), 2u);
  EXPECT_EQ(std::memcmp(sb.board.PhysicalToPointer(flag, 16), marker, 16), 0);
  EXPECT_EQ(sb.Read(u"Kept"), Bytes("k"));
}

// A record torn by a cut in its body leaves bytes behind the walk's end:
// the next write rewrites the store instead of programming over them.
TEST_P(StoreRules, ATornRecordIsRewrittenAwayBeforeTheNextWrite) {
  ServiceBoard sb(GetParam());
  sb.Boot([&](cores::BootContext& ctx) { ASSERT_EQ(ServiceBoard::Set(ctx, u"First", Bytes("1")), EFI_SUCCESS); });
  auto cut = sb.Boot(
      [&](cores::BootContext& ctx) {
        sb.flash->ArmPowerCut({.after_operations = 1, .half_done = true});
        ServiceBoard::Set(ctx, u"Torn", std::vector<uint8_t>(200, 0x33));
      },
      {}, 1);
  ASSERT_TRUE(cut.back().outcome.is_reset());
  EXPECT_FALSE(ScanVssStore(sb.FlashStore()).tailErased);
  const uint64_t reclaims = sb.service->reclaims();
  sb.Boot([&](cores::BootContext& ctx) { EXPECT_EQ(ServiceBoard::Set(ctx, u"Second", Bytes("2")), EFI_SUCCESS); });
  EXPECT_EQ(sb.service->reclaims(), reclaims + 1);
  EXPECT_TRUE(ScanVssStore(sb.FlashStore()).tailErased);
  EXPECT_EQ(sb.Read(u"First"), Bytes("1"));
  EXPECT_EQ(sb.Read(u"Second"), Bytes("2"));
  EXPECT_EQ(sb.Read(u"Torn"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Variants, StoreRules, ::testing::Values(1, 2), VariantName);

}  // namespace
}  // namespace varsvc::test
