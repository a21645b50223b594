// The processor's SMM services on the board: the executing processor as a
// started procedure sees it, the arrival check, uncore CSRs per socket, the
// uncore PCI window on the socket's bus and the power-control unit's mailbox.
#include <gtest/gtest.h>

#include <Protocol/CpuCsrAccess.h>
#include <Protocol/SmmCpuSync.h>

#include "SmmCpuServicesStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

struct SmmCpuServicesTest : ::testing::Test, cores::BoardCores {
  SMM_CPU_SYNC_PROTOCOL* sync = nullptr;
  CPU_CSR_ACCESS_PROTOCOL* csr = nullptr;

  void SetUp() override {
    StartSmm();
    standin::RegisterSmmCpuServices(loader);
    ASSERT_EQ(smm->LoadDriver(standin::kSmmCpuServicesSmm), EFI_SUCCESS);
    sync = LocateSmm<SMM_CPU_SYNC_PROTOCOL>(SMM_CPU_SYNC_PROTOCOL_GUID);
    csr = LocateSmm<CPU_CSR_ACCESS_PROTOCOL>(CPU_CSR_ACCESS_PROTOCOL_GUID);
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(csr, nullptr);
  }
};

SMM_CPU_SYNC_PROTOCOL* gSync;
std::vector<UINTN> gSeen;

TEST_F(SmmCpuServicesTest, ExecutingProcessorIsTheOneRunningTheCaller) {
  gSync = sync;
  gSeen.clear();
  smm->RegisterHostSwHandler(0x30, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    UINTN me = 99;
    sync->GetExecutingCpu(sync, &me);
    gSeen.push_back(me);
    for (UINTN cpu : {2u, 6u}) {
      smm->Smst()->SmmStartupThisAp([](VOID*) {
        UINTN who = 99;
        gSync->GetExecutingCpu(gSync, &who);
        gSeen.push_back(who);
      }, cpu, nullptr);
    }
    EXPECT_EQ(sync->CheckApArrival(sync), EFI_SUCCESS);
    UINTN count = 0;
    EXPECT_EQ(sync->GetApCount(sync, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 7u);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x30); }).completed());
  EXPECT_EQ(gSeen, (std::vector<UINTN>{0, 2, 6}));
  // A processor that stayed out makes the arrival check fail.
  smm->SetCpuPresent(4, false);
  smm->RegisterHostSwHandler(0x31, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    EXPECT_EQ(sync->CheckApArrival(sync), EFI_NOT_READY);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x31); }).completed());
  SMM_CPU_SYNC_MODE mode = SmmCpuSyncModeMax;
  EXPECT_EQ(sync->SetMode(sync, SmmCpuSyncModeRelaxedAp), EFI_SUCCESS);
  EXPECT_EQ(sync->GetMode(sync, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, SmmCpuSyncModeRelaxedAp);
  EXPECT_EQ(sync->SetMode(sync, SmmCpuSyncModeMax), EFI_INVALID_PARAMETER);
}

TEST_F(SmmCpuServicesTest, CsrsMailboxAndUncoreWindow) {
  // The SoftADR sequence: CSR bit 25 cleared, mailbox commands.
  board.package(0).PresetCsr(0, 0x080240D8, 0x02000001);
  const UINT32 value = csr->ReadCpuCsr(0, 0, 0x080240D8);
  EXPECT_EQ(value, 0x02000001u);
  csr->WriteCpuCsr(0, 0, 0x080240D8, value & ~(1u << 25));
  EXPECT_EQ(board.package(0).ReadCsr(0, 0x080240D8), 1u);
  EXPECT_EQ(board.package(1).ReadCsr(0, 0x080240D8), 0u);
  EXPECT_EQ(csr->Bios2PcodeMailBoxWrite(0, PCU_MAILBOX_ADR_ON_RESET, 2), 0u);
  EXPECT_TRUE(board.package(0).adr_on_reset());
  EXPECT_EQ(csr->Bios2PcodeMailBoxWrite(7, PCU_MAILBOX_ADR_ON_RESET, 2), 0xFFFFFFFFu);  // no such socket
  // A CSR's configuration address lies on the socket's uncore bus.
  UINT8 size = 0;
  const UINT64 at = csr->GetCpuCsrAddress(1, 0, (16u << 15) | (5u << 12) | 0xB0, &size);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(at, board::PciBus::kEcamBase + (0x7Full << 20) + (16u << 15) + (5u << 12) + 0xB0);
}

}  // namespace
