/*
 * Takes a modelled board through complete boots: PEI, dispatch of DXE and SMM drivers, the boot
 * manager and the operating system callback. Run repeats BootOnce after each reset other than a
 * power-off, up to a limit, and BootOnce does its work inside the board's RunPhase and fills a
 * BootRecord. When a running system enters S3, its cores and settings move into asleep_; the next
 * BootOnce takes them out, runs only PEI and calls ResumeFromS3. That call succeeds by catching an
 * exception, thrown by the waking code that SuspendToRam placed on the board.
 */
#include "cores/CoreGuids.h"
#include "cores/BootRunner.h"

#include <Guid/EventGroup.h>
#include <IndustryStandard/Acpi.h>
#include <Ppi/S3Resume2.h>
#include <Protocol/SmmReadyToLock.h>

#include <FlashLayoutCommon.h>
#include <FlashLayoutV1.h>
#include <FlashLayoutV2.h>
#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/memory_map.h"

#include "PlatformPcds.h"
#include "cores/Console.h"
#include "cores/Crc32.h"
#include "cores/MappedVolume.h"

namespace cores {

// Types other than warm and shutdown, platform-specific ones included, become a cold reset.
board::ResetKind ToResetKind(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetWarm: return board::ResetKind::kWarm;
    case EfiResetShutdown: return board::ResetKind::kPowerOff;
    default: return board::ResetKind::kCold;
  }
}

void OsHarness::RaiseSmi(UINT8 command, HOST_SMI_REGISTERS* registers) {
  board.host_bridge()->SmiWithRegisters(0xB2, command, registers);
}

namespace {

// Thrown by the operating system's waking code once it ran: the resume is
// over and the system runs again.
struct SystemAwake {};

}  // namespace

// Goes from the root pointer through the XSDT to the FADT, checking the XSDT and table addresses
// against RAM before reading there. The first failure sets problem and returns; an empty problem
// means that facs names a structure in RAM.
AcpiSleepControls FindAcpiSleepControls(board::Board& board, DxeCore& dxe) {
  AcpiSleepControls out;
  auto& memory = board.memory();
  static const EFI_GUID acpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
  const auto* rsdp = static_cast<const EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(dxe.FindConfigurationTable(acpi20));
  if (rsdp == nullptr) {
    out.problem = "no ACPI 2.0 root pointer in the system table";
    return out;
  }
  const uint64_t xsdt = rsdp->XsdtAddress;
  if (!memory.IsRam(xsdt, sizeof(EFI_ACPI_DESCRIPTION_HEADER))) {
    out.problem = "the XSDT is not in RAM";
    return out;
  }
  const auto* header = static_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(memory.PhysicalToPointer(xsdt, sizeof(EFI_ACPI_DESCRIPTION_HEADER)));
  const uint32_t length = header->Length;
  // The length bounds the loop below, so it must cover the header itself, stay within 64 KiB and
  // lie wholly in RAM before it is used.
  if (length < sizeof(EFI_ACPI_DESCRIPTION_HEADER) || length > 0x10000 || !memory.IsRam(xsdt, length)) {
    out.problem = "the XSDT's length is out of bounds";
    return out;
  }
  const auto* bytes = static_cast<const uint8_t*>(memory.PhysicalToPointer(xsdt, length));
  // Entries are 64-bit addresses packed behind the 36-byte header and can be unaligned, hence the
  // memcpy. With a length of 52 the loop reads two entries, at 36 and 44, and stops at 52.
  for (uint32_t at = sizeof(EFI_ACPI_DESCRIPTION_HEADER); at + 8 <= length; at += 8) {
    uint64_t table = 0;
    std::memcpy(&table, bytes + at, 8);
    // An entry without room in RAM for a whole FADT cannot be the table wanted here, so it is
    // skipped and not reported.
    if (!memory.IsRam(table, sizeof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE))) continue;
    const auto* fadt = static_cast<const EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE*>(
        memory.PhysicalToPointer(table, sizeof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE)));
    if (std::memcmp(&fadt->Header.Signature, "FACP", 4) != 0) continue;
    // The 64-bit address wins when it is set; the 32-bit field serves tables that fill only that
    // one.
    out.facs = fadt->XFirmwareCtrl != 0 ? fadt->XFirmwareCtrl : fadt->FirmwareCtrl;
    out.pm1aControl = static_cast<uint16_t>(fadt->Pm1aCntBlk);
    // pm1aControl stays filled even when the FACS is refused, so callers must test problem and not
    // the single fields.
    if (out.facs == 0 || !memory.IsRam(out.facs, sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE))) {
      out.problem = "the FADT names no FACS in RAM";
      out.facs = 0;
    }
    return out;
  }
  out.problem = "no FADT in the XSDT";
  return out;
}

// Suspends as an operating system does: it writes the waking vector to the FACS, places code at
// that address and then sets sleep type and sleep enable. The final write is expected to leave
// this function by ending the running phase, so a normal suspend does not return to the caller.
// onWake runs in a later boot, with a new OsHarness.
void OsHarness::SuspendToRam(std::function<void(OsHarness&)> onWake, WakingVector vector) {
  if (dxe == nullptr) board.Fault("OS: suspend to RAM without a running system");
  const AcpiSleepControls acpi = FindAcpiSleepControls(board, *dxe);
  if (!acpi.problem.empty()) board.Fault("OS: cannot suspend to RAM: " + acpi.problem);
  auto* facs = static_cast<EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE*>(
      board.PhysicalToPointer(acpi.facs, sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE)));
  // The vector field not in use is zeroed, so that the firmware can tell which entry is meant. Bit
  // 0 of OspmFlags asks for a 64-bit entry and belongs to the extended vector, so the other branch
  // leaves the flags alone.
  if (vector.extended) {
    facs->FirmwareWakingVector = 0;
    facs->XFirmwareWakingVector = vector.address;
    facs->OspmFlags = vector.longMode ? (facs->OspmFlags | 1u) : (facs->OspmFlags & ~1u);
  } else {
    facs->FirmwareWakingVector = static_cast<UINT32>(vector.address);
    facs->XFirmwareWakingVector = 0;
  }
  // The waking code: the system runs again on the sleeping system's cores.
  BootRunner* owner = &runner;
  board::Board* b = &board;
  // This closure outlives the present OsHarness and its BootContext. It therefore captures the
  // runner and the board instead of this, and looks up the context of the resuming boot through
  // resumeContext_ when it runs.
  board.PlaceCode(vector.address, "the operating system's waking vector",
                  [owner, b, onWake = std::move(onWake)](uint64_t, uint64_t) {
                    BootContext* ctx = owner->resumeContext_;
                    if (ctx == nullptr) b->Fault("OS: waking vector entered outside a resume from S3");
                    OsHarness os{*ctx};
                    os.rt = ctx->dxe->RuntimeServices();
                    if (onWake) onWake(os);
                    // Waking code does not return to the firmware. The exception unwinds
                    // S3RestoreConfig2 and is caught in ResumeFromS3.
                    throw SystemAwake{};
                  });
  const uint16_t port = acpi.pm1aControl;
  // The other bits of the register are kept; only the old sleep type is masked out.
  const uint64_t control = board.IoRead(port, 2) & ~uint64_t{board::pm::kSlpTypMask};
  // The sleep type is written once without the enable bit, so that it is already in place when the
  // second write sets SLP_EN and starts the transition.
  board.IoWrite(port, 2, control | (board::pm::kSlpTypS3 << board::pm::kSlpTypShift));
  board.IoWrite(port, 2, control | (board::pm::kSlpTypS3 << board::pm::kSlpTypShift) | board::pm::kPm1CntSlpEn);
  board.Fault("OS: the board did not enter S3 after SLP_EN");
}

// Turns the static settings table into the defaults of one board variant. Variants is a bit mask,
// so a single row can serve both boards; a variant other than 2 gets the set of variant 1.
std::vector<PcdDefault> PlatformPcdDefaults(int variant) {
  std::vector<PcdDefault> out;
  const unsigned mask = variant == 2 ? PLATFORM_PCD_VARIANT_2 : PLATFORM_PCD_VARIANT_1;
  for (const PLATFORM_PCD_ENTRY& e : kPlatformPcds) {
    if ((e.Variants & mask) == 0) continue;
    PcdDefault d{kPlatformPcdSpaceGuids[e.Space], e.Token, static_cast<PcdType>(e.Type), e.Value};
    // Pointer settings take their content from Bytes and also need a maximum size; for the other
    // types Value is enough.
    if (e.Type == PlatformPcdPointer) {
      d.bytes.assign(e.Bytes, e.Bytes + e.BytesSize);
      d.maxSize = e.MaxSize;
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// The settings services of one phase's database, in DXE (boot-service
// pool) or SMM (SMRAM): the token-number table and the PI table.
template <typename Install>
void InstallPcdProtocols(PcdDatabase* pcd, PCD_PROTOCOL* legacy, EFI_PCD_PROTOCOL* pi, Install install) {
  // Both tables are filled before either is installed, so a driver notified by the first install
  // does not meet an empty second table. The install callback decides which handle database
  // receives them.
  FillPcdInterface(legacy, pcd);
  FillPiPcdInterface(pi, pcd);
  install(&kPcdProtocolGuid, legacy);
  install(&kPiPcdProtocolGuid, pi);
}

}  // namespace

// Used when the plan names no volumes. Variant 2 has its own flash layout; other values take the
// first layout.
FlashBootVolumes DefaultFlashVolumes(int variant) {
  FlashBootVolumes v;
  v.boot = {variant == 2 ? FLASH_V2_FV_BOOT_BASE : FLASH_V1_FV_BOOT_BASE, "FvBoot"};
  v.platform = {{variant == 2 ? FLASH_V2_FV_MAIN_BASE : FLASH_V1_FV_MAIN_BASE, "FvMain"}};
  return v;
}

namespace {

// The PI specification reserves this file name for the volume top file, the one that holds the
// reset vector.
constexpr EFI_GUID kVolumeTopFileGuid = {0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};
constexpr uint64_t k4GiB = 0x100000000ull;

// Formats an address for messages with at least eight hex digits, so 0xFFF00000 gives " at
// FFF00000". The longest result, 4 characters and 16 digits with the terminator, needs 21 of the
// 24 bytes.
std::string At(EFI_PHYSICAL_ADDRESS base) {
  char b[24];
  std::snprintf(b, sizeof b, " at %08llX", static_cast<unsigned long long>(base));
  return b;
}

// What the processor needs of the boot-block volume before any code runs:
// a sound header, files that can be walked up to the volume top file, and
// that file (the reset vector at 4 GiB - 16) intact. Empty when it can start.
std::string BootVolumeProblem(const board::MemoryMap& memory, const FirmwareVolumeRef& bfv) {
  // The size is unknown until the header is read, so 0 is passed here and the file walk is then
  // cut to the length that CheckVolume finds.
  const auto bytes = MappedVolumeBytes(memory, bfv.base, 0);
  if (bytes.empty()) return "not in the flash window";
  fv::Volume v;
  if (std::string bad = fv::CheckVolume(bytes, &v); !bad.empty()) return "header damaged: " + bad;
  const fv::FileWalk walk = fv::WalkFiles(bytes.first(v.length), v);
  const fv::File* top = walk.files.empty() ? nullptr : &walk.files.back();
  // The top file must come last and touch the end of the volume: in a volume of 0x10000 bytes, one
  // at offset 0xFF00 must have size 0x100.
  if (top == nullptr || !GuidEqual(top->name, kVolumeTopFileGuid) || top->offset + top->size != v.length) {
    // A walk that broke off explains why the top file was not found, so its reason goes before the
    // plain statement that there is none.
    if (!walk.stop.empty()) return "body damaged: " + walk.stop + "; the reset vector is not reached";
    return "no volume top file: no reset vector";
  }
  if (!top->usable()) return std::string("reset vector damaged: volume top file ") + fv::Describe(top->problem);
  // A volume of 0x40000 bytes must therefore start at 0xFFFC0000.
  if (bfv.base + v.length != k4GiB) return "does not end at 4 GiB: the reset vector is not where the processor starts";
  // Since the volume ends at 4 GiB, these are the bytes at 0xFFFFFFF0. Erased flash reads as FF,
  // so sixteen such bytes mean that no jump was programmed.
  const uint8_t* vector = bytes.data() + v.length - 16;
  if (std::all_of(vector, vector + 16, [](uint8_t b) { return b == 0xFF; })) return "reset vector erased";
  return {};
}

// A driver of the flash, ready for the dispatch loop.
struct FlashDriver {
  // Drivers from the plan's list fill only this member. Their null device and empty path tell the
  // dispatch loop that no flash file stands behind them.
  DriverItem item;
  Depex smmDepex;               // combined drivers: the SMM instance's
  EFI_HANDLE device = nullptr;  // the volume's handle
  std::vector<uint8_t> path;    // volume and file device path
};

// PE32+ image of a DXE-phase file: empty when sound; *subsystem set.
std::string DxeImageProblem(std::span<const uint8_t> pe, uint16_t* subsystem) {
  // Fields are put together from single bytes because they may be unaligned in the section. The
  // helpers check no bounds, so each use must follow a size test.
  auto get16 = [&](size_t at) { return static_cast<uint16_t>(pe[at] | (pe[at + 1] << 8)); };
  auto get32 = [&](size_t at) { return static_cast<uint32_t>(get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16)); };
  // The size test comes first, so that the signature and the header offset at 0x3C can be read.
  if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') return "PE32 image section holds no PE image";
  const uint32_t at = get32(0x3C);
  // at is compared with the size before the subtraction, which would otherwise wrap. The 94 bytes
  // required are the signature and file header, 24 bytes, and the optional header up to the end of
  // the subsystem field at offset 68. In a 512-byte image a header at 0x1C0 leaves 64 bytes and is
  // refused.
  if (at > pe.size() || pe.size() - at < 24 + 70 || get32(at) != 0x00004550) return "PE32 image has no PE header";
  if (get16(at + 4) != 0x8664 || get16(at + 24) != 0x20B) return "PE32 image is not an X64 PE32+ image";
  *subsystem = get16(at + 24 + 68);
  return {};
}

}  // namespace

// The database made here is empty; BootOnce puts a new one in its place for each boot.
BootRunner::BootRunner(board::Board& board, ImageLoader& loader)
    : board_(board), loader_(loader), pcd_(std::make_unique<PcdDatabase>()) {
  loader_.SetBridge(board_.host_bridge());
}

namespace {


// Zeroing the structure first gives the fields the clock does not supply, such as nanoseconds and
// the daylight flags, a defined value.
bool GetRtcTime(board::Board& b, EFI_TIME* t) {
  const board::RtcTime now = b.cmos().Now();
  std::memset(t, 0, sizeof *t);
  t->Year = static_cast<UINT16>(now.year);
  t->Month = static_cast<UINT8>(now.month);
  t->Day = static_cast<UINT8>(now.day);
  t->Hour = static_cast<UINT8>(now.hour);
  t->Minute = static_cast<UINT8>(now.minute);
  t->Second = static_cast<UINT8>(now.second);
  t->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return true;
}

// Only the date and the time down to seconds reach the clock; nanoseconds, time zone and daylight
// flags are dropped.
bool SetRtcTime(board::Board& b, const EFI_TIME& t) {
  board::RtcTime r{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second};
  b.cmos().SetTime(board::RtcToEpoch(r));
  return true;
}

}  // namespace

// The order matters: the DXE handlers of the event group run first, then SMM gets its own notice,
// and the lock comes last, so that both sets of handlers run while SMM is still open.
void SignalEndOfDxe(BootContext& ctx) {
  ctx.dxe->SignalGroup(kEndOfDxeGroup);
  ctx.smm->EndOfDxe();
  // Third-party code may run from here on: SMM locks itself down.
  static EFI_GUID dxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  EFI_HANDLE lockHandle = nullptr;
  // The protocol has no interface. Its appearance in the handle database is the whole message.
  ctx.dxe->InstallProtocol(&lockHandle, &dxeSmmReadyToLock, nullptr);
  ctx.smm->ReadyToLock();
}

// The event group is signalled before the plan's hook, so the hook sees what the drivers did in
// response.
void SignalReadyToBoot(BdsContext& ctx) {
  ctx.dxe->SignalGroup(kReadyToBootGroup);
  if (ctx.plan != nullptr && ctx.plan->readyToBoot) ctx.plan->readyToBoot(ctx);
}

// Gathers what a DXE core needs from the board. The result holds pointers and closures over
// references, so the board, loader, variables and router must outlive any core built from it.
DxePlatform BoardDxePlatform(board::Board& board, ImageLoader& loader, VariableServices& variables,
                             StatusCodeRouter& statusCodes) {
  DxePlatform dp;
  dp.memory = &board.memory();
  dp.pages = &board.allocator();
  dp.clock = &board.clock();
  dp.bridge = board.host_bridge();
  dp.loader = &loader;
  dp.variables = &variables;
  dp.statusCodes = &statusCodes;
  dp.variant = board.variant();
  dp.reset = [&board](EFI_RESET_TYPE type, EFI_STATUS) { board.ResetNow(ToResetKind(type), "ResetSystem"); };
  dp.getTime = [&board](EFI_TIME* t) { return GetRtcTime(board, t); };
  dp.setTime = [&board](const EFI_TIME& t) { return SetRtcTime(board, t); };
  return dp;
}

// Runs one boot, or one resume from S3, and returns its record. A reset or fault can cut the phase
// short at any point; record is captured by reference, so whatever was noted until then survives.
// RunPhase is told not to apply a reset itself, because the cores must first be destroyed or put
// to sleep.
BootRecord BootRunner::BootOnce(const BootPlan& plan, int index) {
  BootRecord record;
  // The system slept in S3: this boot is its resume, on its cores.
  std::unique_ptr<Asleep> asleep = std::move(asleep_);
  const bool resume = asleep != nullptr;
  record.s3Resume = resume;
  // A board reset drops volatile variables; every boot starts in boot-time
  // view. Through S3 the sleeping system keeps them and its runtime view.
  VariableServices& variables = *services_;
  if (!resume) {
    if (index > 0) variables.ResetVolatile();
    variables.SetAtRuntime(false);
    variables.SetReadOnly(false);
  }
  statusCodes_.Clear();
  if (resume && asleep->pcd == nullptr) asleep->pcd = std::move(pcd_);
  // A resume also gets a new database for its PEI phase. The sleeping system's own settings wait
  // in asleep and become pcd_ again when the resume completes.
  pcd_ = std::make_unique<PcdDatabase>();
  PcdDatabase* pcd = pcd_.get();
  auto& board = board_;
  // Setting buffers live in the board's RAM, in boot services pool; null reports a failed
  // allocation.
  pcd->SetBufferAllocator([&board](size_t size) -> void* {
    uint64_t at = 0;
    if (EFI_ERROR(board.allocator().AllocatePool(board::kEfiBootServicesData, size, &at))) return nullptr;
    return board.PhysicalToPointer(at, size);
  });
  // Shared by PEI and DXE. It differs from the closure in BoardDxePlatform by putting the status
  // into the reset's reason.
  auto reset = [&board](EFI_RESET_TYPE type, EFI_STATUS status) {
    board.ResetNow(ToResetKind(type), "ResetSystem (status " + std::to_string(status) + ")");
  };

  // The cores of this boot (destroyed after the phase unless the system
  // sleeps in S3, before a reset is applied to the board).
  std::unique_ptr<DxeCore> dxeOwner;
  // Declared after dxeOwner so that unwinding destroys SMM first, as it holds a pointer to the DXE
  // core.
  std::unique_ptr<SmmCore> smmOwner;
  record.outcome = board_.RunPhase([&]() {
    // Settings are loaded from the general to the specific: platform defaults, the plan's own,
    // then the plan's for this variant.
    if (plan.platformPcds) pcd->Load(PlatformPcdDefaults(board_.variant()));
    pcd->Load(plan.pcds);
    if (auto it = plan.variantPcds.find(board_.variant()); it != plan.variantPcds.end()) pcd->Load(it->second);
    BootContext ctx{board_, *this, index};

    // ---- SEC: where the boot starts ----
    const bool lists = !plan.peims.empty() || !plan.drivers.empty();
    const bool flashPart = dynamic_cast<const board::FilledFlashProvider*>(board_.memory().flash_provider()) == nullptr;
    // Auto chooses the flash only when the plan lists neither PEIMs nor drivers and the flash is
    // not the filled provider. One listed driver is enough to make Auto run from the lists, while
    // ModuleSource::Flash uses the volumes even then.
    record.fromFlash = plan.source == ModuleSource::Flash || (plan.source == ModuleSource::Auto && !lists && flashPart);
    const FlashBootVolumes volumes = plan.flashVolumes ? *plan.flashVolumes : DefaultFlashVolumes(board_.variant());
    PeiConfig peiConfig = plan.pei;
    if (resume) peiConfig.bootMode = BOOT_ON_S3_RESUME;
    if (record.fromFlash) {
      record.lastPhase = "SEC";
      // Tested before a PEI core exists, since a processor without an intact reset vector executes
      // nothing. lastPhase stays at SEC when this faults.
      if (std::string bad = BootVolumeProblem(board_.memory(), volumes.boot); !bad.empty()) {
        board_.Fault("the board does not start from its flash: boot-block volume " + volumes.boot.name +
                     At(volumes.boot.base) + ": " + bad);
      }
      peiConfig.bootFirmwareVolume = volumes.boot;
      // The platform's early PEIM publishes the volumes DXE runs from.
      for (const auto& v : volumes.platform) {
        const auto bytes = MappedVolumeBytes(board_.memory(), v.base, 0);
        fv::Volume header;
        const bool sound = !bytes.empty() && fv::CheckVolume(bytes, &header).empty();
        const bool listed = std::any_of(peiConfig.firmwareVolumes.begin(), peiConfig.firmwareVolumes.end(),
                                        [&](const auto& fv) { return fv.first == v.base; });
        // A volume with a damaged header is still listed, under a nominal length, so that the DXE
        // step can say what is wrong with it. A volume the plan already lists keeps the plan's
        // length.
        if (!listed) peiConfig.firmwareVolumes.push_back({v.base, sound ? header.length : 0x48});
      }
    }

    // ---- PEI ----
    record.lastPhase = "PEI";
    PeiPlatform pp;
    pp.memory = &board_.memory();
    pp.pages = &board_.allocator();
    pp.bridge = board_.host_bridge();
    pp.loader = &loader_;
    pp.variables = &variables;
    pp.pcd = pcd;
    pp.statusCodes = &statusCodes_;
    pp.variant = board_.variant();
    pp.reset = reset;
    // Components are called twice before any PEIM is dispatched: here without a PEI core, and
    // below once ctx.pei is set.
    for (auto* c : components_) c->StartBoot(ctx);
    PeiCore pei(pp, peiConfig);
    ctx.pei = &pei;
    for (auto* c : components_) c->StartPei(ctx);
    record.pei = pei.Dispatch(plan.peims);
    // The log and problems are copied because the DXE part appends to the record's own lists,
    // while record.pei keeps PEI's share apart.
    record.dispatchLog = record.pei.log;
    record.problems = record.pei.problems;
    if (plan.afterPei) plan.afterPei(ctx);

    // ---- S3 resume: the resume PPI instead of DXE ----
    if (resume) {
      record.lastPhase = "S3";
      // Only PEI is new in a resume. The context gets the cores that slept, so the waking code
      // finds its earlier runtime services again.
      ctx.dxe = asleep->dxe.get();
      ctx.smm = asleep->smm.get();
      ResumeFromS3(ctx, pei, record);
      record.faults = ctx.dxe->Faults();
      for (const auto& f : ctx.smm->Faults()) record.faults.push_back(f);
      return;
    }

    // ---- DXE ----
    record.lastPhase = "DXE";
    DxePlatform dp = BoardDxePlatform(board_, loader_, variables, statusCodes_);
    dp.reset = reset;
    dxeOwner = std::make_unique<DxeCore>(dp);
    DxeCore& dxe = *dxeOwner;
    ctx.dxe = &dxe;
    dxe.SetHobList(pei.HobList());
    // Starts null: the first install creates the handle and the second adds its protocol to the
    // same one.
    EFI_HANDLE pcdHandle = nullptr;
    InstallPcdProtocols(pcd, static_cast<PCD_PROTOCOL*>(dxe.AllocateCorePool(EfiBootServicesData, sizeof(PCD_PROTOCOL))),
                        static_cast<EFI_PCD_PROTOCOL*>(dxe.AllocateCorePool(EfiBootServicesData, sizeof(EFI_PCD_PROTOCOL))),
                        [&](EFI_GUID* guid, void* iface) { dxe.InstallProtocol(&pcdHandle, guid, iface); });

    SmmPlatform sp;
    sp.board = &board_;
    sp.loader = &loader_;
    sp.dxe = &dxe;
    sp.statusCodes = &statusCodes_;
    sp.variant = board_.variant();
    sp.numberOfCpus = plan.numberOfCpus;
    smmOwner = std::make_unique<SmmCore>(sp);
    SmmCore& smm = *smmOwner;
    ctx.smm = &smm;
    {
      // The SMM settings driver: the same database, reached from SMRAM.
      EFI_SMM_SYSTEM_TABLE2* smst = smm.Smst();
      void* legacy = nullptr;
      void* pi = nullptr;
      smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(PCD_PROTOCOL), &legacy);
      smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(EFI_PCD_PROTOCOL), &pi);
      EFI_HANDLE smmPcdHandle = nullptr;
      // If either allocation failed, neither protocol appears in SMM, and SMM drivers whose
      // dependency expressions require them stay undispatched.
      if (legacy != nullptr && pi != nullptr) {
        InstallPcdProtocols(pcd, static_cast<PCD_PROTOCOL*>(legacy), static_cast<EFI_PCD_PROTOCOL*>(pi),
                            [&](EFI_GUID* guid, void* iface) {
                              smst->SmmInstallProtocolInterface(&smmPcdHandle, guid, EFI_NATIVE_INTERFACE, iface);
                            });
      }
    }
    // Both cores exist and carry the settings protocols at this point, but no driver has been
    // dispatched.
    for (auto* c : components_) c->StartDxe(ctx);

    dxe.ConsoleDevice().PushText(plan.keys);
    for (const auto& image : plan.images) {
      if (!image.bytes.empty()) dxe.RegisterImageBytes(image.name, image.bytes, image.kind);
      if (!image.path.empty()) dxe.RegisterImagePath(image.name, image.path, image.kind);
    }
    // These stay null when the plan names no such volume. Otherwise they live through dispatch and
    // the boot manager, and are released before the runtime part.
    std::unique_ptr<HostVolume> shell, esp;
    if (plan.shellVolume) shell = std::make_unique<HostVolume>(dxe, *plan.shellVolume, u"SHELL");
    if (plan.espVolume) esp = std::make_unique<HostVolume>(dxe, *plan.espVolume, u"ESP");

    // The drivers: the list (stand-ins first when booting from the flash),
    // then every driver file of the volumes DXE finds in the volume HOBs.
    std::vector<FlashDriver> drivers;
    for (const auto& d : plan.drivers) drivers.push_back({d, {}, nullptr, {}});
    if (record.fromFlash) {
      std::vector<std::string> unknown;
      // Steps from entry to entry by HobLength. A length of zero would keep h in place for ever,
      // so it ends the walk just as the end marker does.
      for (auto* h = static_cast<uint8_t*>(pei.HobList());;) {
        auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
        if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) break;
        if (header->HobType == EFI_HOB_TYPE_FV) {
          const auto* fvHob = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(h);
          std::string name = "volume";
          if (fvHob->BaseAddress == volumes.boot.base) name = volumes.boot.name;
          for (const auto& v : volumes.platform) {
            if (v.base == fvHob->BaseAddress) name = v.name;
          }
          const std::string bad = dxe.AddFirmwareVolume(fvHob->BaseAddress, fvHob->Length, name);
          // A refused volume is only noted and the walk goes on; losing the main volume is what
          // stops the boot below.
          if (!bad.empty()) record.problems.push_back(bad + ": not used");
        }
        h += header->HobLength;
      }
      // The DXE core itself lives in the first platform volume.
      if (!volumes.platform.empty()) {
        const auto& main = volumes.platform.front();
        const auto& known = dxe.FirmwareVolumes();
        if (std::none_of(known.begin(), known.end(), [&](const auto& v) { return v->base == main.base; })) {
          // The main volume was not accepted from a HOB, and this second attempt serves only to
          // learn why. An empty answer means that the volume is sound but no HOB named it.
          // Otherwise the text up to the first ": " is cut off, so "FvMain: bad header"
          // contributes "bad header" behind the name already printed.
          const std::string bad = dxe.AddFirmwareVolume(main.base, 0, main.name);
          board_.Fault("the board does not start from its flash: main volume " + main.name + At(main.base) + ": " +
                       (bad.empty() ? std::string("no volume HOB names it") : bad.substr(bad.find(": ") + 2)) +
                       "; the DXE core is not found");
        }
      }
      for (const auto& v : dxe.FirmwareVolumes()) {
        for (const auto& f : v->walk.files) {
          // Other file types, such as PEIMs and the cores themselves, are passed over without a
          // log entry.
          if (f.type != EFI_FV_FILETYPE_DRIVER && f.type != EFI_FV_FILETYPE_SMM &&
              f.type != EFI_FV_FILETYPE_COMBINED_SMM_DXE && f.type != EFI_FV_FILETYPE_APPLICATION) {
            continue;
          }
          // Flash files carry only a GUID, which the loader maps to a module name. Without a match
          // the GUID text stands in for the name, and the check for repeated reports below
          // searches for that text.
          const auto name = loader_.NameOfFile(f.name, board_.variant());
          const std::string module = name ? *name : fv::GuidText(f.name);
          const std::string label = v->name + ": file " + (name ? *name + " " : std::string()) +
                                    fv::GuidText(f.name) + At(v->base + f.offset);
          const std::string phase = f.type == EFI_FV_FILETYPE_SMM ? "SMM" : "DXE";
          if (!f.usable()) {
            record.problems.push_back(label + ": " + fv::Describe(f.problem) + ": skipped");
            record.dispatchLog.push_back({phase, module, std::string("skipped: ") + fv::Describe(f.problem)});
            continue;
          }
          // Applications get a log entry but no problem entry, since waiting for the boot manager
          // is their normal course.
          if (f.type == EFI_FV_FILETYPE_APPLICATION) {
            record.dispatchLog.push_back({phase, module, "not dispatched: an application (the boot manager starts it)"});
            continue;
          }
          if (!name) {
            // Reported once per boot, also when PEI met the file name first.
            const bool told = std::any_of(record.problems.begin(), record.problems.end(), [&](const std::string& p) {
              return p.find(module) != std::string::npos && p.find("no host image") != std::string::npos;
            });
            // A GUID found in two volumes is thus reported for the first one only.
            if (!told && std::find(unknown.begin(), unknown.end(), module) == unknown.end()) {
              unknown.push_back(module);
              record.problems.push_back(label + ": no host image is registered under this file name: skipped");
              record.dispatchLog.push_back({phase, module, "skipped: no host image for this file"});
            }
            continue;
          }
          const std::span<const uint8_t> data(v->bytes + f.dataOffset, f.dataSize);
          const fv::SectionWalk sections = fv::WalkSections(data);
          const fv::Section* image = fv::FindSection(sections, EFI_SECTION_PE32);
          uint16_t subsystem = 0;
          // The first failing check supplies the text. image is dereferenced only in the last arm,
          // after the null test, and subsystem is set only for a sound image.
          std::string bad = !sections.stop.empty() ? sections.stop
                            : image == nullptr     ? std::string("no PE32 image section")
                                                   : DxeImageProblem(data.subspan(image->dataOffset(), image->dataSize()),
                                                                     &subsystem);
          FlashDriver d;
          // A file without a section of this type leaves *out at its default and causes no problem
          // entry. An expression that cannot be decoded is noted, but the driver still joins the
          // list.
          auto depexOf = [&](uint8_t type, Depex* out) {
            if (const fv::Section* s = fv::FindSection(sections, type)) {
              std::string error;
              *out = DepexFromBinary(data.subspan(s->dataOffset(), s->dataSize()), &error);
              if (!error.empty()) record.problems.push_back(label + ": " + error + ": never dispatched");
            }
          };
          if (!bad.empty()) {
            record.problems.push_back(label + ": " + bad + ": skipped");
            record.dispatchLog.push_back({phase, module, "skipped: " + bad});
            continue;
          }
          d.item.name = *name;
          if (f.type == EFI_FV_FILETYPE_SMM) {
            d.item.kind = DriverKind::Smm;
            depexOf(EFI_SECTION_SMM_DEPEX, &d.item.depex);
          } else if (f.type == EFI_FV_FILETYPE_COMBINED_SMM_DXE) {
            d.item.kind = DriverKind::Combined;
            depexOf(EFI_SECTION_DXE_DEPEX, &d.item.depex);
            depexOf(EFI_SECTION_SMM_DEPEX, &d.smmDepex);
          } else {
            // Application files have already left the loop, so the subsystem only has to tell
            // runtime drivers, value 12, from boot drivers.
            d.item.kind = subsystem == 12 ? DriverKind::Runtime : DriverKind::Dxe;
            depexOf(EFI_SECTION_DXE_DEPEX, &d.item.depex);
          }
          const auto pe = data.subspan(image->dataOffset(), image->dataSize());
          d.item.imageBytes.assign(pe.begin(), pe.end());
          d.device = v->handle;
          d.path = dxe.FileDevicePath(*v, f.name);
          drivers.push_back(std::move(d));
        }
      }
    }

    // Drivers in order; a driver whose dependencies are not met waits for a
    // later pass.
    std::vector<const FlashDriver*> pending;
    // These point into drivers, which must not grow from here on: a reallocation would leave them
    // dangling.
    for (const auto& d : drivers) pending.push_back(&d);
    // Builds the lookup that EvaluateDepex uses: a GUID counts as present once its protocol can be
    // located in the given database, which is held by reference.
    auto inDatabase = [](HandleDatabase& db) {
      return [&db](const EFI_GUID& g) {
        void* iface = nullptr;
        return !EFI_ERROR(db.LocateProtocol(&g, nullptr, &iface));
      };
    };
    // A module from the flash: the image its loaded-image protocol shows.
    auto noteImage = [&record](const FlashDriver& fd) {
      // Writes to the newest log entry, so it must be called right after the entry for this driver
      // is pushed. Drivers from the plan's list have no device and are left out.
      if (fd.device == nullptr || fd.item.imageBytes.empty()) return;
      record.dispatchLog.back().imageSize = fd.item.imageBytes.size();
      record.dispatchLog.back().imageCrc = Crc32(fd.item.imageBytes.data(), fd.item.imageBytes.size());
    };
    bool progress = true;
    // Each pass visits the waiting drivers in order and starts those that are ready; a pass that
    // starts none ends the dispatch. If A needs a protocol that B installs and the order is A, B,
    // the first pass starts B and the second starts A.
    while (progress && !pending.empty()) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        const FlashDriver& fd = **it;
        const DriverItem* d = &fd.item;
        // SMM drivers are judged by the SMM database and others by the DXE one. A combined driver
        // must satisfy both of its expressions, one in each database.
        const bool ready = d->kind == DriverKind::Smm
                               ? EvaluateDepex(d->depex, inDatabase(smm.Handles()))
                               : EvaluateDepex(d->depex, inDatabase(dxe.Handles())) &&
                                     (d->kind != DriverKind::Combined || EvaluateDepex(fd.smmDepex, inDatabase(smm.Handles())));
        if (!ready) {
          ++it;
          continue;
        }
        // Removed before it is started, so each driver gets one attempt. A driver that fails still
        // counts as progress, since it may have installed protocols others wait for.
        it = pending.erase(it);
        progress = true;
        record.dxeDispatched.push_back(d->name);
        EFI_STATUS s = EFI_SUCCESS;
        if (d->kind != DriverKind::Smm) {
          DxeCore::LoadOptions o;
          o.kind = d->kind == DriverKind::Runtime ? ImageKind::RuntimeDriver
                   : d->kind == DriverKind::Application ? ImageKind::Application
                                                        : ImageKind::BootDriver;
          o.bytes = d->imageBytes;
          o.device = fd.device;
          // The path bytes stay in fd, which lives in drivers until the phase ends. The const_cast
          // only fits the protocol's type.
          o.filePath = fd.path.empty() ? nullptr
                                       : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(fd.path.data()));
          EFI_HANDLE image = nullptr;
          s = dxe.LoadModule(d->name, o, &image);
          if (!EFI_ERROR(s)) s = dxe.StartImage(image);
          record.dispatchLog.push_back({"DXE", d->name, StatusText(s)});
          noteImage(fd);
        }
        // The SMM half of a combined driver is loaded only after its DXE half succeeded, so a
        // driver adds at most one entry to dxeFailed.
        if (!EFI_ERROR(s) && (d->kind == DriverKind::Smm || d->kind == DriverKind::Combined)) {
          s = smm.LoadDriver(d->name, nullptr, d->imageBytes);
          record.dispatchLog.push_back({"SMM", d->name, StatusText(s)});
          noteImage(fd);
        }
        if (EFI_ERROR(s)) record.dxeFailed.push_back({d->name, s});
      }
    }
    for (auto* d : pending) {
      record.dxeNotDispatched.push_back(d->item.name);
      // A combined driver that never ran is logged once, under DXE.
      record.dispatchLog.push_back({d->item.kind == DriverKind::Smm ? "SMM" : "DXE", d->item.name,
                                    "not dispatched: dependencies never met"});
    }
    if (plan.afterDxe) plan.afterDxe(ctx);

    // ---- BDS stand-in ----
    if (plan.runBds) {
      record.lastPhase = "BDS";
      BdsContext bds{ctx};
      bds.plan = &plan;
      EFI_STATUS s = EFI_SUCCESS;
      // With a boot manager, leaving boot services is its duty and is checked when it returns.
      // Without one, the other branch takes the shortest way there: end of DXE, ready to boot,
      // exit.
      if (bootManager_ != nullptr) {
        bootManager_->RunBds(bds);
        if (!dxe.BootServicesExited()) dxe.Fault("the boot manager returned without exiting boot services");
      } else {
        SignalEndOfDxe(bds);
        SignalReadyToBoot(bds);
        s = dxe.ExitBootServicesNow();
        if (EFI_ERROR(s)) dxe.Fault("ExitBootServices failed");
      }
      // Taken before the operating system callback, so that a suspend or reset in there does not
      // lose the console text.
      record.console = dxe.ConsoleDevice().Transcript();
      shell.reset();
      esp.reset();

      // ---- Runtime ----
      record.lastPhase = "RT";
      if (plan.setVirtualAddressMap) {
        s = dxe.SetVirtualAddressMapWithOffset(plan.virtualOffset);
        if (EFI_ERROR(s)) dxe.Fault("SetVirtualAddressMap failed");
      }
      if (plan.os) {
        OsHarness os{ctx};
        os.rt = dxe.RuntimeServices();
        plan.os(os);
      }
    } else {
      record.console = dxe.ConsoleDevice().Transcript();
    }
    record.faults = dxe.Faults();
    for (const auto& f : smm.Faults()) record.faults.push_back(f);
  }, board::PhaseOptions{.apply_reset = false});

  // A running system that enters S3 keeps its cores and settings for the
  // resume; anything else ends them, SMM first.
  const bool sleeps = record.outcome.is_reset() && record.outcome.reset == board::ResetKind::kSleepS3;
  // The sleep SMI at S3 entry: SMM's S3 entry handlers run before the board
  // sleeps (its reset is applied below).
  auto enterS3 = [](SmmCore* smm) {
    if (smm != nullptr) smm->FireSx(SxS3, SxEntry);
  };
  // A resumed system that sleeps again keeps its old cores; dxeOwner and smmOwner are still empty,
  // because a resume returns before the DXE part.
  if (sleeps && resume) {
    enterS3(asleep != nullptr ? asleep->smm.get() : nullptr);
    asleep_ = std::move(asleep);
    asleep_->pcd = std::move(pcd_);
  } else if (sleeps && dxeOwner != nullptr && smmOwner != nullptr && dxeOwner->BootServicesExited()) {
    // A fresh system can be kept only once it has left boot services. An earlier S3 request falls
    // through, its cores are destroyed below, and the next boot is not a resume.
    enterS3(smmOwner.get());
    asleep_ = std::make_unique<Asleep>();
    asleep_->pcd = std::move(pcd_);
    asleep_->dxe = std::move(dxeOwner);
    asleep_->smm = std::move(smmOwner);
  } else if (resume && record.outcome.completed()) {
    // The woken system runs on: its settings are the current ones.
    pcd_ = std::move(asleep->pcd);
  }
  // A resume that did not end in another sleep drops its old cores here, even after a successful
  // wake-up. SMM goes first because it points at the DXE core.
  if (asleep != nullptr) {
    asleep->smm.reset();
    asleep->dxe.reset();
  }
  smmOwner.reset();
  dxeOwner.reset();
  // The reset waits until the cores are destroyed or stored, so that none of their destructors
  // works on a board already reset.
  if (record.outcome.is_reset()) board_.Reset(record.outcome.reset);
  for (auto* c : components_) c->EndBoot();
  // Read last, so that codes reported during teardown and EndBoot are included.
  record.statusCodes = statusCodes_.Records();
  return record;
}

// Calls the resume PPI that PEI must have installed. Success is the SystemAwake exception; a
// return from S3RestoreConfig2 is a fault whatever its status. ctx must already hold the sleeping
// system's cores, which the waking code reaches through resumeContext_.
void BootRunner::ResumeFromS3(BootContext& ctx, PeiCore& pei, BootRecord& record) {
  static EFI_GUID resumeGuid = EFI_PEI_S3_RESUME2_PPI_GUID;
  void* found = nullptr;
  if (EFI_ERROR(pei.LocatePpi(&resumeGuid, 0, nullptr, &found)) || found == nullptr) {
    board_.Fault("S3 resume: no S3 resume PPI after PEI: the system cannot wake");
  }
  auto* ppi = static_cast<EFI_PEI_S3_RESUME2_PPI*>(found);
  resumeContext_ = &ctx;
  // resumeContext_ points at a local object of BootOnce. Clearing it in a destructor covers exits
  // by exception as well, so a waking vector entered later faults and does not use a dead context.
  struct Clear {
    BootContext*& p;
    ~Clear() { p = nullptr; }
  } clear{resumeContext_};
  try {
    const EFI_STATUS s = ppi->S3RestoreConfig2(ppi);
    board_.Fault("S3 resume: S3RestoreConfig2 returned " + StatusText(s) + " instead of waking the system");
  } catch (const SystemAwake&) {
    record.reachedWakingVector = true;
  }
}

// Returns one record for each boot and stops at a boot that ends without a reset, at a power-off
// or after maxBoots. Entering S3 counts as a reset, so a plan that suspends once needs maxBoots of
// at least 2 to see the wake-up.
std::vector<BootRecord> BootRunner::Run(const BootPlan& plan, int maxBoots) {
  std::vector<BootRecord> records;
  // A second run on the same board starts from a power cycle: what the last
  // boot left in RAM is gone, persistent state stays.
  // (A run that ended in a reset had that reset applied already.)
  if (booted_ && !lastOutcomeWasReset_) {
    board_.Reset(board::ResetKind::kCold);
    services_->ResetVolatile();
  }
  booted_ = true;
  for (int boot = 0; boot < maxBoots; ++boot) {
    records.push_back(BootOnce(plan, boot));
    const auto& outcome = records.back().outcome;
    lastOutcomeWasReset_ = outcome.is_reset();
    if (!outcome.is_reset()) break;
    // A power-off is a kind of reset as well, but nothing switches the board on again within a
    // run.
    if (outcome.reset == board::ResetKind::kPowerOff) break;
  }
  return records;
}

}  // namespace cores
