// The flash variable service on a booted board, per variant: variables
// written in DXE, from the operating system and in SMM survive resets and
// read the same in PEI and DXE; the flash store parses with a reader written
// from the store rules alone; the SPI controller's protections bind the
// writes; the protocols are where their users look.
#include <Ppi/ReadOnlyVariable2.h>
#include <Protocol/SmmRtVariable.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/VariableArch.h>
#include <Protocol/VariableLock.h>
#include <Protocol/VariableSmiBuffer.h>

#include "ServiceFixture.h"
#include "board/devices/lpc.h"
#include "board/spi/controller.h"
#include "cores/CoreGuids.h"
#include "cores/DxeCore.h"
#include "cores/PeiCore.h"
#include "cores/SmmCore.h"

namespace varsvc::test {
namespace {

class ServiceBoardTest : public ::testing::TestWithParam<int> {};

EFI_STATUS PeiRead(cores::BootContext& ctx, const std::u16string& name, std::vector<uint8_t>* out) {
  EFI_GUID ppiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  void* ppi = nullptr;
  if (EFI_ERROR(ctx.pei->LocatePpi(&ppiGuid, 0, nullptr, &ppi))) return EFI_NOT_FOUND;
  auto* ro = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  EFI_GUID vendor = kVendor;
  UINTN size = 0;
  EFI_STATUS s = ro->GetVariable(ro, name.c_str(), &vendor, nullptr, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  out->resize(size);
  return ro->GetVariable(ro, name.c_str(), &vendor, nullptr, &size, out->data());
}

// Boot 1 writes three variables from three places; a power cycle later PEI,
// DXE and an independent reading of the flash all find them.
TEST_P(ServiceBoardTest, VariablesWrittenAtBootFromTheOsAndInSmmSurviveResets) {
  ServiceBoard sb(GetParam());
  auto first = sb.Boot(
      [](cores::BootContext& ctx) {
        EXPECT_EQ(ServiceBoard::Set(ctx, u"AtBoot", Bytes("boot")), EFI_SUCCESS);
        // A host SMI handler plays an SMM driver writing through the SMM
        // variable protocol.
        ctx.smm->RegisterHostSwHandler(0x5A, [smm = ctx.smm](EFI_HANDLE, const void*, void*, UINTN*) {
          EFI_GUID guid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
          void* iface = nullptr;
          EXPECT_EQ(smm->Smst()->SmmLocateProtocol(&guid, nullptr, &iface), EFI_SUCCESS);
          auto* v = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(iface);
          EFI_GUID vendor = kVendor;
          std::string data = "smm";
          EXPECT_EQ(v->SmmSetVariable(const_cast<CHAR16*>(u"InSmm"), &vendor, kNvBsRt, data.size(), data.data()),
                    EFI_SUCCESS);
          return EFI_SUCCESS;
        });
      },
      [](cores::OsHarness& os) {
        EFI_GUID vendor = kVendor;
        std::string data = "os";
        EXPECT_EQ(os.rt->SetVariable(const_cast<CHAR16*>(u"FromOs"), &vendor, kNvBsRt, data.size(), data.data()),
                  EFI_SUCCESS);
        HOST_SMI_REGISTERS regs{};
        os.RaiseSmi(0x5A, &regs);
      });
  ASSERT_TRUE(first.back().outcome.completed()) << first.back().outcome.message;
  EXPECT_TRUE(sb.service->faults().empty()) << sb.service->faults().front();

  std::map<std::u16string, std::vector<uint8_t>> pei, dxe;
  cores::BootPlan plan;
  const std::vector<std::u16string> names = {u"AtBoot", u"FromOs", u"InSmm"};
  plan.afterPei = [&](cores::BootContext& ctx) {
    for (const auto& n : names) EXPECT_EQ(PeiRead(ctx, n, &pei[n]), EFI_SUCCESS);
  };
  plan.afterDxe = [&](cores::BootContext& ctx) {
    for (const auto& n : names) {
      EFI_GUID vendor = kVendor;
      UINTN size = 16;
      dxe[n].resize(size);
      EXPECT_EQ(ctx.dxe->SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16*>(n.c_str()), &vendor, nullptr,
                                                                      &size, dxe[n].data()),
                EFI_SUCCESS);
      dxe[n].resize(size);
    }
  };
  auto second = sb.runner.Run(plan);
  ASSERT_TRUE(second.back().outcome.completed()) << second.back().outcome.message;
  const std::map<std::u16string, std::vector<uint8_t>> want = {
      {u"AtBoot", Bytes("boot")}, {u"FromOs", Bytes("os")}, {u"InSmm", Bytes("smm")}};
  EXPECT_EQ(pei, want);
  EXPECT_EQ(dxe, want);
  for (const auto& [name, data] : want) EXPECT_EQ(sb.Read(name), data) << "independent reader";
}

// An update leaves one live copy; a delete leaves none; the reader's walk
// and the service agree on every name.
TEST_P(ServiceBoardTest, UpdatesAndDeletesAsTheReaderSeesThem) {
  ServiceBoard sb(GetParam());
  sb.Boot([](cores::BootContext& ctx) {
    EXPECT_EQ(ServiceBoard::Set(ctx, u"A", Bytes("1")), EFI_SUCCESS);
    EXPECT_EQ(ServiceBoard::Set(ctx, u"B", Bytes("2")), EFI_SUCCESS);
    EXPECT_EQ(ServiceBoard::Set(ctx, u"A", Bytes("one")), EFI_SUCCESS);
    EXPECT_EQ(ServiceBoard::Set(ctx, u"B", {}, 0), EFI_SUCCESS);  // delete
    EXPECT_EQ(ServiceBoard::Set(ctx, u"C", Bytes("3")), EFI_SUCCESS);
  });
  EXPECT_EQ(sb.Read(u"A"), Bytes("one"));
  EXPECT_EQ(sb.Read(u"B"), std::nullopt);
  EXPECT_EQ(sb.Read(u"C"), Bytes("3"));
  const auto names = reader::Names(sb.FlashStore());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"C"}));
  // The old copy of A is marked deleted (0x3C), not merely being replaced.
  const VssScan scan = ScanVssStore(sb.FlashStore());
  int deleted = 0;
  for (const auto& v : scan.variables) deleted += v.state == VSS_STATE_DELETED;
  EXPECT_EQ(deleted, 2);
}

// Writes go in SMM through the SPI controller: with SMM_BWP and BLE set they
// still land; a protected range over the store refuses them with a clear
// status and the view keeps the value the flash holds.
TEST_P(ServiceBoardTest, WritesRunInSmmAndTheControllerProtectionsBindThem) {
  ServiceBoard sb(GetParam());
  const uint64_t spiBar = board::lpc::kDefaultRcba + board::spi::kSpiBarOffset;
  EFI_STATUS guarded = EFI_NOT_STARTED, protectedWrite = EFI_NOT_STARTED;
  sb.Boot([&](cores::BootContext& ctx) {
    ctx.board.PciWrite(0, 31, 0, board::lpc::kBiosCntl, 1, board::spi::kBiosCntlBle | board::spi::kBiosCntlSmmBwp);
    guarded = ServiceBoard::Set(ctx, u"Guarded", Bytes("yes"));
    const auto& g = sb.service->geometry();
    const uint32_t first = (g.volume - FLASH_PART_BASE) >> 12, last = (g.volume + g.areaSize - 1 - FLASH_PART_BASE) >> 12;
    ctx.board.MmioWrite(spiBar + board::spi::reg::kPr0, 4, board::spi::reg::kPrWpe | (last << 16) | first);
    ctx.board.MmioWrite(spiBar + board::spi::reg::kHsfs, 2, board::spi::reg::kHsfsFlockdn);
    protectedWrite = ServiceBoard::Set(ctx, u"Guarded", Bytes("no"));
  });
  EXPECT_EQ(guarded, EFI_SUCCESS);
  EXPECT_EQ(protectedWrite, EFI_WRITE_PROTECTED);
  EXPECT_EQ(sb.View(u"Guarded"), Bytes("yes"));
  EXPECT_EQ(sb.Read(u"Guarded"), Bytes("yes"));
  ASSERT_FALSE(sb.service->faults().empty());
  EXPECT_NE(sb.service->faults().back().find("refused"), std::string::npos) << sb.service->faults().back();
}

// Where the users of the variable driver look for it.
TEST_P(ServiceBoardTest, ProtocolsArePublishedInDxeAndSmm) {
  ServiceBoard sb(GetParam());
  sb.Boot([&](cores::BootContext& ctx) {
    auto dxe = [&](EFI_GUID g) {
      void* iface = nullptr;
      return ctx.dxe->Handles().LocateProtocol(&g, nullptr, &iface) == EFI_SUCCESS ? iface : reinterpret_cast<void*>(1);
    };
    auto smm = [&](EFI_GUID g) {
      void* iface = nullptr;
      return ctx.smm->Smst()->SmmLocateProtocol(&g, nullptr, &iface) == EFI_SUCCESS ? iface : nullptr;
    };
    EXPECT_EQ(dxe(EFI_VARIABLE_ARCH_PROTOCOL_GUID), nullptr);  // installed, no interface
    EXPECT_EQ(dxe(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID), nullptr);
    EXPECT_NE(dxe(EDKII_VARIABLE_LOCK_PROTOCOL_GUID), nullptr);
    void* smmInDxe = dxe(EFI_SMM_VARIABLE_PROTOCOL_GUID);
    EXPECT_NE(smmInDxe, nullptr);
    EXPECT_NE(smmInDxe, reinterpret_cast<void*>(1));
    void* smmVariable = smm(EFI_SMM_VARIABLE_PROTOCOL_GUID);
    void* rtVariable = smm(SMM_RT_VARIABLE_PROTOCOL_GUID);
    ASSERT_NE(smmVariable, nullptr);
    ASSERT_NE(rtVariable, nullptr);
    EXPECT_TRUE(ctx.board.memory().IsInsideSmram(ctx.board.PointerToPhysical(smmVariable), 32));
    auto* buffer = static_cast<VARIABLE_SMI_BUFFER_PROTOCOL*>(dxe(VARIABLE_SMI_BUFFER_PROTOCOL_GUID));
    ASSERT_NE(buffer, reinterpret_cast<VARIABLE_SMI_BUFFER_PROTOCOL*>(1));
    VOID* at = nullptr;
    UINTN size = 0;
    ASSERT_EQ(buffer->GetBuffer(&at, &size), EFI_SUCCESS);
    EXPECT_GE(size, 0x4000u);
    EXPECT_LT(ctx.board.PointerToPhysical(at) + size, 0x100000000ull);
    // The SMM RT protocol's third member writes.
    auto* rt = static_cast<SMM_RT_VARIABLE_PROTOCOL*>(rtVariable);
    EFI_GUID vendor = kVendor;
    uint8_t b = 1;
    EXPECT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"ViaRt"), &vendor, kNvBsRt, 1, &b), EFI_SUCCESS);
  });
  EXPECT_EQ(sb.Read(u"ViaRt"), std::vector<uint8_t>{1});
}

// Before the driver's DXE part is up, writes are not available yet; reads in
// PEI are.
TEST_P(ServiceBoardTest, WritesWaitForTheDxePart) {
  ServiceBoard sb(GetParam());
  EXPECT_EQ(sb.service->SetVariable(u"Early", &kVendor, kNvBsRt, 1, "x"), EFI_NOT_AVAILABLE_YET);
}

// A variable locked before the end of DXE stays as it is after it; a lock
// asked for later is refused.
TEST_P(ServiceBoardTest, VariableLockHoldsAfterTheEndOfDxe) {
  ServiceBoard sb(GetParam());
  EFI_STATUS beforeEnd = EFI_NOT_STARTED, lateLock = EFI_NOT_STARTED, afterEnd = EFI_NOT_STARTED, other = EFI_NOT_STARTED;
  cores::BootPlan plan;
  EDKII_VARIABLE_LOCK_PROTOCOL* lock = nullptr;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID g = EDKII_VARIABLE_LOCK_PROTOCOL_GUID;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&lock)), EFI_SUCCESS);
    EFI_GUID vendor = kVendor;
    EXPECT_EQ(lock->RequestToLock(lock, const_cast<CHAR16*>(u"Locked"), &vendor), EFI_SUCCESS);
    EXPECT_EQ(lock->RequestToLock(lock, const_cast<CHAR16*>(u""), &vendor), EFI_INVALID_PARAMETER);
    beforeEnd = ServiceBoard::Set(ctx, u"Locked", Bytes("set before the end of DXE"));
  };
  plan.readyToBoot = [&](cores::BootContext& ctx) {
    EFI_GUID vendor = kVendor;
    lateLock = lock->RequestToLock(lock, const_cast<CHAR16*>(u"Other"), &vendor);
    afterEnd = ServiceBoard::Set(ctx, u"Locked", Bytes("changed"));
    other = ServiceBoard::Set(ctx, u"Other", Bytes("free"));
  };
  sb.runner.Run(plan);
  EXPECT_EQ(beforeEnd, EFI_SUCCESS);
  EXPECT_EQ(lateLock, EFI_ACCESS_DENIED);
  EXPECT_EQ(afterEnd, EFI_WRITE_PROTECTED);
  EXPECT_EQ(other, EFI_SUCCESS);
  EXPECT_EQ(sb.Read(u"Locked"), Bytes("set before the end of DXE"));
}

INSTANTIATE_TEST_SUITE_P(Variants, ServiceBoardTest, ::testing::Values(1, 2), VariantName);

}  // namespace
}  // namespace varsvc::test
