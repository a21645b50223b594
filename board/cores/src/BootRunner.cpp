#include "cores/CoreGuids.h"
#include "cores/BootRunner.h"

#include <Guid/EventGroup.h>
#include <Protocol/SmmReadyToLock.h>

#include <cstring>

#include "PlatformPcds.h"
#include "cores/Console.h"

namespace cores {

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

std::vector<PcdDefault> PlatformPcdDefaults(int variant) {
  std::vector<PcdDefault> out;
  const unsigned mask = variant == 2 ? PLATFORM_PCD_VARIANT_2 : PLATFORM_PCD_VARIANT_1;
  for (const PLATFORM_PCD_ENTRY& e : kPlatformPcds) {
    if ((e.Variants & mask) == 0) continue;
    PcdDefault d{kPlatformPcdSpaceGuids[e.Space], e.Token, static_cast<PcdType>(e.Type), e.Value};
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
  FillPcdInterface(legacy, pcd);
  FillPiPcdInterface(pi, pcd);
  install(&kPcdProtocolGuid, legacy);
  install(&kPiPcdProtocolGuid, pi);
}

}  // namespace

BootRunner::BootRunner(board::Board& board, ImageLoader& loader)
    : board_(board), loader_(loader), pcd_(std::make_unique<PcdDatabase>()) {
  loader_.SetBridge(board_.host_bridge());
}

namespace {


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

bool SetRtcTime(board::Board& b, const EFI_TIME& t) {
  board::RtcTime r{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second};
  b.cmos().SetTime(board::RtcToEpoch(r));
  return true;
}

}  // namespace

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

BootRecord BootRunner::BootOnce(const BootPlan& plan, int index) {
  BootRecord record;
  // A board reset drops volatile variables; every boot starts in boot-time view.
  VariableServices& variables = *services_;
  if (index > 0) variables.ResetVolatile();
  variables.SetAtRuntime(false);
  variables.SetReadOnly(false);
  statusCodes_.Clear();
  pcd_ = std::make_unique<PcdDatabase>();
  PcdDatabase* pcd = pcd_.get();
  auto& board = board_;
  pcd->SetBufferAllocator([&board](size_t size) -> void* {
    uint64_t at = 0;
    if (EFI_ERROR(board.allocator().AllocatePool(board::kEfiBootServicesData, size, &at))) return nullptr;
    return board.PhysicalToPointer(at, size);
  });
  auto reset = [&board](EFI_RESET_TYPE type, EFI_STATUS status) {
    board.ResetNow(ToResetKind(type), "ResetSystem (status " + std::to_string(status) + ")");
  };

  record.outcome = board_.RunPhase([&]() {
    if (plan.platformPcds) pcd->Load(PlatformPcdDefaults(board_.variant()));
    pcd->Load(plan.pcds);
    if (auto it = plan.variantPcds.find(board_.variant()); it != plan.variantPcds.end()) pcd->Load(it->second);
    BootContext ctx{board_, *this, index};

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
    PeiCore pei(pp, plan.pei);
    ctx.pei = &pei;
    for (auto* c : components_) c->StartPei(ctx);
    record.pei = pei.Dispatch(plan.peims);
    if (plan.afterPei) plan.afterPei(ctx);

    // ---- DXE ----
    record.lastPhase = "DXE";
    DxePlatform dp = BoardDxePlatform(board_, loader_, variables, statusCodes_);
    dp.reset = reset;
    DxeCore dxe(dp);
    ctx.dxe = &dxe;
    dxe.SetHobList(pei.HobList());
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
    SmmCore smm(sp);
    ctx.smm = &smm;
    {
      // The SMM settings driver: the same database, reached from SMRAM.
      EFI_SMM_SYSTEM_TABLE2* smst = smm.Smst();
      void* legacy = nullptr;
      void* pi = nullptr;
      smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(PCD_PROTOCOL), &legacy);
      smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(EFI_PCD_PROTOCOL), &pi);
      EFI_HANDLE smmPcdHandle = nullptr;
      if (legacy != nullptr && pi != nullptr) {
        InstallPcdProtocols(pcd, static_cast<PCD_PROTOCOL*>(legacy), static_cast<EFI_PCD_PROTOCOL*>(pi),
                            [&](EFI_GUID* guid, void* iface) {
                              smst->SmmInstallProtocolInterface(&smmPcdHandle, guid, EFI_NATIVE_INTERFACE, iface);
                            });
      }
    }
    for (auto* c : components_) c->StartDxe(ctx);

    dxe.ConsoleDevice().PushText(plan.keys);
    for (const auto& image : plan.images) {
      if (!image.bytes.empty()) dxe.RegisterImageBytes(image.name, image.bytes, image.kind);
      if (!image.path.empty()) dxe.RegisterImagePath(image.name, image.path, image.kind);
    }
    std::unique_ptr<HostVolume> shell, esp;
    if (plan.shellVolume) shell = std::make_unique<HostVolume>(dxe, *plan.shellVolume, u"SHELL");
    if (plan.espVolume) esp = std::make_unique<HostVolume>(dxe, *plan.espVolume, u"ESP");

    // Drivers in list order; a driver whose dependencies are not met waits
    // for a later pass.
    std::vector<const DriverItem*> pending;
    for (const auto& d : plan.drivers) pending.push_back(&d);
    bool progress = true;
    while (progress && !pending.empty()) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        const DriverItem* d = *it;
        HandleDatabase& db = d->kind == DriverKind::Smm ? smm.Handles() : dxe.Handles();
        auto present = [&db](const EFI_GUID& g) {
          void* iface = nullptr;
          return !EFI_ERROR(db.LocateProtocol(&g, nullptr, &iface));
        };
        if (!EvaluateDepex(d->depex, present)) {
          ++it;
          continue;
        }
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
          EFI_HANDLE image = nullptr;
          s = dxe.LoadModule(d->name, o, &image);
          if (!EFI_ERROR(s)) s = dxe.StartImage(image);
        }
        if (!EFI_ERROR(s) && (d->kind == DriverKind::Smm || d->kind == DriverKind::Combined)) {
          s = smm.LoadDriver(d->name);
        }
        if (EFI_ERROR(s)) record.dxeFailed.push_back({d->name, s});
      }
    }
    for (auto* d : pending) record.dxeNotDispatched.push_back(d->name);
    if (plan.afterDxe) plan.afterDxe(ctx);

    // ---- BDS stand-in ----
    if (plan.runBds) {
      record.lastPhase = "BDS";
      dxe.SignalGroup(kEndOfDxeGroup);
      smm.EndOfDxe();
      // Third-party code may run from here on: SMM locks itself down.
      static EFI_GUID dxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
      EFI_HANDLE lockHandle = nullptr;
      dxe.InstallProtocol(&lockHandle, &dxeSmmReadyToLock, nullptr);
      smm.ReadyToLock();
      dxe.SignalGroup(kReadyToBootGroup);
      if (plan.readyToBoot) plan.readyToBoot(ctx);
      EFI_STATUS s = dxe.ExitBootServicesNow();
      if (EFI_ERROR(s)) dxe.Fault("ExitBootServices failed");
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
  });
  for (auto* c : components_) c->EndBoot();
  record.statusCodes = statusCodes_.Records();
  return record;
}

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
    if (outcome.reset == board::ResetKind::kPowerOff) break;
  }
  return records;
}

}  // namespace cores
