// PEI core: notification order, dependency expressions, HOBs, the memory
// transition, shadowing and the services the core offers itself.
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <cstring>

#include "CoreTestSupport.h"
#include "cores/HandleDatabase.h"
#include "cores/PcdPpi.h"
#include "cores/PeiCore.h"

namespace cores::test {
namespace {

// The log of one test and the PPIs and notifies its PEIMs use. PEIMs are
// registered entries: plain functions with the PEIM signature.
std::vector<std::string> gLog;
// The expected log lines show these GUIDs by the low byte of Data1, which matches the number
// passed to MakeGuid.
EFI_GUID gPpiA = MakeGuid(1);
EFI_GUID gPpiB = MakeGuid(2);
EFI_GUID gPpiC = MakeGuid(3);
// Its address serves as the interface of PPIs A and B, so NotifyLog can recognise it by pointer.
int gPpiValue = 7;

// Logs which kind of notify fired and for which PPI, and marks the line if the interface handed
// over is not the installed one.
EFI_STATUS EFIAPI NotifyLog(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* n, VOID* ppi) {
  const bool callback = (n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
  gLog.push_back(std::string(callback ? "callback " : "dispatch ") + std::to_string(n->Guid->Data1 & 0xFF) +
                 (ppi == &gPpiValue ? "" : " (wrong ppi)"));
  return EFI_SUCCESS;
}

// Kept in static storage because the core refers to the caller's descriptor instead of a copy:
// LocatePpi returns the descriptor's own address.
EFI_PEI_PPI_DESCRIPTOR gInstallA = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiA, &gPpiValue};
EFI_PEI_PPI_DESCRIPTOR gInstallB = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiB, &gPpiValue};
// The dispatch notify is listed first on purpose of contrast: the callback still has to fire
// first, so the kind decides and not the place in the list.
EFI_PEI_NOTIFY_DESCRIPTOR gNotifyOnA[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &gPpiA, NotifyLog},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiA, NotifyLog},
};
EFI_PEI_NOTIFY_DESCRIPTOR gNotifyOnB[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gPpiB, NotifyLog},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiB, NotifyLog},
};

EFI_STATUS Registrar(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  gLog.push_back("Registrar");
  return (*ps)->NotifyPpi(ps, gNotifyOnA);
}
// Logs before and after the install, so a test can see whether a notify ran inside the call or
// after the PEIM returned.
EFI_STATUS InstallsA(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  gLog.push_back("InstallsA in");
  EFI_STATUS s = (*ps)->InstallPpi(ps, &gInstallA);
  gLog.push_back("InstallsA out");
  return s;
}
EFI_STATUS InstallsB(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  gLog.push_back("InstallsB");
  return (*ps)->InstallPpi(ps, &gInstallB);
}
// The same bracketing around NotifyPpi, for a PPI that is already there.
EFI_STATUS LateRegistrar(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  gLog.push_back("LateRegistrar in");
  EFI_STATUS s = (*ps)->NotifyPpi(ps, gNotifyOnB);
  gLog.push_back("LateRegistrar out");
  return s;
}

// Clears the log and registers the shared PEIMs under the names the dispatch lists use. Each test
// builds its own PeiCore, because config is handed over at construction and has to be changed
// before that.
struct PeiTest : BoardFixture {
  void SetUp() override {
    gLog.clear();
    loader.Register("Registrar", Registrar);
    loader.Register("InstallsA", InstallsA);
    loader.Register("InstallsB", InstallsB);
    loader.Register("LateRegistrar", LateRegistrar);
  }
  PeiConfig config;
};

TEST_F(PeiTest, CallbackRunsInsideTheInstallAndDispatchAfterThePeimReturns) {
  PeiCore pei(Pei(), config);
  auto result = pei.Dispatch({{"Registrar"}, {"InstallsA"}});
  EXPECT_EQ(gLog, (std::vector<std::string>{"Registrar", "InstallsA in", "callback 1", "InstallsA out", "dispatch 1"}));
  EXPECT_EQ(result.dispatched, (std::vector<std::string>{"Registrar", "InstallsA"}));
}

TEST_F(PeiTest, NotifiesForAnAlreadyInstalledPpiFireToo) {
  PeiCore pei(Pei(), config);
  pei.Dispatch({{"InstallsB"}, {"LateRegistrar"}});
  // The callback runs inside NotifyPpi, the dispatch notify after the PEIM.
  EXPECT_EQ(gLog, (std::vector<std::string>{"InstallsB", "LateRegistrar in", "callback 2", "LateRegistrar out", "dispatch 2"}));
}

TEST_F(PeiTest, DependencyExpressionsOrderTheDispatch) {
  PeiCore pei(Pei(), config);
  // On the first pass NeedsNotC runs, as C is absent, then InstallsB and InstallsA. Only after
  // that can NeedsAandB and NeedsAorC run, on a later pass and in list order. Nothing installs C,
  // so NeedsC ends up among those not dispatched.
  std::vector<PeimItem> list = {
      {"NeedsAandB", DepexAll({gPpiA, gPpiB})},
      {"NeedsAorC", DepexAny({gPpiA, gPpiC})},
      {"NeedsNotC", {{DepexToken::Push, gPpiC}, {DepexToken::Not, {}}}},
      {"NeedsC", DepexAll({gPpiC})},
      {"InstallsB"},
      {"InstallsA"},
  };
  for (const char* name : {"NeedsAandB", "NeedsAorC", "NeedsNotC", "NeedsC"}) {
    // The lambda keeps its own copy of the name, since it runs long after this loop has moved on.
    std::string n = name;
    loader.Register(n, [n](void*, void*) -> EFI_STATUS {
      gLog.push_back(n);
      return EFI_SUCCESS;
    });
  }
  auto result = pei.Dispatch(list);
  EXPECT_EQ(result.dispatched,
            (std::vector<std::string>{"NeedsNotC", "InstallsB", "InstallsA", "NeedsAandB", "NeedsAorC"}));
  EXPECT_EQ(result.notDispatched, (std::vector<std::string>{"NeedsC"}));
}

TEST(Depex, MalformedExpressionsAreNeverSatisfied) {
  // Reports every PPI as present, so a false result can only come from the expression itself.
  auto yes = [](const EFI_GUID&) { return true; };
  EXPECT_TRUE(EvaluateDepex({}, yes));
  EXPECT_TRUE(EvaluateDepex({{DepexToken::True, {}}}, yes));
  // Expressions are evaluated on a stack with operands first: an operator with too few operands
  // fails, and exactly one result must be left. An empty expression counts as satisfied.
  EXPECT_FALSE(EvaluateDepex({{DepexToken::And, {}}}, yes));
  EXPECT_FALSE(EvaluateDepex({{DepexToken::Not, {}}}, yes));
  EXPECT_FALSE(EvaluateDepex({{DepexToken::True, {}}, {DepexToken::True, {}}}, yes));  // two results left
  EXPECT_FALSE(EvaluateDepex({{DepexToken::False, {}}}, yes));
}

TEST_F(PeiTest, DescriptorListsAreCheckedBeforeAnythingIsTaken) {
  PeiCore pei(Pei(), config);
  // The first entry is valid and the second is a notify descriptor, which does not belong in an
  // install list. The core has to check the whole list before it takes the first.
  EFI_PEI_PPI_DESCRIPTOR bad[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPpiA, &gPpiValue},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiB, &gPpiValue},
  };
  EXPECT_EQ(pei.InstallPpi(bad), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(pei.IsPpiPresent(gPpiA));  // nothing of a bad list is kept
  EFI_PEI_PPI_DESCRIPTOR noGuid = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, nullptr, nullptr};
  EXPECT_EQ(pei.InstallPpi(&noGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pei.InstallPpi(nullptr), EFI_INVALID_PARAMETER);
  // A list whose terminator is missing is refused instead of read past its end.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> endless(300, {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPpiC, &gPpiValue});
  // None of the 300 entries carries the terminate flag, so the core must give up at a limit of its
  // own.
  EXPECT_EQ(pei.InstallPpi(endless.data()), EFI_INVALID_PARAMETER);
  // The opposite mix: a PPI descriptor passed to NotifyPpi.
  EFI_PEI_NOTIFY_DESCRIPTOR notPpiType = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiA, NotifyLog};
  EXPECT_EQ(pei.NotifyPpi(&notPpiType), EFI_INVALID_PARAMETER);
}

TEST_F(PeiTest, LocateFindsInstancesInInstallOrderAndReinstallReplaces) {
  PeiCore pei(Pei(), config);
  int first = 1, second = 2, third = 3;
  EFI_PEI_PPI_DESCRIPTOR two[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPpiC, &first},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiC, &second},
  };
  ASSERT_EQ(pei.InstallPpi(two), EFI_SUCCESS);
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* desc = nullptr;
  // Instance numbers count the descriptors with the same GUID from 0. The descriptor result is
  // optional, and the later calls pass null for it.
  ASSERT_EQ(pei.LocatePpi(&gPpiC, 0, &desc, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ(desc, &two[0]);
  ASSERT_EQ(pei.LocatePpi(&gPpiC, 1, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ(pei.LocatePpi(&gPpiC, 2, nullptr, &ppi), EFI_NOT_FOUND);

  // A lambda without captures converts to the plain function pointer the descriptor needs.
  EFI_PEI_NOTIFY_DESCRIPTOR onC = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiC,
                                   [](EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* p) -> EFI_STATUS {
                                     gLog.push_back("notified " + std::to_string(*static_cast<int*>(p)));
                                     return EFI_SUCCESS;
                                   }};
  ASSERT_EQ(pei.NotifyPpi(&onC), EFI_SUCCESS);
  // Registering already fired for the instances present, so the log is emptied to leave only what
  // the reinstall causes.
  gLog.clear();
  EFI_PEI_PPI_DESCRIPTOR replacement = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiC, &third};
  ASSERT_EQ(pei.ReInstallPpi(&two[0], &replacement), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"notified 3"}));
  // The replacement takes over the old descriptor's place in the order, so it is instance 0 and
  // not the last one.
  ASSERT_EQ(pei.LocatePpi(&gPpiC, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &third);
  // The descriptor was replaced and is no longer in the database.
  EXPECT_EQ(pei.ReInstallPpi(&two[0], &replacement), EFI_NOT_FOUND);
}

// Walks a HOB list and returns the HOBs by type.
std::vector<EFI_HOB_GENERIC_HEADER*> Hobs(void* list) {
  std::vector<EFI_HOB_GENERIC_HEADER*> out;
  auto* p = static_cast<uint8_t*>(list);
  while (true) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p);
    // Stored before the end check, so the last element is the end marker, which the handoff test
    // relies on.
    out.push_back(h);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (h->HobLength == 0 || out.size() > 10000) ADD_FAILURE() << "broken HOB list";
    p += h->HobLength;
  }
  return out;
}

TEST_F(PeiTest, HobsAreEightByteAlignedAndDescribeMemoryAndSmram) {
  PeiCore pei(Pei(), config);
  auto* odd = pei.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 27);
  ASSERT_NE(odd, nullptr);
  // 27 is rounded up to the next multiple of 8, which keeps the following HOB aligned.
  EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(odd)->HobLength, 32);
  // Returns the data area behind the header, where the caller writes its bytes. They are written
  // before memory is found, so finding them later shows they survived the move.
  void* data = pei.BuildGuidHob(gPpiA, 5);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, "abcde", 5);
  EXPECT_EQ(pei.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 4), nullptr);  // shorter than a header
  // Even an empty list takes the core through memory discovery. The HOB list is fetched after it
  // because the list has moved.
  pei.Dispatch({});
  ASSERT_TRUE(pei.MemoryDiscovered());
  auto hobs = Hobs(pei.HobList());
  ASSERT_EQ(hobs.front()->HobType, EFI_HOB_TYPE_HANDOFF);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs.front());
  // The handoff HOB gives the address of the end marker itself, not the byte after it.
  EXPECT_EQ(phit->EfiEndOfHobList, board.memory().PointerToPhysical(hobs.back()));
  EXPECT_EQ(phit->EfiMemoryBottom, board.memory().PointerToPhysical(phit));
  bool guidFound = false, smramHob = false, reserved = false, cpu = false;
  for (auto* h : hobs) {
    EXPECT_EQ(board.memory().PointerToPhysical(h) % 8, 0u);
    EXPECT_EQ(h->HobLength % 8, 0u);
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
      // One header past g is the start of the payload.
      if (GuidEqual(g->Name, gPpiA)) guidFound = std::memcmp(g + 1, "abcde", 5) == 0;
      if (GuidEqual(g->Name, kSmramReserveHobGuid)) {
        // The reserve HOB must name a single region that matches the board's SMRAM in both start
        // and size.
        auto* block = reinterpret_cast<SmramHobBlock*>(g + 1);
        smramHob = block->NumberOfSmmReservedRegions == 1 &&
                   block->Descriptor[0].PhysicalStart == board.memory().smram_base() &&
                   block->Descriptor[0].PhysicalSize == board.memory().smram_size();
      }
    }
    if (h->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto* r = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
      if (r->ResourceType == EFI_RESOURCE_MEMORY_RESERVED && r->PhysicalStart == board.memory().smram_base()) reserved = true;
    }
    // The size is a number of address bits; 36 bits cover 64 GiB.
    if (h->HobType == EFI_HOB_TYPE_CPU) cpu = reinterpret_cast<EFI_HOB_CPU*>(h)->SizeOfMemorySpace == 36;
  }
  EXPECT_TRUE(guidFound);
  EXPECT_TRUE(smramHob);
  EXPECT_TRUE(reserved);
  EXPECT_TRUE(cpu);
}

// The core describes the processor and lists its volumes once, at its first
// dispatch; a later dispatch (the same core called again) adds no second CPU
// HOB or volume HOB, whether or not any volume could be listed.
struct RepeatedDispatchCase {
  const char* name;
  bool unreadableVolume;  // a volume HOB for memory that holds no volume
};

struct PeiRepeatedDispatch : PeiTest, ::testing::WithParamInterface<RepeatedDispatchCase> {};

TEST_P(PeiRepeatedDispatch, BuildsTheCpuAndVolumeHobsOnce) {
  // Must be set before the core is built, as the core takes its configuration then.
  if (GetParam().unreadableVolume) config.firmwareVolumes.push_back({0x100000, 0x10000});
  PeiCore pei(Pei(), config);
  pei.Dispatch({{"InstallsA"}});
  // Goes to the same core, so whatever the first dispatch described must not be described again.
  pei.Dispatch({{"InstallsB"}});
  size_t cpuHobs = 0, volumeHobs = 0;
  for (auto* h : Hobs(pei.HobList())) {
    if (h->HobType == EFI_HOB_TYPE_CPU) ++cpuHobs;
    if (h->HobType == EFI_HOB_TYPE_FV) ++volumeHobs;
  }
  EXPECT_EQ(cpuHobs, 1u);
  // The volume HOB comes from the configured range, so there is one even though no volume can be
  // read there.
  EXPECT_EQ(volumeHobs, GetParam().unreadableVolume ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PeiRepeatedDispatch,
                         ::testing::Values(RepeatedDispatchCase{"NoVolumes", false},
                                           RepeatedDispatchCase{"UnreadableVolume", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeiTest, HeapFullIsReportedNotOverrun) {
  // 8 KiB would hold eight HOBs of 0x400 bytes only if nothing else were in the heap. The handoff
  // HOB and other data are, so fewer than eight fit.
  config.temporaryRamSize = 0x2000;
  PeiCore pei(Pei(), config);
  int made = 0;
  while (pei.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x400) != nullptr) ++made;
  EXPECT_GT(made, 3);
  EXPECT_LT(made, 8);
  void* buffer = nullptr;
  // Pool memory comes from the same heap, so it runs out as well, and the caller's pointer is left
  // null.
  EXPECT_EQ(pei.AllocatePool(0x400, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
}

// A PEIM that keeps its PPI descriptor in the heap; the memory transition
// moves the heap and must fix the database up.
EFI_STATUS HeapPpi(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** ps) {
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  // One allocation holds the descriptor and, right behind it, the value its PPI pointer refers to,
  // so both move together.
  EFI_STATUS s = (*ps)->AllocatePool(ps, sizeof *d + sizeof(UINT32), reinterpret_cast<VOID**>(&d));
  if (EFI_ERROR(s)) return s;
  auto* value = reinterpret_cast<UINT32*>(d + 1);
  *value = 0xFEEDu;
  d->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  // Points to a global outside the heap, so the move must leave this pointer as it is.
  d->Guid = &gPpiB;
  // Points into the heap, so this one has to be adjusted when the heap moves.
  d->Ppi = value;
  return (*ps)->InstallPpi(ps, d);
}

TEST_F(PeiTest, MemoryTransitionMovesTheHeapAndPoisonsTheOldOne) {
  loader.Register("HeapPpi", HeapPpi);
  void* before = nullptr;
  void* oldValue = nullptr;
  // Records the HOB list and the PPI address as they are before the move, for comparison
  // afterwards.
  loader.Register("Probe", [&](void*, void* ps) -> EFI_STATUS {
    auto** s = static_cast<const EFI_PEI_SERVICES**>(ps);
    (*s)->GetHobList(s, &before);
    return (*s)->LocatePpi(s, &gPpiB, 0, nullptr, &oldValue);
  });
  // Discovery is held back until Probe has returned, so that both PEIMs run on the temporary heap.
  config.discovery = PeiConfig::Discovery::AfterPeim;
  config.discoverAfter = "Probe";
  PeiCore pei(Pei(), config);
  pei.Dispatch({{"HeapPpi"}, {"Probe"}});
  ASSERT_TRUE(pei.MemoryDiscovered());
  EXPECT_NE(pei.HobList(), before);
  void* ppi = nullptr;
  ASSERT_EQ(pei.LocatePpi(&gPpiB, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_NE(ppi, oldValue);
  EXPECT_EQ(*static_cast<UINT32*>(ppi), 0xFEEDu);
  // The old heap is overwritten with a fill byte, so code that keeps a stale pointer reads
  // 0xAFAFAFAF instead of data that still looks right.
  EXPECT_EQ(*static_cast<UINT32*>(oldValue), 0xAFAFAFAFu) << "old heap not poisoned";
  EFI_GUID discovered = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
  // The core installs this PPI itself to announce permanent memory.
  EXPECT_TRUE(pei.IsPpiPresent(discovered));
}

int gShadowEntries = 0;
// Runs twice: the first call registers and gets success, and the second, after memory is found, is
// told it has already started. The status is how a PEIM knows which run it is in.
EFI_STATUS ShadowPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** ps) {
  ++gShadowEntries;
  EFI_STATUS s = (*ps)->RegisterForShadow(file);
  gLog.push_back(s == EFI_SUCCESS ? "pre-memory" : s == EFI_ALREADY_STARTED ? "in memory" : "error");
  return EFI_SUCCESS;
}

TEST_F(PeiTest, PeimsThatRegisterForShadowRunAgainAfterMemory) {
  // The counter is global, so it is reset for repeated runs in one process.
  gShadowEntries = 0;
  loader.Register("ShadowPeim", ShadowPeim);
  PeiCore pei(Pei(), config);
  auto result = pei.Dispatch({{"ShadowPeim"}, {"InstallsA"}});
  EXPECT_EQ(gShadowEntries, 2);
  // The second run comes after InstallsA, so the rest of the list is finished before the PEIM is
  // entered again.
  EXPECT_EQ(gLog, (std::vector<std::string>{"pre-memory", "InstallsA in", "InstallsA out", "in memory"}));
  EXPECT_EQ(result.dispatched.back(), "ShadowPeim (shadow)");
}

TEST_F(PeiTest, PeimCanInstallMemoryItself) {
  // The core finds no memory by itself in this mode; a PEIM has to install it.
  config.discovery = PeiConfig::Discovery::ByPeimOnly;
  PeiCore pei(Pei(), config);
  uint64_t base = 0;
  // Allocating and freeing 256 pages is a way to learn a free range of 1 MiB. The variable goes in
  // as the upper limit and comes back as the base.
  ASSERT_EQ(board.allocator().AllocatePages(board::kAllocateMaxAddress, board::kEfiBootServicesData, 256, &(base = 0x7FFFFFFF)),
            EFI_SUCCESS);
  // Given back so that the range is free when the PEIM installs it.
  ASSERT_EQ(board.allocator().FreePages(base, 256), EFI_SUCCESS);
  loader.Register("MemoryInit", [base](void*, void* ps) -> EFI_STATUS {
    auto** s = static_cast<const EFI_PEI_SERVICES**>(ps);
    EFI_STATUS first = (*s)->InstallPeiMemory(s, base, 256 * EFI_PAGE_SIZE);
    // A second install must be refused. Both statuses are folded into the PEIM's own result, which
    // the test sees through the failed list.
    EFI_STATUS second = (*s)->InstallPeiMemory(s, base, 256 * EFI_PAGE_SIZE);
    return first == EFI_SUCCESS && second == EFI_ALREADY_STARTED ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  });
  auto result = pei.Dispatch({{"MemoryInit"}});
  EXPECT_TRUE(result.failed.empty());
  ASSERT_TRUE(pei.MemoryDiscovered());
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(pei.HobList());
  EXPECT_EQ(phit->EfiMemoryBottom, base);
  EXPECT_EQ(phit->EfiMemoryTop, base + 256 * EFI_PAGE_SIZE);
}

TEST_F(PeiTest, BootModeStatusCodesVariablesAndPcds) {
  // Set before the core is built; SetBootMode changes the mode later through the services.
  config.bootMode = BOOT_IN_RECOVERY_MODE;
  const EFI_GUID vendor = MakeGuid(9);
  variables.Preload(u"Setup", vendor, kVarNonVolatile | kVarBootService, {1, 2, 3});
  pcd.Define({kDynamicTokenSpace, 5, PcdType::Uint32, 0x1234});
  PeiCore pei(Pei(), config);
  const auto** ps = pei.Services();
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ((*ps)->GetBootMode(ps, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  ASSERT_EQ((*ps)->SetBootMode(ps, BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(pei.BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));

  ASSERT_EQ((*ps)->ReportStatusCode(ps, EFI_PROGRESS_CODE, 0x03020001, 0, &gPpiA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(statusCodes.Records().size(), 1u);
  EXPECT_EQ(statusCodes.Records()[0].value, 0x03020001u);
  // The core adds the phase; the caller does not pass it.
  EXPECT_EQ(statusCodes.Records()[0].phase, Phase::Pei);

  EFI_GUID roGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* ro = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &roGuid, 0, nullptr, reinterpret_cast<VOID**>(&ro)), EFI_SUCCESS);
  UINT8 data[8] = {};
  // One byte is too little for the three preloaded, so the call reports 3 and the next call uses
  // that size.
  UINTN size = 1;
  EXPECT_EQ(ro->GetVariable(ro, u"Setup", &vendor, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(ro->GetVariable(ro, u"Setup", &vendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[2], 3);

  PCD_PPI* pcdPpi = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &kPcdPpiGuid, 0, nullptr, reinterpret_cast<VOID**>(&pcdPpi)), EFI_SUCCESS);
  EXPECT_EQ(pcdPpi->Get32(5), 0x1234u);
  EXPECT_EQ(pcdPpi->Set32(5, 0x99), EFI_SUCCESS);
  // The write through the PPI is visible in the fixture's database, so both work on the same data.
  EXPECT_EQ(pcd.Get(kDynamicTokenSpace, 5, PcdType::Uint32), 0x99u);
}

TEST_F(PeiTest, ResetSystemUnwindsThePhase) {
  loader.Register("Resets", [](void*, void* ps) -> EFI_STATUS {
    auto** s = static_cast<const EFI_PEI_SERVICES**>(ps);
    (*s)->ResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    // Not reached, since the reset leaves the whole phase instead of returning to the PEIM.
    return EFI_SUCCESS;
  });
  // RunPhase turns the reset into an outcome. The core is built inside it, so it is also destroyed
  // when the phase is left.
  auto outcome = board.RunPhase([&] {
    PeiCore pei(Pei(), config);
    pei.Dispatch({{"Resets"}, {"InstallsA"}});
  });
  ASSERT_TRUE(outcome.is_reset());
  EXPECT_EQ(outcome.reset, board::ResetKind::kWarm);
  // The PEIM after the reset must not have started.
  EXPECT_TRUE(std::find(gLog.begin(), gLog.end(), "InstallsA in") == gLog.end());
}

TEST_F(PeiTest, CpuIoAndPciConfigurationReachTheBoard) {
  PeiCore pei(Pei(), config);
  const auto** ps = pei.Services();
  (*ps)->CpuIo->IoWrite8(ps, (*ps)->CpuIo, 0x80, 0x42);
  // Port 0x80 takes the POST codes, so the written byte has to show up there.
  EXPECT_EQ(board.post_codes().last(), 0x42);
  UINT32 id = 0;
  ASSERT_EQ((*ps)->PciCfg->Read(ps, (*ps)->PciCfg, EfiPeiPciCfgWidthUint32, EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 0), &id),
            EFI_SUCCESS);
  // The read through the PPI must equal the board's own view of bus 0, device 31, function 0.
  EXPECT_EQ(id, static_cast<UINT32>(board.PciRead(0, 31, 0, 0, 4)));
  // The low half of the first configuration dword is the vendor ID.
  EXPECT_EQ(id & 0xFFFF, 0x8086u);
}

}  // namespace
}  // namespace cores::test
