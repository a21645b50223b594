// The flash event-log service on a booted board, per variant: records
// written through the DXE protocol and its SMM twin read back in order with
// the RTC time in BCD; a full log answers EFI_OUT_OF_RESOURCES; Clear empties
// it; the log survives resets; a power cut at any program or erase of a
// write or a clear leaves the old records or the new state, never a torn or
// resurrected record; an area outside the allowed places is refused.
#include <gtest/gtest.h>

#include <Protocol/FlashEventLog.h>

#include <cstring>

#include "FlashEventLogStandIn.h"
#include "PlatformPcds.h"
#include "VariableService/FlashVariableService.h"
#include "board/spi/flash.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"
#include "imagebuilder/ImageBuilder.h"

namespace {

// The members are built in declaration order, and the later ones hold references to the earlier
// ones: the flash, loader and runner need the board, and the log's callback calls into variables.
// Keep that order when adding a member. An empty image means the default board image of the
// variant; a passed image resumes from saved flash contents.
struct LogBoard {
  explicit LogBoard(int variant, std::vector<uint8_t> image = {})
      : board({.variant = variant}),
        flash(board::spi::AttachFlash(
            board, {.primary = image.empty() ? imagebuilder::DefaultBoardImage(variant) : std::move(image)})),
        loader(cores::DefaultImageRoot(), board.host_bridge()),
        runner(board, loader),
        variables(board),
        log(board, [this](const std::function<EFI_STATUS()>& w) { return variables.RunInSmm(w); }) {
    runner.UseVariableServices(&variables);
    runner.AddComponent(&variables);
    runner.AddComponent(&log);
  }
  // The work runs as the plan's afterDxe step, and maxBoots is handed to the runner as its limit.
  // The flash belongs to LogBoard, so a second call on the same object boots on what the first one
  // left behind.
  std::vector<cores::BootRecord> Boot(std::function<void(cores::BootContext&)> work, int maxBoots = 4,
                                      std::vector<cores::PcdDefault> pcds = {}) {
    cores::BootPlan plan;
    plan.pcds = std::move(pcds);
    plan.afterDxe = std::move(work);
    return runner.Run(plan, maxBoots);
  }
  // Returns null when the protocol cannot be located, which is how a test sees that the service
  // refused to install.
  static FLASH_EVENT_LOG_PROTOCOL* Dxe(cores::BootContext& ctx) {
    EFI_GUID g = FLASH_EVENT_LOG_PROTOCOL_GUID;
    void* iface = nullptr;
    return EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&g, nullptr, &iface)) ? nullptr
                                                                              : static_cast<FLASH_EVENT_LOG_PROTOCOL*>(iface);
  }
  // Copies the flash contents out, so the bytes outlive this board and can seed another LogBoard.
  std::vector<uint8_t> Image() {
    const auto c = flash->selected().contents();
    return {c.begin(), c.end()};
  }
  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  varsvc::FlashVariableService variables;
  standin::FlashEventLogService log;
};

// One decimal digit goes in each nibble: 59 gives 5 << 4 | 9 = 0x59. The value must lie in 0 to
// 99.
uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

class FlashEventLog : public ::testing::TestWithParam<int> {};

TEST_P(FlashEventLog, RecordsFromDxeAndSmmReadBackInOrderAndSurviveResets) {
  LogBoard lb(GetParam());
  std::vector<std::vector<uint8_t>> walked;
  std::vector<uint8_t> time;
  lb.Boot([&](cores::BootContext& ctx) {
    auto* log = LogBoard::Dxe(ctx);
    ASSERT_NE(log, nullptr);
    const uint8_t event[] = {0x0C, 0x80, 0x00, 1, 2, 3};
    ASSERT_EQ(log->Write(log, 0x80, 0, 0, sizeof event, const_cast<uint8_t*>(event)), EFI_SUCCESS);
    // The SMM twin, from an SMI.
    ctx.smm->RegisterHostSwHandler(0x5B, [smm = ctx.smm](EFI_HANDLE, const void*, void*, UINTN*) {
      EFI_GUID g = SMM_FLASH_EVENT_LOG_PROTOCOL_GUID;
      void* iface = nullptr;
      // EXPECT rather than ASSERT, because this handler returns a status and a failing ASSERT
      // needs a function returning void.
      EXPECT_EQ(smm->Smst()->SmmLocateProtocol(&g, nullptr, &iface), EFI_SUCCESS);
      auto* twin = static_cast<SMM_FLASH_EVENT_LOG_PROTOCOL*>(iface);
      const uint8_t id[] = {0xE0, 0x80, 0x70};
      EXPECT_EQ(twin->Write(twin, 0x80, 0, 0, sizeof id, const_cast<uint8_t*>(id)), EFI_SUCCESS);
      return EFI_SUCCESS;
    });
    HOST_SMI_REGISTERS regs{};
    // The value 0x5B matches the number the handler was registered under, so the twin's write
    // happens inside this call, between the two DXE writes.
    ctx.board.SmiWithRegisters(0xB2, 0x5B, &regs);
    // A kept record goes back unchanged, its time stamp included.
    const uint8_t kept[] = {0x16, 8, 0x24, 0x12, 0x31, 0x23, 0x59, 0x58};
    ASSERT_EQ(log->WriteRecord(log, const_cast<uint8_t*>(kept)), EFI_SUCCESS);
    const board::RtcTime now = ctx.board.cmos().Now();
    time = {Bcd(now.year % 100), Bcd(now.month), Bcd(now.day), Bcd(now.hour), Bcd(now.minute), Bcd(now.second)};
    // A null pointer asks for the first record, and each call moves r to the next one. Byte 1 of a
    // record is its whole length, so r to r + r[1] copies header and data.
    for (UINT8* r = nullptr; log->ReadNext(log, &r) == EFI_SUCCESS;) walked.emplace_back(r, r + r[1]);
    // A pointer that does not point at a record of the log must be refused, not followed.
    UINT8 stray[4] = {};
    UINT8* bad = stray;
    EXPECT_EQ(log->ReadNext(log, &bad), EFI_INVALID_PARAMETER);
  });
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0][0], 0x80);
  // 2 bytes of type and length, 6 of time and 6 of data make 14; the SMM record below has 3 data
  // bytes and so 11.
  EXPECT_EQ(walked[0][1], 14);
  EXPECT_EQ(std::vector<uint8_t>(walked[0].begin() + 2, walked[0].begin() + 8), time);
  EXPECT_EQ(std::vector<uint8_t>(walked[0].begin() + 8, walked[0].end()), (std::vector<uint8_t>{0x0C, 0x80, 0, 1, 2, 3}));
  EXPECT_EQ(walked[1][1], 11);
  EXPECT_EQ(walked[2], (std::vector<uint8_t>{0x16, 8, 0x24, 0x12, 0x31, 0x23, 0x59, 0x58}));
  // After a power cycle the log is as it was.
  lb.Boot([](cores::BootContext&) {});
  EXPECT_EQ(lb.log.Records(), walked);
}

TEST_P(FlashEventLog, AFullLogRefusesAndClearEmptiesIt) {
  LogBoard lb(GetParam());
  int written = 0;
  EFI_STATUS last = EFI_SUCCESS, tooLong = 0;
  lb.Boot([&](cores::BootContext& ctx) {
    auto* log = LogBoard::Dxe(ctx);
    // The length byte counts the 8 header bytes too: 247 + 8 = 255 is the largest record it can
    // express, and 248 would need 256.
    std::vector<uint8_t> data(247, 0x5A);
    tooLong = log->Write(log, 0x80, 0, 0, 248, data.data());
    // The limit of 1000 ends the loop even if the log never reports that it is full.
    while (last == EFI_SUCCESS && written < 1000) {
      last = log->Write(log, 0x80, 0, 0, data.size(), data.data());
      written += last == EFI_SUCCESS;
    }
    EXPECT_EQ(log->Clear(log), EFI_SUCCESS);
    UINT8* r = nullptr;
    EXPECT_EQ(log->ReadNext(log, &r), EFI_NOT_FOUND);
    EXPECT_EQ(log->Write(log, 0x80, 0, 0, 3, data.data()), EFI_SUCCESS);
  });
  EXPECT_EQ(tooLong, EFI_INVALID_PARAMETER);
  EXPECT_EQ(last, EFI_OUT_OF_RESOURCES);
  // With three blocks this is (12288 - 16) / 256 = 47 records: 16 bytes are set aside and a
  // 255-byte record is counted as 256.
  EXPECT_EQ(static_cast<uint32_t>(written), (lb.log.size() - 16) / 256);
  // Just the record written after Clear is left.
  EXPECT_EQ(lb.log.Records().size(), 1u);
  EXPECT_EQ(lb.log.size(), 3u * 0x1000) << "the whole blocks of the area";
}

// The area of the settings must not reach the volumes or the NV storage.
TEST_P(FlashEventLog, AnAreaOverTheVariableStoreIsRefused) {
  const int variant = GetParam();
  LogBoard lb(variant);
  const uint64_t nv = variant == 1 ? 0xFFDB0000 : 0xFFDAE000;
  const EFI_GUID space = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  // Starts as true, so a boot that never reaches the work fails the test instead of passing it.
  bool installed = true;
  lb.Boot([&](cores::BootContext& ctx) { installed = LogBoard::Dxe(ctx) != nullptr; }, 4,
          {{space, PCD_EVENT_STORAGE_BASE, cores::PcdType::Uint32, nv}});
  EXPECT_FALSE(installed);
  EXPECT_EQ(lb.log.base(), 0u);
  ASSERT_FALSE(lb.log.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Variants, FlashEventLog, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// Cuts at every program and erase of a write and of a clear.
struct CutCase {
  bool clear;
  bool halfDone;
};

class FlashEventLogCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FlashEventLogCut, EveryCutLeavesTheOldRecordsOrTheNewState) {
  const CutCase c = GetParam();
  // Two records in the log to start from.
  std::vector<uint8_t> image;
  std::vector<std::vector<uint8_t>> before;
  {
    LogBoard lb(1);
    lb.Boot([&](cores::BootContext& ctx) {
      auto* log = LogBoard::Dxe(ctx);
      for (uint8_t i = 0; i < 2; ++i) {
        // The fill byte is the record's number, so the two records differ and a swap would show.
        std::vector<uint8_t> data(100, i);
        ASSERT_EQ(log->Write(log, 0x80, 0, 0, data.size(), data.data()), EFI_SUCCESS);
      }
    });
    before = lb.log.Records();
    image = lb.Image();
  }
  const std::vector<uint8_t> added(200, 0x77);
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE("cut at operation " + std::to_string(k));
    // A fresh board from the same image for each k, so one cut never builds on the damage of
    // another.
    LogBoard lb(1, image);
    auto cut = lb.Boot(
        [&](cores::BootContext& ctx) {
          auto* log = LogBoard::Dxe(ctx);
          // Armed right before the operation under test, so flash traffic earlier in this boot
          // cannot trigger the cut.
          lb.flash->ArmPowerCut({.after_operations = k, .half_done = c.halfDone});
          if (c.clear) {
            log->Clear(log);
          } else {
            log->Write(log, 0x80, 0, 0, added.size(), const_cast<uint8_t*>(added.data()));
          }
        },
        1);
    // The single boot ends in a reset when the cut struck; otherwise the operation ran to its end
    // and the stricter checks below apply.
    const bool happened = cut.back().outcome.is_reset();
    // An empty boot lets the service take up the flash as the cut left it before Records() is
    // read.
    lb.Boot([](cores::BootContext&) {}, 1);
    const auto after = lb.log.Records();
    if (c.clear) {
      // After a cut clear the survivors must be a leading part of the old list: no more of them
      // than before, and equal index by index.
      ASSERT_LE(after.size(), before.size());
      for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "a record changed or came back";
      if (!happened) {
        EXPECT_TRUE(after.empty());
      }
    } else {
      // Either nothing was added, or both old records are followed by one whose data is complete.
      // The comparison starts at byte 8 because the header holds a time stamp not known here.
      ASSERT_TRUE(after == before || (after.size() == 3 && std::equal(before.begin(), before.end(), after.begin()) &&
                                      std::vector<uint8_t>(after[2].begin() + 8, after[2].end()) == added));
      if (!happened) {
        EXPECT_EQ(after.size(), 3u);
      }
    }
    // The log takes a record afterwards (a clear first when a cut left it torn).
    lb.Boot([&](cores::BootContext& ctx) {
      auto* log = LogBoard::Dxe(ctx);
      uint8_t one = 1;
      if (log->Write(log, 0x80, 0, 0, 1, &one) == EFI_OUT_OF_RESOURCES) {
        EXPECT_EQ(log->Clear(log), EFI_SUCCESS);
        EXPECT_EQ(log->Write(log, 0x80, 0, 0, 1, &one), EFI_SUCCESS);
      }
    }, 1);
    if (!happened) break;  // past the last operation
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FlashEventLogCut,
                         ::testing::Values(CutCase{false, false}, CutCase{false, true}, CutCase{true, false},
                                           CutCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.clear ? "Clear" : "Write") +
                                  (info.param.halfDone ? "HalfDone" : "Completed");
                         });

}  // namespace
