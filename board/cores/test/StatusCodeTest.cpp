// Status codes: the router records every code with its phase and hands it to
// host listeners, and each phase's registration delivers to firmware
// listeners without letting a listener's own report loop back.
#include <Ppi/Stall.h>

#include "CoreTestSupport.h"
#include "cores/DxeCore.h"
#include "cores/PeiCore.h"
#include "cores/SmmCore.h"
#include "cores/StatusCodeInterfaces.h"

namespace cores::test {
namespace {

// Checks how a status code travels from a phase's report service to the shared router's records
// and then to the listeners registered for that phase. Listeners append to one shared log, so a
// test can compare what was delivered with what was recorded. Two of them report again from inside
// the callback, which should add a record but no second log entry. Registration has to come before
// the report that a listener is expected to see.
std::vector<std::string> gLog;
EFI_PEI_RSC_HANDLER_PPI* gPeiRsc = nullptr;
// The DXE listener gets no services argument, so it reaches the report service through this
// pointer. The test must fill it before the first DXE report.
EFI_STATUS_CODE_PROTOCOL* gDxeReport = nullptr;

EFI_STATUS EFIAPI PeiListener(const EFI_PEI_SERVICES** ps, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32,
                              const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  // Type and value are logged in decimal, so a progress code of 0x1234 appears as "pei 1:4660".
  gLog.push_back("pei " + std::to_string(type) + ":" + std::to_string(value));
  // Reporting from inside a listener must not come back here.
  return (*ps)->ReportStatusCode(ps, EFI_ERROR_CODE, 0xDEAD, 0, nullptr, nullptr);
}

EFI_STATUS EFIAPI DxeListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID*, EFI_STATUS_CODE_DATA* data) {
  // The suffix shows whether the caller's data pointer reached the listener as non-null.
  gLog.push_back("dxe " + std::to_string(value) + (data != nullptr ? " with data" : ""));
  return gDxeReport->ReportStatusCode(EFI_ERROR_CODE, 0xBEEF, 0, nullptr, nullptr);
}

EFI_STATUS EFIAPI SmmListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID*, EFI_STATUS_CODE_DATA*) {
  gLog.push_back("smm " + std::to_string(value));
  return EFI_SUCCESS;
}

// The log is at namespace scope and outlives each test, so it is emptied before the next one
// starts.
struct StatusCodeTest : BoardFixture {
  void SetUp() override { gLog.clear(); }
};

TEST_F(StatusCodeTest, PeiListenersRegisterOnceAndDoNotRecurse) {
  PeiCore pei(Pei(), {});
  const auto** ps = pei.Services();
  ASSERT_EQ((*ps)->LocatePpi(ps, &kPeiRscHandlerGuid, 0, nullptr, reinterpret_cast<VOID**>(&gPeiRsc)), EFI_SUCCESS);
  ASSERT_EQ(gPeiRsc->Register(PeiListener), EFI_SUCCESS);
  EXPECT_EQ(gPeiRsc->Register(PeiListener), EFI_ALREADY_STARTED);
  EXPECT_EQ(gPeiRsc->Register(nullptr), EFI_INVALID_PARAMETER);
  int hostCalls = 0;
  // This host listener hangs on the router rather than on the PEI registration, so it also counts
  // the nested report: two calls against one log entry.
  statusCodes.Register([&](const StatusCodeRecord&) {
    ++hostCalls;
    return EFI_SUCCESS;
  });
  ASSERT_EQ((*ps)->ReportStatusCode(ps, EFI_PROGRESS_CODE, 0x1234, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"pei 1:4660"}));
  EXPECT_EQ(statusCodes.Values(0xFF), (std::vector<UINT32>{0x1234, 0xDEAD}));  // both recorded
  EXPECT_EQ(hostCalls, 2);
  ASSERT_EQ(gPeiRsc->Unregister(PeiListener), EFI_SUCCESS);
  EXPECT_EQ(gPeiRsc->Unregister(PeiListener), EFI_NOT_FOUND);
  (*ps)->ReportStatusCode(ps, EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr);
  // With the listener unregistered, the report of code 1 leaves the log at its single earlier
  // entry.
  EXPECT_EQ(gLog.size(), 1u);
  // The stall PPI runs on virtual time.
  EFI_GUID stallGuid = EFI_PEI_STALL_PPI_GUID;
  EFI_PEI_STALL_PPI* stall = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &stallGuid, 0, nullptr, reinterpret_cast<VOID**>(&stall)), EFI_SUCCESS);
  const uint64_t before = board.now_ns();
  stall->Stall(ps, stall, 250);
  // Stall takes microseconds and the board clock counts nanoseconds, so 250 becomes at least
  // 250000.
  EXPECT_GE(board.now_ns() - before, 250000u);
}

TEST_F(StatusCodeTest, DxeAndSmmListenersSeeTheirOwnPhase) {
  DxeCore dxe(Dxe());
  SmmPlatform sp;
  sp.board = &board;
  sp.loader = &loader;
  sp.dxe = &dxe;
  sp.statusCodes = &statusCodes;
  SmmCore smm(sp);
  EFI_RSC_HANDLER_PROTOCOL* rsc = nullptr;
  ASSERT_EQ(dxe.Handles().LocateProtocol(&kRscHandlerGuid, nullptr, reinterpret_cast<void**>(&rsc)), EFI_SUCCESS);
  ASSERT_EQ(dxe.Handles().LocateProtocol(&kStatusCodeRuntimeGuid, nullptr, reinterpret_cast<void**>(&gDxeReport)), EFI_SUCCESS);
  ASSERT_EQ(rsc->Register(DxeListener, TPL_HIGH_LEVEL), EFI_SUCCESS);
  EXPECT_EQ(rsc->Register(DxeListener, TPL_HIGH_LEVEL), EFI_ALREADY_STARTED);
  EFI_SMM_RSC_HANDLER_PROTOCOL* smmRsc = nullptr;
  EFI_SMM_STATUS_CODE_PROTOCOL* smmReport = nullptr;
  ASSERT_EQ(smm.Handles().LocateProtocol(&kSmmRscHandlerGuid, nullptr, reinterpret_cast<void**>(&smmRsc)), EFI_SUCCESS);
  ASSERT_EQ(smm.Handles().LocateProtocol(&kSmmStatusCodeGuid, nullptr, reinterpret_cast<void**>(&smmReport)), EFI_SUCCESS);
  ASSERT_EQ(smmRsc->Register(SmmListener), EFI_SUCCESS);

  // The payload must directly follow the header, because the record is expected to hold both: 20
  // header bytes plus 4 payload bytes, 24 in total.
  struct {
    EFI_STATUS_CODE_DATA header;
    UINT32 payload;
  } data{{sizeof(EFI_STATUS_CODE_DATA), sizeof(UINT32), MakeGuid(1)}, 0x55};
  gDxeReport->ReportStatusCode(EFI_PROGRESS_CODE, 7, 0, nullptr, &data.header);
  smmReport->ReportStatusCode(smmReport, EFI_PROGRESS_CODE, 8, 0, nullptr, nullptr);
  EXPECT_EQ(gLog, (std::vector<std::string>{"dxe 7 with data", "smm 8"}));
  const auto& records = statusCodes.Records();
  // Two reports give three records: 7, then the 0xBEEF sent from inside the DXE listener, then 8.
  // The outer code is recorded before its listener runs, which fixes this order.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].phase, Phase::Dxe);
  EXPECT_EQ(records[0].data.size(), sizeof(EFI_STATUS_CODE_DATA) + sizeof(UINT32));
  EXPECT_EQ(records[1].value, 0xBEEFu);
  EXPECT_EQ(records[2].phase, Phase::Smm);
  ASSERT_EQ(dxe.ExitBootServicesNow(), EFI_SUCCESS);
  gDxeReport->ReportStatusCode(EFI_PROGRESS_CODE, 9, 0, nullptr, nullptr);
  // Code 9 goes through the same DXE report pointer as before; leaving boot services is what
  // changes the recorded phase. It takes index 3, right after the three records checked above.
  EXPECT_EQ(statusCodes.Records()[3].phase, Phase::Runtime);
}

}  // namespace
}  // namespace cores::test
