/*
 * Builds a System Management Mode core in SMRAM: the SMM system table (SMST), the child dispatch,
 * CPU and status code protocols, and the DXE-side protocols that lead into it. The C entry points
 * receive no core pointer, so they find the running core through gSmm. A board SMI enters by
 * OnSmi, which fills the save states, then runs matching children, PCH sources and root handlers
 * in that order. Communicate and methods such as FireSx dispatch without refreshing the save
 * states. SmmScope brackets these handler runs, and Finish must be called on the normal path.
 * Unregistering only marks an entry dead, so running loops keep valid pointers.
 */
#include "cores/SmmCore.h"

#include <Protocol/LoadedImage.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmReadyToLock.h>

#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "cores/DxeCore.h"
#include "cores/StatusCodeInterfaces.h"

namespace cores {

namespace {

// Cores can nest: the constructor saves the former value in previous_ and the destructor puts it
// back, so the entry points below reach the core built last.
SmmCore* gSmm = nullptr;

// Turns a service call made while no core exists into a BoardStop fault instead of a null
// dereference. It throws, so the callers need no check of their own.
SmmCore& Smm() {
  if (gSmm == nullptr) throw board::BoardStop(board::BoardStop::Reason::kFault, "SMM service called with no SMM core");
  return *gSmm;
}

// Software SMI values have to fit the one-byte command that FireSoftware sends, so 0xFF registers
// and 0x100 is refused. The SW dispatch protocol also publishes this number as its maximum.
constexpr UINTN kMaxSwValue = 0xFF;
const CHAR16 kVendor[] = u"Host Board Firmware";

// ---- SMST services ---------------------------------------------------------

EFI_STATUS EFIAPI SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* g, VOID* t, UINTN size) {
  return Smm().InstallConfigurationTable(g, t, size);
}

// Shared body of the four SMM CPU I/O functions: io selects port or memory cycles, write the
// direction. Elements are packed in the buffer and the address advances with them, so three 4-byte
// reads at 0x1000 touch 0x1000, 0x1004 and 0x1008 and fill 12 bytes.
EFI_STATUS SmmIoAccess(bool io, bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  if (buffer == nullptr || width > SMM_IO_UINT64) return EFI_INVALID_PARAMETER;
  // The width enumerators count powers of two, so 0, 1, 2 and 3 become 1, 2, 4 and 8 bytes. The
  // range check above has to come first to keep the shift within those four cases.
  const UINT8 bytes = static_cast<UINT8>(1u << width);
  // x86 port cycles are at most 4 bytes wide, so the 8-byte width is valid for memory only.
  if (io && bytes == 8) return EFI_INVALID_PARAMETER;
  const HOST_BRIDGE* b = Smm().Smst() ? board::Board::Current().host_bridge() : nullptr;
  auto* p = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const UINT64 at = address + i * bytes;
    UINT64 v = 0;
    if (write) {
      // memcpy is used because the caller's buffer need not be aligned to the element size. v
      // starts at zero, so a narrow element reaches the board zero-extended.
      std::memcpy(&v, p + i * bytes, bytes);
      io ? b->IoWrite(static_cast<UINT16>(at), bytes, v) : b->MmioWrite(at, bytes, v);
    } else {
      v = io ? b->IoRead(static_cast<UINT16>(at), bytes) : b->MmioRead(at, bytes);
      std::memcpy(p + i * bytes, &v, bytes);
    }
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SmmMemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) { return SmmIoAccess(false, false, w, a, c, b); }
EFI_STATUS EFIAPI SmmMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) { return SmmIoAccess(false, true, w, a, c, b); }
EFI_STATUS EFIAPI SmmIoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) { return SmmIoAccess(true, false, w, a, c, b); }
EFI_STATUS EFIAPI SmmIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) { return SmmIoAccess(true, true, w, a, c, b); }

// SMRAM allocations are accepted for the two runtime types only; both the pool and the page
// service check this before they touch the allocator.
bool SmmMemoryType(EFI_MEMORY_TYPE t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }

// Takes the block from the board's SMRAM allocator as a physical address and hands out the
// matching host pointer. On an allocator error *buffer is set to null, while a bad type returns
// before *buffer is written.
EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !SmmMemoryType(type)) return EFI_INVALID_PARAMETER;
  auto& b = board::Board::Current();
  uint64_t at = 0;
  EFI_STATUS s = b.smram_allocator().AllocatePool(type, size, &at);
  if (EFI_ERROR(s)) {
    *buffer = nullptr;
    return s;
  }
  *buffer = b.PhysicalToPointer(at, size == 0 ? 1 : size);
  return EFI_SUCCESS;
}
// Walks back from host pointer to physical address before freeing. A pointer outside the RAM
// array, or inside RAM but outside SMRAM, is refused, so DXE pool never reaches the SMRAM
// allocator.
EFI_STATUS EFIAPI SmstFreePool(VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto& b = board::Board::Current();
  auto* p = static_cast<uint8_t*>(buffer);
  auto& mm = b.memory();
  // This has to precede PointerToPhysical, whose result is only wanted for a pointer that lies
  // within the board's RAM array.
  if (p < mm.ram() || p >= mm.ram() + mm.ram_size()) return EFI_INVALID_PARAMETER;
  const uint64_t at = mm.PointerToPhysical(buffer);
  if (!mm.IsInsideSmram(at, 1)) return EFI_INVALID_PARAMETER;
  return b.smram_allocator().FreePool(at);
}
// *mem is both input and output: it carries the requested address or limit in, depending on the
// allocation type, and the result out. Working on a copy leaves the caller's value unchanged when
// the allocation fails.
EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  if (mem == nullptr || !SmmMemoryType(mt)) return EFI_INVALID_PARAMETER;
  uint64_t at = *mem;
  EFI_STATUS s = board::Board::Current().smram_allocator().AllocatePages(type, mt, pages, &at);
  if (!EFI_ERROR(s)) *mem = at;
  return s;
}
EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  // The whole range is tested, not just its first page: freeing 2 pages asks whether all 0x2000
  // bytes from mem lie in SMRAM.
  if (!board::Board::Current().memory().IsInsideSmram(mem, EFI_PAGES_TO_SIZE(static_cast<UINT64>(pages)))) {
    return EFI_NOT_FOUND;
  }
  return board::Board::Current().smram_allocator().FreePages(mem, pages);
}
EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu, VOID* args) {
  return Smm().StartupThisAp(procedure, cpu, args);
}
EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE type, VOID* iface) {
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Smm().Handles().Install(h, g, iface);
}
EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE h, EFI_GUID* g, VOID* iface) {
  return Smm().Handles().Uninstall(h, g, iface);
}
EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface) {
  return Smm().Handles().HandleProtocol(h, g, iface);
}
EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID* g, EFI_SMM_NOTIFY_FN fn, VOID** reg) {
  return Smm().RegisterProtocolNotify(g, fn, reg);
}
// Supports the usual two-call pattern. A first call with *size 0 learns the size needed, for
// example 24 bytes for three 8-byte handles, and a second call with a large enough buffer gets the
// handles.
EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* g, VOID* key, UINTN* size, EFI_HANDLE* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // Peeking leaves a notify registration's queue as it is, because at this point it is not yet
  // known whether the caller's buffer can take the result.
  EFI_STATUS s = Smm().Handles().Locate(type, g, key, &found, /*peek=*/true);
  if (EFI_ERROR(s)) return s;
  const UINTN need = found.size() * sizeof(EFI_HANDLE);
  // The size test comes before the null test on buffer, so a sizing call may pass a null buffer
  // and still learn the size.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;  // a notify's handle stays queued for the retry
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), need);
  *size = need;
  // Only now that the handle has been copied out is it taken off the registration's queue; doing
  // it earlier would lose it on EFI_BUFFER_TOO_SMALL.
  if (type == ByRegisterNotify) Smm().Handles().Consume(key);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SmstLocateProtocol(EFI_GUID* g, VOID* reg, VOID** iface) {
  return Smm().Handles().LocateProtocol(g, reg, iface);
}
EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID* type, const VOID* ctx, VOID* comm, UINTN* size) {
  return Smm().SmiManage(type, ctx, comm, size);
}
EFI_STATUS EFIAPI SmstHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID* type, EFI_HANDLE* h) {
  return Smm().HandlerRegister(fn, type, h);
}
EFI_STATUS EFIAPI SmstHandlerUnRegister(EFI_HANDLE h) { return Smm().HandlerUnRegister(h); }

// ---- Child dispatch protocols --------------------------------------------------

EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                             EFI_SMM_SW_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  // The context is written to as well as read: when the caller asks for any value, the chosen one
  // is returned in SwSmiInputValue.
  if (fn == nullptr || ctx == nullptr || h == nullptr) return EFI_INVALID_PARAMETER;
  if (ctx->SwSmiInputValue == static_cast<UINTN>(-1)) {
    // Pick a free value, from the top down.
    auto used = Smm().SwValues();
    UINTN pick = 0;
    // With 0xFF and 0xFE taken this picks 0xFD. The loop stops above 0, so 0 can serve as the mark
    // for nothing free; a caller may still ask for 0 explicitly.
    for (UINTN v = kMaxSwValue; v > 0; --v) {
      if (std::find(used.begin(), used.end(), v) == used.end()) {
        pick = v;
        break;
      }
    }
    if (pick == 0) return EFI_OUT_OF_RESOURCES;
    ctx->SwSmiInputValue = pick;
  }
  if (ctx->SwSmiInputValue > kMaxSwValue) return EFI_INVALID_PARAMETER;
  auto used = Smm().SwValues();
  // Values are unique among live children, so one command selects at most one software child. The
  // picked value passes through the same test.
  if (std::find(used.begin(), used.end(), ctx->SwSmiInputValue) != used.end()) return EFI_INVALID_PARAMETER;
  return Smm().ChildRegister(SmmCore::kSw, fn, ctx, sizeof *ctx, h);
}
EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_HANDLE h) { return Smm().ChildUnRegister(SmmCore::kSw, h); }

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                             const EFI_SMM_SX_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  if (fn == nullptr || ctx == nullptr || h == nullptr) return EFI_INVALID_PARAMETER;
  // Out-of-range enum values are a caller error and are refused before the phase test below, which
  // reports a valid but unsupported phase differently.
  if (ctx->Type >= EfiMaximumSleepType || ctx->Phase >= EfiMaximumPhase) return EFI_INVALID_PARAMETER;
  // Only the entry into a sleep state reaches SMM on this board.
  if (ctx->Phase != SxEntry) return EFI_UNSUPPORTED;
  return Smm().ChildRegister(SmmCore::kSx, fn, ctx, sizeof *ctx, h);
}
EFI_STATUS EFIAPI SxUnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_HANDLE h) { return Smm().ChildUnRegister(SmmCore::kSx, h); }

EFI_STATUS EFIAPI PbRegister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                             EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  if (fn == nullptr || ctx == nullptr || h == nullptr || ctx->Phase >= EfiPowerButtonMax) return EFI_INVALID_PARAMETER;
  return Smm().ChildRegister(SmmCore::kPowerButton, fn, ctx, sizeof *ctx, h);
}
EFI_STATUS EFIAPI PbUnRegister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*, EFI_HANDLE h) {
  return Smm().ChildUnRegister(SmmCore::kPowerButton, h);
}

// Tick intervals the periodic dispatcher offers, in 100 ns units, longest first.
UINT64 kTickIntervals[] = {640000, 320000, 160000, 15000};

// Accepts a timer only when its tick is one that kTickIntervals offers and its period is at least
// one tick. With a tick of 640000, a period of 320000 is refused. After this check only Period
// decides when the child fires; see FirePeriodic.
EFI_STATUS EFIAPI PtRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                             const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  if (fn == nullptr || ctx == nullptr || h == nullptr) return EFI_INVALID_PARAMETER;
  bool known = false;
  for (UINT64 t : kTickIntervals) known = known || t == ctx->SmiTickInterval;
  if (!known || ctx->Period < ctx->SmiTickInterval) return EFI_INVALID_PARAMETER;
  return Smm().ChildRegister(SmmCore::kPeriodic, fn, ctx, sizeof *ctx, h);
}
EFI_STATUS EFIAPI PtUnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*, EFI_HANDLE h) {
  return Smm().ChildUnRegister(SmmCore::kPeriodic, h);
}
// Iterates over kTickIntervals with the caller's pointer as the cursor. Null starts at 640000,
// later calls give 320000, 160000 and 15000, and the call after that returns null to end the walk.
EFI_STATUS EFIAPI PtGetNextShorterInterval(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*, UINT64** interval) {
  if (interval == nullptr) return EFI_INVALID_PARAMETER;
  if (*interval == nullptr) {
    *interval = &kTickIntervals[0];
    return EFI_SUCCESS;
  }
  for (size_t i = 0; i + 1 < sizeof kTickIntervals / sizeof kTickIntervals[0]; ++i) {
    // The cursor is compared by address, not by value. A pointer to the caller's own copy of an
    // interval matches nothing and ends the walk with null.
    if (*interval == &kTickIntervals[i]) {
      *interval = &kTickIntervals[i + 1];
      return EFI_SUCCESS;
    }
  }
  *interval = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoTrapRegister(const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                                 EFI_SMM_IO_TRAP_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  if (fn == nullptr || ctx == nullptr || h == nullptr || ctx->Type >= IoTrapTypeMaximum) return EFI_INVALID_PARAMETER;
  // Length has to be a power of two up to 256: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused.
  // Zero needs its own test, since 0 & (0 - 1) is also 0.
  if (ctx->Length == 0 || (ctx->Length & (ctx->Length - 1)) != 0 || ctx->Length > 256) return EFI_INVALID_PARAMETER;
  // A fixed address must be a multiple of the length: 0x1804 with length 8 leaves 4 and is
  // refused. Because the length is a power of two, the mask does the work of a modulo.
  if (ctx->Address != 0 && (ctx->Address & (ctx->Length - 1)) != 0) return EFI_INVALID_PARAMETER;
  // The trap unit takes the range (an address of 0 asks it for a free one).
  return Smm().RegisterIoTrap(fn, ctx, h);
}
EFI_STATUS EFIAPI IoTrapUnRegister(const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL*, EFI_HANDLE h) {
  return Smm().ChildUnRegister(SmmCore::kIoTrap, h);
}

// GPIs 0-15 can be routed to SMI.
constexpr UINTN kGpis = 16;
EFI_STATUS EFIAPI GpiRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                              const EFI_SMM_GPI_REGISTER_CONTEXT* ctx, EFI_HANDLE* h) {
  if (fn == nullptr || ctx == nullptr || h == nullptr || ctx->GpiNum >= kGpis) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Smm().ChildRegister(SmmCore::kGpi, fn, ctx, sizeof *ctx, h);
  // The enable bit is set only after the child exists, so a failed registration leaves the pin's
  // routing as it was. ReleaseGpi clears the bit when the last child for the pin goes.
  if (!EFI_ERROR(status)) Smm().SetGpiSmiEnable(static_cast<UINTN>(ctx->GpiNum));
  return status;
}
EFI_STATUS EFIAPI GpiUnRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL*, EFI_HANDLE h) { return Smm().ChildUnRegister(SmmCore::kGpi, h); }

// ---- SMM CPU ----------------------------------------------------------------------

EFI_STATUS EFIAPI CpuRead(const EFI_SMM_CPU_PROTOCOL*, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, VOID* buffer) {
  return Smm().ReadSaveState(width, reg, cpu, buffer);
}
EFI_STATUS EFIAPI CpuWrite(const EFI_SMM_CPU_PROTOCOL*, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, const VOID* buffer) {
  return Smm().WriteSaveState(width, reg, cpu, buffer);
}

// ---- Buffer check -------------------------------------------------------------------

BOOLEAN EFIAPI CheckBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length) {
  // The core answers with a C++ bool; the protocol's callers expect the UEFI BOOLEAN values.
  return Smm().IsBufferOutsideSmram(buffer, length) ? TRUE : FALSE;
}

// ---- DXE-side protocols -------------------------------------------------------------

EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* inSmram) {
  if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = Smm().InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
// The SMST pointer is handed out only while a SmmScope is open. A driver's entry point can get it
// because LoadDriver opens a scope around the call.
EFI_STATUS EFIAPI Base2GetSmst(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  // Only code running in SMM gets the table.
  if (!Smm().InSmm()) return EFI_UNSUPPORTED;
  *smst = Smm().Smst();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CommCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL*, VOID* buffer, UINTN* size) {
  return Smm().Communicate(buffer, size);
}
// OpenState is the protocol's public copy of the SMRAM state, so it changes only after the board
// has accepted the new state. AccessClose follows the same rule.
EFI_STATUS EFIAPI AccessOpen(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (!board::Board::Current().memory().SetSmramState(board::SmramState::kOpen)) return EFI_DEVICE_ERROR;
  self->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessClose(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (!board::Board::Current().memory().SetSmramState(board::SmramState::kClosed)) return EFI_DEVICE_ERROR;
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessLock(EFI_SMM_ACCESS2_PROTOCOL* self) {
  // SMRAM has to be closed before it can be locked, as in ReadyToLock, which does both steps
  // itself.
  if (self->OpenState) return EFI_DEVICE_ERROR;
  board::Board::Current().memory().SetSmramState(board::SmramState::kLocked);
  self->LockState = TRUE;
  return EFI_SUCCESS;
}
// Describes SMRAM as one region, so a single descriptor is the whole answer. As in
// SmstLocateHandle, a too small size is reported before a null map is refused.
EFI_STATUS EFIAPI AccessCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* size, EFI_SMRAM_DESCRIPTOR* map) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (*size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    *size = sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto& mm = board::Board::Current().memory();
  map->PhysicalStart = mm.smram_base();
  map->CpuStart = mm.smram_base();
  map->PhysicalSize = mm.smram_size();
  const auto st = mm.smram_state();
  // Open and closed are complementary here: a locked region reports both EFI_SMRAM_CLOSED and
  // EFI_SMRAM_LOCKED, because anything but kOpen counts as closed.
  map->RegionState = EFI_CACHEABLE | (st == board::SmramState::kOpen ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) |
                     (st == board::SmramState::kLocked ? EFI_SMRAM_LOCKED : 0);
  *size = sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmScReport(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                              UINT32 instance, const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
  return Smm().ReportStatusCode(type, value, instance, caller, data);
}
EFI_STATUS EFIAPI SmmRscRegister(EFI_SMM_RSC_HANDLER_CALLBACK cb) { return Smm().RscRegister(cb); }
EFI_STATUS EFIAPI SmmRscUnregister(EFI_SMM_RSC_HANDLER_CALLBACK cb) { return Smm().RscUnregister(cb); }

// Protocol instances for DXE code. They live in boot services pool rather than SMRAM, since
// callers outside SMM have to read them.
struct DxeBlock {
  EFI_SMM_BASE2_PROTOCOL base2;
  EFI_SMM_COMMUNICATION_PROTOCOL communication;
  EFI_SMM_ACCESS2_PROTOCOL access;
};

// The SMST and the SMM-side protocol instances, allocated as one zeroed SMRAM block by Build. The
// installed interfaces are pointers into it, so the block has to stay in place while the core is
// in use.
struct SmmBlock {
  EFI_SMM_SYSTEM_TABLE2 smst;
  EFI_SMM_SW_DISPATCH2_PROTOCOL sw;
  EFI_SMM_SX_DISPATCH2_PROTOCOL sx;
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL pb;
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL pt;
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL ioTrap;
  EFI_SMM_GPI_DISPATCH2_PROTOCOL gpi;
  EFI_SMM_CPU_PROTOCOL cpu;
  SMM_BUFFER_CHECK_PROTOCOL check;
  EFI_SMM_STATUS_CODE_PROTOCOL report;
  EFI_SMM_RSC_HANDLER_PROTOCOL rsc;
  // The vendor string is copied here so that SmmFirmwareVendor points into SMRAM along with the
  // table. The array size includes the terminating zero.
  CHAR16 vendor[sizeof kVendor / sizeof kVendor[0]];
};

// The GUID macros are only initializer lists, while installing a protocol needs the address of a
// GUID, hence these objects.
EFI_GUID gSwGuid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
EFI_GUID gCpuGuid = EFI_SMM_CPU_PROTOCOL_GUID;
EFI_GUID gBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID gCommGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID gAccessGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID gLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

}  // namespace

SmmCore* SmmCore::Active() { return gSmm; }

// Sets up in dependency order: the CPU numbers are corrected, then processors are created, gSmm is
// set, the tables are built, and the SMI sink comes last. OnSmi uses the SMST and the save states
// at once, so an SMI must not arrive before Build is done.
SmmCore::SmmCore(SmmPlatform platform) : platform_(std::move(platform)) {
  const UINTN threads = platform_.board->cpu_count();
  // Zero means all threads of the board, and a larger request is cut down: 12 on an 8-thread board
  // becomes 8. The SMI CPU is checked against the corrected number, so index 9 would then become
  // 0.
  if (platform_.numberOfCpus == 0 || platform_.numberOfCpus > threads) platform_.numberOfCpus = threads;
  if (platform_.smiCpu >= platform_.numberOfCpus) platform_.smiCpu = 0;
  processors_ = std::make_unique<SmmProcessors>(*platform_.board, platform_.numberOfCpus);
  previous_ = gSmm;
  gSmm = this;
  Build();
  platform_.board->SetSmiSink([this](board::SmiEvent& e) { OnSmi(e); });
}

SmmCore::~SmmCore() {
  // The sink's lambda holds this, so it is removed before any member is torn down.
  if (platform_.board != nullptr) platform_.board->SetSmiSink(nullptr);
  // The processor threads end before the images whose code they may hold.
  processors_.reset();
  modules_.clear();
  // The former core comes back only if this one is still the active one; otherwise gSmm belongs to
  // another core and is left alone.
  if (gSmm == this) gSmm = previous_;
}

// Allocates zeroed SMRAM for the core's own structures. Failure stops the board by exception, so
// callers use the result without a null check.
void* SmmCore::AllocateCore(size_t size) {
  void* p = nullptr;
  if (EFI_ERROR(SmstAllocatePool(EfiRuntimeServicesData, size, &p))) {
    throw board::BoardStop(board::BoardStop::Reason::kFault, "SMM core: SMRAM exhausted");
  }
  std::memset(p, 0, size);
  return p;
}

// Fills the SMST and the SMM protocols and installs them, then publishes the DXE-side protocols if
// there is a DXE core. It runs once, from the constructor.
void SmmCore::Build() {
  auto* block = static_cast<SmmBlock*>(AllocateCore(sizeof(SmmBlock)));
  smmBlock_ = block;
  std::memcpy(block->vendor, kVendor, sizeof kVendor);
  auto& s = block->smst;
  smst_ = &s;
  s.Hdr.Signature = SMM_SMST_SIGNATURE;
  s.Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
  s.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  s.SmmFirmwareVendor = block->vendor;
  s.SmmFirmwareRevision = 0x00010000;
  s.SmmInstallConfigurationTable = SmstInstallConfigurationTable;
  s.SmmIo.Mem.Read = SmmMemRead;
  s.SmmIo.Mem.Write = SmmMemWrite;
  s.SmmIo.Io.Read = SmmIoRead;
  s.SmmIo.Io.Write = SmmIoWrite;
  s.SmmAllocatePool = SmstAllocatePool;
  s.SmmFreePool = SmstFreePool;
  s.SmmAllocatePages = SmstAllocatePages;
  s.SmmFreePages = SmstFreePages;
  s.SmmStartupThisAp = SmstStartupThisAp;
  s.CurrentlyExecutingCpu = platform_.smiCpu;
  s.NumberOfCpus = platform_.numberOfCpus;
  // These vectors get their final size here. The SMST and saveStatePointers_ keep raw pointers
  // into them, so resizing any of them later would leave those pointers dangling.
  saveStates_.resize(platform_.numberOfCpus);
  saveStateSizes_.assign(platform_.numberOfCpus, sizeof(CpuSaveState));
  saveStatePointers_.resize(platform_.numberOfCpus);
  for (UINTN i = 0; i < platform_.numberOfCpus; ++i) {
    saveStates_[i].processorId = platform_.board->cpu(i).apic_id();
    saveStatePointers_[i] = &saveStates_[i];
  }
  // The layout behind CpuSaveState is the board's; code reads it through
  // the SMM CPU protocol.
  s.CpuSaveStateSize = saveStateSizes_.data();
  s.CpuSaveState = saveStatePointers_.data();
  s.SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  s.SmmUninstallProtocolInterface = SmstUninstallProtocolInterface;
  s.SmmHandleProtocol = SmstHandleProtocol;
  s.SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  s.SmmLocateHandle = SmstLocateHandle;
  s.SmmLocateProtocol = SmstLocateProtocol;
  s.SmiManage = SmstSmiManage;
  s.SmiHandlerRegister = SmstHandlerRegister;
  s.SmiHandlerUnRegister = SmstHandlerUnRegister;

  block->sw = {SwRegister, SwUnRegister, kMaxSwValue};
  block->sx = {SxRegister, SxUnRegister};
  block->pb = {PbRegister, PbUnRegister};
  block->pt = {PtRegister, PtUnRegister, PtGetNextShorterInterval};
  block->ioTrap = {IoTrapRegister, IoTrapUnRegister};
  block->gpi = {GpiRegister, GpiUnRegister, kGpis};
  block->cpu = {CpuRead, CpuWrite};
  block->check = {CheckBuffer};
  // Starting from null, the first Install creates the handle and the later ones reuse it, so all
  // SMM-side protocols of the core sit on one handle.
  EFI_HANDLE h = nullptr;
  handles_.Install(&h, &gSwGuid, &block->sw);
  handles_.Install(&h, &kSmmSxDispatch2Guid, &block->sx);
  handles_.Install(&h, &kSmmPowerButtonDispatch2Guid, &block->pb);
  handles_.Install(&h, &kSmmPeriodicTimerDispatch2Guid, &block->pt);
  handles_.Install(&h, &kSmmIoTrapDispatch2Guid, &block->ioTrap);
  handles_.Install(&h, &kSmmGpiDispatch2Guid, &block->gpi);
  handles_.Install(&h, &gCpuGuid, &block->cpu);
  handles_.Install(&h, &kSmmBufferCheckGuid, &block->check);
  block->report = {SmmScReport};
  block->rsc = {SmmRscRegister, SmmRscUnregister};
  handles_.Install(&h, &kSmmStatusCodeGuid, &block->report);
  handles_.Install(&h, &kSmmRscHandlerGuid, &block->rsc);

  // A core can also run with no DXE side. dxeBlock_ is then not assigned here, and ReadyToLock
  // tests it before updating the access flags.
  if (platform_.dxe != nullptr) {
    auto* dxe = static_cast<DxeBlock*>(platform_.dxe->AllocateCorePool(EfiBootServicesData, sizeof(DxeBlock)));
    dxeBlock_ = dxe;
    dxe->base2 = {Base2InSmm, Base2GetSmst};
    dxe->communication = {CommCommunicate};
    dxe->access = {AccessOpen, AccessClose, AccessLock, AccessCapabilities, FALSE, TRUE};
    const auto st = platform_.board->memory().smram_state();
    // The flags are taken from the actual SMRAM state, which may already be open or locked when
    // the core is built.
    dxe->access.OpenState = st == board::SmramState::kOpen ? TRUE : FALSE;
    dxe->access.LockState = st == board::SmramState::kLocked ? TRUE : FALSE;
    platform_.dxe->InstallProtocol(&dxeHandle_, &gBase2Guid, &dxe->base2);
    platform_.dxe->InstallProtocol(&dxeHandle_, &gCommGuid, &dxe->communication);
    platform_.dxe->InstallProtocol(&dxeHandle_, &gAccessGuid, &dxe->access);
  }
}

void SmmCore::EndOfDxe() {
  static EFI_GUID guid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
  EFI_HANDLE h = nullptr;
  SmmScope smm(this);
  // The event is the installation itself: the interface is null, and what matters is that
  // functions registered for this GUID through RegisterProtocolNotify get to run. The scope lets
  // them run as SMM code.
  handles_.Install(&h, &guid, nullptr);
  smm.Finish();
}

// Announces the lock first and performs it second, so the notify functions have finished before
// SMRAM changes state.
void SmmCore::ReadyToLock() {
  static EFI_GUID guid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  EFI_HANDLE h = nullptr;
  {
    SmmScope smm(this);
    handles_.Install(&h, &guid, nullptr);
    // Finish is called inside the block so that SMM has been left before SMRAM is closed and
    // locked below.
    smm.Finish();
  }
  auto& mm = platform_.board->memory();
  // Closing comes first, so the lock request always starts from a closed region, the same order
  // that AccessLock demands of its callers.
  mm.SetSmramState(board::SmramState::kClosed);
  mm.SetSmramState(board::SmramState::kLocked);
  locked_ = true;
  if (dxeBlock_ != nullptr) {
    auto* dxe = static_cast<DxeBlock*>(dxeBlock_);
    // This path does not go through AccessClose and AccessLock, so the protocol's public flags
    // have to be brought in line by hand.
    dxe->access.OpenState = FALSE;
    dxe->access.LockState = TRUE;
  }
}

UINTN SmmCore::CurrentCpu() const { return smst_->CurrentlyExecutingCpu; }

// Counts nested entries; only the outermost one starts an SMI on the processors. If a handler
// calls Communicate, the depth goes from 1 to 2 and back, and inSmm_ stays true throughout.
SmmCore::SmmScope::SmmScope(SmmCore* core) : core_(core) {
  if (core_->depth_++ == 0) {
    core_->inSmm_ = true;
    core_->processors_->BeginSmi(core_->platform_.smiCpu);
  }
}

// The normal way out, which may throw because EndSmi may. That is why it is a method of its own
// and not the destructor's work, which runs during unwinding. A second call does nothing.
void SmmCore::SmmScope::Finish() {
  if (done_) return;
  // Set before EndSmi so that, if it throws, the destructor does not lower the depth a second
  // time.
  done_ = true;
  // The processors are released while inSmm_ is still true and the depth is 1, so whatever EndSmi
  // still lets run is seen as running in SMM.
  if (core_->depth_ == 1) {
    try {
      core_->processors_->EndSmi();
    } catch (...) {
      core_->processors_->AbandonSmi();
      core_->depth_ = 0;
      core_->inSmm_ = false;
      throw;
    }
  }
  if (--core_->depth_ == 0) core_->inSmm_ = false;
}

// Acts only when Finish was not reached, as when a handler threw. The outermost scope then
// abandons the SMI instead of ending it, which resets the state without waiting for a normal
// finish.
SmmCore::SmmScope::~SmmScope() {
  if (done_) return;
  if (--core_->depth_ == 0) {
    core_->inSmm_ = false;
    core_->processors_->AbandonSmi();
  }
}

// ---- Images ---------------------------------------------------------------------------

EFI_STATUS SmmCore::LoadDriver(const std::string& name, EFI_HANDLE* imageHandle, std::span<const uint8_t> image) {
  std::string error;
  auto module = platform_.loader->Load(name, platform_.variant, &error);
  if (!module) {
    Fault("SMM load " + error);
    return EFI_NOT_FOUND;
  }
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(AllocateCore(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li->SystemTable = platform_.dxe != nullptr ? platform_.dxe->SystemTable() : nullptr;
  li->ImageCodeType = EfiRuntimeServicesCode;
  li->ImageDataType = EfiRuntimeServicesData;
  // When the caller supplies the image bytes, the protocol points at a copy in SMRAM, so the
  // caller's span need not outlive this call. Without them ImageBase and ImageSize stay zero from
  // AllocateCore.
  if (!image.empty()) {
    void* copy = AllocateCore(image.size());
    std::memcpy(copy, image.data(), image.size());
    li->ImageBase = copy;
    li->ImageSize = image.size();
  }
  EFI_HANDLE h = nullptr;
  handles_.Install(&h, &gLoadedImageGuid, li);
  // Written before the entry point runs, so the caller has the handle even if the driver returns
  // an error.
  if (imageHandle != nullptr) *imageHandle = h;
  LoadedModule* m = module.get();
  // Ownership moves to the core before the call, because the driver may register handlers whose
  // code must outlive this function. m stays valid, as only the unique_ptr moves.
  modules_.push_back(std::move(module));
  SmmScope smm(this);
  const EFI_STATUS s = m->Call(h, li->SystemTable);
  smm.Finish();
  return s;
}

// ---- SMI entry ------------------------------------------------------------------------

void SmmCore::OnSmi(board::SmiEvent& event) {
  // A fresh save state for every CPU; the SMI CPU carries the caller's registers.
  for (auto& st : saveStates_) {
    // Emptying the map makes each register not filled in below read as 0 through ReadSaveState,
    // rather than showing a value from the previous SMI.
    st.registers.clear();
    st.hasIo = false;
  }
  const UINTN cpu = platform_.smiCpu < saveStates_.size() ? platform_.smiCpu : 0;
  auto& mine = saveStates_[cpu];
  if (event.registers != nullptr) {
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RAX] = event.registers->Rax;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RBX] = event.registers->Rbx;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RCX] = event.registers->Rcx;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RDX] = event.registers->Rdx;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RSI] = event.registers->Rsi;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RDI] = event.registers->Rdi;
    mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RFLAGS] = event.registers->Rflags;
  }
  if (event.io_width != 0) {
    // A trapped cycle: the instruction that caused the SMI.
    mine.hasIo = true;
    // A trapped read has no data yet at this point, so 0 is stored; only a write carries its
    // value.
    mine.io.IoData = event.io_write ? event.io_data : 0;
    mine.io.IoPort = event.port;
    mine.io.IoWidth = event.io_width == 1   ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8
                      : event.io_width == 2 ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16
                                            : EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32;
    mine.io.IoType = event.io_write ? EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT : EFI_SMM_SAVE_STATE_IO_TYPE_INPUT;
  }
  // A software SMI is described as a one-byte output of the command to the port. This comes after
  // the trapped-cycle block and so replaces what that block stored.
  if (event.source == board::SmiSource::kSoftware) {
    mine.hasIo = true;
    mine.io.IoData = event.command;
    mine.io.IoPort = event.port;
    mine.io.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8;
    mine.io.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
  }
  smst_->CurrentlyExecutingCpu = cpu;
  {
    SmmScope smm(this);
    switch (event.source) {
      case board::SmiSource::kSoftware: {
        const UINTN value = event.command;
        DispatchChildren(
            kSw, [&](const Child& c) { return c.a == value; },
            [&](Child&, std::vector<uint8_t>& comm) {
              // The child receives which CPU took the SMI along with the command and data bytes.
              // The struct is copied into comm, since sw itself ends with this lambda.
              EFI_SMM_SW_CONTEXT sw{cpu, event.command, event.data};
              comm.assign(reinterpret_cast<uint8_t*>(&sw), reinterpret_cast<uint8_t*>(&sw) + sizeof sw);
            });
        break;
      }
      case board::SmiSource::kSleep: {
        // SLP_TYP encodings of the PCH: 1 S1, 5 S3, 6 S4, 7 S5.
        static const UINT64 kSleep[8] = {SxS0, SxS1, SxS0, SxS0, SxS0, SxS3, SxS4, SxS5};
        // The mask keeps the index inside the eight entries. A sleep type of 5 selects children
        // registered for SxS3, and encodings that the table does not name give SxS0.
        const UINT64 type = kSleep[event.sleep_type & 7];
        DispatchChildren(kSx, [&](const Child& c) { return c.a == type && c.b == SxEntry; },
                         [](Child&, std::vector<uint8_t>&) {});
        break;
      }
      case board::SmiSource::kPowerButton:
        // The board event stands for a button press, so only children registered for the entry
        // phase match. Children for the other phase are reached through FirePowerButton.
        DispatchChildren(kPowerButton, [](const Child& c) { return c.a == EfiPowerButtonEntry; },
                         [](Child&, std::vector<uint8_t>&) {});
        break;
      default:
        break;
    }
    // This runs before the root handlers on purpose: GPIs that a child took are cleared by then,
    // and the ones still pending are left for root handlers to find.
    DispatchPchSources();
    SmiManage(nullptr, nullptr, nullptr, nullptr);
    smm.Finish();
  }
  // The SMI exit path sets EOS again before resuming, so the next SMI can be
  // generated (the board cleared it when it raised this one).
  board::PmBlock& pm = platform_.board->pm();
  // Read, OR and write back, so the other enable bits keep the values that handlers may have given
  // them.
  pm.Poke(board::pm::kSmiEn, 4, pm.Peek(board::pm::kSmiEn, 4) | board::kSmiEnEos);
  if (event.registers != nullptr) {
    // Returns register changes made by handlers, through WriteSaveState or SetSavedRegister, to
    // the interrupted caller. It needs the same pointer test as the copy in at the top.
    event.registers->Rax = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RAX];
    event.registers->Rbx = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RBX];
    event.registers->Rcx = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RCX];
    event.registers->Rdx = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RDX];
    event.registers->Rsi = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RSI];
    event.registers->Rdi = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RDI];
    event.registers->Rflags = mine.registers[EFI_SMM_SAVE_STATE_REGISTER_RFLAGS];
  }
}

// Runs the live children of one kind that match accepts. commFor builds each child's communication
// buffer just before its call. The result tells only whether a child ran; what the handlers return
// is not looked at.
EFI_STATUS SmmCore::DispatchChildren(int kind, const std::function<bool(const Child&)>& match,
                                     const std::function<void(Child&, std::vector<uint8_t>&)>& commFor) {
  bool any = false;
  // Targets are collected before any is called, since a handler may register children and make
  // children_ reallocate. The Child objects are held by unique_ptr and do not move, so these
  // pointers stay good. Children added meanwhile wait for the next dispatch.
  std::vector<Child*> hits;
  for (auto& c : children_) {
    if (c->live && c->kind == kind && match(*c)) hits.push_back(c.get());
  }
  for (Child* c : hits) {
    if (!c->live) continue;  // unregistered by an earlier handler
    std::vector<uint8_t> comm;
    commFor(*c, comm);
    UINTN size = comm.size();
    // Kinds without data, such as sleep and power button from OnSmi, leave comm empty, and the
    // handler then gets null for both buffer and size.
    void* commPtr = comm.empty() ? nullptr : comm.data();
    UINTN* sizePtr = comm.empty() ? nullptr : &size;
    // Children made by RegisterHostSwHandler have a null fn and a host callable instead, so host
    // is tested first.
    if (c->host) c->host(c, c->context.data(), commPtr, sizePtr);
    else c->fn(c, c->context.data(), commPtr, sizePtr);
    any = true;
  }
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Sends the command as a port write, so any dispatch comes about through the board and OnSmi.
// EFI_SUCCESS therefore does not say that a handler exists for the command.
EFI_STATUS SmmCore::FireSoftware(UINT8 command) {
  platform_.board->IoWrite(0xB2, 1, command);
  return EFI_SUCCESS;
}

// Dispatches sleep children directly for any phase, without an SmiEvent. PCH sources and root
// handlers do not run on this path, unlike in OnSmi.
EFI_STATUS SmmCore::FireSx(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) {
  SmmScope smm(this);
  EFI_STATUS s = DispatchChildren(kSx, [&](const Child& c) { return c.a == static_cast<UINT64>(type) && c.b == static_cast<UINT64>(phase); },
                                  [](Child&, std::vector<uint8_t>&) {});
  smm.Finish();
  return s;
}

EFI_STATUS SmmCore::FirePowerButton(EFI_POWER_BUTTON_PHASE phase) {
  SmmScope smm(this);
  EFI_STATUS s = DispatchChildren(kPowerButton, [&](const Child& c) { return c.a == static_cast<UINT64>(phase); },
                                  [](Child&, std::vector<uint8_t>&) {});
  smm.Finish();
  return s;
}

// Advances all live periodic children, then fires those whose period has been reached. With a
// period of 640000, two calls of 400000 give nothing and then one call reporting 800000.
EFI_STATUS SmmCore::FirePeriodic(UINT64 elapsed100ns) {
  for (auto& c : children_) {
    if (c->live && c->kind == kPeriodic) c->elapsed += elapsed100ns;
  }
  SmmScope smm(this);
  EFI_STATUS s = DispatchChildren(
      kPeriodic, [](const Child& c) { return c.elapsed >= c.a; },
      [](Child& c, std::vector<uint8_t>& comm) {
        EFI_SMM_PERIODIC_TIMER_CONTEXT t{c.elapsed};
        comm.assign(reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + sizeof t);
        // Reset before the handler is called, and to zero rather than by one period: the 160000
        // left over in the example is dropped, and a long gap causes one call, not several.
        c.elapsed = 0;
      });
  smm.Finish();
  return s;
}

// Matches by address and direction alone, without asking which trap register was hit. A child at
// 0x1800 with length 4 gets 0x1803 but not 0x1804.
EFI_STATUS SmmCore::FireIoTrap(UINT16 address, bool write, UINT32 data) {
  SmmScope smm(this);
  EFI_STATUS s = DispatchChildren(
      kIoTrap,
      [&](const Child& c) {
        const bool typeOk = c.c == ReadWriteTrap || (write ? c.c == WriteTrap : c.c == ReadTrap);
        return typeOk && address >= c.a && address < c.a + c.b;
      },
      [&](Child&, std::vector<uint8_t>& comm) {
        // Only a write has data to pass on; a read handler sees 0.
        EFI_SMM_IO_TRAP_CONTEXT t{write ? data : 0};
        comm.assign(reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + sizeof t);
      });
  smm.Finish();
  return s;
}

EFI_STATUS SmmCore::FireGpi(UINTN gpiNumber) {
  SmmScope smm(this);
  EFI_STATUS s = DispatchChildren(kGpi, [&](const Child& c) { return c.a == gpiNumber; },
                                  [](Child&, std::vector<uint8_t>&) {});
  smm.Finish();
  return s;
}

// Lists the values held by live software children, host ones included, so a value is free again
// once its child is unregistered.
std::vector<UINTN> SmmCore::SwValues() const {
  std::vector<UINTN> out;
  for (const auto& c : children_) {
    if (c->live && c->kind == kSw) out.push_back(static_cast<UINTN>(c->a));
  }
  return out;
}

// Creates a child of any kind and returns its address as the handle. The register context is
// copied, because handlers are given it on each call and the caller's struct may be gone by then.
EFI_STATUS SmmCore::ChildRegister(int kind, EFI_SMM_HANDLER_ENTRY_POINT2 fn, const void* context, size_t size,
                                  EFI_HANDLE* handle) {
  auto c = std::make_unique<Child>();
  c->kind = kind;
  c->fn = fn;
  c->context.assign(static_cast<const uint8_t*>(context), static_cast<const uint8_t*>(context) + size);
  // Reduces the context to the numbers that the match functions compare, so dispatch need not
  // decode the context again. For sleep these are type and phase; for an I/O trap they are
  // address, length and type.
  switch (kind) {
    case kSw: c->a = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(context)->SwSmiInputValue; break;
    case kSx:
      c->a = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT*>(context)->Type;
      c->b = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT*>(context)->Phase;
      break;
    case kPowerButton: c->a = static_cast<const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT*>(context)->Phase; break;
    // The period is stored, not the tick interval, since FirePeriodic compares it with the
    // accumulated time.
    case kPeriodic: c->a = static_cast<const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT*>(context)->Period; break;
    case kIoTrap: {
      const auto* t = static_cast<const EFI_SMM_IO_TRAP_REGISTER_CONTEXT*>(context);
      c->a = t->Address;
      c->b = t->Length;
      c->c = t->Type;
      break;
    }
    case kGpi: c->a = static_cast<const EFI_SMM_GPI_REGISTER_CONTEXT*>(context)->GpiNum; break;
    // Leaves before *handle is written or the child is added, so an unknown kind has no effect.
    default: return EFI_INVALID_PARAMETER;
  }
  *handle = c.get();
  children_.push_back(std::move(c));
  return EFI_SUCCESS;
}

// Settles the address, finds a trap register for it, then adds the child. Registers cover whole
// 4-byte units, so a 2-byte range at 0x1802 is programmed as 0x1800 with length 4. The child keeps
// the exact range, and DispatchPchSources filters by it.
EFI_STATUS SmmCore::RegisterIoTrap(EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_IO_TRAP_REGISTER_CONTEXT* ctx,
                                   EFI_HANDLE* handle) {
  board::IoTrapUnit& unit = platform_.board->io_trap();
  const bool wantRead = ctx->Type != WriteTrap;
  const bool wantWrite = ctx->Type != ReadTrap;
  // Half-open ranges: 0x1800 with length 4 and 0x1804 with length 4 do not overlap. Only the
  // automatic choice below uses this test.
  auto overlaps = [&](UINT64 a, UINT64 length) {
    for (const auto& c : children_) {
      if (c->live && c->kind == kIoTrap && a < c->a + c->b && c->a < a + length) return true;
    }
    return false;
  };
  if (ctx->Address == 0) {
    // A free range from the trap window up, aligned to the length.
    UINT64 pick = 0;
    // Steps by the length but at least by 4, so that short ranges land in separate 4-byte units:
    // length 2 tries offsets 0, 4 and 8, length 16 tries 0, 16 and 32. The picked address goes
    // back to the caller in ctx.
    for (UINT64 a = kIoTrapWindow; a + ctx->Length <= kIoTrapWindow + 0x1000; a += ctx->Length < 4 ? 4 : ctx->Length) {
      if (!overlaps(a, ctx->Length)) {
        pick = a;
        break;
      }
    }
    if (pick == 0) return EFI_OUT_OF_RESOURCES;
    ctx->Address = static_cast<UINT16>(pick);
  }
  // A trap register already covering exactly this range is shared; else a free one.
  int slot = -1;
  for (unsigned n = 0; n < board::pchsmi::kIoTraps && slot < 0; ++n) {
    UINT16 base = 0, length = 0;
    bool r = false, w = false;
    // Compares the rounded range, so children at 0x1800 and 0x1802 with length 2 each share one
    // register. The loop condition ends the search at the first match.
    if (unit.Range(n, &base, &length, &r, &w) && base == (ctx->Address & ~3u) &&
        length == (ctx->Length < 4 ? 4 : ctx->Length)) {
      slot = static_cast<int>(n);
      // Directions are merged, so a write child joining a read child makes the register trap both.
      // Each child's own type then decides which of the cycles it sees.
      unit.Program(n, base, length, r || wantRead, w || wantWrite);
    }
  }
  for (unsigned n = 0; n < board::pchsmi::kIoTraps && slot < 0; ++n) {
    if (!unit.Range(n, nullptr, nullptr, nullptr, nullptr)) {
      slot = static_cast<int>(n);
      unit.Program(n, static_cast<UINT16>(ctx->Address & ~3u), static_cast<UINT16>(ctx->Length < 4 ? 4 : ctx->Length),
                   wantRead, wantWrite);
    }
  }
  if (slot < 0) return EFI_OUT_OF_RESOURCES;  // every trap register is taken
  EFI_STATUS status = ChildRegister(kIoTrap, fn, ctx, sizeof *ctx, handle);
  if (EFI_ERROR(status)) {
    // No live child refers to a newly taken register, so this frees it again; a register that was
    // shared stays programmed for its other children.
    ReleaseIoTrap(slot);
    return status;
  }
  // The handle is the Child itself. Without its slot the child could not be matched against the
  // trap status, nor its register be released later.
  static_cast<Child*>(*handle)->slot = slot;
  return EFI_SUCCESS;
}

// Clears a trap register once no live child uses it. Until then it keeps the merged directions,
// even if the child that asked for one of them has gone.
void SmmCore::ReleaseIoTrap(int slot) {
  if (slot < 0) return;
  for (const auto& c : children_) {
    if (c->live && c->kind == kIoTrap && c->slot == slot) return;  // still in use
  }
  platform_.board->io_trap().Program(static_cast<unsigned>(slot), 0, 0, false, false);
}

// Sets one pin's enable bit and keeps the others: gpi 3 ORs in 0x08. Setting a bit that is already
// set does no harm, so several children may share a pin.
void SmmCore::SetGpiSmiEnable(UINTN gpi) {
  board::PmBlock& pm = platform_.board->pm();
  pm.Poke(board::pchsmi::kAltGpSmiEn, 2, pm.Peek(board::pchsmi::kAltGpSmiEn, 2) | (1u << gpi));
}

// Counterpart of SetGpiSmiEnable. The bit is cleared only when no live child is left for the pin,
// so the child being removed must already be marked dead.
void SmmCore::ReleaseGpi(UINTN gpi) {
  for (const auto& c : children_) {
    if (c->live && c->kind == kGpi && c->a == gpi) return;
  }
  board::PmBlock& pm = platform_.board->pm();
  pm.Poke(board::pchsmi::kAltGpSmiEn, 2, pm.Peek(board::pchsmi::kAltGpSmiEn, 2) & ~(1u << gpi));
}

// Serves SMI causes that are found in status registers rather than in the SmiEvent: first I/O
// traps, then GPIs. OnSmi calls it for every SMI, whatever the event's source.
void SmmCore::DispatchPchSources() {
  board::Board& b = *platform_.board;
  // I/O traps: the trap status names the trap registers hit; the latched
  // cycle gives the address and the data of a write.
  board::IoTrapUnit& unit = b.io_trap();
  const UINT32 hit = static_cast<UINT32>(unit.Peek(board::pchsmi::kTrsr, 4) & 0x0F);
  if (hit != 0) {
    const UINT64 cycle = unit.Peek(board::pchsmi::kTrcr, 8);
    const UINT32 data = static_cast<UINT32>(unit.Peek(board::pchsmi::kTwdr, 8));
    const bool write = ((cycle >> 24) & 1) != 0;
    const UINT64 enables = (cycle >> 16) & 0xF;
    UINT64 address = cycle & 0xFFFC;
    // The latched address is aligned to 4 bytes, and the lowest enabled byte lane supplies the
    // rest. With address 0x1800 and enables 0b1100, lane 2 is the first one set and the result is
    // 0x1802.
    for (unsigned lane = 0; lane < 4; ++lane) {
      if ((enables >> lane) & 1) {
        address += lane;
        break;
      }
    }
    DispatchChildren(
        kIoTrap,
        [&](const Child& c) {
          const bool typeOk = c.c == ReadWriteTrap || (write ? c.c == WriteTrap : c.c == ReadTrap);
          // The hit bit alone is not enough, as children sharing a register may differ in range or
          // direction. All of these have to agree before the child runs.
          return c.slot >= 0 && ((hit >> c.slot) & 1) != 0 && typeOk && address >= c.a && address < c.a + c.b;
        },
        [&](Child&, std::vector<uint8_t>& comm) {
          EFI_SMM_IO_TRAP_CONTEXT t{write ? data : 0};
          comm.assign(reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + sizeof t);
        });
    // The status is cleared after the handlers have run, and only for the bits read at the start,
    // so they can still inspect it.
    unit.Write(board::pchsmi::kTrsr, 4, hit);  // also clears MONITOR_STS
  }
  // GPIs routed to SMI and enabled: each one with a registered child is
  // dispatched and cleared; others stay for root handlers.
  board::PmBlock& pm = b.pm();
  const UINT32 gpis = static_cast<UINT32>(pm.Peek(board::pchsmi::kAltGpSmiSts, 2) & pm.Peek(board::pchsmi::kAltGpSmiEn, 2));
  UINT32 handled = 0;
  // If pins 3 and 5 are pending and only 3 has a child, handled ends as 0x08. Only that bit is
  // cleared below, and pin 5 stays pending for the root handlers.
  for (UINTN gpi = 0; gpi < kGpis; ++gpi) {
    if (((gpis >> gpi) & 1) == 0) continue;
    if (DispatchChildren(kGpi, [&](const Child& c) { return c.a == gpi; },
                         [&](Child&, std::vector<uint8_t>& comm) {
                           EFI_SMM_GPI_REGISTER_CONTEXT g{gpi};
                           comm.assign(reinterpret_cast<uint8_t*>(&g), reinterpret_cast<uint8_t*>(&g) + sizeof g);
                         }) == EFI_SUCCESS) {
      handled |= 1u << gpi;
    }
  }
  if (handled != 0) pm.Write(board::pchsmi::kAltGpSmiSts, 2, handled);
}

// A handle counts only if it belongs to a live child of the same kind, so a second unregister, or
// one through the wrong protocol, gets EFI_INVALID_PARAMETER.
EFI_STATUS SmmCore::ChildUnRegister(int kind, EFI_HANDLE handle) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == handle && (*it)->kind == kind && (*it)->live) {
      // Kept (dead) until the core goes: a handler may unregister itself.
      (*it)->live = false;
      // Both release methods scan for live children that still use the resource, so they must run
      // after live has been cleared. Otherwise the child would find itself and nothing would be
      // released.
      if (kind == kIoTrap) ReleaseIoTrap((*it)->slot);
      if (kind == kGpi) ReleaseGpi(static_cast<UINTN>((*it)->a));
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// ---- Root and GUID handlers ------------------------------------------------------------

EFI_STATUS SmmCore::RegisterHostSwHandler(UINTN value, HostHandler handler, EFI_HANDLE* handle) {
  if (!handler || value > kMaxSwValue) return EFI_INVALID_PARAMETER;
  auto used = SwValues();
  if (std::find(used.begin(), used.end(), value) != used.end()) return EFI_INVALID_PARAMETER;
  EFI_SMM_SW_REGISTER_CONTEXT ctx{value};
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = ChildRegister(kSw, nullptr, &ctx, sizeof ctx, &h);
  if (EFI_ERROR(s)) return s;
  // ChildRegister knows only function pointers, so the child is created with a null fn and gets
  // its callable here, before any dispatch can reach it.
  static_cast<Child*>(h)->host = std::move(handler);
  if (handle != nullptr) *handle = h;
  return EFI_SUCCESS;
}

// Host counterpart of HandlerRegister. A null guid makes a root handler, which runs on each board
// SMI; otherwise the handler answers to messages with that GUID.
EFI_STATUS SmmCore::RegisterHostHandler(const EFI_GUID* guid, HostHandler handler, EFI_HANDLE* handle) {
  if (!handler) return EFI_INVALID_PARAMETER;
  auto h = std::make_unique<Handler>();
  h->fn = nullptr;
  h->host = std::move(handler);
  h->root = guid == nullptr;
  if (guid != nullptr) h->guid = *guid;
  if (handle != nullptr) *handle = h.get();
  handlers_.push_back(std::move(h));
  return EFI_SUCCESS;
}

// Reads from the save state of the CPU that the SMST names as executing. That field lies in the
// table drivers use, so the index is checked and falls back to 0. A register nobody stored reads
// as 0.
UINT64 SmmCore::SavedRegister(int reg) const {
  const auto& st = saveStates_[CurrentCpu() < saveStates_.size() ? CurrentCpu() : 0];
  auto it = st.registers.find(reg);
  return it == st.registers.end() ? 0 : it->second;
}

void SmmCore::SetSavedRegister(int reg, UINT64 value) {
  saveStates_[CurrentCpu() < saveStates_.size() ? CurrentCpu() : 0].registers[reg] = value;
}

EFI_STATUS SmmCore::HandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID* type, EFI_HANDLE* handle) {
  if (fn == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  auto h = std::make_unique<Handler>();
  h->fn = fn;
  h->root = type == nullptr;
  if (type != nullptr) h->guid = *type;
  *handle = h.get();
  handlers_.push_back(std::move(h));
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::HandlerUnRegister(EFI_HANDLE handle) {
  for (auto& h : handlers_) {
    if (h.get() == handle && h->live) {
      // Only marked dead: SmiManage may be in the middle of its list, and a handler may remove
      // itself while it runs.
      h->live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Runs root handlers when type is null, else the handlers for that GUID. A GUID message ends at
// the first handler returning EFI_SUCCESS or EFI_INTERRUPT_PENDING, while root handlers all get a
// turn. With roots returning EFI_INTERRUPT_PENDING and then EFI_SUCCESS, the result is
// EFI_SUCCESS.
EFI_STATUS SmmCore::SmiManage(const EFI_GUID* type, const void* context, void* comm, UINTN* commSize) {
  bool success = false;
  // Collected first for the same reason as in DispatchChildren: handlers may add to handlers_
  // during the loop, and those they unregister are skipped by the live test.
  std::vector<Handler*> hits;
  for (auto& h : handlers_) {
    if (!h->live) continue;
    if (type == nullptr ? h->root : (!h->root && GuidEqual(h->guid, *type))) hits.push_back(h.get());
  }
  if (hits.empty()) return EFI_NOT_FOUND;
  for (Handler* h : hits) {
    if (!h->live) continue;
    EFI_STATUS s = h->host ? h->host(h, context, comm, commSize) : h->fn(h, context, comm, commSize);
    if (s == EFI_INTERRUPT_PENDING) {
      if (type != nullptr) return EFI_INTERRUPT_PENDING;
    } else if (s == EFI_SUCCESS) {
      if (type != nullptr) return EFI_SUCCESS;
      success = true;
    } else if (s == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      success = true;
    }
  }
  // Reached by a GUID message only if no handler claimed it with EFI_SUCCESS or
  // EFI_INTERRUPT_PENDING. The warning says that handlers ran but none settled the source.
  return success ? EFI_SUCCESS : EFI_WARN_INTERRUPT_SOURCE_PENDING;
}

// ---- Save state -------------------------------------------------------------------------

EFI_STATUS SmmCore::ReadSaveState(UINTN width, int reg, UINTN cpu, void* buffer) {
  if (buffer == nullptr || cpu >= saveStates_.size()) return EFI_INVALID_PARAMETER;
  if (!processors_->Present(cpu)) return EFI_NOT_FOUND;  // it did not enter SMM
  auto& st = saveStates_[cpu];
  if (reg == EFI_SMM_SAVE_STATE_REGISTER_IO) {
    if (width != sizeof(EFI_SMM_SAVE_STATE_IO_INFO)) return EFI_INVALID_PARAMETER;
    if (!st.hasIo) return EFI_NOT_FOUND;
    std::memcpy(buffer, &st.io, sizeof st.io);
    return EFI_SUCCESS;
  }
  if (reg == EFI_SMM_SAVE_STATE_REGISTER_LMA) {
    if (width != 1 && width != 4 && width != 8) return EFI_INVALID_PARAMETER;
    // The processor is reported as being in 64-bit mode whichever CPU is asked for.
    UINT64 v = EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT;
    std::memcpy(buffer, &v, width);
    return EFI_SUCCESS;
  }
  if (reg == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) {
    if (width != 8) return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, &st.processorId, 8);
    return EFI_SUCCESS;
  }
  const bool gpr = (reg >= EFI_SMM_SAVE_STATE_REGISTER_R8 && reg <= EFI_SMM_SAVE_STATE_REGISTER_RIP) ||
                   reg == EFI_SMM_SAVE_STATE_REGISTER_RFLAGS || reg == EFI_SMM_SAVE_STATE_REGISTER_CR0 ||
                   reg == EFI_SMM_SAVE_STATE_REGISTER_CR3 || reg == EFI_SMM_SAVE_STATE_REGISTER_CR4 ||
                   (reg >= 4 && reg <= 29);
  if (!gpr) return EFI_UNSUPPORTED;
  if (width != 1 && width != 2 && width != 4 && width != 8) return EFI_INVALID_PARAMETER;
  // Narrow reads return the low bytes: 0x11223344 read with width 2 gives 0x3344. A register that
  // was never stored reads as 0 instead of failing.
  UINT64 v = st.registers.count(reg) != 0 ? st.registers[reg] : 0;
  std::memcpy(buffer, &v, width);
  return EFI_SUCCESS;
}

// Takes fewer registers than ReadSaveState: the R8 to RIP range and RFLAGS can be changed, while
// control registers can only be read.
EFI_STATUS SmmCore::WriteSaveState(UINTN width, int reg, UINTN cpu, const void* buffer) {
  if (buffer == nullptr || cpu >= saveStates_.size()) return EFI_INVALID_PARAMETER;
  if (!processors_->Present(cpu)) return EFI_NOT_FOUND;
  if (reg == EFI_SMM_SAVE_STATE_REGISTER_IO || reg == EFI_SMM_SAVE_STATE_REGISTER_LMA ||
      reg == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) {
    return EFI_INVALID_PARAMETER;  // read-only
  }
  const bool gpr = (reg >= EFI_SMM_SAVE_STATE_REGISTER_R8 && reg <= EFI_SMM_SAVE_STATE_REGISTER_RIP) ||
                   reg == EFI_SMM_SAVE_STATE_REGISTER_RFLAGS;
  if (!gpr) return EFI_UNSUPPORTED;
  if (width != 1 && width != 2 && width != 4 && width != 8) return EFI_INVALID_PARAMETER;
  // Looking up the slot creates it as 0 if it is missing, so a narrow write to a register not yet
  // stored yields a zero-extended value. Writing 0xAB with width 1 over 0x1234 gives 0x12AB.
  UINT64& slot = saveStates_[cpu].registers[reg];
  UINT64 v = slot;
  std::memcpy(&v, buffer, width);  // low bytes change, the rest is kept
  slot = v;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu, void* args) {
  // The procedure runs as that processor (its MSRs, CPUID, local APIC) on a
  // thread of its own; the caller goes on once it finishes or waits.
  return processors_->Startup(procedure, cpu, args);
}

// ---- Status codes ---------------------------------------------------------------------

EFI_STATUS SmmCore::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  if (platform_.statusCodes != nullptr) {
    StatusCodeRecord r{Phase::Smm, type, value, instance, {}, {}};
    if (caller != nullptr) r.callerId = *caller;
    if (data != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      // The payload follows the header in memory, so header size and data size together give the
      // bytes to copy into the record.
      r.data.assign(bytes, bytes + data->HeaderSize + data->Size);
    }
    platform_.statusCodes->Report(std::move(r));
  }
  // A callback may report a status code itself. Such a nested report is recorded above but not
  // passed to the callbacks, which would otherwise recurse without end.
  if (inStatusCode_) return EFI_SUCCESS;
  inStatusCode_ = true;
  // Iterates over a copy, so callbacks may register or unregister during the loop without
  // upsetting the iteration.
  for (auto cb : std::vector<EFI_SMM_RSC_HANDLER_CALLBACK>(rsc_)) {
    cb(type, value, instance, const_cast<EFI_GUID*>(caller), const_cast<EFI_STATUS_CODE_DATA*>(data));
  }
  inStatusCode_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::RscRegister(EFI_SMM_RSC_HANDLER_CALLBACK cb) {
  if (cb == nullptr) return EFI_INVALID_PARAMETER;
  // Each callback is held once, so a single RscUnregister is enough to remove it.
  if (std::find(rsc_.begin(), rsc_.end(), cb) != rsc_.end()) return EFI_ALREADY_STARTED;
  rsc_.push_back(cb);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::RscUnregister(EFI_SMM_RSC_HANDLER_CALLBACK cb) {
  if (cb == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find(rsc_.begin(), rsc_.end(), cb);
  if (it == rsc_.end()) return EFI_NOT_FOUND;
  rsc_.erase(it);
  return EFI_SUCCESS;
}

// ---- Communication, configuration tables, notifies ---------------------------------------

bool SmmCore::IsBufferOutsideSmram(UINT64 address, UINT64 length) const {
  auto& mm = platform_.board->memory();
  if (length == 0) length = 1;
  // Has to come before the range tests, which expect an end above the start. 0xFFFFFFFFFFFFF000
  // plus 0x2000 wraps to 0x1000, which is below the address, and is refused.
  if (address + length < address) return false;  // wraps around
  if (mm.OverlapsSmram(address, length)) return false;
  return mm.IsRam(address, length);
}

// Delivers a message from outside SMM to the handlers for its header GUID. The header is checked
// before its length field is read, and the full message once the length is known.
EFI_STATUS SmmCore::Communicate(void* buffer, UINTN* size) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto& mm = platform_.board->memory();
  auto* p = static_cast<uint8_t*>(buffer);
  if (p < mm.ram() || p >= mm.ram() + mm.ram_size()) return EFI_INVALID_PARAMETER;
  const UINT64 at = mm.PointerToPhysical(buffer);
  auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
  const UINTN headerSize = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data);
  if (!IsBufferOutsideSmram(at, headerSize)) return EFI_INVALID_PARAMETER;
  // Header and payload together: with 8-byte UINTN the header takes 24 bytes, so a MessageLength
  // of 100 needs 124.
  const UINTN total = headerSize + header->MessageLength;
  // The cap on MessageLength also catches values so large that the sum above wraps around, which a
  // comparison with *size alone would miss.
  if (header->MessageLength > 0x1000000 || (size != nullptr && *size < total)) return EFI_BAD_BUFFER_SIZE;
  if (!IsBufferOutsideSmram(at, total)) return EFI_INVALID_PARAMETER;
  UINTN length = header->MessageLength;
  EFI_STATUS s;
  {
    SmmScope smm(this);
    s = SmiManage(&header->HeaderGuid, nullptr, header->Data, &length);
    smm.Finish();
  }
  // Handlers may change the length to that of their reply, so it goes back both into the header
  // and, with the header size added, into *size.
  header->MessageLength = length;
  if (size != nullptr) *size = headerSize + length;
  // Only a missing handler is reported to the caller. What the handlers themselves returned is
  // reduced to EFI_SUCCESS, so errors have to travel in the message data.
  return s == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Adds, replaces or removes the entry for a GUID, as the SMST service does: a table for a known
// GUID replaces the pointer, null removes the entry, and null for an unknown GUID gives
// EFI_NOT_FOUND.
EFI_STATUS SmmCore::InstallConfigurationTable(const EFI_GUID* guid, void* table, UINTN size) {
  (void)size;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN n = smst_->NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i) {
    if (!GuidEqual(configTables_[i].VendorGuid, *guid)) continue;
    if (table != nullptr) {
      configTables_[i].VendorTable = table;
    } else {
      // Closes the gap and keeps the order: removing index 1 of 5 moves the last 3 entries down by
      // one. memmove is needed because source and target overlap.
      std::memmove(&configTables_[i], &configTables_[i + 1], (n - i - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      --smst_->NumberOfTableEntries;
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  // The array grows by 16 entries into a new SMRAM block and the old one is freed. Code that kept
  // the old SmmConfigurationTable pointer has to read it from the SMST again.
  if (n == configCapacity_) {
    const size_t cap = configCapacity_ + 16;
    auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(AllocateCore(cap * sizeof(EFI_CONFIGURATION_TABLE)));
    if (configTables_ != nullptr) {
      std::memcpy(grown, configTables_, n * sizeof(EFI_CONFIGURATION_TABLE));
      SmstFreePool(configTables_);
    }
    configTables_ = grown;
    configCapacity_ = cap;
  }
  configTables_[n].VendorGuid = *guid;
  configTables_[n].VendorTable = table;
  // The SMST fields are updated after the entry is complete; the pointer is set each time because
  // growth may have moved the array.
  smst_->NumberOfTableEntries = n + 1;
  smst_->SmmConfigurationTable = configTables_;
  return EFI_SUCCESS;
}

// Registers fn for installs of the protocol guid, or, with a null fn, cancels the registration
// passed in *registration. The guid must be given in both cases, though cancelling goes by the
// registration key alone.
EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN fn, void** registration) {
  if (guid == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (fn == nullptr) {
    // Unhooks an existing registration.
    void* key = *registration;
    if (!handles_.IsRegistration(key)) return EFI_NOT_FOUND;
    // The key is the address of the Registration object, so comparing addresses picks exactly that
    // one even when several registrations share a GUID.
    handles_.CancelRegistrations([&](const HandleDatabase::Registration& r) { return &r == key; });
    notifyFns_.erase(key);
    return EFI_SUCCESS;
  }
  EFI_GUID copy = *guid;
  // The lambda keeps its own copy of the GUID, because it is passed to fn by address long after
  // the caller's GUID may have gone. It also reorders the arguments, as fn takes the interface
  // before the handle.
  auto* reg = handles_.RegisterNotify(copy, [fn, copy](EFI_HANDLE h, void* iface) { fn(&copy, iface, h); });
  notifyFns_[reg] = fn;
  *registration = reg;
  return EFI_SUCCESS;
}

}  // namespace cores
