// The software-SMI dispatch bridge image on the board: a handler registered
// through PI software-SMI dispatch 2 during boot is reached by a software
// SMI the operating system raises after ExitBootServices, through the
// platform's older software-SMI dispatcher (the PCH dispatcher stand-in).
#include <gtest/gtest.h>

#include <Protocol/FrameworkSmmDispatch.h>
#include <Protocol/SmmSwDispatch2.h>

#include <string>
#include <vector>

#include "AcpiTables/AcpiPublisher.h"
#include "PchSmmDispatcherStandIn.h"
#include "cores/BootRunner.h"

namespace {

// ---- the PI handler the test registers -----------------------------------------------
struct Fired {
  UINTN value;
  UINTN cpu;
  UINT8 command;
  UINT8 data;
};
std::vector<Fired> gFired;

EFI_STATUS EFIAPI PiHandler(EFI_HANDLE, CONST VOID* context, VOID* buffer, UINTN* size) {
  const auto* registered = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(context);
  const auto* sw = static_cast<const EFI_SMM_SW_CONTEXT*>(buffer);
  if (registered == nullptr || sw == nullptr || size == nullptr || *size != sizeof(EFI_SMM_SW_CONTEXT)) {
    ADD_FAILURE() << "handler called without its contexts";
    return EFI_INVALID_PARAMETER;
  }
  gFired.push_back({registered->SwSmiInputValue, sw->SwSmiCpuIndex, sw->CommandPort, sw->DataPort});
  return EFI_SUCCESS;
}

TEST(SwSmiBridgeFlow, OsTimeSoftwareSmiReachesAHandlerRegisteredThroughTheBridge) {
  gFired.clear();
  board::Board board;
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  acpi_standin::AcpiPublisher acpi;
  runner.AddComponent(&acpi);
  standin::RegisterPchSmmDispatcher(loader);

  cores::BootPlan plan;
  plan.drivers = {{standin::kPchSmmDispatcherSmm, cores::DriverKind::Smm}, {"SwSmiDispatchBridgeSmm", cores::DriverKind::Smm}};
  UINTN anyValue = 0;
  std::string error;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    // The SMM core has a native instance of its own; the bridge's is the other one.
    EFI_GUID guid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
    EFI_SMM_SW_DISPATCH2_PROTOCOL* native = nullptr;
    ctx.smm->Smst()->SmmLocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&native));
    EFI_HANDLE handles[8] = {};
    UINTN size = sizeof(handles);
    EFI_SMM_SW_DISPATCH2_PROTOCOL* dispatch = nullptr;
    if (!EFI_ERROR(ctx.smm->Smst()->SmmLocateHandle(ByProtocol, &guid, nullptr, &size, handles))) {
      for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
        VOID* p = nullptr;
        if (!EFI_ERROR(ctx.smm->Smst()->SmmHandleProtocol(handles[i], &guid, &p)) && p != native) {
          dispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(p);
        }
      }
    }
    if (dispatch == nullptr) {
      error = "the bridge did not install software-SMI dispatch 2";
      return;
    }
    EXPECT_EQ(dispatch->MaximumSwiValue, 0xFFu);
    EFI_SMM_SW_REGISTER_CONTEXT fixed{0x5C};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(dispatch->Register(dispatch, PiHandler, &fixed, &handle), EFI_SUCCESS);
    // A second handler for a taken value is refused by the dispatcher below.
    EFI_HANDLE again = nullptr;
    EXPECT_TRUE(EFI_ERROR(dispatch->Register(dispatch, PiHandler, &fixed, &again)));
    // Any free value: the bridge picks one and reports it.
    EFI_SMM_SW_REGISTER_CONTEXT any{MAX_UINTN};
    EXPECT_EQ(dispatch->Register(dispatch, PiHandler, &any, &handle), EFI_SUCCESS);
    anyValue = any.SwSmiInputValue;
    EXPECT_EQ(standin::FrameworkSwValues().size(), 2u) << "registrations did not go through the older dispatcher";
    // Registered and withdrawn again: its value no longer reaches a handler.
    EFI_SMM_SW_REGISTER_CONTEXT gone{0x6D};
    EFI_HANDLE goneHandle = nullptr;
    EXPECT_EQ(dispatch->Register(dispatch, PiHandler, &gone, &goneHandle), EFI_SUCCESS);
    EXPECT_EQ(dispatch->UnRegister(dispatch, goneHandle), EFI_SUCCESS);
  };
  bool osRan = false;
  plan.os = [&](cores::OsHarness& os) {
    osRan = true;
    struct Raise {
      UINT8 value;
      UINT8 data;
    };
    for (const Raise& r : {Raise{0x5C, 0x11}, Raise{0x6D, 0x22}, Raise{static_cast<UINT8>(anyValue), 0x33},
                           Raise{0x5C, 0x44}}) {
      os.board.IoWrite(0xB3, 1, r.data);
      HOST_SMI_REGISTERS registers{};
      registers.Rax = r.value;
      os.RaiseSmi(r.value, &registers);
    }
  };
  const auto records = runner.Run(plan, 1);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(records[0].lastPhase, "RT");
  EXPECT_TRUE(records[0].faults.empty()) << records[0].faults.front();
  ASSERT_TRUE(osRan);
  ASSERT_NE(anyValue, 0u);
  ASSERT_LT(anyValue, 0xFFu);
  ASSERT_NE(anyValue, 0x5Cu);

  // 6Dh was withdrawn: three SMIs reached the handler, in order, with the
  // command and data ports as the OS left them.
  ASSERT_EQ(gFired.size(), 3u);
  const Fired expected[] = {{0x5C, 0, 0x5C, 0x11}, {anyValue, 0, static_cast<UINT8>(anyValue), 0x33}, {0x5C, 0, 0x5C, 0x44}};
  for (size_t i = 0; i < gFired.size(); ++i) {
    EXPECT_EQ(gFired[i].value, expected[i].value) << i;
    EXPECT_EQ(gFired[i].cpu, expected[i].cpu) << i;
    EXPECT_EQ(gFired[i].command, expected[i].command) << i;
    EXPECT_EQ(gFired[i].data, expected[i].data) << i;
  }
}

}  // namespace
