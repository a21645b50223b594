#include "SmmCpuServicesStandIn.h"

#include <Protocol/CpuCsrAccess.h>
#include <Protocol/SmmCpuSync.h>

#include "board/board.h"
#include "cores/Loader.h"
#include "cores/SmmCore.h"

namespace standin {

namespace {

cores::SmmCore* Smm() { return cores::SmmCore::Active(); }

board::Board& Board() { return board::Board::Current(); }

// ---- SMM CPU sync -------------------------------------------------------------------

SMM_CPU_SYNC_MODE gMode = SmmCpuSyncModeTradition;

EFI_STATUS EFIAPI SyncCheckApArrival(SMM_CPU_SYNC_PROTOCOL*) {
  cores::SmmCore* smm = Smm();
  if (smm == nullptr || !smm->InSmm()) return EFI_NOT_READY;
  for (UINTN cpu = 0; cpu < smm->Processors().Count(); ++cpu) {
    if (!smm->Processors().Present(cpu)) return EFI_NOT_READY;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SyncSetMode(SMM_CPU_SYNC_PROTOCOL*, SMM_CPU_SYNC_MODE mode) {
  if (mode >= SmmCpuSyncModeMax) return EFI_INVALID_PARAMETER;
  gMode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SyncGetMode(SMM_CPU_SYNC_PROTOCOL*, SMM_CPU_SYNC_MODE* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = gMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SyncGetApCount(SMM_CPU_SYNC_PROTOCOL*, UINTN* count) {
  cores::SmmCore* smm = Smm();
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  if (smm == nullptr) return EFI_NOT_READY;
  UINTN n = 0;
  for (UINTN cpu = 0; cpu < smm->Processors().Count(); ++cpu) {
    if (cpu != smm->CurrentCpu() && smm->Processors().Present(cpu)) ++n;
  }
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SyncGetExecutingCpu(SMM_CPU_SYNC_PROTOCOL*, UINTN* cpu) {
  cores::SmmCore* smm = Smm();
  if (cpu == nullptr) return EFI_INVALID_PARAMETER;
  if (smm == nullptr) return EFI_NOT_READY;
  *cpu = smm->ExecutingCpu();
  return EFI_SUCCESS;
}

// ---- CPU CSR access -----------------------------------------------------------------

board::CpuPackage* Package(UINT8 socket) {
  board::Board& b = Board();
  return socket < b.socket_count() ? &b.package(socket) : nullptr;
}

UINT8 UncoreBus(UINT8 socket) {
  board::CpuPackage* p = Package(socket);
  if (p == nullptr) return 0xFF;
  return static_cast<UINT8>((p->msrs()[board::kMsrCpuBusNumber] >> 8) & 0xFF);
}

UINT64 EFIAPI CsrGetAddress(UINT8 socket, UINT8, UINT32 offset, UINT8* size) {
  if (size != nullptr) *size = 4;
  return board::PciBus::kEcamBase + (static_cast<UINT64>(UncoreBus(socket)) << 20) +
         (static_cast<UINT64>(CsrDevice(offset)) << 15) + (static_cast<UINT64>(CsrFunction(offset)) << 12) +
         CsrRegister(offset);
}

UINT32 EFIAPI CsrReadPci(UINT8 socket, UINT32 address) {
  return static_cast<UINT32>(Board().PciRead(UncoreBus(socket), static_cast<UINT8>((address >> 15) & 0x1F),
                                             static_cast<UINT8>((address >> 12) & 7),
                                             static_cast<UINT16>(address & 0xFFC), 4));
}

VOID EFIAPI CsrWritePci(UINT8 socket, UINT32 address, UINT32 data) {
  Board().PciWrite(UncoreBus(socket), static_cast<UINT8>((address >> 15) & 0x1F), static_cast<UINT8>((address >> 12) & 7),
                   static_cast<UINT16>(address & 0xFFC), 4, data);
}

UINT32 EFIAPI CsrMailbox(UINT8 socket, UINT32 command, UINT32 data) {
  board::CpuPackage* p = Package(socket);
  if (p == nullptr) return 0xFFFFFFFF;
  Board().NoteStateChange();
  return p->Mailbox(command, data);
}

UINT32 EFIAPI CsrRead(UINT8 socket, UINT8 box, UINT32 offset) {
  board::CpuPackage* p = Package(socket);
  Board().ReadQuantum();
  return p == nullptr ? 0xFFFFFFFF : p->ReadCsr(box, offset);
}

VOID EFIAPI CsrWrite(UINT8 socket, UINT8 box, UINT32 offset, UINT32 data) {
  board::CpuPackage* p = Package(socket);
  if (p == nullptr) return;
  Board().NoteStateChange();
  p->WriteCsr(box, offset, data);
}

}  // namespace

EFI_STATUS InstallSmmCpuServices(cores::SmmCore& smm) {
  void* sync = nullptr;
  void* csr = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = smm.Smst();
  EFI_STATUS status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SMM_CPU_SYNC_PROTOCOL), &sync);
  if (EFI_ERROR(status)) return status;
  status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(CPU_CSR_ACCESS_PROTOCOL), &csr);
  if (EFI_ERROR(status)) return status;
  *static_cast<SMM_CPU_SYNC_PROTOCOL*>(sync) = {SyncCheckApArrival, SyncSetMode, SyncGetMode, SyncGetApCount,
                                               SyncGetExecutingCpu};
  *static_cast<CPU_CSR_ACCESS_PROTOCOL*>(csr) = {CsrGetAddress, CsrReadPci, CsrWritePci, CsrMailbox, CsrRead, CsrWrite};
  gMode = SmmCpuSyncModeTradition;
  EFI_GUID syncGuid = SMM_CPU_SYNC_PROTOCOL_GUID;
  EFI_GUID csrGuid = CPU_CSR_ACCESS_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  status = smst->SmmInstallProtocolInterface(&handle, &syncGuid, EFI_NATIVE_INTERFACE, sync);
  if (EFI_ERROR(status)) return status;
  return smst->SmmInstallProtocolInterface(&handle, &csrGuid, EFI_NATIVE_INTERFACE, csr);
}

void RegisterSmmCpuServices(cores::ImageLoader& loader) {
  if (loader.IsRegistered(kSmmCpuServicesSmm)) return;
  loader.Register(kSmmCpuServicesSmm, [](void*, void*) -> EFI_STATUS {
    cores::SmmCore* smm = cores::SmmCore::Active();
    if (smm == nullptr) return EFI_NOT_READY;
    return InstallSmmCpuServices(*smm);
  });
}

}  // namespace standin
