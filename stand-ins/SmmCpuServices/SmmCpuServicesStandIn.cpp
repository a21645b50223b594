/*
 * Gives SMM code a processor-sync protocol and a CSR-access protocol backed by the simulated
 * board, and prepares the state an S3 resume needs to enter SMM code. The driver's entry first
 * fills that state in SMRAM, then installs both protocols in the SMM database. On a resume, the
 * code placed on the board reads the state back, marks the processors present and jumps to the
 * return address stored there. The sync mode and the record of resumes are globals, reset at
 * installation and at filling, so they describe the latest boot.
 */
#include "SmmCpuServicesStandIn.h"

#include <Guid/AcpiS3Context.h>
#include <Protocol/CpuCsrAccess.h>
#include <Protocol/SmmCpuSync.h>

#include <cstdio>
#include <cstring>

#include "BootScript.h"
#include "board/board.h"
#include "cores/CoreGuids.h"
#include "cores/PeiCore.h"
#include "cores/Loader.h"
#include "cores/SmmCore.h"

namespace standin {

namespace {

// Null when no SMM core is active, so callers test the result before using it.
cores::SmmCore* Smm() { return cores::SmmCore::Active(); }

board::Board& Board() { return board::Board::Current(); }

// ---- SMM CPU sync -------------------------------------------------------------------

SMM_CPU_SYNC_MODE gMode = SmmCpuSyncModeTradition;

// Looks once and does not wait. A single absent processor, or a call from outside SMM, gives
// EFI_NOT_READY.
EFI_STATUS EFIAPI SyncCheckApArrival(SMM_CPU_SYNC_PROTOCOL*) {
  cores::SmmCore* smm = Smm();
  if (smm == nullptr || !smm->InSmm()) return EFI_NOT_READY;
  for (UINTN cpu = 0; cpu < smm->Processors().Count(); ++cpu) {
    if (!smm->Processors().Present(cpu)) return EFI_NOT_READY;
  }
  return EFI_SUCCESS;
}

// The mode is only stored for SyncGetMode to return; the arrival check and the counts don't depend
// on it. A value out of range leaves the old mode in place.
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

// Counts the present processors other than the current one: with four processors, all present, the
// answer is 3. On an error the caller's count is left as it was.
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
  // A socket the board doesn't have gives null, which the callers turn into bus 0xFF, an all-ones
  // answer or a dropped write.
  return socket < b.socket_count() ? &b.package(socket) : nullptr;
}

UINT8 UncoreBus(UINT8 socket) {
  board::CpuPackage* p = Package(socket);
  if (p == nullptr) return 0xFF;
  // Takes bits 15:8 of the MSR: a value of 0x3F00 gives bus 0x3F.
  return static_cast<UINT8>((p->msrs()[board::kMsrCpuBusNumber] >> 8) & 0xFF);
}

// Builds an ECAM address from bus, device, function and register. On bus 0x3F, offset 0xA9104 is
// device 21, function 1, register 0x104, so the result is kEcamBase + 0x3FA9104. The box type in
// bits 27:20 of the offset is masked away, since the bus number takes those bits in the address.
// The size is 4 for every CSR, and the caller may pass null if it doesn't want it.
UINT64 EFIAPI CsrGetAddress(UINT8 socket, UINT8, UINT32 offset, UINT8* size) {
  if (size != nullptr) *size = 4;
  return board::PciBus::kEcamBase + (static_cast<UINT64>(UncoreBus(socket)) << 20) +
         (static_cast<UINT64>(CsrDevice(offset)) << 15) + (static_cast<UINT64>(CsrFunction(offset)) << 12) +
         CsrRegister(offset);
}

// The mask 0xFFC drops the two lowest bits, so each access is an aligned dword: 0x106 reads
// register 0x104. The bus comes from the socket and not from the address.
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
  // Comes after the socket test, so a command to a missing socket notes no change on the board.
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

// ---- SMM S3 resume state ------------------------------------------------------------

SmmS3ResumeState gS3;
EFI_GUID gAcpiVariable = EFI_ACPI_VARIABLE_GUID;

// Finds the HOB list among the configuration tables by its GUID. Null means there is no table or
// no such entry, and InitSmmS3ResumeState accepts that.
const void* HobListOf(const EFI_SYSTEM_TABLE* st) {
  if (st == nullptr || st->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &cores::kHobListGuid, sizeof(EFI_GUID)) == 0) {
      return st->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// The entry of the S3 work, run by the resume code with SMRAM open. The
// board keeps no SMM base or control registers of its processors: the work
// is bringing their SMM arrival back (every processor present again) and
// noting the resume; then back where the resume code asked.
void SmmS3ResumeEntry(uint64_t state, uint64_t context1, uint64_t context2) {
  board::Board& b = Board();
  SmmS3Resume run;
  run.context1 = context1;
  run.context2 = context2;
  run.smramOpen = b.memory().smram_state() == board::SmramState::kOpen;
  // Stores the run as filled in so far, so the fields must be set before a halt. Nothing after a
  // call to it skips the remaining steps; they rely on DeadLoop not returning.
  auto halt = [&](const std::string& why) {
    std::fprintf(stderr, "SMM S3 resume: %s\n", why.c_str());
    gS3.problem = why;
    gS3.resumes.push_back(run);
    b.DeadLoop(("SMM S3 resume: " + why).c_str());
  };
  SMM_S3_RESUME_STATE s;
  // Works on a copy, so the return address that is checked below is the same one that is jumped
  // to.
  std::memcpy(&s, b.memory().PhysicalToPointer(state, sizeof(s)), sizeof(s));
  if (s.Signature != SMM_S3_RESUME_STATE_SIGNATURE_64) halt("the resume state's signature is gone");
  if (cores::SmmCore* smm = Smm()) {
    for (UINTN cpu = 0; cpu < smm->Processors().Count(); ++cpu) smm->SetCpuPresent(cpu, true);
  }
  std::string why;
  if (!s3::IsLoadedCode(s.ReturnEntryPoint, &why)) halt("return entry point refused: " + why);
  run.returnEntryPoint = s.ReturnEntryPoint;
  // Recorded before the jump, because a successful resume does not come back here.
  gS3.resumes.push_back(run);
  using Return = VOID(EFIAPI*)(VOID*, VOID*);
  reinterpret_cast<Return>(static_cast<uintptr_t>(s.ReturnEntryPoint))(
      reinterpret_cast<VOID*>(static_cast<uintptr_t>(s.ReturnContext1)),
      reinterpret_cast<VOID*>(static_cast<uintptr_t>(s.ReturnContext2)));
  // halt records the run again, so the entry made before the jump is removed first to keep one
  // record per resume.
  gS3.resumes.pop_back();
  halt("the return entry point returned");
}

// Keeps the reason for SmmS3State and hands the status back, so a caller can record and return in
// one statement.
EFI_STATUS Refuse(EFI_STATUS status, std::string why) {
  std::fprintf(stderr, "SMM S3 resume state not filled: %s\n", why.c_str());
  gS3.problem = std::move(why);
  return status;
}

}  // namespace

const SmmS3ResumeState& SmmS3State() { return gS3; }

EFI_STATUS InitSmmS3ResumeState(cores::SmmCore& smm, const void* hobList) {
  // Clears what an earlier boot left, so address stays 0 if one of the checks below refuses.
  gS3 = {};
  if (hobList == nullptr) return Refuse(EFI_NOT_FOUND, "no HOB list");
  const auto data = cores::FindGuidHobData(const_cast<void*>(hobList), gAcpiVariable);
  if (data.empty()) return Refuse(EFI_NOT_FOUND, "no ACPI-variable HOB: no SMM S3 resume state");
  if (data.size() < sizeof(EFI_SMRAM_DESCRIPTOR)) return Refuse(EFI_NOT_FOUND, "the ACPI-variable HOB is too short");
  EFI_SMRAM_DESCRIPTOR d;
  std::memcpy(&d, data.data(), sizeof(d));
  board::Board& b = Board();
  // Both tests are needed: the descriptor must be large enough for the state, and the bytes really
  // written must lie inside SMRAM.
  if (d.PhysicalSize < sizeof(SMM_S3_RESUME_STATE) || !b.memory().IsInsideSmram(d.CpuStart, sizeof(SMM_S3_RESUME_STATE))) {
    return Refuse(EFI_SECURITY_VIOLATION, s3::Fmt("the ACPI-variable HOB's 0x{:x}+0x{:x} does not hold the state in SMRAM",
                                                  d.CpuStart, d.PhysicalSize));
  }
  // The entry's code, its stack and its page-table root, all in SMRAM.
  EFI_SMM_SYSTEM_TABLE2* smst = smm.Smst();
  EFI_PHYSICAL_ADDRESS code = 0, stack = 0, tables = 0;
  if (EFI_ERROR(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &code)) ||
      EFI_ERROR(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(kSmmS3StackSize),
                                       &stack)) ||
      EFI_ERROR(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &tables))) {
    return Refuse(EFI_OUT_OF_RESOURCES, "SMRAM exhausted for the S3 resume code");
  }
  // The page tables: 4 GiB identity-mapped with 1 GiB pages.
  auto* pml4 = static_cast<UINT64*>(b.memory().PhysicalToPointer(tables, 2 * EFI_PAGE_SIZE));
  // A zeroed entry is not present, so addresses beyond the four entries set below stay unmapped.
  std::memset(pml4, 0, 2 * EFI_PAGE_SIZE);
  // The first page is the top-level table, and its only entry points to the second page, marked
  // present and writable (0x3).
  pml4[0] = (tables + EFI_PAGE_SIZE) | 0x3;
  // An index of 512 is one page further on, since 512 entries of 8 bytes fill 4096. Each entry
  // maps 1 GiB: i = 1 gives 0x40000083, which is the address plus present, writable and the
  // large-page bit.
  for (UINT64 i = 0; i < 4; ++i) pml4[512 + i] = (i << 30) | 0x83;
  // The address is captured by value, because the code runs at resume, long after the local
  // descriptor is gone.
  b.PlaceCode(code, "the SMM S3 resume entry", [state = d.CpuStart](uint64_t c1, uint64_t c2) {
    SmmS3ResumeEntry(state, c1, c2);
  });

  // Zero-initialized, so the return fields stay empty until the resume code writes them.
  SMM_S3_RESUME_STATE s{};
  s.Signature = SMM_S3_RESUME_STATE_SIGNATURE_64;
  s.ResumeEntryPoint = code;
  s.StackBase = stack;
  s.StackSize = kSmmS3StackSize;
  s.Cr0 = kSmmCr0;
  s.Cr3 = tables;
  s.Cr4 = kSmmCr4;
  s.Smst = b.memory().PointerToPhysical(smst);
  std::memcpy(b.memory().PhysicalToPointer(d.CpuStart, sizeof(s)), &s, sizeof(s));
  // Set only once the state has been copied, so a nonzero address means a filled state.
  gS3.address = d.CpuStart;
  return EFI_SUCCESS;
}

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
  // The null handle makes this call create a new one, and the second call adds the CSR protocol to
  // that same handle.
  status = smst->SmmInstallProtocolInterface(&handle, &syncGuid, EFI_NATIVE_INTERFACE, sync);
  if (EFI_ERROR(status)) return status;
  return smst->SmmInstallProtocolInterface(&handle, &csrGuid, EFI_NATIVE_INTERFACE, csr);
}

void RegisterSmmCpuServices(cores::ImageLoader& loader) {
  // Makes a second registration with the same loader do nothing.
  if (loader.IsRegistered(kSmmCpuServicesSmm)) return;
  loader.Register(kSmmCpuServicesSmm, [](void*, void* systemTable) -> EFI_STATUS {
    cores::SmmCore* smm = cores::SmmCore::Active();
    if (smm == nullptr) return EFI_NOT_READY;
    // A system without the HOB has no S3 resume through SMM; the services
    // stand all the same.
    InitSmmS3ResumeState(*smm, HobListOf(static_cast<const EFI_SYSTEM_TABLE*>(systemTable)));
    return InstallSmmCpuServices(*smm);
  });
}

}  // namespace standin
