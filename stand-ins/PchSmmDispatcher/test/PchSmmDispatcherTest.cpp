// The PCH's SMI sources through the SMM dispatchers on the board: each PCH
// source type reaches the handler registered for it (and only that one),
// an I/O-trap write reaches its PI handler with its data and the saved I/O
// cycle, a GPI routed to SMI reaches its PI handler, the legacy keyboard
// trap reaches the Framework USB handler, a Framework software-SMI handler
// and the Framework SMM control's trigger work together.
#include <gtest/gtest.h>

#include <Protocol/DevicePath.h>
#include <Protocol/FrameworkSmmDispatch.h>
#include <Protocol/PchSmmSourceDispatch.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmGpiDispatch2.h>
#include <Protocol/SmmIoTrapDispatch2.h>

#include <functional>
#include <string>
#include <vector>

#include "PchSmmDispatcherStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

// The handlers are plain functions without a user pointer, so they log here; SetUp empties the log
// before a test starts.
std::vector<std::string> gFired;

// GoogleTest builds a new fixture object for each test, and SetUp starts SMM and installs the
// dispatcher before the body runs. The board and cores come from the BoardCores base.
struct DispatcherTest : ::testing::Test, cores::BoardCores {
  void SetUp() override {
    gFired.clear();
    ASSERT_EQ(standin::InstallPchSmmDispatcher(StartSmm(), BootServices()), EFI_SUCCESS);
  }
  template <typename T>
  T* Smm(EFI_GUID guid) {
    T* p = LocateSmm<T>(guid);
    EXPECT_NE(p, nullptr);
    return p;
  }
  template <typename T>
  T* Boot(EFI_GUID guid) {
    T* p = Locate<T>(guid);
    EXPECT_NE(p, nullptr);
    return p;
  }
  uint16_t pm() { return board.lpc().pm_base(); }
  // Events are raised inside a board phase so that the outcome shows whether the step ran to its
  // end.
  board::PhaseOutcome Run(const std::function<void()>& fn) { return board.RunPhase(fn); }
};

VOID EFIAPI SourceHandler(EFI_HANDLE, PCH_SMM_SOURCE_CONTEXT* context) {
  // Logs the type from the context it is handed, so a call with the wrong registration's context
  // shows up in the log.
  gFired.push_back("type " + std::to_string(context->Type));
}

// One source type and the board action that makes its event happen; name becomes the test's
// suffix.
struct SourceCase {
  const char* name;
  UINT32 type;
  std::function<void(board::Board&)> raise;
};

// The rows follow the order of the dispatcher's own source table. SourceRegistrationRules uses
// index 7, the GPIO unlock, so a new or moved row must not shift it.
const SourceCase kSourceCases[] = {
    {"Nmi2Smi", PCH_SMM_SOURCE_NMI2SMI, [](board::Board& b) { b.tco().RaiseEvent(board::tco::kTco1StsNmi2Smi, 0); }},
    {"PciExpressWake", PCH_SMM_SOURCE_PCIEXP_WAKE, [](board::Board& b) { b.pm().PciExpressWake(); }},
    {"Intruder", PCH_SMM_SOURCE_INTRUDER, [](board::Board& b) { b.tco().RaiseEvent(0, board::tco::kTco2StsIntruder); }},
    {"TcoTimeout", PCH_SMM_SOURCE_TCO_TIMEOUT, [](board::Board& b) { b.ExpireTcoNow(); }},
    {"OsTcoSmi", PCH_SMM_SOURCE_OS_TCO_SMI,
     [](board::Board& b) { b.IoWrite(b.lpc().pm_base() + board::tco::kOffset + board::tco::kDatIn, 1, 1); }},
    {"NewCentury", PCH_SMM_SOURCE_NEW_CENTURY,
     [](board::Board& b) { b.tco().RaiseEvent(board::tco::kTco1StsNewCentury, 0); }},
    {"BiosWrite", PCH_SMM_SOURCE_BIOS_WRITE, [](board::Board& b) { b.tco().RaiseEvent(board::tco::kTco1StsBiosWrite, 0); }},
    {"GpioUnlock", PCH_SMM_SOURCE_GPIO_UNLOCK,
     [](board::Board& b) {
       // Bit 0 is the lock: it is set first, and dropping it with the second write is the unlock
       // event.
       b.PciWrite(0, 31, 0, board::lpc::kGpioCntl, 1, 0x11);
       b.PciWrite(0, 31, 0, board::lpc::kGpioCntl, 1, 0x10);
     }},
};

struct SourceTable : DispatcherTest, ::testing::WithParamInterface<SourceCase> {};

// Registers a handler for all eight types but raises one, so a single log entry with the right
// type also shows that the other seven stayed quiet.
TEST_P(SourceTable, ReachesOnlyItsHandler) {
  const SourceCase& c = GetParam();
  auto* source = Smm<PCH_SMM_SOURCE_DISPATCH_PROTOCOL>(PCH_SMM_SOURCE_DISPATCH_PROTOCOL_GUID);
  auto* sourceEx = Smm<PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL>(PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL_GUID);
  // A handler for every type; the GPIO unlock through the extended instance.
  for (const SourceCase& other : kSourceCases) {
    // The context ends with this iteration, which works because the dispatcher stores its own
    // copy.
    PCH_SMM_SOURCE_CONTEXT context{other.type};
    EFI_HANDLE handle = nullptr;
    auto* via = other.type == PCH_SMM_SOURCE_GPIO_UNLOCK ? sourceEx : source;
    ASSERT_EQ(via->Register(via, SourceHandler, &context, &handle), EFI_SUCCESS);
  }
  board::PhaseOutcome out = Run([&] { c.raise(board); });
  ASSERT_TRUE(out.completed()) << out.message;
  EXPECT_EQ(gFired, std::vector<std::string>{"type " + std::to_string(c.type)});
  // Its status is cleared: the next SMI of another kind calls nothing.
  gFired.clear();
  // A software SMI makes the root handler look at the sources again, so a status left set would
  // call its handler a second time.
  Run([&] { board.IoWrite(0xB2, 1, 0x01); });
  EXPECT_TRUE(gFired.empty());
  const uint32_t smiSts = static_cast<uint32_t>(board.IoRead(pm() + board::pm::kSmiSts, 4));
  // The TCO summary bit goes only when both TCO status registers read 0, so this checks that
  // second read in DispatchSources too.
  EXPECT_EQ(smiSts & (board::kSmiStsTco | board::pchsmi::kSmiStsGpioUnlock | board::kSmiStsPm1), 0u);
}

// Yields names such as Pch/SourceTable.ReachesOnlyItsHandler/Nmi2Smi, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Pch, SourceTable, ::testing::ValuesIn(kSourceCases),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, SourceRegistrationRules) {
  auto* source = Smm<PCH_SMM_SOURCE_DISPATCH_PROTOCOL>(PCH_SMM_SOURCE_DISPATCH_PROTOCOL_GUID);
  PCH_SMM_SOURCE_CONTEXT context{5};  // no such source
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(source->Register(source, SourceHandler, &context, &handle), EFI_INVALID_PARAMETER);
  context.Type = PCH_SMM_SOURCE_GPIO_UNLOCK;
  EXPECT_EQ(source->Register(source, nullptr, &context, &handle), EFI_INVALID_PARAMETER);
  // Registering the GPIO unlock turns its SMI on.
  board.IoWrite(pm() + board::pm::kSmiEn, 4, board.IoRead(pm() + board::pm::kSmiEn, 4) & ~board::pchsmi::kSmiEnGpioUnlock);
  // The enable bit was cleared just before, so finding it set afterwards shows that this call did
  // it.
  ASSERT_EQ(source->Register(source, SourceHandler, &context, &handle), EFI_SUCCESS);
  EXPECT_NE(board.IoRead(pm() + board::pm::kSmiEn, 4) & board::pchsmi::kSmiEnGpioUnlock, 0u);
  EXPECT_EQ(source->UnRegister(source, handle), EFI_SUCCESS);
  // The entry is still in the list but no longer live, so the second attempt finds no match.
  EXPECT_EQ(source->UnRegister(source, handle), EFI_INVALID_PARAMETER);
  // Unregistering leaves the SMI enable on, so the unlock can still raise its SMI; the dead entry
  // has to be skipped for the log to stay empty.
  Run([&] { kSourceCases[7].raise(board); });
  EXPECT_TRUE(gFired.empty());
}

// ---- PI I/O trap and GPI on the board's registers -------------------------------------------

EFI_SMM_CPU_PROTOCOL* gCpu;
// Puts the registered range, the trap data and the saved I/O cycle of CPU 0 into one string, so a
// test can compare them together. gCpu must be set before a trap can fire.
EFI_STATUS EFIAPI TrapHandler(EFI_HANDLE, const VOID* context, VOID* comm, UINTN* size) {
  const auto* reg = static_cast<const EFI_SMM_IO_TRAP_REGISTER_CONTEXT*>(context);
  const auto* trap = static_cast<const EFI_SMM_IO_TRAP_CONTEXT*>(comm);
  EFI_SMM_SAVE_STATE_IO_INFO io{};
  const EFI_STATUS s = gCpu->ReadSaveState(gCpu, sizeof io, EFI_SMM_SAVE_STATE_REGISTER_IO, 0, &io);
  char text[96];
  std::snprintf(text, sizeof text, "trap %X len %u data %X size %u io %d port %X width %d type %d", reg->Address,
                reg->Length, trap->WriteData, static_cast<unsigned>(*size), static_cast<int>(s), io.IoPort,
                static_cast<int>(io.IoWidth), static_cast<int>(io.IoType));
  gFired.push_back(text);
  return EFI_SUCCESS;
}

TEST_F(DispatcherTest, IoTrapWriteReachesItsHandlerWithItsContext) {
  gCpu = Smm<EFI_SMM_CPU_PROTOCOL>(EFI_SMM_CPU_PROTOCOL_GUID);
  auto* trap = Smm<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL>(EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT any{0, 4, ReadWriteTrap};  // 0: the dispatcher picks the port
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(trap->Register(trap, TrapHandler, &any, &handle), EFI_SUCCESS);
  // Register writes the chosen port back into the context, and the rest of the test uses it from
  // there.
  ASSERT_NE(any.Address, 0u);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT second{0, 4, WriteTrap};
  EFI_HANDLE handle2 = nullptr;
  ASSERT_EQ(trap->Register(trap, TrapHandler, &second, &handle2), EFI_SUCCESS);
  EXPECT_NE(second.Address, any.Address);  // a free range each time
  ASSERT_TRUE(Run([&] { board.IoWrite(any.Address, 4, 0x1E); }).completed());
  ASSERT_EQ(gFired.size(), 1u);
  char expected[96];
  // The 0 after io is EFI_SUCCESS from ReadSaveState. Width 2 is the PI code for a 32-bit access
  // and type 2 the code for an output cycle.
  std::snprintf(expected, sizeof expected, "trap %X len 4 data 1E size 4 io 0 port %X width 2 type 2", any.Address,
                any.Address);
  EXPECT_EQ(gFired[0], expected);
  // A read of the write trap does nothing; of the read-write one, data 0.
  gFired.clear();
  // The second range was registered with WriteTrap, so a read there must not reach the handler.
  ASSERT_TRUE(Run([&] { board.IoRead(second.Address, 4); }).completed());
  EXPECT_TRUE(gFired.empty());
  ASSERT_TRUE(Run([&] { board.IoRead(any.Address, 1); }).completed());
  ASSERT_EQ(gFired.size(), 1u);
  EXPECT_NE(gFired[0].find("data 0 "), std::string::npos) << gFired[0];
  // Four trap registers: a fifth range is refused; unregistering frees one.
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT more[3] = {{0, 16, WriteTrap}, {0, 16, WriteTrap}, {0, 16, WriteTrap}};
  EFI_HANDLE h[3] = {};
  // Two ranges are already in use, so two of these three fit and the last one finds no trap
  // register.
  EXPECT_EQ(trap->Register(trap, TrapHandler, &more[0], &h[0]), EFI_SUCCESS);
  EXPECT_EQ(trap->Register(trap, TrapHandler, &more[1], &h[1]), EFI_SUCCESS);
  EXPECT_EQ(trap->Register(trap, TrapHandler, &more[2], &h[2]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(trap->UnRegister(trap, handle2), EFI_SUCCESS);
  // The same request that was refused a moment ago now takes the register freed by handle2.
  EXPECT_EQ(trap->Register(trap, TrapHandler, &more[2], &h[2]), EFI_SUCCESS);
  gFired.clear();
  ASSERT_TRUE(Run([&] { board.IoWrite(second.Address, 4, 7); }).completed());
  EXPECT_TRUE(gFired.empty());  // its trap register was released
}

// Reports the pin from the registration context, which shows whose registration was called.
EFI_STATUS EFIAPI GpiHandler(EFI_HANDLE, const VOID* context, VOID*, UINTN*) {
  gFired.push_back("gpi " + std::to_string(static_cast<const EFI_SMM_GPI_REGISTER_CONTEXT*>(context)->GpiNum));
  return EFI_SUCCESS;
}

TEST_F(DispatcherTest, RoutedGpiReachesItsHandler) {
  auto* gpi = Smm<EFI_SMM_GPI_DISPATCH2_PROTOCOL>(EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID);
  EXPECT_EQ(gpi->NumSupportedGpis, 16u);
  EFI_SMM_GPI_REGISTER_CONTEXT twelve{12};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gpi->Register(gpi, GpiHandler, &twelve, &handle), EFI_SUCCESS);
  // The 16 supported inputs are numbered 0 to 15, so 16 is the first number out of range.
  EFI_SMM_GPI_REGISTER_CONTEXT sixteen{16};
  EXPECT_EQ(gpi->Register(gpi, GpiHandler, &sixteen, &handle), EFI_INVALID_PARAMETER);
  // Not routed yet: the input changes nothing.
  ASSERT_TRUE(Run([&] { board.SetGpiInput(12, true); }).completed());
  EXPECT_TRUE(gFired.empty());
  // The input goes low again so that raising it below is a fresh change.
  board.SetGpiInput(12, false);
  // Routed to SMI (GPI_ROUT bits 25:24 = 01), as the SoftADR set-up does.
  board.PciWrite(0, 31, 0, board::pchsmi::kLpcGpiRout, 4, 0x01000000);
  // A pin has two routing bits, so GPI 12 uses bits 25:24 and the value 01 there is 0x01000000.
  ASSERT_TRUE(Run([&] { board.SetGpiInput(12, true); }).completed());
  EXPECT_EQ(gFired, std::vector<std::string>{"gpi 12"});
  EXPECT_EQ(board.IoRead(pm() + board::pchsmi::kAltGpSmiSts, 2), 0u);  // the dispatcher cleared it
  // Another GPI routed and enabled without a handler stays for root handlers.
  board.PciWrite(0, 31, 0, board::pchsmi::kLpcGpiRout, 4, 0x01000000 | (1u << 12));
  // No registration enables GPI 6, so the test sets enable bit 6 itself. Its routing field is bits
  // 13:12, hence 1u << 12 above.
  board.IoWrite(pm() + board::pchsmi::kAltGpSmiEn, 2, board.IoRead(pm() + board::pchsmi::kAltGpSmiEn, 2) | (1u << 6));
  ASSERT_TRUE(Run([&] { board.SetGpiInput(6, true); }).completed());
  // The log was not cleared, so the one entry is still that of GPI 12.
  EXPECT_EQ(gFired.size(), 1u);
  // With no handler for GPI 6 its status stays set, where other root handlers can still see it.
  EXPECT_EQ(board.IoRead(pm() + board::pchsmi::kAltGpSmiSts, 2), 1u << 6);
}

// ---- Framework USB, software SMI and SMM control ---------------------------------------------

VOID EFIAPI UsbHandler(EFI_HANDLE, EFI_SMM_USB_DISPATCH_CONTEXT* context) {
  // The handler has to read and clear the trap itself, because DispatchUsb does not. Bits 11:8
  // hold the trap status that is logged; the low bits are the enables, which the write-back leaves
  // as they were.
  const uint32_t trap = static_cast<uint32_t>(board::Board::Current().PciRead(0, 31, 0, 0x94, 4));
  gFired.push_back("usb " + std::to_string(static_cast<int>(context->Type)) + " status " + std::to_string((trap >> 8) & 0xF));
  board::Board::Current().PciWrite(0, 31, 0, 0x94, 4, trap);  // clears the trap status
}

TEST_F(DispatcherTest, KeyboardTrapReachesTheLegacyUsbHandler) {
  auto* usb = Boot<EFI_SMM_USB_DISPATCH_PROTOCOL>(EFI_SMM_USB_DISPATCH_PROTOCOL_GUID);
  // PciRoot(0)/Pci(0x1F,0): the LPC bridge.
  struct {
    // LastPciNode steps by the stored lengths, so they must match the node sizes: 12 for the ACPI
    // node, 6 for the PCI node and 4 for the end node. The PCI node lists the function before the
    // device.
    ACPI_HID_DEVICE_PATH root;
    PCI_DEVICE_PATH pci;
    EFI_DEVICE_PATH_PROTOCOL end;
  } path = {{{2, 1, {12, 0}}, 0x0A0341D0, 0}, {{1, 1, {6, 0}}, 0, 0x1F}, {0x7F, 0xFF, {4, 0}}};
  EFI_SMM_USB_DISPATCH_CONTEXT context{UsbLegacy, &path.root.Header};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(usb->Register(usb, UsbHandler, &context, &handle), EFI_SUCCESS);
  EXPECT_NE(board.IoRead(pm() + board::pm::kSmiEn, 4) & board::pchsmi::kSmiEnLegacyUsb, 0u);
  // Sets the four trap enables in bits 3:0.
  board.PciWrite(0, 31, 0, 0x94, 4, 0xF);
  ASSERT_TRUE(Run([&] { EXPECT_EQ(board.IoRead(0x64, 1), 0xFFu); }).completed());
  // The read of port 0x64 sets bit 10 of the trap register, and (0x400 >> 8) & 0xF is 4.
  EXPECT_EQ(gFired, std::vector<std::string>{"usb 0 status 4"});
  // The dispatcher never writes this bit, so it is gone only because the handler cleared the trap.
  EXPECT_EQ(board.IoRead(pm() + board::pm::kSmiSts, 4) & board::pchsmi::kSmiStsLegacyUsb, 0u);
}

VOID EFIAPI FrameworkSwHandler(EFI_HANDLE, EFI_SMM_SW_DISPATCH_CONTEXT* context) {
  gFired.push_back("sw " + std::to_string(context->SwSmiInputValue));
}

TEST_F(DispatcherTest, FrameworkSoftwareSmiThroughTheSmmControlTrigger) {
  auto* sw = Boot<EFI_SMM_SW_DISPATCH_PROTOCOL>(EFI_SMM_SW_DISPATCH_PROTOCOL_GUID);
  auto* control = Boot<EFI_SMM_CONTROL_PROTOCOL>(EFI_SMM_CONTROL_PROTOCOL_GUID);
  EFI_SMM_SW_DISPATCH_CONTEXT value{0x73};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sw->Register(sw, FrameworkSwHandler, &value, &handle), EFI_SUCCESS);
  // Refused before the handle is written, so handle still names the first registration for the
  // UnRegister call below.
  EXPECT_EQ(sw->Register(sw, FrameworkSwHandler, &value, &handle), EFI_INVALID_PARAMETER);  // taken
  INT8 command = 0x73;
  UINTN size = 1;
  ASSERT_TRUE(Run([&] { EXPECT_EQ(control->Trigger(control, &command, &size, FALSE, 0), EFI_SUCCESS); }).completed());
  // The log is decimal: 0x73 is 115.
  EXPECT_EQ(gFired, std::vector<std::string>{"sw 115"});
  size = 2;
  EXPECT_EQ(control->Trigger(control, &command, &size, FALSE, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(control->Trigger(control, &command, &size, TRUE, 0), EFI_INVALID_PARAMETER);
  EFI_SMM_CONTROL_REGISTER ports{};
  EXPECT_EQ(control->GetRegisterInfo(control, &ports), EFI_SUCCESS);
  EXPECT_EQ(ports.SmiTriggerRegister, 0xB2);
  EXPECT_EQ(ports.SmiDataRegister, 0xB3);
  EXPECT_EQ(sw->UnRegister(sw, handle), EFI_SUCCESS);
  gFired.clear();
  // An assignment yields size itself in C++, so its address is a valid argument and the size is 1
  // again. The SMI is still triggered, but the value no longer has a handler.
  Run([&] { control->Trigger(control, &command, &(size = 1), FALSE, 0); });
  EXPECT_TRUE(gFired.empty());
}

}  // namespace
