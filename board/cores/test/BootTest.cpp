// Board boots of the sample modules: what one phase leaves for the next, two
// instances of one driver, software SMIs with registers, the SMRAM buffer
// check, runtime pointer conversion and a reset in the middle of DXE.
#include <cstring>

#include <Protocol/SmmReadyToLock.h>

#include "CoreTestSupport.h"
#include "cores/CoreGuids.h"
#include "SampleModules.h"

namespace cores::test {
namespace {

EFI_GUID kReader = SAMPLE_HOB_READER_PROTOCOL_GUID;
EFI_GUID kDual = SAMPLE_DUAL_PROTOCOL_GUID;
EFI_GUID kRuntime = SAMPLE_RUNTIME_PROTOCOL_GUID;
EFI_GUID kSamplePpi = SAMPLE_PPI_GUID;
EFI_GUID kVendor = SAMPLE_VARIABLE_GUID;

struct BootTest : ::testing::Test {
  board::Board board;
  ImageLoader loader{CORES_TEST_IMAGE_ROOT, board.host_bridge()};
  BootRunner runner{board, loader};
};

TEST_F(BootTest, PeimPpiAndGuidHobReachTheDxeDriver) {
  BootPlan plan;
  plan.pei.bootMode = BOOT_ON_FLASH_UPDATE;
  plan.peims = {{"SamplePpiPeim"}};
  plan.drivers = {{"SampleHobDxe"}};
  bool ppiSeen = false;
  SAMPLE_HOB_READER_PROTOCOL reader{};
  plan.afterPei = [&](BootContext& ctx) {
    void* ppi = nullptr;
    ASSERT_EQ(ctx.pei->LocatePpi(&kSamplePpi, 0, nullptr, &ppi), EFI_SUCCESS);
    ppiSeen = static_cast<SAMPLE_PPI*>(ppi)->Magic == SAMPLE_PPI_MAGIC;
  };
  plan.afterDxe = [&](BootContext& ctx) {
    void* iface = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kReader, nullptr, &iface), EFI_SUCCESS);
    reader = *static_cast<SAMPLE_HOB_READER_PROTOCOL*>(iface);
  };
  auto records = runner.Run(plan);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(ppiSeen);
  EXPECT_TRUE(records[0].pei.memoryDiscovered);
  ASSERT_TRUE(reader.Found);
  EXPECT_EQ(reader.Data.Magic, SAMPLE_HOB_MAGIC);
  EXPECT_EQ(reader.Data.BootMode, static_cast<UINT32>(BOOT_ON_FLASH_UPDATE));
  EXPECT_STREQ(reader.Data.Text, "hello from PEI");
}

TEST_F(BootTest, DxeAndSmmInstancesKeepSeparateModuleGlobals) {
  BootPlan plan;
  plan.drivers = {{"SampleDualDriver", DriverKind::Combined}};
  SAMPLE_DUAL_PROTOCOL dxe{}, smm{};
  UINT32* dxeCounter = nullptr;
  UINT32* smmCounter = nullptr;
  plan.afterDxe = [&](BootContext& ctx) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kDual, nullptr, &a), EFI_SUCCESS);
    ASSERT_EQ(ctx.smm->Handles().LocateProtocol(&kDual, nullptr, &b), EFI_SUCCESS);
    dxe = *static_cast<SAMPLE_DUAL_PROTOCOL*>(a);
    smm = *static_cast<SAMPLE_DUAL_PROTOCOL*>(b);
    dxeCounter = dxe.Counter;
    smmCounter = smm.Counter;
    EXPECT_EQ(*dxeCounter, 1u);
    EXPECT_EQ(*smmCounter, 1u);
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_FALSE(dxe.InSmm);
  EXPECT_TRUE(smm.InSmm);
  EXPECT_EQ(dxe.CounterAtEntry, 1u);
  EXPECT_EQ(smm.CounterAtEntry, 1u);  // one load's global did not count the other's entry
  EXPECT_NE(dxeCounter, smmCounter);
}

TEST_F(BootTest, SoftwareSmiThroughPortB2ChangesTheCallersRegisters) {
  BootPlan plan;
  plan.drivers = {{"SampleSwSmi", DriverKind::Smm}};
  HOST_SMI_REGISTERS regs{};
  uint64_t smisBefore = 0;
  plan.os = [&](OsHarness& os) {
    smisBefore = os.board.smi_count();
    regs.Rax = 0x5A;
    regs.Rbx = 0x1234;
    regs.Rdx = 0xB2;
    regs.Rsi = 0x5151;
    os.RaiseSmi(SAMPLE_SWSMI_REGISTERS, &regs);
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(board.smi_count(), smisBefore + 1);
  EXPECT_EQ(regs.Rax, 0x1235u);
  EXPECT_EQ(regs.Rcx & 0xFFFFFFFFu, 0xC0FFEEu);
  EXPECT_EQ(regs.Rbx, 0x1234u);
  EXPECT_EQ(regs.Rsi, 0x5151u);  // untouched registers come back as they went
}

TEST_F(BootTest, SmmHandlerRefusesBuffersThatTouchSmram) {
  BootPlan plan;
  plan.drivers = {{"SampleSwSmi", DriverKind::Smm}};
  const uint64_t smBase = board.memory().smram_base();
  const uint64_t smSize = board.memory().smram_size();
  struct Case {
    const char* name;
    uint64_t address;  // 0: a buffer outside SMRAM the test allocates
    uint64_t length;
    uint64_t result;   // RAX: 0 served, 1 refused
  };
  const Case cases[] = {
      {"outside", 0, 16, 0},
      {"inside SMRAM", smBase + 0x1000, 16, 1},
      {"straddles the start", smBase - 8, 16, 1},
      {"last byte of SMRAM", smBase + smSize - 1, 1, 1},
      {"straddles the end", smBase + smSize - 8, 16, 1},
      {"wraps around", 0xFFFFFFFFFFFFFFF0ull, 0x20, 1},
      {"empty", 0, 0, 1},
  };
  std::vector<uint64_t> results;
  std::vector<uint8_t> smramBefore;
  plan.os = [&](OsHarness& os) {
    auto* sm = static_cast<uint8_t*>(board.memory().PhysicalToPointer(smBase, smSize));
    smramBefore.assign(sm, sm + smSize);
    for (const auto& c : cases) {
      uint64_t address = c.address;
      if (address == 0) {
        ASSERT_EQ(board.allocator().AllocatePool(board::kEfiRuntimeServicesData, 64, &address), EFI_SUCCESS);
      }
      HOST_SMI_REGISTERS regs{};
      regs.Rax = 0xFFFF;
      regs.Rbx = address;
      regs.Rcx = c.length;
      os.RaiseSmi(SAMPLE_SWSMI_BUFFER, &regs);
      results.push_back(regs.Rax);
      if (c.result == 0 && c.length != 0) {
        auto* bytes = static_cast<uint8_t*>(board.memory().PhysicalToPointer(address, c.length));
        EXPECT_EQ(bytes[0], 0xA0) << c.name;
        EXPECT_EQ(bytes[c.length - 1], 0xA0 + c.length - 1) << c.name;
      }
    }
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], cases[i].result) << cases[i].name;
  auto* sm = static_cast<uint8_t*>(board.memory().PhysicalToPointer(smBase, smSize));
  EXPECT_EQ(std::memcmp(sm, smramBefore.data(), smSize), 0) << "SMRAM changed by a refused request";
}

class RuntimeConversion : public BootTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RuntimeConversion, KeptPointerMovesByTheVirtualOffset) {
  BootPlan plan;
  plan.drivers = {{"SampleRuntimeDxe", DriverKind::Runtime}};
  plan.virtualOffset = GetParam();
  SAMPLE_RUNTIME_PROTOCOL* info = nullptr;  // valid while the boot runs
  void* after = nullptr;
  void* before = nullptr;
  bool converted = false;
  plan.afterDxe = [&](BootContext& ctx) {
    void* iface = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kRuntime, nullptr, &iface), EFI_SUCCESS);
    info = static_cast<SAMPLE_RUNTIME_PROTOCOL*>(iface);
    EXPECT_EQ(*info->KeptPointer, info->Before);
  };
  plan.os = [&](OsHarness&) {
    after = *info->KeptPointer;
    before = info->Before;
    converted = info->Converted;
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(converted);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(after), board.memory().PointerToPhysical(before) + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Offsets, RuntimeConversion, ::testing::Values(0ull, 0xFFFF800000000000ull, 0x40000000ull));

TEST_F(BootTest, ResetThroughCf9DuringDxeRestartsWithPersistentStateKept) {
  BootPlan plan;
  plan.drivers = {{"SampleResetDxe"}};
  auto records = runner.Run(plan, 4);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[0].outcome.is_reset()) << records[0].outcome.message;
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kFull);
  EXPECT_EQ(records[0].lastPhase, "DXE");
  ASSERT_TRUE(records[1].outcome.completed()) << records[1].outcome.message;
  // Variables in the non-volatile store survive; volatile ones do not.
  const auto* boots = runner.Variables().Find(u"SampleBoots", kVendor);
  ASSERT_NE(boots, nullptr);
  UINT32 count = 0;
  std::memcpy(&count, boots->data.data(), sizeof count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(runner.Variables().Find(u"SampleScratch", kVendor), nullptr);
  // CMOS and FPGA registers keep what the first boot wrote.
  EXPECT_EQ(board.cmos().standard(0x40), 0xA5);
  EXPECT_EQ(board.fpga().Peek(0x20A, 1), 0x3Cu);
  ASSERT_FALSE(board.reset_history().empty());
  EXPECT_EQ(board.reset_history().back().kind, board::ResetKind::kFull);
}

TEST_F(BootTest, ResetLoopStopsAtTheBootBound) {
  loader.Register("AlwaysReset", [this](void*, void*) -> EFI_STATUS {
    board.host_bridge()->IoWrite(0xCF9, 1, 0x06);
    return EFI_SUCCESS;
  });
  BootPlan plan;
  plan.drivers = {{"AlwaysReset"}};
  auto records = runner.Run(plan, 3);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_TRUE(r.outcome.is_reset());
    EXPECT_EQ(r.outcome.reset, board::ResetKind::kCold);
  }
}

TEST_F(BootTest, ResetSystemFromTheOperatingSystemStartsTheNextBoot) {
  BootPlan plan;
  int osRuns = 0;
  plan.os = [&](OsHarness& os) {
    if (++osRuns == 1) os.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  };
  auto records = runner.Run(plan, 4);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].lastPhase, "RT");
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kWarm);
  EXPECT_TRUE(records[1].outcome.completed());
}

TEST_F(BootTest, DriversWaitForTheirDependenciesAndUnmetOnesAreReported) {
  const EFI_GUID late = MakeGuid(77);
  const EFI_GUID never = MakeGuid(78);
  std::vector<std::string> order;
  static EFI_GUID lateCopy;
  lateCopy = late;
  loader.Register("NeedsLate", [&](void*, void*) -> EFI_STATUS {
    order.push_back("NeedsLate");
    return EFI_SUCCESS;
  });
  loader.Register("ProvidesLate", [&](void*, void* st) -> EFI_STATUS {
    order.push_back("ProvidesLate");
    EFI_HANDLE h = nullptr;
    static int iface;
    return static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices->InstallProtocolInterface(&h, &lateCopy, EFI_NATIVE_INTERFACE, &iface);
  });
  loader.Register("NeedsNever", [&](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  BootPlan plan;
  plan.drivers = {{"NeedsLate", DriverKind::Dxe, DepexAll({late})},
                  {"ProvidesLate"},
                  {"NeedsNever", DriverKind::Dxe, DepexAll({never})}};
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed());
  EXPECT_EQ(order, (std::vector<std::string>{"ProvidesLate", "NeedsLate"}));
  EXPECT_EQ(records[0].dxeNotDispatched, (std::vector<std::string>{"NeedsNever"}));
}

TEST_F(BootTest, DriverThatFailsIsReportedAndTheBootGoesOn) {
  loader.Register("Fails", [](void*, void*) -> EFI_STATUS { return EFI_UNSUPPORTED; });
  BootPlan plan;
  plan.drivers = {{"Fails"}, {"NoSuchImage"}, {"SampleHobDxe"}};
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed());
  ASSERT_EQ(records[0].dxeFailed.size(), 2u);
  EXPECT_EQ(records[0].dxeFailed[0], (std::pair<std::string, EFI_STATUS>{"Fails", EFI_UNSUPPORTED}));
  EXPECT_EQ(records[0].dxeFailed[1].first, "NoSuchImage");
}

TEST_F(BootTest, BdsStandInSignalsItsMilestonesInOrderAndLocksSmm) {
  static std::vector<std::string> log;
  log.clear();
  loader.Register("Watcher", [](void*, void* st) -> EFI_STATUS {
    auto* bs = static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices;
    auto note = [](EFI_EVENT, VOID* what) { log.push_back(static_cast<const char*>(what)); };
    EFI_EVENT e;
    static EFI_GUID endOfDxe = kEndOfDxeGroup, ready = kReadyToBootGroup;
    bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, note, (VOID*)"end of dxe", &endOfDxe, &e);
    bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, note, (VOID*)"ready to boot", &ready, &e);
    bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, note, (VOID*)"exit boot services", &e);
    bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, note, (VOID*)"virtual address change", &e);
    return EFI_SUCCESS;
  });
  BootPlan plan;
  plan.drivers = {{"Watcher"}};
  bool locked = false, endOfDxeInSmm = false;
  plan.readyToBoot = [&](BootContext& ctx) {
    locked = ctx.smm->Locked() && board.memory().smram_state() == board::SmramState::kLocked;
    EFI_GUID g = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
    std::vector<EFI_HANDLE> found;
    endOfDxeInSmm = !EFI_ERROR(ctx.smm->Handles().Locate(ByProtocol, &g, nullptr, &found));
  };
  plan.os = [](OsHarness&) { log.push_back("os"); };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(log, (std::vector<std::string>{"end of dxe", "ready to boot", "exit boot services", "virtual address change", "os"}));
  EXPECT_TRUE(locked);
  EXPECT_TRUE(endOfDxeInSmm);
  EXPECT_EQ(records[0].lastPhase, "RT");
}

}  // namespace
}  // namespace cores::test
