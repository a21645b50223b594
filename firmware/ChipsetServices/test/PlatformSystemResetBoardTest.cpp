// The platform's ResetSystem on the board, both variants, from the host
// image over the PCH reset stand-in: the operating system's cold, warm and
// shutdown requests reach the board's reset kinds with no boot service
// touched after ExitBootServices; a warm reset from an SMI handler during
// the boot is cold; the runtime table's CRC stays valid; the kept protocol
// pointer moves by the virtual-address offset; without the PCH reset
// protocol the driver installs nothing and the platform's ResetSystem stays.
#include <gtest/gtest.h>
#include <zlib.h>

#include <Protocol/PchReset.h>

#include <cstring>
#include <string>
#include <vector>

#include "PchResetStandIn.h"
#include "FirmwareBuild.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"

namespace {

const char* kDriver = "PlatformSystemResetRuntimeDxe";
EFI_GUID kResetArchGuid = {0x27cfac88, 0x46cc, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
EFI_GUID kPchResetGuid = PCH_RESET_PROTOCOL_GUID;

std::string Output(const board::Board& board) {
  std::string text = board.debug_output();
  std::erase(text, '\r');
  return text;
}

bool CrcValid(const EFI_RUNTIME_SERVICES* rt) {
  EFI_RUNTIME_SERVICES copy;
  std::memcpy(&copy, rt, sizeof copy);
  copy.Hdr.CRC32 = 0;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(&copy), rt->Hdr.HeaderSize);
  return rt->Hdr.HeaderSize == sizeof(EFI_RUNTIME_SERVICES) && static_cast<UINT32>(crc) == rt->Hdr.CRC32;
}

struct BootRun {
  std::vector<cores::BootRecord> records;
  std::string output;
};

// One boot with the stand-in and the driver; `configure` adds hooks.
template <typename F>
BootRun Boot(int variant, F configure, bool withPchReset = true) {
  board::Board board({.variant = variant});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  standin::RegisterPchReset(loader);
  cores::BootPlan plan;
  // The operating system calls in physical mode: converted pointers into
  // the board's memory are board addresses, which host code cannot follow.
  plan.setVirtualAddressMap = false;
  if (withPchReset) plan.drivers.push_back({standin::kPchResetDxe});
  plan.drivers.push_back({kDriver, cores::DriverKind::Runtime});
  configure(board, loader, plan);
  BootRun run;
  run.records = runner.Run(plan, 1);
  run.output = Output(board);
  return run;
}

// ---------------------------------------------------------------- OS time

struct OsCase {
  const char* name;
  EFI_RESET_TYPE type;
  board::ResetKind kind;
};

const OsCase kOsCases[] = {
    {"Cold", EfiResetCold, board::ResetKind::kCold},
    {"Warm", EfiResetWarm, board::ResetKind::kWarm},
    {"Shutdown", EfiResetShutdown, board::ResetKind::kPowerOff},
};

class PlatformResetAtOsTime : public ::testing::TestWithParam<std::tuple<int, OsCase>> {};

TEST_P(PlatformResetAtOsTime, ReachesTheBoardsResetKind) {
  const auto [variant, c] = GetParam();
  bool called = false;
  const BootRun run = Boot(variant, [&](board::Board&, cores::ImageLoader&, cores::BootPlan& plan) {
    plan.os = [&](cores::OsHarness& os) {
      called = true;
      os.rt->ResetSystem(c.type, EFI_SUCCESS, 0, nullptr);
      ADD_FAILURE() << "ResetSystem returned";
    };
  });
  ASSERT_TRUE(called);
  ASSERT_EQ(run.records.size(), 1u);
  const auto& r = run.records[0];
  EXPECT_EQ(r.lastPhase, "RT");
  ASSERT_TRUE(r.outcome.is_reset()) << board::OutcomeKindName(r.outcome.kind) << ": " << r.outcome.message;
  EXPECT_EQ(r.outcome.reset, c.kind) << r.outcome.message;
  EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  EXPECT_EQ(r.outcome.message.find("ResetSystem"), std::string::npos) << "the platform's handler, not the core's";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformResetAtOsTime, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kOsCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- SMM

class PlatformReset : public ::testing::TestWithParam<int> {};

// A warm reset asked for by an SMI handler is cold while boot services
// exist; outside SMM it stays warm.
TEST_P(PlatformReset, WarmFromAnSmiHandlerIsCold) {
  for (bool fromSmm : {true, false}) {
    SCOPED_TRACE(fromSmm ? "SMI handler" : "DXE");
    const BootRun run = Boot(GetParam(), [&](board::Board& board, cores::ImageLoader&, cores::BootPlan& plan) {
      plan.afterDxe = [&board, fromSmm](cores::BootContext& ctx) {
        EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
        if (!fromSmm) {
          rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
          return;
        }
        ctx.smm->RegisterHostSwHandler(0x6B, [rt](EFI_HANDLE, const void*, void*, UINTN*) {
          rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
          return EFI_SUCCESS;
        });
        board.IoWrite(0xB2, 1, 0x6B);
      };
    });
    const auto& r = run.records[0];
    EXPECT_EQ(r.lastPhase, "DXE");
    ASSERT_TRUE(r.outcome.is_reset()) << r.outcome.message;
    EXPECT_EQ(r.outcome.reset, fromSmm ? board::ResetKind::kCold : board::ResetKind::kWarm) << r.outcome.message;
  }
}

// After ExitBootServices the handler asks no boot service: an SMI handler's
// warm reset is warm (SMM code resets through the SMM runtime protocol).
TEST_P(PlatformReset, AfterExitBootServicesNoBootServiceIsTouched) {
  EFI_RUNTIME_SERVICES* rt = nullptr;
  const BootRun run = Boot(GetParam(), [&](board::Board& board, cores::ImageLoader&, cores::BootPlan& plan) {
    plan.afterDxe = [&rt](cores::BootContext& ctx) {
      rt = ctx.dxe->RuntimeServices();
      ctx.smm->RegisterHostSwHandler(0x6C, [&rt](EFI_HANDLE, const void*, void*, UINTN*) {
        rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
        return EFI_SUCCESS;
      });
    };
    plan.os = [&board](cores::OsHarness&) { board.IoWrite(0xB2, 1, 0x6C); };
  });
  const auto& r = run.records[0];
  EXPECT_EQ(r.lastPhase, "RT");
  ASSERT_TRUE(r.outcome.is_reset()) << board::OutcomeKindName(r.outcome.kind) << ": " << r.outcome.message;
  EXPECT_EQ(r.outcome.reset, board::ResetKind::kWarm);
  EXPECT_TRUE(r.faults.empty());
}

// ---------------------------------------------------------------- tables

// What a driver dispatched ahead of the one under test sees.
struct TableState {
  EFI_RESET_SYSTEM resetSystem = nullptr;
  UINT32 crc = 0;
  bool crcValid = false;
};

void RegisterProbe(cores::ImageLoader& loader, TableState* state) {
  loader.Register("Probe", [state](void*, void* systemTable) -> EFI_STATUS {
    EFI_RUNTIME_SERVICES* rt = static_cast<EFI_SYSTEM_TABLE*>(systemTable)->RuntimeServices;
    *state = {rt->ResetSystem, rt->Hdr.CRC32, CrcValid(rt)};
    return EFI_SUCCESS;
  });
}

TEST_P(PlatformReset, ReplacesResetSystemKeepingTheTableCrcValid) {
  TableState before, after;
  bool archWithNull = false;
  const BootRun run = Boot(GetParam(), [&](board::Board&, cores::ImageLoader& loader, cores::BootPlan& plan) {
    RegisterProbe(loader, &before);
    plan.drivers.insert(plan.drivers.begin(), {"Probe"});
    plan.afterDxe = [&](cores::BootContext& ctx) {
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
      after = {rt->ResetSystem, rt->Hdr.CRC32, CrcValid(rt)};
      void* iface = reinterpret_cast<void*>(1);
      archWithNull = !EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&kResetArchGuid, nullptr, &iface)) && iface == nullptr;
    };
  });
  EXPECT_TRUE(run.records[0].dxeFailed.empty());
  EXPECT_TRUE(before.crcValid);
  EXPECT_NE(after.resetSystem, before.resetSystem);
  EXPECT_NE(after.crc, before.crc);
  EXPECT_TRUE(after.crcValid);
  EXPECT_TRUE(archWithNull);
}

// The virtual-address change: ConvertPointer sees the kept PCH reset
// pointer (optional pointer) and moves it by the offset.
struct Conversion {
  void* before;
  void* after;
  UINTN disposition;
};
std::vector<Conversion> gConversions;
EFI_CONVERT_POINTER gCoreConvert = nullptr;
EFI_STATUS EFIAPI RecordConvert(UINTN disposition, VOID** address) {
  void* before = address != nullptr ? *address : nullptr;
  const EFI_STATUS status = gCoreConvert(disposition, address);
  if (!EFI_ERROR(status) && address != nullptr) gConversions.push_back({before, *address, disposition});
  return status;
}

TEST_P(PlatformReset, KeptProtocolPointerMovesByTheOffset) {
  constexpr UINT64 kOffset = 0x200000000;
  gConversions.clear();
  void* pchReset = nullptr;
  uintptr_t ram = 0;
  const BootRun run = Boot(GetParam(), [&](board::Board& board, cores::ImageLoader&, cores::BootPlan& plan) {
    ram = reinterpret_cast<uintptr_t>(board.memory().ram());
    plan.setVirtualAddressMap = true;
    plan.virtualOffset = kOffset;
    plan.afterDxe = [&](cores::BootContext& ctx) {
      ctx.dxe->Handles().LocateProtocol(&kPchResetGuid, nullptr, &pchReset);
    };
    plan.readyToBoot = [](cores::BootContext& ctx) {
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
      gCoreConvert = rt->ConvertPointer;
      rt->ConvertPointer = RecordConvert;
    };
  });
  ASSERT_NE(pchReset, nullptr);
  ASSERT_TRUE(run.records[0].outcome.completed()) << run.records[0].outcome.message;
  int seen = 0;
  for (const auto& c : gConversions) {
    if (c.before != pchReset) continue;
    ++seen;
    // Runtime memory moves from its physical address by the offset.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.after), reinterpret_cast<uintptr_t>(pchReset) - ram + kOffset);
    EXPECT_EQ(c.disposition, static_cast<UINTN>(EFI_OPTIONAL_PTR));
  }
  EXPECT_EQ(seen, 1);
}

TEST_P(PlatformReset, WithoutThePchResetProtocolNothingIsInstalled) {
  TableState before, after;
  bool arch = true;
  const BootRun run = Boot(GetParam(), [&](board::Board&, cores::ImageLoader& loader, cores::BootPlan& plan) {
    RegisterProbe(loader, &before);
    plan.drivers.insert(plan.drivers.begin(), {"Probe"});
    plan.afterDxe = [&](cores::BootContext& ctx) {
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
      after = {rt->ResetSystem, rt->Hdr.CRC32, CrcValid(rt)};
      void* iface = nullptr;
      arch = !EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&kResetArchGuid, nullptr, &iface));
    };
    plan.os = [](cores::OsHarness& os) { os.rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); };
  }, false);
  const auto& r = run.records[0];
  ASSERT_EQ(r.dxeFailed.size(), 1u);
  EXPECT_EQ(r.dxeFailed[0].first, kDriver);
  EXPECT_EQ(r.dxeFailed[0].second, EFI_NOT_FOUND);
  EXPECT_EQ(after.resetSystem, before.resetSystem);
  EXPECT_EQ(after.crc, before.crc);
  EXPECT_FALSE(arch);
  EXPECT_NE(run.output.find(DebugOutput("PlatformSystemReset: PCH reset protocol not found (Not Found), ResetSystem left as it is\n")),
            std::string::npos)
      << run.output;
  // The platform's own ResetSystem still resets.
  ASSERT_TRUE(r.outcome.is_reset()) << r.outcome.message;
  EXPECT_EQ(r.outcome.reset, board::ResetKind::kCold);
}

// A type the PCH does not know is refused there; the handler never returns
// to its caller: the assertion stops the platform.
TEST_P(PlatformReset, UnknownTypeEndsInTheAssertion) {
  if (kReleaseFirmware) {
    GTEST_SKIP() << "a release build has no assertion to stop at";
  }
  bool returned = false;
  const BootRun run = Boot(GetParam(), [&](board::Board&, cores::ImageLoader&, cores::BootPlan& plan) {
    plan.os = [&](cores::OsHarness& os) {
      os.rt->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, 0, nullptr);
      returned = true;
    };
  });
  EXPECT_FALSE(returned);
  const auto& r = run.records[0];
  EXPECT_EQ(r.outcome.kind, board::PhaseOutcome::Kind::kHang) << r.outcome.message;
  EXPECT_NE(run.output.find("ASSERT "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("PlatformSystemResetRuntimeDxe.cpp("), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Variants, PlatformReset, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
