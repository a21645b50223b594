// The processor configuration context behind PCD_PROCESSOR_CONFIG_CONTEXT:
// dispatched as a DXE driver, it leaves one record per thread of the board
// (location, APIC id and CPUID leaves as that thread answers), P-state
// ratios from the platform information MSR on each package's first thread,
// and its address in the setting.
#include <gtest/gtest.h>

#include <PlatformPcds.h>
#include <Protocol/PcdProtocols.h>

#include <set>
#include <string>
#include <utility>

#include "ProcessorContextStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"

namespace {

struct TopologyCase {
  const char* name;
  unsigned sockets, cores, threads;
  uint64_t platform_info;  // MSR 0xCE of every package (0: the board's own)
  unsigned pstates;        // states the marked records carry
  unsigned top_ratio;
};

class ProcessorContext : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(ProcessorContext, RecordsFollowTheBoardsThreads) {
  const TopologyCase& c = GetParam();
  board::BoardConfig config;
  config.cpus.sockets = c.sockets;
  config.cpus.cores_per_socket = c.cores;
  config.cpus.threads_per_core = c.threads;
  board::Board board(config);
  if (c.platform_info != 0) {
    for (size_t i = 0; i < board.cpu_count(); ++i) board.cpu(i).PresetMsr(0xCE, c.platform_info);
  }
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  standin::RegisterProcessorContext(loader);
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.drivers = {{standin::kProcessorContextDxe}};
  const PROCESSOR_CONFIG_CONTEXT* context = nullptr;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID guid = PCD_PROTOCOL_GUID;
    void* p = nullptr;
    ASSERT_EQ(ctx.dxe->BootServices()->LocateProtocol(&guid, nullptr, &p), EFI_SUCCESS);
    context = reinterpret_cast<const PROCESSOR_CONFIG_CONTEXT*>(
        static_cast<UINTN>(static_cast<PCD_PROTOCOL*>(p)->Get64(PCD_PROCESSOR_CONFIG_CONTEXT)));
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(context->NumberOfProcessors, board.cpu_count());
    std::set<std::pair<UINT32, UINT32>> cores;
    std::set<UINT32> packages, marked;
    for (UINTN i = 0; i < context->NumberOfProcessors; ++i) {
      SCOPED_TRACE(i);
      const PROCESSOR_CONFIG_RECORD& r = context->Processors[i];
      board::Cpu& cpu = board.cpu(i);
      EXPECT_EQ(r.ProcessorLocation.Package, cpu.socket());
      EXPECT_EQ(r.ProcessorLocation.Core, cpu.core());
      EXPECT_EQ(r.ProcessorLocation.Thread, cpu.thread());
      EXPECT_EQ(r.ApicId, cpu.apic_id());
      ASSERT_EQ(r.NumberOfCpuidLeaves, cpu.Cpuid(0, 0).eax + 1);
      for (UINT32 leaf : {1u, 6u, 0xBu}) {
        EXPECT_EQ(r.CpuidLeaves[leaf].RegEax, cpu.Cpuid(leaf, 0).eax) << leaf;
        EXPECT_EQ(r.CpuidLeaves[leaf].RegEbx, cpu.Cpuid(leaf, 0).ebx) << leaf;
      }
      packages.insert(r.ProcessorLocation.Package);
      cores.insert({r.ProcessorLocation.Package, r.ProcessorLocation.Core});
      if (r.PStateDataValid) {
        EXPECT_TRUE(marked.insert(r.ProcessorLocation.Package).second) << "a package marked twice";
        ASSERT_EQ(r.CpuMiscData.NumberOfPStates, c.pstates);
        for (unsigned s = 0; s < c.pstates; ++s) EXPECT_EQ(r.CpuMiscData.PStates[s].Ratio, c.top_ratio - s) << s;
      }
    }
    EXPECT_EQ(packages.size(), c.sockets);
    EXPECT_EQ(cores.size(), c.sockets * c.cores);
    EXPECT_EQ(marked, packages);
  };
  const std::vector<cores::BootRecord> boots = runner.Run(plan, 1);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  EXPECT_NE(context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Board, ProcessorContext,
    ::testing::Values(
        // Ratio 24 with no efficiency ratio: 24 down, 16 states at most.
        TopologyCase{"TwoPackagesTwoCoresTwoThreads", 2, 2, 2, 0, 16, 24},
        // Ratio 20 down to 12: nine states.
        TopologyCase{"OnePackageFourCoresOneThread", 1, 4, 1, (12ULL << 40) | (20u << 8), 9, 20},
        TopologyCase{"TwoPackagesOneCoreTwoThreads", 2, 1, 2, (20ULL << 40) | (20u << 8), 1, 20}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

}  // namespace
