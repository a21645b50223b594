/*
 * Turns SMIs of the simulated chipset into calls of registered handlers. Registration goes through
 * static protocol tables into the global gDispatcher and sets the SMI enable bits a source needs.
 * The root handler then reads the status registers at an SMI and runs the matching chipset-source
 * handlers, followed by the legacy-USB ones. Framework software SMIs take another path: the SMM
 * core holds them and calls back through a wrapper. InstallPchSmmDispatcher must come before any
 * registration, because it empties gDispatcher.
 */
#include "PchSmmDispatcherStandIn.h"

#include <Protocol/DevicePath.h>
#include <Protocol/FrameworkSmmDispatch.h>
#include <Protocol/PchSmmSourceDispatch.h>
#include <Protocol/SmmSwDispatch2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "board/board.h"
#include "cores/Loader.h"
#include "cores/SmmCore.h"

namespace standin {

namespace {

// ---- the sources ------------------------------------------------------------------

enum class Reg : uint8_t { kTco1, kTco2, kPm1, kSmi };

// Ties a source type to the bit that reports it and the enable bit that lets it raise an SMI.
struct Source {
  UINT32 type;
  Reg reg;          // where its status lives
  uint16_t status;  // its bit there
  uint32_t enable;  // SMI_EN bit registration sets (0: none)
};

// The PCI Express wake row has no enable bit, so registering it leaves SMI_EN alone. The GPIO
// unlock row has status 0 because Status::Set and DispatchSources name its SMI_STS bit directly.
const Source kSources[] = {
    {PCH_SMM_SOURCE_NMI2SMI, Reg::kTco1, board::tco::kTco1StsNmi2Smi, board::kSmiEnTco},
    {PCH_SMM_SOURCE_PCIEXP_WAKE, Reg::kPm1, 1u << 14, 0},
    {PCH_SMM_SOURCE_INTRUDER, Reg::kTco2, board::tco::kTco2StsIntruder, board::kSmiEnTco},
    {PCH_SMM_SOURCE_TCO_TIMEOUT, Reg::kTco1, board::tco::kTco1StsTimeout, board::kSmiEnTco},
    {PCH_SMM_SOURCE_OS_TCO_SMI, Reg::kTco1, board::tco::kTco1StsOsTcoSmi, board::kSmiEnTco},
    {PCH_SMM_SOURCE_NEW_CENTURY, Reg::kTco1, board::tco::kTco1StsNewCentury, board::kSmiEnTco},
    {PCH_SMM_SOURCE_BIOS_WRITE, Reg::kTco1, board::tco::kTco1StsBiosWrite, board::kSmiEnTco},
    {PCH_SMM_SOURCE_GPIO_UNLOCK, Reg::kSmi, 0, board::pchsmi::kSmiEnGpioUnlock},
};

const Source* FindSource(UINT32 type) {
  for (const Source& s : kSources) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

// The address of this entry is the handle the caller gets. The list therefore holds unique_ptrs:
// the vector may grow, but the entry stays where it is.
struct SourceRegistration {
  PCH_SMM_SOURCE_DISPATCH fn;
  PCH_SMM_SOURCE_CONTEXT context;
  bool extended;
  bool live = true;
};

// The device path is decoded once at registration, and dispatch compares only the two numbers kept
// here. As with the source entries, the address serves as the handle.
struct UsbRegistration {
  EFI_SMM_USB_DISPATCH fn;
  EFI_SMM_USB_DISPATCH_CONTEXT context;
  int device = -1, function = -1;  // last PCI node of its device path (-1: any)
  bool live = true;
};

// The mutable state sits in one struct so that a new install can reset it with a single
// assignment.
struct Dispatcher {
  cores::SmmCore* smm = nullptr;
  std::vector<std::unique_ptr<SourceRegistration>> sources;
  std::vector<std::unique_ptr<UsbRegistration>> usb;
  std::vector<std::pair<EFI_HANDLE, UINTN>> sw;  // Framework software SMIs: handle, value
  std::vector<std::string> log;
};

Dispatcher gDispatcher;

board::Board& Board() { return board::Board::Current(); }

// Callers take 0 to mean that the PM registers are not mapped: registration then skips the enable
// bit, the root handler does nothing and ControlClear fails.
uint16_t PmBase() { return Board().lpc().pm_base(); }

// ---- PCH source dispatch ------------------------------------------------------------

EFI_STATUS RegisterSource(bool extended, PCH_SMM_SOURCE_DISPATCH fn, PCH_SMM_SOURCE_CONTEXT* context, EFI_HANDLE* handle) {
  if (fn == nullptr || context == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  const Source* source = FindSource(context->Type);
  // An unlisted type is refused before anything is stored, so a failed call leaves no entry and no
  // handle behind.
  if (source == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<SourceRegistration>(SourceRegistration{fn, *context, extended});
  *handle = r.get();
  // The handle has to be taken before this move, which leaves r null.
  gDispatcher.sources.push_back(std::move(r));
  // The source's SMI enable is the dispatcher's to set.
  const uint16_t pm = PmBase();
  // The read-modify-write keeps enables set by others. With base 0 the registration still
  // succeeds, but no enable bit is written.
  if (source->enable != 0 && pm != 0) {
    board::Board& b = Board();
    b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4,
              b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4) | source->enable);
  }
  return EFI_SUCCESS;
}

EFI_STATUS UnRegisterSource(EFI_HANDLE handle) {
  for (auto& r : gDispatcher.sources) {
    // The live test makes a second unregister of the same handle fail. The enable bit in SMI_EN
    // stays set; six table rows share kSmiEnTco, so clearing it here would silence the other five.
    if (r.get() == handle && r->live) {
      r->live = false;  // kept: a handler may unregister itself
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SourceRegister(PCH_SMM_SOURCE_DISPATCH_PROTOCOL*, PCH_SMM_SOURCE_DISPATCH fn,
                                 PCH_SMM_SOURCE_CONTEXT* context, EFI_HANDLE* handle) {
  return RegisterSource(false, fn, context, handle);
}
EFI_STATUS EFIAPI SourceExRegister(PCH_SMM_SOURCE_DISPATCH_PROTOCOL*, PCH_SMM_SOURCE_DISPATCH fn,
                                   PCH_SMM_SOURCE_CONTEXT* context, EFI_HANDLE* handle) {
  return RegisterSource(true, fn, context, handle);
}
// Both source tables use this function and one list, so a handle from either instance can be
// released through either.
EFI_STATUS EFIAPI SourceUnRegister(PCH_SMM_SOURCE_DISPATCH_PROTOCOL*, EFI_HANDLE handle) { return UnRegisterSource(handle); }

// The status of each source now (one read of each register).
struct Status {
  uint16_t tco1 = 0, tco2 = 0, pm1 = 0;
  uint32_t smi = 0;
  // The TCO cases also need the TCO summary bit in SMI_STS, without which DispatchSources leaves
  // tco1 and tco2 at 0. The kSmi case ignores the row's status and tests the GPIO unlock bit, so
  // another kSmi row would need its own test here.
  bool Set(const Source& s) const {
    switch (s.reg) {
      case Reg::kTco1: return (smi & board::kSmiStsTco) != 0 && (tco1 & s.status) != 0;
      case Reg::kTco2: return (smi & board::kSmiStsTco) != 0 && (tco2 & s.status) != 0;
      case Reg::kPm1: return (pm1 & s.status) != 0;
      case Reg::kSmi: return (smi & board::pchsmi::kSmiStsGpioUnlock) != 0;
    }
    return false;
  }
};

void DispatchSources(board::Board& b, uint16_t pm) {
  const uint16_t tco = static_cast<uint16_t>(pm + board::tco::kOffset);
  Status st;
  // Matching uses this one snapshot, taken before the first handler runs. A source that a handler
  // raises is not called in this pass.
  st.smi = static_cast<uint32_t>(b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiSts), 4));
  if ((st.smi & board::kSmiStsTco) != 0) {
    st.tco1 = static_cast<uint16_t>(b.IoRead(static_cast<uint16_t>(tco + board::tco::kTco1Sts), 2));
    st.tco2 = static_cast<uint16_t>(b.IoRead(static_cast<uint16_t>(tco + board::tco::kTco2Sts), 2));
  }
  st.pm1 = static_cast<uint16_t>(b.IoRead(static_cast<uint16_t>(pm + board::pm::kPm1Sts), 2));
  // Handlers in registration order; a source's status is cleared after all
  // its handlers ran (only sources somebody handles are cleared).
  uint16_t clearTco1 = 0, clearTco2 = 0, clearPm1 = 0;
  uint32_t clearSmi = 0;
  // The count is fixed up front, so an entry added by a handler first runs at a later SMI. The
  // loop goes by index because such an addition may reallocate the vector and would invalidate
  // iterators.
  const size_t count = gDispatcher.sources.size();
  for (size_t i = 0; i < count; ++i) {
    SourceRegistration* r = gDispatcher.sources[i].get();
    // Tested when the entry's turn comes, so a handler unregistered by an earlier one in this pass
    // is no longer called.
    if (!r->live) continue;
    const Source* s = FindSource(r->context.Type);
    if (s == nullptr || !st.Set(*s)) continue;
    gDispatcher.log.push_back("source " + std::to_string(s->type));
    // The handler gets a copy; a change it makes to Type cannot redirect the stored registration
    // at the next SMI.
    PCH_SMM_SOURCE_CONTEXT context = r->context;
    r->fn(r, &context);
    switch (s->reg) {
      case Reg::kTco1: clearTco1 |= s->status; break;
      case Reg::kTco2: clearTco2 |= s->status; break;
      case Reg::kPm1: clearPm1 |= s->status; break;
      case Reg::kSmi: clearSmi |= board::pchsmi::kSmiStsGpioUnlock; break;
    }
  }
  // Status bits are cleared by writing ones. Only the collected bits are written, so a status
  // without a handler stays set.
  if (clearTco1 != 0) b.IoWrite(static_cast<uint16_t>(tco + board::tco::kTco1Sts), 2, clearTco1);
  if (clearTco2 != 0) b.IoWrite(static_cast<uint16_t>(tco + board::tco::kTco2Sts), 2, clearTco2);
  if (clearPm1 != 0) b.IoWrite(static_cast<uint16_t>(pm + board::pm::kPm1Sts), 2, clearPm1);
  if (clearTco1 != 0 || clearTco2 != 0) {
    // TCO_STS goes once no TCO status is left.
    const uint64_t t1 = b.IoRead(static_cast<uint16_t>(tco + board::tco::kTco1Sts), 2);
    const uint64_t t2 = b.IoRead(static_cast<uint16_t>(tco + board::tco::kTco2Sts), 2);
    // The registers are read again after the writes above. If NEW_CENTURY was handled but
    // BIOS_WRITE is also set and has no handler, t1 is still nonzero and the summary bit stays.
    if (t1 == 0 && t2 == 0) clearSmi |= board::kSmiStsTco;
  }
  if (clearPm1 != 0) clearSmi |= board::kSmiStsPm1;
  if (clearSmi != 0) b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiSts), 4, clearSmi);
}

// ---- Framework USB-SMI dispatch ---------------------------------------------------------

void LastPciNode(const EFI_DEVICE_PATH_PROTOCOL* path, int* device, int* function) {
  *device = -1;
  *function = -1;
  // The limit of 64 nodes ends the walk on a path that has no end node.
  for (int guard = 0; path != nullptr && guard < 64; ++guard) {
    // The length is stored low byte first: bytes 0x0C and 0x00 give 12.
    const UINT16 length = static_cast<UINT16>(path->Length[0] | (path->Length[1] << 8));
    // Type 0x7F ends the path. A length below the 4-byte node header is malformed, and a length of
    // 0 would keep the walk on the same node.
    if (path->Type == 0x7F || length < 4) return;
    // Type 1, subtype 1 is a PCI node, with the function in byte 4 and the device in byte 5. A
    // later PCI node overwrites an earlier one, so for a device behind a bridge the device's own
    // numbers remain, not the bridge's.
    if (path->Type == 1 && path->SubType == 1 && length >= 6) {
      const auto* bytes = reinterpret_cast<const UINT8*>(path);
      *function = bytes[4];
      *device = bytes[5];
    }
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + length);
  }
}

EFI_STATUS EFIAPI UsbRegister(EFI_SMM_USB_DISPATCH_PROTOCOL*, EFI_SMM_USB_DISPATCH fn, EFI_SMM_USB_DISPATCH_CONTEXT* context,
                              EFI_HANDLE* handle) {
  if (fn == nullptr || context == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  if (context->Type != UsbLegacy && context->Type != UsbWake) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<UsbRegistration>();
  r->fn = fn;
  r->context = *context;
  // A null path or one without a PCI node leaves both numbers at -1, which DispatchUsb accepts as
  // any device.
  LastPciNode(context->Device, &r->device, &r->function);
  *handle = r.get();
  gDispatcher.usb.push_back(std::move(r));
  const uint16_t pm = PmBase();
  // DispatchUsb calls UsbLegacy entries only, so only that type needs the legacy-USB enable.
  if (context->Type == UsbLegacy && pm != 0) {
    board::Board& b = Board();
    b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4,
              b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4) | board::pchsmi::kSmiEnLegacyUsb);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbUnRegister(EFI_SMM_USB_DISPATCH_PROTOCOL*, EFI_HANDLE handle) {
  for (auto& r : gDispatcher.usb) {
    if (r.get() == handle && r->live) {
      r->live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void DispatchUsb(board::Board& b, uint16_t pm) {
  // Read again instead of reusing the earlier value, since DispatchSources and its handlers have
  // run in between.
  const uint32_t smi = static_cast<uint32_t>(b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiSts), 4));
  if ((smi & board::pchsmi::kSmiStsLegacyUsb) == 0) return;
  // The legacy keyboard/mouse trap of the LPC bridge (0:31:0) is the one
  // legacy-USB source on this board; its handlers read and clear the trap.
  const size_t count = gDispatcher.usb.size();
  for (size_t i = 0; i < count; ++i) {
    UsbRegistration* r = gDispatcher.usb[i].get();
    if (!r->live || r->context.Type != UsbLegacy) continue;
    // Device -1 passes without a check. A path ending at Pci(0x1D,0) gives device 29 and is
    // skipped.
    if (r->device >= 0 && (r->device != 31 || r->function != 0)) continue;
    gDispatcher.log.push_back("usb " + std::to_string(static_cast<int>(r->context.Type)));
    EFI_SMM_USB_DISPATCH_CONTEXT context = r->context;
    r->fn(r, &context);
  }
}

// ---- Framework software-SMI dispatch ----------------------------------------------------

EFI_STATUS EFIAPI SwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL*, EFI_SMM_SW_DISPATCH fn, EFI_SMM_SW_DISPATCH_CONTEXT* context,
                             EFI_HANDLE* handle) {
  cores::SmmCore* smm = gDispatcher.smm;
  if (smm == nullptr || fn == nullptr || context == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // A value has one owner among the Framework registrations; it becomes free again in
  // SwUnRegister.
  for (const auto& r : gDispatcher.sw) {
    if (r.second == context->SwSmiInputValue) return EFI_INVALID_PARAMETER;  // value taken
  }
  const UINTN value = context->SwSmiInputValue;
  // The wrapper must pass fn its own handle, which is known only once RegisterHostSwHandler has
  // returned. It therefore captures this shared cell, which is filled in below; a handle captured
  // by value would be stale.
  auto holder = std::make_shared<EFI_HANDLE>(nullptr);
  const EFI_STATUS status = smm->RegisterHostSwHandler(
      value,
      [fn, value, holder](EFI_HANDLE, const void*, void*, UINTN*) {
        gDispatcher.log.push_back("sw " + std::to_string(value));
        EFI_SMM_SW_DISPATCH_CONTEXT fired{value};
        fn(*holder, &fired);
        return EFI_SUCCESS;
      },
      handle);
  // On failure nothing is added to the list, so the value can be tried again.
  if (EFI_ERROR(status)) return status;
  *holder = *handle;
  gDispatcher.sw.emplace_back(*handle, value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL*, EFI_HANDLE handle) {
  cores::SmmCore* smm = gDispatcher.smm;
  // Only handles recorded by SwRegister are accepted, so other registrations of the core cannot be
  // removed through this table.
  auto it = std::find_if(gDispatcher.sw.begin(), gDispatcher.sw.end(), [&](const auto& r) { return r.first == handle; });
  if (smm == nullptr || it == gDispatcher.sw.end()) return EFI_INVALID_PARAMETER;
  gDispatcher.sw.erase(it);
  // The registration is a software-SMI child of the core's own dispatcher
  // (the first instance installed).
  EFI_GUID guid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
  EFI_SMM_SW_DISPATCH2_PROTOCOL* native = nullptr;
  if (EFI_ERROR(smm->Smst()->SmmLocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&native)))) return EFI_NOT_FOUND;
  return native->UnRegister(native, handle);
}

// ---- Framework SMM control --------------------------------------------------------------

EFI_STATUS EFIAPI ControlClear(EFI_SMM_CONTROL_PROTOCOL*, BOOLEAN periodic) {
  if (periodic) return EFI_INVALID_PARAMETER;
  const uint16_t pm = PmBase();
  if (pm == 0) return EFI_DEVICE_ERROR;
  board::Board& b = Board();
  // Writing the APM bit clears that status. Setting EOS afterwards lets the chipset raise the next
  // SMI.
  b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiSts), 4, board::kSmiStsApm);
  b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4,
            b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4) | board::kSmiEnEos);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ControlTrigger(EFI_SMM_CONTROL_PROTOCOL* self, INT8* argument, UINTN* argumentSize, BOOLEAN periodic,
                                 UINTN) {
  if (periodic) return EFI_INVALID_PARAMETER;
  UINT8 command = 0xFF;
  if (argument != nullptr) {
    // The command port takes one byte, so an argument of any other size is refused. With no
    // argument the command stays 0xFF.
    if (argumentSize == nullptr || *argumentSize != 1) return EFI_INVALID_PARAMETER;
    command = static_cast<UINT8>(*argument);
  }
  // Clears a stale APM status before the new SMI. It also fails on a PM base of 0, so the base
  // needs no second check below.
  EFI_STATUS status = ControlClear(self, FALSE);
  if (EFI_ERROR(status)) return status;
  board::Board& b = Board();
  const uint16_t pm = PmBase();
  // The global and the APMC enable must both be on before the write to 0xB2, or that write raises
  // no SMI.
  b.IoWrite(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4,
            b.IoRead(static_cast<uint16_t>(pm + board::pm::kSmiEn), 4) | board::kSmiEnGlobal | board::kSmiEnApmc);
  b.IoWrite(0xB2, 1, command);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ControlInfo(EFI_SMM_CONTROL_PROTOCOL*, EFI_SMM_CONTROL_REGISTER* registers) {
  if (registers == nullptr) return EFI_INVALID_PARAMETER;
  registers->SmiTriggerRegister = 0xB2;
  registers->SmiDataRegister = 0xB3;
  return EFI_SUCCESS;
}

// ---- the tables ---------------------------------------------------------------------------

PCH_SMM_SOURCE_DISPATCH_PROTOCOL gSource = {SourceRegister, SourceUnRegister};
PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL gSourceEx = {SourceExRegister, SourceUnRegister};
EFI_SMM_SW_DISPATCH_PROTOCOL gFrameworkSw = {SwRegister, SwUnRegister, 0xFF};
EFI_SMM_USB_DISPATCH_PROTOCOL gFrameworkUsb = {UsbRegister, UsbUnRegister};
EFI_SMM_CONTROL_PROTOCOL gControl = {ControlTrigger, ControlClear, ControlInfo, 0};

}  // namespace

const std::vector<std::string>& PchDispatchLog() { return gDispatcher.log; }

// Gives the values in registration order. SwUnRegister erases its entries at once, unlike the live
// flags of the other two lists.
std::vector<UINTN> FrameworkSwValues() {
  std::vector<UINTN> values;
  for (const auto& r : gDispatcher.sw) values.push_back(r.second);
  return values;
}

EFI_STATUS InstallPchSmmDispatcher(cores::SmmCore& smm, EFI_BOOT_SERVICES* bootServices) {
  // Handles from an earlier install point to entries freed here and must not be used afterwards.
  gDispatcher = Dispatcher{};
  gDispatcher.smm = &smm;
  EFI_SMM_SYSTEM_TABLE2* smst = smm.Smst();
  EFI_GUID source = PCH_SMM_SOURCE_DISPATCH_PROTOCOL_GUID;
  EFI_GUID sourceEx = PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL_GUID;
  EFI_HANDLE smmHandle = nullptr;
  EFI_STATUS status = smst->SmmInstallProtocolInterface(&smmHandle, &source, EFI_NATIVE_INTERFACE, &gSource);
  // The first install filled smmHandle, so both instances end up on one handle. The chain stops at
  // the first error.
  if (!EFI_ERROR(status)) status = smst->SmmInstallProtocolInterface(&smmHandle, &sourceEx, EFI_NATIVE_INTERFACE, &gSourceEx);
  if (EFI_ERROR(status)) return status;
  // Without boot services only the two SMM protocols and the root handler are set up.
  if (bootServices != nullptr) {
    EFI_GUID sw = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
    EFI_GUID usb = EFI_SMM_USB_DISPATCH_PROTOCOL_GUID;
    EFI_GUID control = EFI_SMM_CONTROL_PROTOCOL_GUID;
    EFI_HANDLE handle = nullptr;
    status = bootServices->InstallProtocolInterface(&handle, &sw, EFI_NATIVE_INTERFACE, &gFrameworkSw);
    if (!EFI_ERROR(status)) status = bootServices->InstallProtocolInterface(&handle, &usb, EFI_NATIVE_INTERFACE, &gFrameworkUsb);
    if (!EFI_ERROR(status)) {
      status = bootServices->InstallProtocolInterface(&handle, &control, EFI_NATIVE_INTERFACE, &gControl);
    }
    if (EFI_ERROR(status)) return status;
  }
  // Every SMI: the chipset's sources, then the legacy-USB ones.
  return smm.RegisterHostHandler(nullptr, [](EFI_HANDLE, const void*, void*, UINTN*) {
    board::Board& b = Board();
    const uint16_t pm = PmBase();
    // This warning status is returned on both paths; under the PI rules it lets the core go on to
    // further root handlers for the same SMI.
    if (pm == 0) return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
    DispatchSources(b, pm);
    DispatchUsb(b, pm);
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  });
}

void RegisterPchSmmDispatcher(cores::ImageLoader& loader) {
  if (loader.IsRegistered(kPchSmmDispatcherSmm)) return;
  loader.Register(kPchSmmDispatcherSmm, [](void*, void* systemTable) -> EFI_STATUS {
    cores::SmmCore* smm = cores::SmmCore::Active();
    // The entry point gets no SMM core as an argument, so it takes the active one and cannot
    // install without it.
    if (smm == nullptr) return EFI_NOT_READY;
    auto* st = static_cast<EFI_SYSTEM_TABLE*>(systemTable);
    return InstallPchSmmDispatcher(*smm, st != nullptr ? st->BootServices : nullptr);
  });
}

}  // namespace standin
