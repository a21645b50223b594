// SMM dispatch bridges and the SMM OEM services bridge.
#include "FakeSmm.h"
#include "FirmwareBuild.h"
#include "../SwSmiDispatchBridgeSmm/SwSmiDispatchBridgeSmm.h"
#include "../UsbSmiDispatchBridgeSmm/UsbSmiDispatchBridgeSmm.h"
#include "../OemServicesBridgeSmm/OemServicesBridgeSmm.h"

#include <gtest/gtest.h>

#include <Guid/ChipsetServicesGuids.h>
#include <Guid/GlobalVariable.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmRt.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// Framework software-SMI dispatcher of the platform (stand-in).
struct FrameworkSw {
  EFI_SMM_SW_DISPATCH_PROTOCOL Protocol{};
  // Keyed by SMI value, so a value has at most one callback; the pair holds that callback and the
  // handle given out for it.
  std::map<UINTN, std::pair<EFI_SMM_SW_DISPATCH, EFI_HANDLE>> ByValue;
  std::set<UINTN> Taken;                 // values some other driver holds
  // Handles are plain counter values and are not reused after an unregister, so a stale handle
  // can't match a later registration.
  UINTN NextHandle = 0x100;
  // Set to an error, this makes SwUnRegister fail before it looks at ByValue, so the registration
  // stays in place.
  EFI_STATUS UnRegisterStatus = EFI_SUCCESS;
  std::vector<EFI_HANDLE> UnRegistered;
  // Raises the software SMI Value through the Framework path.
  void Raise (UINTN Value)
  {
    // A value without a registration is dropped silently, so a test has to check gCalls to see
    // whether a handler ran.
    auto It = ByValue.find (Value);
    if (It != ByValue.end ()) {
      // The context lives only for this call; a callback that needs the value later has to copy
      // it.
      EFI_SMM_SW_DISPATCH_CONTEXT Context{ Value };
      It->second.first (It->second.second, &Context);
    }
  }
};
// The protocol functions below are plain C functions and can't carry a fixture pointer, so they
// reach the current test's dispatcher through this global. SetUp must set it before the bridge
// makes a call.
FrameworkSw *gSw = nullptr;

EFI_STATUS EFIAPI SwRegister (EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_SMM_SW_DISPATCH Fn, EFI_SMM_SW_DISPATCH_CONTEXT *Ctx, EFI_HANDLE *Handle)
{
  // Refuses both values that another driver holds and values already registered here. Neither
  // *Handle nor ByValue changes on this path, and the bridge's automatic selection sees the
  // refusal as "try another value".
  if (gSw->Taken.count (Ctx->SwSmiInputValue) || gSw->ByValue.count (Ctx->SwSmiInputValue)) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = reinterpret_cast<EFI_HANDLE> (gSw->NextHandle++);
  gSw->ByValue[Ctx->SwSmiInputValue] = { Fn, *Handle };
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwUnRegister (EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_HANDLE Handle)
{
  // Tested ahead of the search, so a forced failure leaves ByValue and UnRegistered as they were.
  if (gSw->UnRegisterStatus != EFI_SUCCESS) {
    return gSw->UnRegisterStatus;
  }
  // The map is keyed by SMI value while the caller has only the handle, hence the linear search.
  // The function returns right after the erase because It is invalid from then on.
  for (auto It = gSw->ByValue.begin (); It != gSw->ByValue.end (); ++It) {
    if (It->second.second == Handle) {
      gSw->ByValue.erase (It);
      gSw->UnRegistered.push_back (Handle);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The two port numbers must match those the tests feed through SetIoRead: 0xB2 is the port the
// bridge looks for in the save states, and 0xB3 supplies the data byte.
EFI_STATUS EFIAPI GetRegisterInfo (EFI_SMM_CONTROL_PROTOCOL *, EFI_SMM_CONTROL_REGISTER *Reg)
{
  Reg->SmiTriggerRegister = 0xB2;
  Reg->SmiDataRegister    = 0xB3;
  return EFI_SUCCESS;
}
// Only GetRegisterInfo is filled in; the two leading function pointers are null, so a bridge that
// called either of them would crash the test.
EFI_SMM_CONTROL_PROTOCOL gControl = { nullptr, nullptr, GetRegisterInfo, 0 };

// Save states: CPU -> I/O port of its last I/O instruction (absent: read fails).
std::map<UINTN, UINT16> gSaveStatePorts;
// Answers only for the I/O information register at the exact size of its structure. A CPU missing
// from gSaveStatePorts gives EFI_NOT_FOUND, which the bridge has to treat as "not this CPU" and
// carry on.
EFI_STATUS EFIAPI ReadSaveState (CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Cpu, VOID *Buffer)
{
  if (Register != EFI_SMM_SAVE_STATE_REGISTER_IO || Width != sizeof (EFI_SMM_SAVE_STATE_IO_INFO)) {
    return EFI_UNSUPPORTED;
  }
  auto It = gSaveStatePorts.find (Cpu);
  if (It == gSaveStatePorts.end ()) {
    return EFI_NOT_FOUND;
  }
  // All fields but IoPort stay zero, so the CPU search can rest on the port number alone.
  EFI_SMM_SAVE_STATE_IO_INFO Info{};
  Info.IoPort = It->second;
  std::memcpy (Buffer, &Info, sizeof (Info));
  return EFI_SUCCESS;
}
EFI_SMM_CPU_PROTOCOL gSmmCpu = { ReadSaveState, nullptr };

// Holds copies of what the handler was given, because the context and the communication buffer
// need not outlive the call.
struct HandlerCall {
  EFI_HANDLE Handle;
  UINTN      Value;
  EFI_SMM_SW_CONTEXT Context;
  UINTN      Size;
};
std::vector<HandlerCall> gCalls;
// Dereferences Context, CommBuffer and Size without a check, so it can stand only behind the
// software SMI bridge, which supplies all three. The USB tests use UsbHandler because that bridge
// passes null for the last two.
EFI_STATUS EFIAPI PiHandler (EFI_HANDLE Handle, CONST VOID *Context, VOID *CommBuffer, UINTN *Size)
{
  gCalls.push_back ({ Handle, static_cast<CONST EFI_SMM_SW_REGISTER_CONTEXT *> (Context)->SwSmiInputValue,
                      *static_cast<EFI_SMM_SW_CONTEXT *> (CommBuffer), *Size });
  return EFI_SUCCESS;
}

// Builds a fresh world for each test with the services the bridge needs already present, but does
// not start the bridge. Tests can therefore change the dispatcher or remove a service before they
// call Start.
class SwBridgeTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    W = std::make_unique<fakesmm::World> ();
    gSw = &Sw;
    gCalls.clear ();
    gSaveStatePorts.clear ();
    // The thunk list is a global of the bridge and would otherwise still hold the records of the
    // previous test, which would upset the counts from Thunks.
    SwSmiBridgeResetState ();
    // The third member is the highest SMI value the dispatcher accepts; a test that wants another
    // one must change it before Start.
    Sw.Protocol = { SwRegister, SwUnRegister, 0x80 };
    W->InstallBoot (gEfiSmmSwDispatchProtocolGuid, &Sw.Protocol);
    W->InstallBoot (gEfiSmmControlProtocolGuid, &gControl);
    // This one goes into the SMM database and the two above into the boot database, so clearing
    // W->SmmProtocols removes just the CPU protocol.
    W->InstallSmm (gEfiSmmCpuProtocolGuid, &gSmmCpu);
  }
  // Sw is a member of the fixture, so gSw must not keep pointing at it after the test.
  void TearDown () override { W.reset (); gSw = nullptr; }
  EFI_STATUS Start () { return SwSmiDispatchBridgeEntryPoint (W->Boot->ImageHandle (), W->Boot->SystemTable ()); }
  // Looks the protocol up afresh on each call and gives null while the bridge has not published
  // it.
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Pi () { return static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *> (W->FindSmm (gEfiSmmSwDispatch2ProtocolGuid)); }
  // Walks the circular list until it is back at the head, which is not a record itself; an empty
  // list points to its own head and counts 0.
  size_t Thunks ()
  {
    size_t Count = 0;
    for (LIST_ENTRY *L = mSwThunkList.ForwardLink; L != &mSwThunkList; L = L->ForwardLink) {
      Count++;
    }
    return Count;
  }
  std::unique_ptr<fakesmm::World> W;
  FrameworkSw Sw;
};

TEST_F (SwBridgeTest, StartInstallsPiProtocolWithTheFrameworkMaximum)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ASSERT_NE (Pi (), nullptr);
  EXPECT_EQ (Pi ()->MaximumSwiValue, 0x80u);
}

TEST_F (SwBridgeTest, ZeroMaximumBecomes0xFFAndAutomaticSelectionTriesUpTo0xFE)
{
  Sw.Protocol.MaximumSwiValue = 0;
  for (UINTN Value = 1; Value < 0xFE; Value++) {
    Sw.Taken.insert (Value);
  }
  ASSERT_EQ (Start (), EFI_SUCCESS);
  EXPECT_EQ (Pi ()->MaximumSwiValue, 0xFFu);
  EXPECT_DEBUG_TRACE (W->Bridge.DebugLines (), "BUGBUG: MaximumSwiValue is 0, work-around to make it 0xFF\n");
  // MAX_UINTN asks the bridge to pick a value itself; on success the chosen value is written back
  // into the context.
  EFI_SMM_SW_REGISTER_CONTEXT Context{ MAX_UINTN };
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ (Pi ()->Register (Pi (), PiHandler, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ (Context.SwSmiInputValue, 0xFEu);
  Sw.Taken.insert (0xFE);
  EFI_SMM_SW_REGISTER_CONTEXT Full{ MAX_UINTN };
  EXPECT_EQ (Pi ()->Register (Pi (), PiHandler, &Full, &Handle), EFI_OUT_OF_RESOURCES);
  // After a failed search the context must still hold MAX_UINTN, so the caller can use it for
  // another attempt.
  EXPECT_EQ (Full.SwSmiInputValue, MAX_UINTN);
}

// A missing service must fail the entry point before the PI protocol is published; otherwise
// drivers could register with a bridge that can't work.
TEST_F (SwBridgeTest, StartStopsAtTheFirstMissingService)
{
  W->SmmProtocols.clear ();          // no SMM CPU protocol
  EXPECT_EQ (Start (), EFI_NOT_FOUND);
  EXPECT_EQ (Pi (), nullptr);
}

TEST_F (SwBridgeTest, SoftwareSmiReachesThePiHandlerWithItsContext)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  EFI_SMM_SW_REGISTER_CONTEXT Context{ 0x5A };
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ (Pi ()->Register (Pi (), PiHandler, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ (Thunks (), 1u);
  // These two reads return as CommandPort 0x5A and DataPort 0x77 in the context the handler gets.
  W->Bridge.SetIoRead (0xB2, 0x5A);
  W->Bridge.SetIoRead (0xB3, 0x77);
  // Each case pairs the save states with the CPU index the handler should see. In the first, CPU 0
  // last used port 0x80 while CPUs 1 and 2 both used 0xB2, so the lowest match, 1, wins. Without a
  // match among the existing CPUs the index falls back to 0, as the last two cases show.
  struct { std::map<UINTN, UINT16> Ports; UINTN Cpu; } Cases[] = {
    { { { 0, 0x80 }, { 1, 0xB2 }, { 2, 0xB2 } }, 1 },
    { { { 2, 0xB2 } }, 2 },                       // CPUs 0 and 1 have no I/O record
    { { { 0, 0x70 } }, 0 },                       // nobody wrote the trigger port
    { { { 5, 0xB2 } }, 0 },                       // beyond the CPU count
  };
  for (const auto &C : Cases) {
    gCalls.clear ();
    gSaveStatePorts = C.Ports;
    Sw.Raise (0x5A);
    ASSERT_EQ (gCalls.size (), 1u);
    // The handler has to see the same handle that Register returned, since it may use it to
    // unregister itself.
    EXPECT_EQ (gCalls[0].Handle, Handle);
    EXPECT_EQ (gCalls[0].Value, 0x5Au);
    EXPECT_EQ (gCalls[0].Context.CommandPort, 0x5A);
    EXPECT_EQ (gCalls[0].Context.DataPort, 0x77);
    EXPECT_EQ (gCalls[0].Context.SwSmiCpuIndex, C.Cpu);
    EXPECT_EQ (gCalls[0].Size, 16u);
  }
  // A value the bridge never registered is ignored by its thunk.
  gCalls.clear ();
  // The handle passed here belongs to a live registration and only the value 0x33 is unknown, so
  // this proves that the thunk looks handlers up by SMI value and not by handle.
  EFI_SMM_SW_DISPATCH_CONTEXT Stray{ 0x33 };
  SwSmiThunk (Handle, &Stray);
  EXPECT_TRUE (gCalls.empty ());
}

TEST_F (SwBridgeTest, RegisterFailuresLeaveNothingBehind)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  // The dispatcher refuses 0x40, and the bridge must hand on that status unchanged without keeping
  // a record.
  Sw.Taken.insert (0x40);
  EFI_SMM_SW_REGISTER_CONTEXT Taken{ 0x40 };
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ (Pi ()->Register (Pi (), PiHandler, &Taken, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Thunks (), 0u);
  // With no SMM pool left the bridge can't create its record, although the dispatcher would accept
  // 0x41. A registration left behind would block the value for others while its SMI reached no
  // handler.
  W->SmmAllocationsLeft = 0;
  EFI_SMM_SW_REGISTER_CONTEXT Context{ 0x41 };
  EXPECT_EQ (Pi ()->Register (Pi (), PiHandler, &Context, &Handle), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (Sw.ByValue.empty ());            // the Framework registration was undone
  EXPECT_EQ (Thunks (), 0u);
}

// Dropping the record first would be wrong when the dispatcher refuses: the SMI would still
// arrive, but the thunk could no longer find its handler. The record must therefore survive the
// EFI_ACCESS_DENIED.
TEST_F (SwBridgeTest, UnRegisterGoesToTheFrameworkFirst)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  EFI_SMM_SW_REGISTER_CONTEXT Context{ 0x42 };
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ (Pi ()->Register (Pi (), PiHandler, &Context, &Handle), EFI_SUCCESS);
  Sw.UnRegisterStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ (Pi ()->UnRegister (Pi (), Handle), EFI_ACCESS_DENIED);
  EXPECT_EQ (Thunks (), 1u);
  Sw.UnRegisterStatus = EFI_SUCCESS;
  // Taken after Register, so the count includes the record; the drop by exactly one shows that the
  // record was freed as well as unlinked.
  int Live = W->SmmPoolLive;
  EXPECT_EQ (Pi ()->UnRegister (Pi (), Handle), EFI_SUCCESS);
  EXPECT_EQ (Thunks (), 0u);
  EXPECT_EQ (W->SmmPoolLive, Live - 1);
}

// USB.
struct FrameworkUsb {
  EFI_SMM_USB_DISPATCH_PROTOCOL Protocol{};
  // Keeps the callback, a copy of the context and the handle of each registration. UsbUnRegister
  // removes nothing here, so a test can still fire a callback after its registration ended.
  std::vector<std::tuple<EFI_SMM_USB_DISPATCH, EFI_SMM_USB_DISPATCH_CONTEXT, EFI_HANDLE>> Registered;
  EFI_STATUS RegisterStatus = EFI_SUCCESS;
  // Log of the handles passed to UsbUnRegister, used to see that the bridge undoes a registration
  // it can't complete.
  std::vector<EFI_HANDLE> UnRegistered;
};
// Serves the same purpose as gSw, but the USB test sets and clears it itself, as it has no
// fixture.
FrameworkUsb *gUsb = nullptr;
EFI_STATUS EFIAPI UsbRegister (EFI_SMM_USB_DISPATCH_PROTOCOL *, EFI_SMM_USB_DISPATCH Fn, EFI_SMM_USB_DISPATCH_CONTEXT *Ctx, EFI_HANDLE *Handle)
{
  // A forced failure returns before *Handle is written or an entry is added.
  if (gUsb->RegisterStatus != EFI_SUCCESS) {
    return gUsb->RegisterStatus;
  }
  *Handle = reinterpret_cast<EFI_HANDLE> (0x700 + gUsb->Registered.size ());
  // The handle comes from the list size before this push, so the first registration gets 0x700 and
  // the second 0x701.
  gUsb->Registered.push_back ({ Fn, *Ctx, *Handle });
  return EFI_SUCCESS;
}
// Accepts any handle, even one it never gave out, so tests must judge the call by the log and not
// by the status.
EFI_STATUS EFIAPI UsbUnRegister (EFI_SMM_USB_DISPATCH_PROTOCOL *, EFI_HANDLE Handle)
{
  gUsb->UnRegistered.push_back (Handle);
  return EFI_SUCCESS;
}
// Stores the raw pointers, which the test compares and does not follow; this shows whether the
// bridge passed on the original context or a copy.
std::vector<std::tuple<EFI_HANDLE, CONST VOID *, VOID *, UINTN *>> gUsbCalls;
EFI_STATUS EFIAPI UsbHandler (EFI_HANDLE Handle, CONST VOID *Context, VOID *Comm, UINTN *Size)
{
  gUsbCalls.push_back ({ Handle, Context, Comm, Size });
  return EFI_SUCCESS;
}

// Runs one registration through its whole life in a single test, so the steps depend on each
// other: the later checks count on exactly one handler call and one earlier registration.
TEST (UsbBridge, RegisterCallAndUnRegister)
{
  fakesmm::World W;
  FrameworkUsb   Usb;
  gUsb = &Usb;
  gUsbCalls.clear ();
  UsbSmiBridgeResetState ();
  // The Framework protocol is not installed yet. The failed start must leave nothing that hinders
  // the second one below.
  EXPECT_EQ (UsbSmiDispatchBridgeEntryPoint (W.Boot->ImageHandle (), W.Boot->SystemTable ()), EFI_NOT_FOUND);
  Usb.Protocol = { UsbRegister, UsbUnRegister };
  W.InstallBoot (gEfiSmmUsbDispatchProtocolGuid, &Usb.Protocol);
  ASSERT_EQ (UsbSmiDispatchBridgeEntryPoint (W.Boot->ImageHandle (), W.Boot->SystemTable ()), EFI_SUCCESS);
  auto *Pi = static_cast<EFI_SMM_USB_DISPATCH2_PROTOCOL *> (W.FindSmm (gEfiSmmUsbDispatch2ProtocolGuid));
  ASSERT_NE (Pi, nullptr);

  // An arbitrary number in place of a device path; the test only checks that it arrives unchanged.
  EFI_DEVICE_PATH_PROTOCOL *Device = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (0xD00D);
  EFI_SMM_USB_REGISTER_CONTEXT Context{ UsbWake, Device };
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ (Pi->Register (Pi, UsbHandler, &Context, &Handle), EFI_SUCCESS);
  ASSERT_EQ (Usb.Registered.size (), 1u);
  auto [Fn, FwContext, FwHandle] = Usb.Registered[0];      // a copy: the list grows below
  EXPECT_EQ (FwContext.Type, UsbWake);
  EXPECT_EQ (FwContext.Device, Device);
  EXPECT_EQ (FwHandle, Handle);

  // Calls the function the bridge registered, just as the dispatcher would on a USB event.
  Fn (Handle, &FwContext);
  ASSERT_EQ (gUsbCalls.size (), 1u);
  EXPECT_EQ (std::get<0> (gUsbCalls[0]), Handle);
  // The same context address must reach the handler, and the two null checks below show that a USB
  // SMI carries no communication buffer or size.
  EXPECT_EQ (std::get<1> (gUsbCalls[0]), &FwContext);
  EXPECT_EQ (std::get<2> (gUsbCalls[0]), nullptr);
  EXPECT_EQ (std::get<3> (gUsbCalls[0]), nullptr);
  Fn (reinterpret_cast<EFI_HANDLE> (0x999), &FwContext);        // unknown handle: ignored
  EXPECT_EQ (gUsbCalls.size (), 1u);

  // The dispatcher accepts this registration and gives out 0x701, then the bridge finds no memory
  // for its record and must return exactly that handle. The first registration, 0x700, has to stay
  // untouched.
  W.SmmAllocationsLeft = 0;
  EFI_HANDLE Second = nullptr;
  EXPECT_EQ (Pi->Register (Pi, UsbHandler, &Context, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Usb.UnRegistered, std::vector<EFI_HANDLE>{ Second });
  // Here the dispatcher itself fails, so its own status must come back instead of
  // EFI_OUT_OF_RESOURCES.
  Usb.RegisterStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ (Pi->Register (Pi, UsbHandler, &Context, &Second), EFI_DEVICE_ERROR);

  EXPECT_EQ (Pi->UnRegister (Pi, Handle), EFI_SUCCESS);
  Fn (Handle, &FwContext);
  EXPECT_EQ (gUsbCalls.size (), 1u);
  gUsb = nullptr;
}

// OEM services: an SMM runtime services stand-in whose SMRAM instance
// records installs.
struct RtStandIn {
  SMM_RT_PROTOCOL *Smm = nullptr;       // in SMRAM
  SMM_RT_PROTOCOL  Boot{};              // the boot-services copy
  std::vector<std::tuple<EFI_GUID, VOID *>> Installed;
};
// Link from the plain C functions below to the fixture's instance; null outside a test.
RtStandIn *gRt = nullptr;
// Ignores the GUID and returns whatever Rt.Smm holds at that moment, so a test can swap or clear
// the instance before Start.
EFI_STATUS EFIAPI RtLocate (EFI_GUID *, VOID *, VOID **Interface) { *Interface = gRt->Smm; return gRt->Smm ? EFI_SUCCESS : EFI_NOT_FOUND; }
EFI_STATUS EFIAPI RtInstall (EFI_HANDLE *Handle, EFI_GUID *Guid, UINT32, VOID *Interface)
{
  // Keeps the GUID by value but the interface as a pointer, so tests can compare its address with
  // the bridge's record.
  gRt->Installed.push_back ({ *Guid, Interface });
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE> (0xABC);
  }
  return EFI_SUCCESS;
}

class OemBridgeTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    W = std::make_unique<fakesmm::World> ();
    gRt = &Rt;
    OemServicesBridgeResetState ();
    // The table is taken from the SMM pool so that it lies in SMRAM, which the bridge demands of
    // the instance it locates.
    ASSERT_EQ (W->Smst.SmmAllocatePool (EfiRuntimeServicesData, sizeof (SMM_RT_PROTOCOL), reinterpret_cast<VOID **> (&Rt.Smm)), EFI_SUCCESS);
    // Pool memory is not cleared; after this, the services left unset are null.
    std::memset (Rt.Smm, 0, sizeof (SMM_RT_PROTOCOL));
    Rt.Smm->LocateProtocol           = RtLocate;
    Rt.Smm->InstallProtocolInterface = RtInstall;
    // Copied only after both functions are set, because the bridge calls LocateProtocol through
    // this copy to find the SMRAM instance.
    Rt.Boot                          = *Rt.Smm;
    W->InstallBoot (gSmmRtProtocolGuid, &Rt.Boot);
  }
  void TearDown () override { W.reset (); gRt = nullptr; }
  EFI_STATUS Start () { return OemServicesBridgeEntryPoint (W->Boot->ImageHandle (), W->Boot->SystemTable ()); }
  std::unique_ptr<fakesmm::World> W;
  RtStandIn Rt;
};

TEST_F (OemBridgeTest, PublishedInSmmRtFromSmramAndInBootServicesFromReservedMemory)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ASSERT_EQ (Rt.Installed.size (), 1u);
  EXPECT_EQ (std::memcmp (&std::get<0> (Rt.Installed[0]), &gSmmOemServicesProtocolGuid, sizeof (EFI_GUID)), 0);
  auto *Smm = static_cast<SMM_OEM_SERVICES_PROTOCOL *> (std::get<1> (Rt.Installed[0]));
  EXPECT_EQ (Smm, &mOemServicesRecord->Interface);
  // The bridge must start with a null handle and keep the one RtInstall writes back, 0xABC.
  EXPECT_EQ (mOemServicesRecord->Handle, reinterpret_cast<EFI_HANDLE> (0xABC));
  VOID *Boot = nullptr;
  ASSERT_EQ (W->Boot->BootServices ()->LocateProtocol (&gSmmOemServicesProtocolGuid, nullptr, &Boot), EFI_SUCCESS);
  EXPECT_EQ (Boot, &mOemServicesBootRecord->Interface);
  EXPECT_EQ (mOemServicesBootRecord->Handle, nullptr);
  // SMM callers take their hooks from SMRAM only; the boot-services copy of
  // the table (memory the OS can write) holds the same hooks.
  auto *BootFuncs = static_cast<SMM_OEM_SERVICES_PROTOCOL *> (Boot)->Funcs;
  EXPECT_TRUE (W->InSmram (Smm));
  EXPECT_TRUE (W->InSmram (Smm->Funcs));
  EXPECT_FALSE (W->InSmram (Boot));
  EXPECT_FALSE (W->InSmram (BootFuncs));
  EXPECT_NE (BootFuncs, Smm->Funcs);
  EXPECT_EQ (std::memcmp (BootFuncs, Smm->Funcs, SMM_OEM_SERVICES_COUNT * sizeof (SMM_OEM_SERVICE)), 0);
  BootFuncs[1] = nullptr;                      // the OS rewrites its copy: SMM callers do not see it
  EXPECT_NE (Smm->Funcs[1], nullptr);

  // Slots 1 and 13 have real implementations with their own tests and expect more arguments; the
  // others must answer EFI_UNSUPPORTED.
  for (UINTN Slot = 0; Slot < SMM_OEM_SERVICES_COUNT; Slot++) {
    if (Slot == 1 || Slot == 13) {
      continue;
    }
    EXPECT_EQ (Smm->Funcs[Slot] (Smm, 0), EFI_UNSUPPORTED) << Slot;
  }
}

TEST_F (OemBridgeTest, FlashRangesInSeparateBlocks)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  auto *Smm = &mOemServicesRecord->Interface;
  // Four rows of 18 bytes make up the 72 compared below and match the Count of 4.
  const uint8_t Expected[72] = {
    0, 0, 0x20, 0x50, 0xDA, 0xFF, 0, 0, 0, 0, 0xE0, 0x4D, 0, 0, 0, 0, 0, 0,
    1, 0, 0x00, 0x9E, 0xDA, 0xFF, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0,
    2, 0, 0x20, 0x9E, 0xDA, 0xFF, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0,
    3, 0, 0x40, 0x9E, 0xDA, 0xFF, 0, 0, 0, 0, 0xC0, 0x10, 0, 0, 0, 0, 0, 0 };
  UINTN Count = 0;
  VOID *First = nullptr, *Second = nullptr;
  EXPECT_EQ (Smm->Funcs[1] (Smm, 2, &Count, &First), EFI_MEDIA_CHANGED);
  EXPECT_EQ (Smm->Funcs[1] (Smm, 2, &Count, &Second), EFI_MEDIA_CHANGED);
  EXPECT_EQ (Count, 4u);
  ASSERT_NE (First, nullptr);
  // Each call must return a block of its own, so a caller that changes or frees one does not
  // affect the other.
  EXPECT_NE (First, Second);
  EXPECT_EQ (std::memcmp (First, Expected, 72), 0);
  EXPECT_EQ (std::memcmp (Second, Expected, 72), 0);
  EXPECT_FALSE (W->InSmram (First));

  // Once SMM is locked the block comes from SMRAM, never from boot services.
  W->InstallSmm (gEfiSmmReadyToLockProtocolGuid, nullptr);
  VOID *Late = nullptr;
  EXPECT_EQ (Smm->Funcs[1] (Smm, 2, &Count, &Late), EFI_MEDIA_CHANGED);
  EXPECT_TRUE (W->InSmram (Late));
  W->SmmAllocationsLeft = 0;
  VOID *Untouched = reinterpret_cast<VOID *> (0x1234);
  // The hook returns EFI_MEDIA_CHANGED even when it gets no memory, and only the untouched pointer
  // shows the failure. A caller must therefore preset the pointer and check it instead of relying
  // on the status.
  EXPECT_EQ (Smm->Funcs[1] (Smm, 2, &Count, &Untouched), EFI_MEDIA_CHANGED);
  EXPECT_EQ (Untouched, reinterpret_cast<VOID *> (0x1234));
}

TEST_F (OemBridgeTest, ProtectedVariables)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  auto *Smm = &mOemServicesRecord->Interface;
  VOID *List = nullptr;
  BOOLEAN Flag = FALSE;
  EXPECT_EQ (Smm->Funcs[13] (Smm, 2, &List, &Flag), EFI_MEDIA_CHANGED);
  EXPECT_TRUE (Flag);
  auto *Rows = static_cast<SMM_OEM_PROTECTED_VARIABLE *> (List);
  const char16_t *Names[] = { u"KEK", u"PK", u"db", u"dbx", u"BrevantSecureVariableHash", u"BrevantUUID" };
  const EFI_GUID Guids[]  = { EFI_GLOBAL_VARIABLE, EFI_GLOBAL_VARIABLE, CHIPSET_IMAGE_SECURITY_DATABASE_GUID,
                              CHIPSET_IMAGE_SECURITY_DATABASE_GUID, CHIPSET_BREVANT_VARIABLE_GUID, CHIPSET_BREVANT_VARIABLE_GUID };
  for (int Index = 0; Index < 6; Index++) {
    // Compares the text, as the hook's strings sit at other addresses than the literals here.
    EXPECT_EQ (std::u16string (Rows[Index].Name), std::u16string (Names[Index]));
    EXPECT_EQ (std::memcmp (&Rows[Index].VendorGuid, &Guids[Index], sizeof (EFI_GUID)), 0);
  }
  // The table carries no count; a row with a null name and a zero GUID ends it, so six entries
  // need seven rows.
  EXPECT_EQ (Rows[6].Name, nullptr);
  const EFI_GUID Zero{};
  EXPECT_EQ (std::memcmp (&Rows[6].VendorGuid, &Zero, sizeof (EFI_GUID)), 0);
}

TEST_F (OemBridgeTest, AnSmmRtInstanceOutsideSmramIsRefused)
{
  static SMM_RT_PROTOCOL *Host = nullptr;
  // The copy is identical byte for byte, so its place outside SMRAM is the only thing the bridge
  // can object to.
  uint8_t *Outside = W->Ram (sizeof (SMM_RT_PROTOCOL));
  std::memcpy (Outside, Rt.Smm, sizeof (SMM_RT_PROTOCOL));
  Host   = reinterpret_cast<SMM_RT_PROTOCOL *> (Outside);
  Rt.Smm = Host;
  EXPECT_EQ (Start (), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE (Rt.Installed.empty ());
  // With no instance at all RtLocate fails, and the status must differ from the refusal above.
  Rt.Smm = nullptr;
  EXPECT_EQ (Start (), EFI_NOT_FOUND);
}

}  // namespace
