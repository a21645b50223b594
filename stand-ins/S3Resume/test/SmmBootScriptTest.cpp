// The SMM instance of the boot-script save library and the merge of its SMM
// table at S3 entry: before SMM ready-to-lock entries join the boot table;
// after it they go to the bounded SMM table in SMRAM (refused when full);
// at S3 entry the entries not merged yet are appended to the table kept for
// the resume, once each and in order; a damaged SMM table or a missing kept
// table is refused with why, and the kept table stays as it was.
#include <gtest/gtest.h>

#include <Uefi.h>
#include <Guid/BootScriptTable.h>
#include <Host/HostBridge.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BootScript.h"
#include "LockBoxService.h"
#include "S3ResumeStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"
#include "cores/BootRunner.h"

EFI_STATUS EFIAPI SmmS3BootScriptLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

using standin::s3::ParseBootScript;
using standin::s3::ScriptTable;

constexpr UINTN kSwValue = 0xD9;
EFI_GUID gTableGuid = BOOT_SCRIPT_TABLE_GUID;
EFI_GUID gSmmTableGuid = BOOT_SCRIPT_SMM_TABLE_GUID;

RETURN_STATUS SaveCode(UINT8 code) { return S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code); }

std::vector<uint8_t> Codes(const ScriptTable& t) {
  std::vector<uint8_t> out;
  for (const auto& e : t.entries) {
    if (e.opCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE) out.push_back(static_cast<uint8_t>(e.values.at(0)));
  }
  return out;
}

struct SmmBootScriptFixture : ::testing::Test {
  cores::BoardCores cores;
  board::Board& board = cores.board;
  cores::SmmCore* smm = nullptr;
  cores::BootRunner runner{cores.board, cores.loader};
  cores::BootContext ctx{cores.board, runner, 0};
  standin::LockBoxService lockBox;
  standin::S3ResumeStandIn resume{lockBox};
  std::function<void()> inSmm;  // what the test SMM module does in its SMI

  void SetUp() override {
    board.MakeCurrent();
    HostBridgeInstall(board.host_bridge());
    smm = &cores.StartSmm();
    gST = cores.dxe->SystemTable();
    gBS = cores.dxe->BootServices();
    ctx.dxe = cores.dxe.get();
    ctx.smm = smm;
    lockBox.StartDxe(ctx);
    resume.StartDxe(ctx);
    SmmS3BootScriptLibConstructor(nullptr, gST);  // a fresh load, outside SMM
    ASSERT_EQ(smm->RegisterHostSwHandler(kSwValue, [this](EFI_HANDLE, const void*, void*, UINTN*) {
      if (inSmm) inSmm();
      return EFI_SUCCESS;
    }), EFI_SUCCESS);
    // The SMM module loads.
    InSmm([] { SmmS3BootScriptLibConstructor(nullptr, gST); });
  }
  void TearDown() override {
    gST = nullptr;
    gBS = nullptr;
  }

  void InSmm(std::function<void()> work) {
    inSmm = std::move(work);
    board.IoWrite(0xB2, 1, kSwValue);
    inSmm = nullptr;
  }
  RETURN_STATUS SaveInSmm(UINT8 code) {
    RETURN_STATUS s = RETURN_ABORTED;
    InSmm([&] { s = SaveCode(code); });
    return s;
  }
  BOOT_SCRIPT_TABLE_HEADER* BootTable() {
    return static_cast<BOOT_SCRIPT_TABLE_HEADER*>(cores.dxe->FindConfigurationTable(gTableGuid));
  }
  BOOT_SCRIPT_SMM_TABLE* SmmTable() {
    const EFI_SMM_SYSTEM_TABLE2* st = smm->Smst();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (std::memcmp(&st->SmmConfigurationTable[i].VendorGuid, &gSmmTableGuid, sizeof(EFI_GUID)) == 0)
        return static_cast<BOOT_SCRIPT_SMM_TABLE*>(st->SmmConfigurationTable[i].VendorTable);
    }
    return nullptr;
  }
  // End of DXE (the boot table closed and kept) and SMM ready-to-lock.
  void Lock() { cores::SignalEndOfDxe(ctx); }
  // The kept table as the resume would restore it.
  ScriptTable Kept() {
    std::vector<uint8_t> bytes(lockBox.BoxLength(gTableGuid));
    if (bytes.empty()) return {{}, "no kept table"};
    InSmm([&] { EXPECT_EQ(lockBox.ReadInSmm(gTableGuid, 0, bytes.data(), bytes.size()), EFI_SUCCESS); });
    return ParseBootScript(bytes);
  }
};

TEST_F(SmmBootScriptFixture, SavesBeforeReadyToLockJoinTheBootTableAfterItStayInSmram) {
  EXPECT_EQ(SaveCode(0x10), RETURN_SUCCESS);  // a DXE driver
  EXPECT_EQ(SaveInSmm(0x11), RETURN_SUCCESS);
  ASSERT_NE(BootTable(), nullptr);
  EXPECT_EQ(BootTable()->EntryCount, 2u);
  Lock();
  EXPECT_EQ(SaveInSmm(0x20), RETURN_SUCCESS);
  EXPECT_EQ(SaveInSmm(0x21), RETURN_SUCCESS);
  // The table the operating system can reach is untouched; the SMM table in
  // SMRAM holds the entries.
  EXPECT_EQ(BootTable()->EntryCount, 2u);
  BOOT_SCRIPT_SMM_TABLE* t = SmmTable();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(board.memory().IsInsideSmram(board.PointerToPhysical(t), sizeof(*t) + BOOT_SCRIPT_SMM_TABLE_SIZE));
  const ScriptTable parsed = ParseBootScript({reinterpret_cast<const uint8_t*>(&t->Table), t->Table.Length});
  ASSERT_TRUE(parsed.ok()) << parsed.problem;
  EXPECT_EQ(Codes(parsed), (std::vector<uint8_t>{0x20, 0x21}));
}

TEST_F(SmmBootScriptFixture, LoadedOutsideSmmItSavesAsDxeDoesAndIsRefusedOnceClosed) {
  Lock();
  // The DXE copy of a driver that links this instance (its own load, outside SMM).
  SmmS3BootScriptLibConstructor(nullptr, gST);
  const UINT32 entries = BootTable()->EntryCount;
  EXPECT_EQ(SaveCode(0x40), RETURN_WRITE_PROTECTED);
  EXPECT_EQ(BootTable()->EntryCount, entries);
  EXPECT_EQ(SmmTable()->Table.EntryCount, 0u);
}

TEST_F(SmmBootScriptFixture, BootTableKeepsRoomForTheSmmTable) {
  EXPECT_EQ(SaveCode(0x10), RETURN_SUCCESS);
  ASSERT_NE(BootTable(), nullptr);
  EXPECT_GE(BootTable()->Capacity - BootTable()->Length, BOOT_SCRIPT_SMM_TABLE_SIZE);
  Lock();
  EXPECT_GE(lockBox.BoxLength(gTableGuid) - BootTable()->Length, BOOT_SCRIPT_SMM_TABLE_SIZE);
}

TEST_F(SmmBootScriptFixture, FullSmmTableRefusesAndKeepsWhatItTook) {
  Lock();
  size_t accepted = 0;
  RETURN_STATUS refusal = RETURN_SUCCESS;
  InSmm([&] {
    for (int i = 0; i < 1000 && refusal == RETURN_SUCCESS; ++i) {
      refusal = SaveCode(static_cast<UINT8>(i));
      if (refusal == RETURN_SUCCESS) ++accepted;
    }
  });
  EXPECT_EQ(refusal, RETURN_OUT_OF_RESOURCES);
  const size_t perEntry = sizeof(BOOT_SCRIPT_ENTRY) + 8;
  EXPECT_EQ(accepted, (BOOT_SCRIPT_SMM_TABLE_SIZE - sizeof(BOOT_SCRIPT_TABLE_HEADER)) / perEntry);
  ASSERT_NE(SmmTable(), nullptr);
  EXPECT_EQ(SmmTable()->Table.EntryCount, accepted);
  // Merged whole at S3 entry: the bound never outgrows the room kept for it.
  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  EXPECT_TRUE(resume.MergeProblems().empty());
  const ScriptTable kept = Kept();
  ASSERT_TRUE(kept.ok()) << kept.problem;
  EXPECT_EQ(kept.entries.size(), accepted);
}

TEST_F(SmmBootScriptFixture, EachS3EntryMergesTheNewEntriesOnceInOrder) {
  EXPECT_EQ(SaveCode(0x10), RETURN_SUCCESS);
  EXPECT_EQ(SaveInSmm(0x11), RETURN_SUCCESS);
  Lock();
  EXPECT_EQ(SaveInSmm(0x20), RETURN_SUCCESS);
  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  EXPECT_EQ(Codes(Kept()), (std::vector<uint8_t>{0x10, 0x11, 0x20}));
  // After a resume the system runs on and SMM saves again.
  EXPECT_EQ(SaveInSmm(0x30), RETURN_SUCCESS);
  EXPECT_EQ(SaveInSmm(0x31), RETURN_SUCCESS);
  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  const ScriptTable kept = Kept();
  ASSERT_TRUE(kept.ok()) << kept.problem;
  EXPECT_EQ(Codes(kept), (std::vector<uint8_t>{0x10, 0x11, 0x20, 0x30, 0x31}));
  EXPECT_TRUE(resume.MergeProblems().empty());
}

// ---- merges refused: why is recorded, the kept table stays as it was ----

struct RefusedMergeCase {
  std::string name;
  std::function<void(SmmBootScriptFixture&)> spoil;
  std::string why;  // part of the recorded reason
};

std::vector<RefusedMergeCase> RefusedMergeCases() {
  return {
      {"MergedPastTheEnd", [](auto& f) { f.SmmTable()->MergedLength = f.SmmTable()->Table.Length + 8; }, "damaged"},
      {"MergedBeforeTheHeader", [](auto& f) { f.SmmTable()->MergedLength = 0; }, "damaged"},
      {"MergedCountPastTheEntries", [](auto& f) { f.SmmTable()->MergedCount = 99; }, "damaged"},
      {"CapacityChanged", [](auto& f) { f.SmmTable()->Table.Capacity = BOOT_SCRIPT_TABLE_MAX_SIZE; }, "damaged"},
      {"EntryBroken",
       [](auto& f) {
         auto* entry = reinterpret_cast<BOOT_SCRIPT_ENTRY*>(&f.SmmTable()->Table + 1);
         entry->OpCode = 0x7777;
       },
       "the SMM table"},
  };
}

class RefusedMerge : public SmmBootScriptFixture, public ::testing::WithParamInterface<RefusedMergeCase> {};

TEST_P(RefusedMerge, IsRecordedAndTheKeptTableStays) {
  EXPECT_EQ(SaveCode(0x10), RETURN_SUCCESS);
  Lock();
  EXPECT_EQ(SaveInSmm(0x20), RETURN_SUCCESS);
  GetParam().spoil(*this);
  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  ASSERT_EQ(resume.MergeProblems().size(), 1u);
  EXPECT_NE(resume.MergeProblems()[0].find(GetParam().why), std::string::npos) << resume.MergeProblems()[0];
  EXPECT_EQ(Codes(Kept()), (std::vector<uint8_t>{0x10}));
}

INSTANTIATE_TEST_SUITE_P(SmmTable, RefusedMerge, ::testing::ValuesIn(RefusedMergeCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SmmBootScriptFixture, NoKeptTableRefusesTheMergeAndSaysWhy) {
  // Ready-to-lock without the end of DXE that keeps the table.
  smm->ReadyToLock();
  EXPECT_EQ(SaveInSmm(0x20), RETURN_SUCCESS);
  EXPECT_EQ(resume.MergeSmmEntries(), EFI_NOT_FOUND);
  ASSERT_EQ(resume.MergeProblems().size(), 1u);
  EXPECT_NE(resume.MergeProblems()[0].find("no boot-script table kept"), std::string::npos);
  EXPECT_EQ(SmmTable()->MergedCount, 0u);  // still there for a later merge
}

TEST_F(SmmBootScriptFixture, KeptTableIsReachedFromSmmOnly) {
  EXPECT_EQ(SaveCode(0x10), RETURN_SUCCESS);
  Lock();
  BOOT_SCRIPT_TABLE_HEADER header{};
  const size_t before = lockBox.Refusals().size();
  EXPECT_EQ(lockBox.ReadInSmm(gTableGuid, 0, &header, sizeof(header)), EFI_ACCESS_DENIED);
  EXPECT_EQ(lockBox.UpdateInSmm(gTableGuid, 0, &header, sizeof(header)), EFI_ACCESS_DENIED);
  ASSERT_EQ(lockBox.Refusals().size(), before + 2);
  EXPECT_NE(lockBox.Refusals().back().find("outside SMM"), std::string::npos);
  EXPECT_EQ(Codes(Kept()), (std::vector<uint8_t>{0x10}));
}

}  // namespace
