// The SMM lock-box service through the DXE lock-box library: boxes saved,
// updated and restored before SMM locks, fixed after it; and the hostile
// inputs an operating system can hand its SMI handler (communicate buffers
// and named buffers in, across and beside SMRAM, in MMIO, past RAM,
// wrapping, records of the wrong size): each refused with a status, SMRAM
// and the caller's memory unchanged.
#include <gtest/gtest.h>

#include <Guid/SmmLockBox.h>
#include <Host/HostBridge.h>
#include <Library/LockBoxLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCommunication.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LockBoxService.h"
#include "cores/BoardCores.h"
#include "cores/BootRunner.h"

namespace {

EFI_GUID kBoxA = {0x1b0c3e52, 0x7a11, 0x4f0e, {0x9d, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};
EFI_GUID kBoxB = {0x1b0c3e52, 0x7a11, 0x4f0e, {0x9d, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};

struct LockBoxFixture : ::testing::Test {
  cores::BoardCores cores;
  board::Board& board = cores.board;
  cores::BootRunner runner{cores.board, cores.loader};
  standin::LockBoxService service;
  uint64_t ram = 0;  // two pages the tests save from and restore to

  void SetUp() override {
    board.MakeCurrent();
    HostBridgeInstall(board.host_bridge());
    cores.StartSmm(1);
    gST = cores.dxe->SystemTable();
    gBS = cores.dxe->BootServices();
    cores::BootContext ctx{board, runner, 0, nullptr, cores.dxe.get(), cores.smm.get()};
    service.StartDxe(ctx);
    ASSERT_EQ(board.allocator().AllocatePages(0, board::kEfiBootServicesData, 2, &ram), EFI_SUCCESS);
    Fill(0, 64, 0x11);
  }
  void TearDown() override {
    gST = nullptr;
    gBS = nullptr;
  }
  uint8_t* At(uint64_t offset) { return static_cast<uint8_t*>(board.PhysicalToPointer(ram + offset, 1)); }
  void Fill(uint64_t offset, size_t n, uint8_t v) { std::memset(At(offset), v, n); }
};

TEST_F(LockBoxFixture, SavedBoxesComeBackAsSavedOrUpdated) {
  ASSERT_EQ(SaveLockBox(&kBoxA, At(0), 64), RETURN_SUCCESS);
  EXPECT_EQ(SaveLockBox(&kBoxA, At(0), 64), RETURN_ALREADY_STARTED);
  Fill(100, 8, 0x22);
  ASSERT_EQ(UpdateLockBox(&kBoxA, 8, At(100), 8), RETURN_SUCCESS);
  EXPECT_EQ(UpdateLockBox(&kBoxA, 60, At(100), 8), RETURN_BUFFER_TOO_SMALL);  // past the box
  Fill(0, 64, 0);

  // Into a buffer: too small first (the size comes back), then enough room.
  UINTN length = 16;
  EXPECT_EQ(RestoreLockBox(&kBoxA, At(200), &length), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  ASSERT_EQ(RestoreLockBox(&kBoxA, At(200), &length), RETURN_SUCCESS);
  EXPECT_EQ(At(200)[0], 0x11);
  EXPECT_EQ(At(200)[8], 0x22);
  EXPECT_EQ(At(0)[0], 0);  // the origin untouched

  // In place: to where it was saved from.
  ASSERT_EQ(RestoreLockBox(&kBoxA, nullptr, nullptr), RETURN_SUCCESS);
  EXPECT_EQ(At(0)[0], 0x11);
  EXPECT_EQ(At(15)[0], 0x22);
  EXPECT_EQ(RestoreLockBox(&kBoxB, nullptr, nullptr), RETURN_NOT_FOUND);
}

TEST_F(LockBoxFixture, RestoreAllInPlaceTakesOnlyMarkedBoxes) {
  Fill(256, 32, 0x33);
  ASSERT_EQ(SaveLockBox(&kBoxA, At(0), 64), RETURN_SUCCESS);
  ASSERT_EQ(SaveLockBox(&kBoxB, At(256), 32), RETURN_SUCCESS);
  ASSERT_EQ(SetLockBoxAttributes(&kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), RETURN_SUCCESS);
  EXPECT_EQ(SetLockBoxAttributes(&kBoxB, 0x80), RETURN_INVALID_PARAMETER);
  Fill(0, 64, 0);
  Fill(256, 32, 0);
  ASSERT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
  EXPECT_EQ(At(0)[63], 0x11);
  EXPECT_EQ(At(256)[0], 0);
}

TEST_F(LockBoxFixture, BoxesAreFixedOnceSmmIsReadyToLock) {
  ASSERT_EQ(SaveLockBox(&kBoxA, At(0), 64), RETURN_SUCCESS);
  cores.smm->ReadyToLock();
  EXPECT_EQ(SaveLockBox(&kBoxB, At(0), 64), RETURN_ACCESS_DENIED);
  EXPECT_EQ(UpdateLockBox(&kBoxA, 0, At(100), 8), RETURN_ACCESS_DENIED);
  EXPECT_EQ(SetLockBoxAttributes(&kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), RETURN_ACCESS_DENIED);
  UINTN length = 64;
  EXPECT_EQ(RestoreLockBox(&kBoxA, At(200), &length), RETURN_ACCESS_DENIED);  // no S3 resume
  EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_ACCESS_DENIED);
  EXPECT_EQ(service.Count(), 1u);
  EXPECT_GE(service.Refusals().size(), 5u);
}

// ---- hostile input to the SMI handler ----

enum class Where { Good, InSmram, AcrossSmramEnd, BesideSmramBelow, Mmio, PastRam, Wraps, Zero };

uint64_t Place(board::Board& b, Where w, uint64_t good, uint64_t length) {
  const uint64_t base = b.memory().smram_base(), end = base + b.memory().smram_size();
  switch (w) {
    case Where::Good: return good;
    case Where::InSmram: return base + 0x1000;
    case Where::AcrossSmramEnd: return end - length / 2;
    case Where::BesideSmramBelow: return base - length;  // plain RAM just below: allowed
    case Where::Mmio: return 0xFED1C000;
    case Where::PastRam: return b.memory().ram_size() - length / 2;
    case Where::Wraps: return ~uint64_t{0} - 8;
    case Where::Zero: return 0;
  }
  return good;
}

struct HostileCase {
  std::string name;
  uint32_t command;
  Where buffer;          // the named source or destination
  uint32_t dataLength;   // 0: the command's record size
  EFI_STATUS expected;
};

struct HostileLockBox : LockBoxFixture, ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLockBox, RefusedWithAStatusAndNothingMoves) {
  const auto& c = GetParam();
  ASSERT_EQ(SaveLockBox(&kBoxA, At(0), 64), RETURN_SUCCESS);
  const uint64_t smram = board.memory().smram_base();
  const uint64_t smramSize = board.memory().smram_size();
  const std::vector<uint8_t> smramBefore(static_cast<uint8_t*>(board.PhysicalToPointer(smram, smramSize)),
                                         static_cast<uint8_t*>(board.PhysicalToPointer(smram, smramSize)) + smramSize);
  // The message in a buffer outside SMRAM, sent as an OS driver would.
  EFI_SMM_COMMUNICATION_PROTOCOL* comm = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<void**>(&comm)),
            EFI_SUCCESS);
  constexpr size_t kHeader = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data);
  auto* msg = At(1024);
  std::memset(msg, 0, 256);
  auto* header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(msg);
  header->HeaderGuid = gEfiSmmLockBoxCommunicationGuid;
  auto* update = reinterpret_cast<EFI_SMM_LOCK_BOX_PARAMETER_UPDATE*>(msg + kHeader);
  auto* save = reinterpret_cast<EFI_SMM_LOCK_BOX_PARAMETER_SAVE*>(msg + kHeader);
  const uint64_t record = c.command == EFI_SMM_LOCK_BOX_COMMAND_UPDATE ? sizeof(*update) : sizeof(*save);
  header->MessageLength = c.dataLength != 0 ? c.dataLength : record;
  save->Header.Command = c.command;
  save->Header.DataLength = static_cast<UINT32>(header->MessageLength);
  save->Header.ReturnStatus = 0xABCD;
  if (c.command == EFI_SMM_LOCK_BOX_COMMAND_UPDATE) {
    update->Guid = kBoxA;
    update->Offset = 0;
    update->Buffer = Place(board, c.buffer, ram + 100, 16);
    update->Length = 16;
  } else {
    save->Guid = c.command == EFI_SMM_LOCK_BOX_COMMAND_SAVE ? kBoxB : kBoxA;
    save->Buffer = Place(board, c.buffer, ram + 300, 64);
    save->Length = 64;
  }
  UINTN size = kHeader + header->MessageLength;
  EXPECT_EQ(comm->Communicate(comm, msg, &size), EFI_SUCCESS);
  EXPECT_EQ(save->Header.ReturnStatus, static_cast<UINT64>(c.expected));
  // SMRAM as it was (a box saved below SMRAM is the only change allowed, and
  // only for the good cases).
  if (EFI_ERROR(c.expected)) {
    EXPECT_EQ(std::memcmp(board.PhysicalToPointer(smram, smramSize), smramBefore.data(), smramSize), 0);
    EXPECT_FALSE(service.Refusals().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    SmiHandler, HostileLockBox,
    ::testing::Values(
        HostileCase{"SaveGood", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::Good, 0, EFI_SUCCESS},
        HostileCase{"SaveFromBesideSmram", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::BesideSmramBelow, 0, EFI_SUCCESS},
        HostileCase{"SaveFromSmram", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::InSmram, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"SaveAcrossSmramEnd", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::AcrossSmramEnd, 0,
                    EFI_SECURITY_VIOLATION},
        HostileCase{"SaveFromMmio", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::Mmio, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"SavePastRam", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::PastRam, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"SaveWrapping", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::Wraps, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"RestoreIntoSmram", EFI_SMM_LOCK_BOX_COMMAND_RESTORE, Where::InSmram, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"RestoreAcrossSmramEnd", EFI_SMM_LOCK_BOX_COMMAND_RESTORE, Where::AcrossSmramEnd, 0,
                    EFI_SECURITY_VIOLATION},
        HostileCase{"RestoreIntoMmio", EFI_SMM_LOCK_BOX_COMMAND_RESTORE, Where::Mmio, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"RestorePastRam", EFI_SMM_LOCK_BOX_COMMAND_RESTORE, Where::PastRam, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"UpdateFromSmram", EFI_SMM_LOCK_BOX_COMMAND_UPDATE, Where::InSmram, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"UpdateFromMmio", EFI_SMM_LOCK_BOX_COMMAND_UPDATE, Where::Mmio, 0, EFI_SECURITY_VIOLATION},
        HostileCase{"RecordShorterThanItsCommand", EFI_SMM_LOCK_BOX_COMMAND_SAVE, Where::Good, 20,
                    EFI_INVALID_PARAMETER},
        HostileCase{"CommandNotKnown", 77, Where::Good, sizeof(EFI_SMM_LOCK_BOX_PARAMETER_SAVE), EFI_UNSUPPORTED}),
    [](const auto& info) { return info.param.name; });

// The handler itself, for the communicate buffers SMM communication would not
// hand over (the core checks them too): in SMRAM, across its end, too small.
TEST_F(LockBoxFixture, HandlerRefusesCommunicateBuffersInSmramOrTooSmall) {
  const uint64_t smram = board.memory().smram_base();
  const uint64_t end = smram + board.memory().smram_size();
  UINTN size = sizeof(EFI_SMM_LOCK_BOX_PARAMETER_SAVE);
  EXPECT_EQ(service.Handle(board.PhysicalToPointer(smram + 0x2000, size), &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.Handle(board.PhysicalToPointer(end - 16, 16), &size), EFI_INVALID_PARAMETER);
  UINTN small = 4;
  EXPECT_EQ(service.Handle(At(0), &small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.Handle(nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.Refusals().size(), 4u);
}

}  // namespace
