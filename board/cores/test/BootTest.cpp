// Board boots of the sample modules: what one phase leaves for the next, two
// instances of one driver, software SMIs with registers, the SMRAM buffer
// check, runtime pointer conversion and a reset in the middle of DXE.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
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

// Member order matters: the loader takes the board's host bridge and the runner takes both, so the
// board must be built first and destroyed last. GoogleTest makes a new fixture for each test, so
// nothing carries over between them.
struct BootTest : ::testing::Test {
  board::Board board;
  ImageLoader loader{CORES_TEST_IMAGE_ROOT, board.host_bridge()};
  BootRunner runner{board, loader};
};

// Follows data across the phase change: the plan's boot mode goes into PEI, and the DXE driver's
// protocol must show it again along with the text and magic. The two hooks look at the cores while
// they exist, and the remaining checks run on copies after Run returns.
TEST_F(BootTest, PeimPpiAndGuidHobReachTheDxeDriver) {
  BootPlan plan;
  plan.pei.bootMode = BOOT_ON_FLASH_UPDATE;
  plan.peims = {{"CoresSamplePpiPeim"}};
  plan.drivers = {{"CoresSampleHobDxe"}};
  bool ppiSeen = false;
  SAMPLE_HOB_READER_PROTOCOL reader{};
  plan.afterPei = [&](BootContext& ctx) {
    void* ppi = nullptr;
    // A failed ASSERT inside a hook leaves just the lambda and not the test. ppiSeen then stays
    // false, and the check after the run reports it.
    ASSERT_EQ(ctx.pei->LocatePpi(&kSamplePpi, 0, nullptr, &ppi), EFI_SUCCESS);
    ppiSeen = static_cast<SAMPLE_PPI*>(ppi)->Magic == SAMPLE_PPI_MAGIC;
  };
  plan.afterDxe = [&](BootContext& ctx) {
    void* iface = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kReader, nullptr, &iface), EFI_SUCCESS);
    // Copied by value so that the later checks do not reach through an interface pointer belonging
    // to a boot that has ended.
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

// One image is loaded as a combined driver, and each core has its own handle database, so the same
// GUID is looked up twice. If the two loads shared their globals, the counter would reach 2 and
// the two Counter addresses would be equal.
TEST_F(BootTest, DxeAndSmmInstancesKeepSeparateModuleGlobals) {
  BootPlan plan;
  plan.drivers = {{"CoresSampleDualDriver", DriverKind::Combined}};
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
    // The counters are read through their pointers here, during the boot. After the run the test
    // compares the addresses alone.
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
  plan.drivers = {{"CoresSampleSwSmi", DriverKind::Smm}};
  HOST_SMI_REGISTERS regs{};
  uint64_t smisBefore = 0;
  plan.os = [&](OsHarness& os) {
    // Sampled just before the SMI, so the later check for one more covers the rest of the run too:
    // a second SMI after this hook would fail it.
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
  // The expected value is one above the 0x1234 passed in RBX, and the 0x5A placed in RAX
  // beforehand must be gone.
  EXPECT_EQ(regs.Rax, 0x1235u);
  // The comparison is limited to the low 32 bits of RCX, so the upper half may hold anything.
  EXPECT_EQ(regs.Rcx & 0xFFFFFFFFu, 0xC0FFEEu);
  EXPECT_EQ(regs.Rbx, 0x1234u);
  EXPECT_EQ(regs.Rsi, 0x5151u);  // untouched registers come back as they went
}

// Sends a table of address and length pairs to one SMI handler and collects the RAX of each
// answer. A refusal must show in RAX and must also leave SMRAM as it was, which the snapshot
// comparison at the end proves.
TEST_F(BootTest, SmmHandlerRefusesBuffersThatTouchSmram) {
  BootPlan plan;
  plan.drivers = {{"CoresSampleSwSmi", DriverKind::Smm}};
  const uint64_t smBase = board.memory().smram_base();
  const uint64_t smSize = board.memory().smram_size();
  struct Case {
    const char* name;
    uint64_t address;  // 0: a buffer outside SMRAM the test allocates
    uint64_t length;
    uint64_t result;   // RAX: 0 served, 1 refused
  };
  // The edges are chosen so that a check of the start address alone is not enough. smBase - 8 with
  // 16 bytes has its last 8 bytes inside, and smBase + smSize - 8 has its first 8 inside.
  // 0xFFFFFFFFFFFFFFF0 + 0x20 overflows to 0x10, so an end computed by plain addition would look
  // like a low address.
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
    // Taken once before the first request, so the comparison after the run covers the whole table,
    // including the request that is served.
    smramBefore.assign(sm, sm + smSize);
    for (const auto& c : cases) {
      uint64_t address = c.address;
      // The "empty" case gets a real buffer as well, so its refusal can come only from the zero
      // length and not from a bad address.
      if (address == 0) {
        ASSERT_EQ(board.allocator().AllocatePool(board::kEfiRuntimeServicesData, 64, &address), EFI_SUCCESS);
      }
      HOST_SMI_REGISTERS regs{};
      // Preset to a value that is neither 0 nor 1, so an SMI that no handler answers cannot pass
      // for a result.
      regs.Rax = 0xFFFF;
      regs.Rbx = address;
      regs.Rcx = c.length;
      os.RaiseSmi(SAMPLE_SWSMI_BUFFER, &regs);
      results.push_back(regs.Rax);
      // A served request must have filled the buffer with a rising pattern from 0xA0. For 16 bytes
      // the last one is 0xA0 + 15 = 0xAF, which shows that the full length was written.
      if (c.result == 0 && c.length != 0) {
        auto* bytes = static_cast<uint8_t*>(board.memory().PhysicalToPointer(address, c.length));
        EXPECT_EQ(bytes[0], 0xA0) << c.name;
        EXPECT_EQ(bytes[c.length - 1], 0xA0 + c.length - 1) << c.name;
      }
    }
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  // If an allocation failed, the hook returned early and results is short. Checking the size first
  // makes that visible instead of letting the loop below pass on fewer cases.
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], cases[i].result) << cases[i].name;
  auto* sm = static_cast<uint8_t*>(board.memory().PhysicalToPointer(smBase, smSize));
  EXPECT_EQ(std::memcmp(sm, smramBefore.data(), smSize), 0) << "SMRAM changed by a refused request";
}

// Joins the board fixture with a parameter, the virtual offset, so the test below runs once for
// each value in the list.
class RuntimeConversion : public BootTest, public ::testing::WithParamInterface<uint64_t> {};

// Reads the same driver structure twice: after DXE, where the kept pointer must still equal its
// original, and in the operating system hook, where it must have been converted.
TEST_P(RuntimeConversion, KeptPointerMovesByTheVirtualOffset) {
  BootPlan plan;
  plan.drivers = {{"CoresSampleRuntimeDxe", DriverKind::Runtime}};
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
    // Copied out here because info points into the running boot and must not be followed once Run
    // returns.
    after = *info->KeptPointer;
    before = info->Before;
    converted = info->Converted;
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(converted);
  // The kept pointer ends up as a board physical address plus the offset and no longer as a host
  // pointer, so the original is translated before the addition. With the offset 0x40000000,
  // physical 0x1000 would have to become 0x40001000.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(after), board.memory().PointerToPhysical(before) + GetParam());
}

// Offset 0 checks that conversion still runs when addresses do not move, the second value is the
// start of the upper half of the x86-64 address space, and the third moves addresses up by 1 GiB.
INSTANTIATE_TEST_SUITE_P(Offsets, RuntimeConversion, ::testing::Values(0ull, 0xFFFF800000000000ull, 0x40000000ull));

// The first boot ends in a reset and the second completes, and then the test looks at what is left
// in the runner's variables, the CMOS and the FPGA registers.
TEST_F(BootTest, ResetThroughCf9DuringDxeRestartsWithPersistentStateKept) {
  BootPlan plan;
  plan.drivers = {{"CoresSampleResetDxe"}};
  // Up to four boots are allowed, so finding exactly two shows that the run ended because a boot
  // completed and not because the bound was reached.
  auto records = runner.Run(plan, 4);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[0].outcome.is_reset()) << records[0].outcome.message;
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kFull);
  EXPECT_TRUE(records[1].statusCodes.empty());
  EXPECT_EQ(records[0].lastPhase, "DXE");
  ASSERT_TRUE(records[1].outcome.completed()) << records[1].outcome.message;
  // Variables in the non-volatile store survive; volatile ones do not.
  const auto* boots = runner.Variables().Find(u"SampleBoots", kVendor);
  ASSERT_NE(boots, nullptr);
  UINT32 count = 0;
  std::memcpy(&count, boots->data.data(), sizeof count);
  // The value matches the two boots recorded above, so the second boot must have found what the
  // first one stored.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(runner.Variables().Find(u"SampleScratch", kVendor), nullptr);
  // CMOS and FPGA registers keep what the first boot wrote.
  EXPECT_EQ(board.cmos().standard(0x40), 0xA5);
  EXPECT_EQ(board.fpga().Peek(0x20A, 1), 0x3Cu);
  ASSERT_FALSE(board.reset_history().empty());
  EXPECT_EQ(board.reset_history().back().kind, board::ResetKind::kFull);
}

// Board, loader and runner are shared by all the runs, so what one run uses up must be given back
// before the next. The bound of one boot makes records[0] the whole result of a run.
TEST_F(BootTest, RepeatedRunsOnOneBoardStartFromAPowerCycle) {
  BootPlan plan;
  plan.drivers = {{"CoresSampleDualDriver", DriverKind::Combined}};
  for (int i = 0; i < 80; ++i) {  // more runs than RAM holds leaked boots
    auto records = runner.Run(plan, 1);
    ASSERT_TRUE(records[0].outcome.completed()) << "run " << i << ": " << records[0].outcome.message;
  }
}

TEST_F(BootTest, ResetLoopStopsAtTheBootBound) {
  loader.Register("AlwaysReset", [this](void*, void*) -> EFI_STATUS {
    // Port 0xCF9 is the reset control register of PC chipsets. This value must be recorded as a
    // cold reset, while the sample driver in the test above reaches the same port and must be
    // recorded as a full one.
    board.host_bridge()->IoWrite(0xCF9, 1, 0x06);
    return EFI_SUCCESS;
  });
  BootPlan plan;
  plan.drivers = {{"AlwaysReset"}};
  // No boot can complete with this driver in the list, so the bound alone ends the run, and the
  // boots that were cut short still get their records.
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
    // The counter lives outside the boots, so just the first one resets. Without the condition the
    // second boot would reset as well and never complete.
    if (++osRuns == 1) os.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  };
  auto records = runner.Run(plan, 4);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].lastPhase, "RT");
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kWarm);
  EXPECT_TRUE(records[1].outcome.completed());
}

// The list puts NeedsLate ahead of the driver it depends on, so the expected order is the reverse
// of the list. NeedsNever waits for a GUID that nobody installs, and it must be named as not
// dispatched without stopping the boot.
TEST_F(BootTest, DriversWaitForTheirDependenciesAndUnmetOnesAreReported) {
  const EFI_GUID late = MakeGuid(77);
  const EFI_GUID never = MakeGuid(78);
  std::vector<std::string> order;
  // InstallProtocolInterface takes a non-const GUID pointer, which late cannot give. Static
  // storage also keeps the address good after the driver entry returns.
  static EFI_GUID lateCopy;
  lateCopy = late;
  loader.Register("NeedsLate", [&](void*, void*) -> EFI_STATUS {
    order.push_back("NeedsLate");
    return EFI_SUCCESS;
  });
  loader.Register("ProvidesLate", [&](void*, void* st) -> EFI_STATUS {
    order.push_back("ProvidesLate");
    EFI_HANDLE h = nullptr;
    // Its address merely serves as an interface pointer. The dependency asks whether the protocol
    // is present and nothing reads the value.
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
  // One driver returns an error, one has no image at all, and a working one comes last to show
  // that dispatch goes on past both failures.
  plan.drivers = {{"Fails"}, {"NoSuchImage"}, {"CoresSampleHobDxe"}};
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed());
  ASSERT_EQ(records[0].dxeFailed.size(), 2u);
  EXPECT_EQ(records[0].dxeFailed[0], (std::pair<std::string, EFI_STATUS>{"Fails", EFI_UNSUPPORTED}));
  // The test checks the name alone, so the status reported for an absent image is left open.
  EXPECT_EQ(records[0].dxeFailed[1].first, "NoSuchImage");
}

TEST_F(BootTest, ShellVolumeKeysImagesAndVariantPcdsComeFromThePlan) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("cores_boot_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "EFI" / "BOOT");
  static const EFI_GUID space = MakeGuid(200);
  std::vector<std::string> seen;
  loader.Register("ShellStandIn", [&](void* self, void* st) -> EFI_STATUS {
    auto* sys = static_cast<EFI_SYSTEM_TABLE*>(st);
    // A key from the script, the variant's setting, then the tool from the volume.
    EFI_INPUT_KEY key{};
    if (EFI_ERROR(sys->ConIn->ReadKeyStroke(sys->ConIn, &key))) return EFI_NOT_READY;
    seen.push_back(std::string(1, static_cast<char>(key.UnicodeChar)));
    PCD_PROTOCOL* pcd = nullptr;
    if (EFI_ERROR(sys->BootServices->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<VOID**>(&pcd)))) return EFI_NOT_FOUND;
    seen.push_back(std::to_string(pcd->Get32Ex(&space, 1)));
    // A hand-built device path: a media file path node and then the end node. The node length is 4
    // header bytes plus 24 for twelve characters. The name takes ten of them with its terminator,
    // and the rest are zero.
    struct {
      UINT8 type, subType, length[2];
      CHAR16 name[12];
      UINT8 end[4];
    } __attribute__((packed)) path = {0x04, 0x04, {4 + 24, 0}, u"\\Tool.efi", {0x7F, 0xFF, 4, 0}};
    EFI_HANDLE tool = nullptr;
    EFI_STATUS s = sys->BootServices->LoadImage(FALSE, self, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&path), nullptr, 0, &tool);
    if (EFI_ERROR(s)) return s;
    return sys->BootServices->StartImage(tool, nullptr, nullptr);
  });
  loader.Register("Tool", [&](void*, void* st) -> EFI_STATUS {
    auto* sys = static_cast<EFI_SYSTEM_TABLE*>(st);
    sys->ConOut->OutputString(sys->ConOut, (CHAR16*)u"tool ran\r\n");
    seen.push_back("tool");
    return EFI_SUCCESS;
  });
  BootPlan plan;
  plan.shellVolume = dir;
  plan.keys.push_back(u'k');
  plan.pcds = {{space, 1, PcdType::Uint32, 1}};
  // Three values compete for the same token: 1 from the general list, 11 for variant 1 and 22 for
  // variant 2. Reading 11 proves both that the variant's list wins over the general one and that
  // the right variant was picked.
  plan.variantPcds[1] = {{space, 1, PcdType::Uint32, 11}};
  plan.variantPcds[2] = {{space, 1, PcdType::Uint32, 22}};
  plan.images = {{"Tool", ImageKind::Application, {}, u"\\Tool.efi"}};
  plan.drivers = {{"ShellStandIn", DriverKind::Application}};
  auto records = runner.Run(plan);
  // Removed before the assertions, since a failing ASSERT returns from the test and would leave
  // the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].dxeFailed.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"k", "11", "tool"}));
  EXPECT_NE(records[0].console.find("tool ran"), std::string::npos);
}

TEST_F(BootTest, PlatformSampleImagesRunWithTheStandardLibraries) {
  // The platform layer's own sample modules: entry glue, library
  // constructors, DebugLib output through the bridge, IoLib on the board.
  ImageLoader platformImages(DefaultImageRoot(), board.host_bridge());
  BootRunner platformRunner(board, platformImages);
  // These images are built apart from this test's own, so a missing one skips the test instead of
  // failing it. This happens before anything is booted.
  for (const char* name : {"SamplePei", "SampleDxe", "SampleRuntimeDxe"}) {
    if (!platformImages.Exists(name, 1)) GTEST_SKIP() << "platform sample " << name << " not built";
  }
  BootPlan plan;
  plan.peims = {{"SamplePei"}};
  plan.drivers = {{"SampleDxe"}, {"SampleRuntimeDxe", DriverKind::Runtime}};
  auto records = platformRunner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].pei.failed.empty());
  EXPECT_TRUE(records[0].dxeFailed.empty());
  EXPECT_EQ(records[0].dxeDispatched.size(), 2u);
  const auto codes = board.post_codes().codes();
  // The code is searched for among all those recorded, so other POST codes before or after it do
  // no harm.
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0xA1), codes.end());
}

// Loads three paths from one volume: a file whose bytes equal those of an image in the plan, a
// file with unknown bytes, and a file that does not exist. The expected results keep the last two
// apart, as a load error and as not found.
TEST_F(BootTest, LoadImageFromAFileOnTheShellVolume) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("cores_vol_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> engine = {'M', 'Z', 1, 2, 3};
  const std::vector<uint8_t> stranger = {'M', 'Z', 9, 9, 9};
  std::ofstream(dir / "Engine.efi", std::ios::binary).write(reinterpret_cast<const char*>(engine.data()), engine.size());
  std::ofstream(dir / "Other.efi", std::ios::binary).write(reinterpret_cast<const char*>(stranger.data()), stranger.size());
  std::vector<EFI_STATUS> results;
  UINT64 imageSize = 0;
  bool hasDevicePath = false;
  loader.Register("Engine", [&](void* self, void* st) -> EFI_STATUS {
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    EFI_GUID g = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices->HandleProtocol(self, &g, reinterpret_cast<VOID**>(&li));
    imageSize = li->ImageSize;
    EFI_GUID dpg = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
    VOID* dp = nullptr;
    // The device path installed on the image handle must be the very pointer held in FilePath, not
    // just an equal path, and it must not be empty.
    hasDevicePath = !EFI_ERROR(static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices->HandleProtocol(self, &dpg, &dp)) &&
                    dp == li->FilePath && DevicePathSize(li->FilePath) != 0;
    return EFI_SUCCESS;
  });
  loader.Register("FrontEnd", [&](void* self, void* st) -> EFI_STATUS {
    auto* bs = static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices;
    EFI_GUID fsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, dpGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    EFI_HANDLE volume = nullptr;
    // There is room for a single handle, so LocateHandle succeeds only if the board offers exactly
    // one file system. A second volume would make the buffer too small and end the driver here.
    UINTN size = sizeof volume;
    if (EFI_ERROR(bs->LocateHandle(ByProtocol, &fsGuid, nullptr, &size, &volume))) return EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL* vp = nullptr;
    bs->HandleProtocol(volume, &dpGuid, reinterpret_cast<VOID**>(&vp));
    // Cuts off the 4-byte end node so that a file node can follow the volume's own path. A new end
    // node is added after it.
    const size_t vlen = DevicePathSize(vp) - 4;
    for (const char16_t* name : {u"\\Engine.efi", u"\\Other.efi", u"\\Missing.efi"}) {
      std::vector<uint8_t> path(reinterpret_cast<uint8_t*>(vp), reinterpret_cast<uint8_t*>(vp) + vlen);
      // For the eleven characters of the first name this gives (11 + 1) * 2 = 24, so the node
      // length is 28. The high length byte is fixed at 0, so a name has to stay short enough for
      // the total to fit in one byte.
      const size_t nameBytes = (std::char_traits<char16_t>::length(name) + 1) * 2;
      const uint8_t head[4] = {0x04, 0x04, static_cast<uint8_t>(4 + nameBytes), 0};
      path.insert(path.end(), head, head + 4);
      path.insert(path.end(), reinterpret_cast<const uint8_t*>(name), reinterpret_cast<const uint8_t*>(name) + nameBytes);
      const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
      path.insert(path.end(), end, end + 4);
      EFI_HANDLE image = nullptr;
      EFI_STATUS s = bs->LoadImage(FALSE, self, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0, &image);
      if (!EFI_ERROR(s)) s = bs->StartImage(image, nullptr, nullptr);
      // Failures are recorded and the loop goes on, so all three files are tried and the driver
      // itself still succeeds.
      results.push_back(s);
    }
    return EFI_SUCCESS;
  });
  BootPlan plan;
  plan.shellVolume = dir;
  // The bytes given here are what ties the file on the volume to the registered function:
  // Other.efi differs from them after the first two bytes and must be refused.
  plan.images = {{"Engine", ImageKind::BootDriver, engine}};
  plan.drivers = {{"FrontEnd", DriverKind::Application}};
  auto records = runner.Run(plan);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_LOAD_ERROR, EFI_NOT_FOUND}));
  // The size must be that of the file on the volume, 5 bytes here, although the code that runs is
  // a function inside the test.
  EXPECT_EQ(imageSize, engine.size());
  EXPECT_TRUE(hasDevicePath);
}

TEST_F(BootTest, StandInRegistersItsSmiHandlerFromTheModuleList) {
  // A stand-in written in C++ joins the list as an SMM driver and serves a
  // software SMI with the caller's registers.
  loader.Register("DispatcherStandIn", [](void*, void*) -> EFI_STATUS {
    SmmCore* smm = SmmCore::Active();
    if (smm == nullptr || !smm->InSmm()) return EFI_NOT_READY;
    // The registration status becomes the driver's own, so a refused handler would show up in
    // dxeFailed. The handler captures the core's pointer because it runs later, when the SMI is
    // raised.
    return smm->RegisterHostSwHandler(0xEF, [smm](EFI_HANDLE, const void*, void*, UINTN*) {
      const UINT64 ebx = smm->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX) & 0xFFFFFFFFu;
      const UINT64 ah = (smm->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX) >> 8) & 0xFF;
      // "$V5N" in EBX and function 10h: supported (AL = 0); anything else: AL = 0x86.
      const UINT64 al = ebx == 0x4E355624u && ah == 0x10 ? 0x00 : 0x86;
      const UINT64 rax = smm->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX);
      // Replaces AL and keeps the other bits of RAX. From 0x10FF the supported call gives 0x1000
      // and the other one 0x1086.
      smm->SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX, (rax & ~0xFFull) | al);
      return EFI_SUCCESS;
    });
  });
  BootPlan plan;
  plan.drivers = {{"DispatcherStandIn", DriverKind::Smm}};
  std::vector<UINT64> al;
  plan.os = [&](OsHarness& os) {
    for (UINT32 ebx : {0x4E355624u, 0x12345678u}) {
      HOST_SMI_REGISTERS r{};
      // AH carries the function number 0x10, and AL starts as 0xFF, which is neither of the two
      // possible answers.
      r.Rax = 0x10FF;
      r.Rbx = ebx;
      os.RaiseSmi(0xEF, &r);
      al.push_back(r.Rax);
    }
  };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].dxeFailed.empty());
  EXPECT_EQ(al, (std::vector<UINT64>{0x1000, 0x1086}));
}

TEST_F(BootTest, BdsStandInSignalsItsMilestonesInOrderAndLocksSmm) {
  // Event notifications are plain function pointers, so the lambda below cannot capture and needs
  // a static log. Statics outlive one run of the test, hence the clear before use.
  static std::vector<std::string> log;
  log.clear();
  loader.Register("Watcher", [](void*, void* st) -> EFI_STATUS {
    auto* bs = static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices;
    // One function serves all four events. The context pointer given at creation carries the text
    // to log.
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
    // Looks at both the SMM core's own flag and the board's SMRAM state, at the moment of the
    // hook, so locking at any later point would fail.
    locked = ctx.smm->Locked() && board.memory().smram_state() == board::SmramState::kLocked;
    EFI_GUID g = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
    std::vector<EFI_HANDLE> found;
    endOfDxeInSmm = !EFI_ERROR(ctx.smm->Handles().Locate(ByProtocol, &g, nullptr, &found));
  };
  plan.os = [](OsHarness&) { log.push_back("os"); };
  auto records = runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  // The operating system hook must come last, after boot services have ended and the address
  // change has been signalled.
  EXPECT_EQ(log, (std::vector<std::string>{"end of dxe", "ready to boot", "exit boot services", "virtual address change", "os"}));
  EXPECT_TRUE(locked);
  EXPECT_TRUE(endOfDxeInSmm);
  EXPECT_EQ(records[0].lastPhase, "RT");
}

// Components start before the first PEIM and before the first driver, at
// every boot of a run, in the order added.
TEST_F(BootTest, ComponentsStartAtTheBeginningOfPeiAndDxeOfEveryBoot) {
  struct Recorder : BootComponent {
    std::vector<std::string>* log;
    std::string name;
    void StartPei(BootContext& ctx) override {
      // A missing core adds a suffix to the entry, so the one comparison at the end checks the
      // cores as well as the order.
      log->push_back(name + " pei " + std::to_string(ctx.boot) + (ctx.pei != nullptr ? "" : " no core"));
    }
    void StartDxe(BootContext& ctx) override {
      log->push_back(name + " dxe " + std::to_string(ctx.boot) + (ctx.dxe && ctx.smm ? "" : " no core"));
    }
  };
  std::vector<std::string> log;
  Recorder a, b;
  a.log = b.log = &log;
  a.name = "a";
  b.name = "b";
  // The runner is given raw pointers, so both recorders have to stay alive until the last Run has
  // returned.
  runner.AddComponent(&a);
  runner.AddComponent(&b);
  BootPlan plan;
  plan.afterPei = [&](BootContext&) { log.push_back("after pei"); };
  plan.afterDxe = [&](BootContext&) { log.push_back("after dxe"); };
  runner.Run(plan);
  // The second run must repeat the same entries, including boot number 0: components stay
  // registered from one run to the next, while the numbering starts again.
  runner.Run(plan);
  const std::vector<std::string> oneBoot = {"a pei 0", "b pei 0", "after pei", "a dxe 0", "b dxe 0", "after dxe"};
  std::vector<std::string> twoRuns = oneBoot;
  twoRuns.insert(twoRuns.end(), oneBoot.begin(), oneBoot.end());
  EXPECT_EQ(log, twoRuns);
}

// The platform's settings database: a value set in PEI reads the same in
// DXE and in SMM, through the token-number and the PI tables, for both
// variants' tables.
TEST_F(BootTest, PlatformSettingsSetInPeiReadTheSameInDxeAndSmm) {
  for (int variant : {1, 2}) {
    // The fixture's board cannot be used here because the variant is fixed when a board is built,
    // so each pass makes its own board, loader and runner.
    board::Board b({.variant = variant});
    ImageLoader l{CORES_TEST_IMAGE_ROOT, b.host_bridge()};
    BootRunner r{b, l};
    const EFI_GUID platformSpace = {0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};
    UINT64 mapBase = 0;
    UINT32 dxeSize = 0, smmSize = 0, dxePi = 0, smmPi = 0;
    UINT64 smmMap = 0;
    BootPlan plan;
    plan.afterPei = [&](BootContext& ctx) {
      void* ppi = nullptr;
      ASSERT_EQ(ctx.pei->LocatePpi(&kPiPcdPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
      auto* pcd = static_cast<EFI_PEI_PCD_PPI*>(ppi);
      mapBase = pcd->Get64(&platformSpace, 0x30000017);
      // A null GUID selects the plain token numbers. This writes a value in PEI that the later
      // hook reads back four ways: through both kinds of table, in DXE and in SMM.
      ASSERT_EQ(pcd->Set32(nullptr, 27, 0x1234), EFI_SUCCESS);  // the event-log size
    };
    plan.afterDxe = [&](BootContext& ctx) {
      void* iface = nullptr;
      ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
      dxeSize = static_cast<PCD_PROTOCOL*>(iface)->Get32(27);
      ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&kPiPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
      dxePi = static_cast<EFI_PCD_PROTOCOL*>(iface)->Get32(nullptr, 27);
      ASSERT_EQ(ctx.smm->Smst()->SmmLocateProtocol(&kPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
      // The table that SMM code calls through must itself lie in SMRAM, over its full size and not
      // just at its first byte.
      EXPECT_TRUE(b.memory().IsInsideSmram(b.PointerToPhysical(iface), sizeof(PCD_PROTOCOL)));
      smmSize = static_cast<PCD_PROTOCOL*>(iface)->Get32(27);
      smmMap = static_cast<PCD_PROTOCOL*>(iface)->Get64Ex(&platformSpace, 0x30000017);
      ASSERT_EQ(ctx.smm->Smst()->SmmLocateProtocol(&kPiPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
      smmPi = static_cast<EFI_PCD_PROTOCOL*>(iface)->Get32(nullptr, 27);
    };
    auto records = r.Run(plan);
    ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
    SCOPED_TRACE("variant " + std::to_string(variant));
    EXPECT_EQ(mapBase, variant == 1 ? 0xFFDA4000u : 0xFFD3D000u);
    // The value read in PEI is held against the one from SMM, which shows that an untouched
    // setting with a 64-bit value crosses the phases too.
    EXPECT_EQ(smmMap, mapBase);
    EXPECT_EQ(dxeSize, 0x1234u);
    EXPECT_EQ(dxePi, 0x1234u);
    EXPECT_EQ(smmSize, 0x1234u);
    EXPECT_EQ(smmPi, 0x1234u);
  }
}

// The variant tables hold the variant's own values; a plan's own defaults
// come after them.
TEST(PlatformPcdTable, VariantValuesAndPlanOverrides) {
  // Data1 == 0 narrows the search to entries without a token space of their own, so an equal
  // number in a named space does not match. The first match wins, and null means there is none.
  auto find = [](const std::vector<PcdDefault>& t, UINTN token) -> const PcdDefault* {
    for (const auto& d : t) {
      if (d.token == token && d.space.Data1 == 0) return &d;
    }
    return nullptr;
  };
  // find returns pointers into these vectors, so both tables are kept for the whole test.
  const auto v1 = PlatformPcdDefaults(1);
  const auto v2 = PlatformPcdDefaults(2);
  ASSERT_NE(find(v1, 26), nullptr);
  EXPECT_EQ(find(v1, 26)->value, 0xFFDA5020u);
  EXPECT_EQ(find(v2, 26)->value, 0xFFD93020u);
  EXPECT_EQ(find(v1, 27)->value, 0x4DE0u);
  EXPECT_NE(find(v1, 151), nullptr) << "selected flash part token, first variant";
  EXPECT_EQ(find(v2, 151), nullptr);
  // For these tokens the test asks just that both variants have an entry. The token is printed on
  // failure because the loop would not otherwise tell which one is absent.
  for (UINTN token : {1u, 3u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u, 18u, 19u, 25u, 30u, 33u, 0x22u, 148u,
                      149u, 152u, 153u, 175u, 184u, 188u, 189u}) {
    EXPECT_NE(find(v1, token), nullptr) << token;
    EXPECT_NE(find(v2, token), nullptr) << token;
  }
  EXPECT_EQ(find(v1, 7)->maxSize, 16u);
  EXPECT_EQ(find(v1, 5)->type, PcdType::Bool);
}

}  // namespace
}  // namespace cores::test
