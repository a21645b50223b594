/*
 * Keeps what a sleeping system needs to wake up, and plays the wake-up itself. During DXE, event
 * callbacks box the script table and then the records that point at it; an SMM callback appends
 * late entries to the boxed copy at S3 entry. On a resume, RestoreConfig brings the boxes back and
 * control moves on by jumps: through SMM code if there is any, then ExecuteBootScript, RunExecutor
 * and TransferToOsWakingVector, which hand on the addresses of one context and one resume state.
 * Static callbacks without a context find the component through gActive, and run_ gathers the
 * outcome until it is pushed to resumes_.
 */
#include "S3ResumeStandIn.h"

#include <Guid/AcpiS3Context.h>
#include <Guid/EventGroup.h>
#include <IndustryStandard/Acpi.h>
#include <Library/LockBoxLib.h>
#include <Pi/PiHob.h>
#include <Ppi/S3Resume2.h>

#include <Protocol/SmmSxDispatch2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "cores/CoreGuids.h"
#include "cores/PeiCore.h"

namespace standin {
namespace {

// The component that started PEI or DXE last. The PPI function, the S3 entry handler and the two
// return points get no pointer to their owner, so they go through this one.
S3ResumeStandIn* gActive = nullptr;

EFI_STATUS EFIAPI RestoreConfig2(EFI_PEI_S3_RESUME2_PPI*) {
  return gActive == nullptr ? EFI_NOT_READY : gActive->RestoreConfig();
}

EFI_PEI_S3_RESUME2_PPI gResumePpi = {RestoreConfig2};
EFI_GUID gResumeGuid = EFI_PEI_S3_RESUME2_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR gResumeList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gResumeGuid,
                                      &gResumePpi};
EFI_GUID gEndOfPeiGuid = {0x605ea650, 0xc65c, 0x42e1, {0xba, 0x80, 0x91, 0xa5, 0x2a, 0xb6, 0x18, 0xc6}};
// Carries no interface: installing it is the signal, given just before the jump to the waking
// vector.
EFI_PEI_PPI_DESCRIPTOR gEndOfPeiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &gEndOfPeiGuid, nullptr};
EFI_GUID gTableGuid = BOOT_SCRIPT_TABLE_GUID;
EFI_GUID gAcpiVariableGuidLocal = EFI_ACPI_VARIABLE_GUID;
EFI_GUID gAcpiS3ContextGuid = EFI_ACPI_S3_CONTEXT_GUID;
EFI_GUID gExecutorVariableGuid = EFI_BOOT_SCRIPT_EXECUTOR_VARIABLE_GUID;
EFI_GUID gExecutorContextGuid = EFI_BOOT_SCRIPT_EXECUTOR_CONTEXT_GUID;
// The code selector of the resume code (the flat 32-bit one of its GDT).
constexpr UINT16 kCodeSelector = 0x10;
EFI_GUID gSmmTableGuid = BOOT_SCRIPT_SMM_TABLE_GUID;
EFI_GUID gSxDispatchGuid = EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID;

}  // namespace

S3ResumeStandIn::S3ResumeStandIn(LockBoxService& lockBox, S3ResumeConfig config) : lockBox_(lockBox), config_(config) {}

// Clears gActive only while it names this object, so a component started later stays reachable.
S3ResumeStandIn::~S3ResumeStandIn() {
  if (gActive == this) gActive = nullptr;
}

// Sets gActive before the PPI goes in, since the PPI's function reaches the component only through
// it.
void S3ResumeStandIn::StartPei(cores::BootContext& ctx) {
  board_ = &ctx.board;
  pei_ = ctx.pei;
  gActive = this;
  if (config_.resumePpi && ctx.pei->BootMode() == BOOT_ON_S3_RESUME) ctx.pei->InstallPpi(&gResumeList);
}

// Resets the state of the boot and hooks the three moments at which something is saved or checked:
// S3 entry, the end of DXE and ready-to-boot. resumes_ and mergeProblems_ are not reset, so they
// run on across boots.
void S3ResumeStandIn::StartDxe(cores::BootContext& ctx) {
  // A boot through DXE starts a new system: what the last one saved is gone.
  board_ = &ctx.board;
  dxe_ = ctx.dxe;
  smm_ = ctx.smm;
  gActive = this;
  // A zero table_ is also what lets SaveTable box a table again in this boot.
  table_ = facs_ = 0;
  pchBlock_ = {};
  // The S3 entry handler, in SMM: the SMM table merged before the board sleeps.
  EFI_SMM_SX_DISPATCH2_PROTOCOL* sx = nullptr;
  if (ctx.smm != nullptr &&
      !EFI_ERROR(ctx.smm->Smst()->SmmLocateProtocol(&gSxDispatchGuid, nullptr, reinterpret_cast<void**>(&sx)))) {
    EFI_SMM_SX_REGISTER_CONTEXT entry{SxS3, SxEntry};
    EFI_HANDLE handle = nullptr;
    sx->Register(sx, &OnS3Entry, &entry, &handle);
  }
  saved_ = {};
  EFI_EVENT event = nullptr;
  ctx.dxe->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnEndOfDxe, this, &cores::kEndOfDxeGroup, &event);
  ctx.dxe->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnReadyToBoot, this, &cores::kReadyToBootGroup, &event);
}

// With dxe_ null, SaveTable, SaveRecords and OnReadyToBoot return early. smm_, board_ and table_
// stay set because MergeSmmEntries needs them when the system goes to sleep.
void S3ResumeStandIn::EndBoot() {
  pei_ = nullptr;
  dxe_ = nullptr;
}

// The order matters: SaveRecords copies table_ into the executor's data, so SaveTable has to run
// first. If it kept no table, the executor gets 0 and replays nothing.
void EFIAPI S3ResumeStandIn::OnEndOfDxe(EFI_EVENT, void* context) {
  auto* self = static_cast<S3ResumeStandIn*>(context);
  if (!self->config_.pchItems.empty()) self->pchBlock_ = WritePchS3DispatchData(*self->board_, self->config_.pchItems);
  self->SaveTable();
  self->SaveRecords();
}

void EFIAPI S3ResumeStandIn::OnReadyToBoot(EFI_EVENT, void* context) {
  auto* self = static_cast<S3ResumeStandIn*>(context);
  if (self->dxe_ == nullptr) return;
  const cores::AcpiSleepControls acpi = cores::FindAcpiSleepControls(*self->board_, *self->dxe_);
  self->facs_ = acpi.facs;
  // The context names the FACS as it stood at the end of DXE and is fixed
  // from there on: one published later is not where a resume looks.
  if (self->saved_.acpiS3Context != 0 && self->saved_.problem.empty()) {
    ACPI_S3_CONTEXT c;
    std::memcpy(&c, self->board_->PhysicalToPointer(self->saved_.acpiS3Context, sizeof(c)), sizeof(c));
    if (c.AcpiFacsTable != acpi.facs) {
      self->NoteRecordProblem(s3::Fmt("the FACS moved from 0x{:x} to 0x{:x} after the end of DXE", c.AcpiFacsTable, acpi.facs));
    }
  }
}

void S3ResumeStandIn::NoteRecordProblem(std::string why) {
  std::fprintf(stderr, "S3 records: %s\n", why.c_str());
  saved_.problem = std::move(why);
}

// Up to 39 bits one PML4 entry is enough and the PDPT entries (1 GiB each) grow with the width;
// above that each PDPT is full and the PML4 entries (512 GiB each) grow. Width 36 gives 1 + 1 * (1
// + 64) = 66 pages, width 39 gives 514, and width 48 gives 1 + 512 * 513 = 262657, about 1 GiB of
// tables.
uint64_t S3PageTablePages(uint8_t width) {
  const uint64_t pml4 = width <= 39 ? 1 : uint64_t{1} << (width - 39);
  const uint64_t pdpt = width <= 39 ? uint64_t{1} << (width - 30) : 512;
  return 1 + pml4 * (1 + pdpt);
}

// Walks the HOB list until a CPU HOB gives a non-zero width. It uses dxe_ unchecked; SaveRecords
// tests it before calling.
uint8_t S3ResumeStandIn::AddressWidth() const {
  uint8_t width = 0;
  for (auto* h = static_cast<const uint8_t*>(dxe_->HobList()); h != nullptr && width == 0;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    // A length shorter than the header ends the walk: with a length of 0, h would stay on the same
    // HOB for ever.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(*header)) break;
    if (header->HobType == EFI_HOB_TYPE_CPU) width = reinterpret_cast<const EFI_HOB_CPU*>(h)->SizeOfMemorySpace;
    h += header->HobLength;
  }
  // Leaf 0x80000000 reports the highest extended leaf, so 0x80000008 is read only where the
  // processor has it. The low byte of its EAX is the physical address width.
  if (width == 0 && board_->cpu().Cpuid(0x80000000, 0).eax >= 0x80000008) {
    width = static_cast<uint8_t>(board_->cpu().Cpuid(0x80000008, 0).eax & 0xFF);
  }
  if (width == 0) width = 36;
  // Four-level paging covers 48 address bits. A width of 52 would ask S3PageTablePages for 8192
  // PML4 entries, where the one PML4 holds 512.
  return std::min<uint8_t>(width, 48);
}

// Builds the records in NVS, boxes them, and sets the record addresses in saved_ last, so a
// non-zero acpiS3Context means that each box was accepted.
void S3ResumeStandIn::SaveRecords() {
  if (dxe_ == nullptr) return;
  EFI_BOOT_SERVICES* bs = dxe_->BootServices();
  auto& memory = board_->memory();
  // Returns the address of zeroed pages, or 0 on failure. Only the first failure is noted; the
  // later requests still run, and one check after them gives up for all.
  auto nvs = [&](uint64_t pages, const char* what) {
    EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;  // the resume code is 32-bit
    if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, pages, &at))) {
      if (saved_.problem.empty()) NoteRecordProblem(s3::Fmt("no ACPI NVS below 4 GiB for {} ({} pages)", what, pages));
      return uint64_t{0};
    }
    std::memset(memory.PhysicalToPointer(at, pages * EFI_PAGE_SIZE), 0, pages * EFI_PAGE_SIZE);
    return uint64_t{at};
  };
  saved_.addressWidth = AddressWidth();
  saved_.pageTablePages = S3PageTablePages(saved_.addressWidth);
  // The context and its IDT (256 gates of 16 bytes) on the next page.
  const uint64_t records = nvs(2, "the ACPI S3 context");
  saved_.pageTables = nvs(saved_.pageTablePages, "the page tables");
  const uint64_t stack = nvs(EFI_SIZE_TO_PAGES(kExecutorStackSize), "the executor's stack");
  // One page serves both parts: S3ExecutorData at its start and the entry point at
  // kExecutorCodeOffset, so the data has to stay below that offset.
  const uint64_t data = nvs(1, "the executor");
  if (!saved_.problem.empty()) return;

  ACPI_S3_CONTEXT context{};
  context.AcpiFacsTable = cores::FindAcpiSleepControls(*board_, *dxe_).facs;
  context.IdtDescriptorAddress = records + 0x40;
  context.S3NvsPageTableAddress = saved_.pageTables;
  context.BootScriptStackBase = stack;
  context.BootScriptStackSize = kExecutorStackSize;
  std::memcpy(memory.PhysicalToPointer(records, sizeof(context)), &context, sizeof(context));
  // An IDT limit is the offset of the last byte: 256 * 16 - 1 = 4095, exactly the second of the
  // two pages. The descriptor is the 6-byte form, the limit first and a 32-bit base after it, so
  // the base must lie below 4 GiB.
  const UINT16 idtLimit = 256 * 16 - 1;
  const UINT32 idtBase = static_cast<UINT32>(records + EFI_PAGE_SIZE);
  auto* idtr = static_cast<uint8_t*>(memory.PhysicalToPointer(context.IdtDescriptorAddress, 6));
  std::memcpy(idtr, &idtLimit, 2);
  std::memcpy(idtr + 2, &idtBase, 4);

  // The variable is the first member, so the address in data serves both as the executor's data
  // and as the address of its variable.
  S3ExecutorData executor{};
  executor.variable.BootScriptExecutorEntrypoint = data + kExecutorCodeOffset;
  executor.table = table_;
  std::memcpy(memory.PhysicalToPointer(data, sizeof(executor)), &executor, sizeof(executor));
  // The code captures data by value; c1 and c2 are the arguments of the later jump, the context
  // and the resume state.
  board_->PlaceCode(data + kExecutorCodeOffset, "the boot-script executor", [this, data](uint64_t c1, uint64_t c2) {
    RunExecutor(data, c1, c2);
  });

  // The boxes: the two addresses, and the records themselves in place.
  void* pool = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, 16, &pool))) {
    NoteRecordProblem("no pool for the lock-box addresses");
    return;
  }
  // Eight bytes each: the context's address at offset 0, the executor variable's at offset 8.
  // RestoreConfig reads them back in the same layout.
  auto* addresses = static_cast<UINT64*>(pool);
  addresses[0] = records;
  addresses[1] = data;
  const uint64_t at = memory.PointerToPhysical(pool);
  // The chain stops at the first refusal. The two address boxes get no in-place attribute, since
  // their source is this temporary pool; RestoreConfig names a new buffer for them. The context
  // and the executor's page must return to where they were, because other records hold their
  // addresses.
  const bool kept = !EFI_ERROR(lockBox_.Save(gAcpiVariableGuidLocal, at, 8)) &&
                    !EFI_ERROR(lockBox_.Save(gAcpiS3ContextGuid, records, sizeof(ACPI_S3_CONTEXT))) &&
                    !EFI_ERROR(lockBox_.SetAttributes(gAcpiS3ContextGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE)) &&
                    !EFI_ERROR(lockBox_.Save(gExecutorVariableGuid, at + 8, 8)) &&
                    !EFI_ERROR(lockBox_.Save(gExecutorContextGuid, data, EFI_PAGE_SIZE)) &&
                    !EFI_ERROR(lockBox_.SetAttributes(gExecutorContextGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE));
  bs->FreePool(pool);
  if (!kept) {
    NoteRecordProblem("the lock-box service refused a record: " +
                      (lockBox_.Refusals().empty() ? std::string("no reason given") : lockBox_.Refusals().back()));
    return;
  }
  saved_.acpiS3Context = records;
  saved_.executorData = data;
  saved_.executorEntry = data + kExecutorCodeOffset;
}

// Sets table_ only after both lock-box calls succeed, and a non-zero value ends a second call at
// the top. While it is 0, MergeSmmEntries refuses new entries.
void S3ResumeStandIn::SaveTable() {
  if (dxe_ == nullptr || table_ != 0) return;
  auto* table = static_cast<BOOT_SCRIPT_TABLE_HEADER*>(dxe_->FindConfigurationTable(gTableGuid));
  if (table == nullptr) return;  // nothing to replay
  auto& memory = board_->memory();
  const uint64_t at = memory.PointerToPhysical(table);
  // From here on the table takes no entries from DXE; what replays is what
  // stands now and what SMM merges at S3 entry into the room the area keeps
  // (the whole area is boxed, so the merged entries are restored with it).
  table->Flags |= BOOT_SCRIPT_TABLE_CLOSED;
  // With Length 0x300 and Capacity 0x2000 the box takes 0x2000 bytes, which leaves 0x1D00 for SMM
  // entries. The used part counts as at least a header, and BOOT_SCRIPT_TABLE_MAX_SIZE bounds the
  // result whatever the header says.
  const uint64_t used = std::max<uint64_t>(table->Length, sizeof(*table));
  const uint64_t length = std::min<uint64_t>(std::max<uint64_t>(table->Capacity, used), BOOT_SCRIPT_TABLE_MAX_SIZE);
  if (EFI_ERROR(lockBox_.Save(gTableGuid, at, length)) ||
      EFI_ERROR(lockBox_.SetAttributes(gTableGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE))) {
    return;  // the service says why; the resume then has no script to replay
  }
  table_ = at;
}

// Files the run with its reason before entering the dead loop. Callers rely on it not returning:
// they use a checked value straight after the test that halts.
[[noreturn]] void S3ResumeStandIn::Halt(const std::string& why) {
  std::fprintf(stderr, "S3 resume: %s\n", why.c_str());
  run_.problem = why;
  resumes_.push_back(run_);
  board_->DeadLoop(("S3 resume: " + why).c_str());
}

// Address 0 is refused even where RAM begins at 0, because 0 is how a record that was not restored
// shows up.
bool S3ResumeStandIn::Plain(uint64_t address, uint64_t length) const {
  auto& memory = board_->memory();
  return address != 0 && memory.IsRam(address, length) && !memory.OverlapsSmram(address, length);
}

// Reports success whatever the merge returned; a refusal is kept in mergeProblems_ and does not
// reach the dispatcher.
EFI_STATUS EFIAPI S3ResumeStandIn::OnS3Entry(EFI_HANDLE, const void*, void*, UINTN*) {
  if (gActive != nullptr) gActive->MergeSmmEntries();
  return EFI_SUCCESS;
}

EFI_STATUS S3ResumeStandIn::RefuseMerge(EFI_STATUS status, std::string why) {
  std::fprintf(stderr, "S3 entry: SMM boot-script entries not merged: %s\n", why.c_str());
  mergeProblems_.push_back(std::move(why));
  return status;
}

// Checks the SMM table, then the boxed header, and only then writes: the entries, the boxed
// header, and last the merged marks. A step that is refused thus leaves the new entries uncounted,
// and the next S3 entry starts from the same place.
EFI_STATUS S3ResumeStandIn::MergeSmmEntries() {
  if (smm_ == nullptr || board_ == nullptr) return EFI_NOT_READY;
  const EFI_SMM_SYSTEM_TABLE2* smst = smm_->Smst();
  void* found = nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (std::memcmp(&smst->SmmConfigurationTable[i].VendorGuid, &gSmmTableGuid, sizeof(EFI_GUID)) == 0)
      found = smst->SmmConfigurationTable[i].VendorTable;
  }
  if (found == nullptr) return EFI_SUCCESS;  // no SMM module keeps entries
  // The SMM table must be SMRAM's: nothing outside it decides what merges.
  auto& memory = board_->memory();
  const uint64_t header = offsetof(BOOT_SCRIPT_SMM_TABLE, Table);
  const uint64_t at = memory.PointerToPhysical(found);
  if (!memory.IsInsideSmram(at, header + BOOT_SCRIPT_SMM_TABLE_SIZE))
    return RefuseMerge(EFI_SECURITY_VIOLATION, s3::Fmt("the SMM table at 0x{:x} is not in SMRAM", at));
  auto* smm = static_cast<BOOT_SCRIPT_SMM_TABLE*>(found);
  const BOOT_SCRIPT_TABLE_HEADER& t = smm->Table;
  // These bounds keep the two subtractions below from wrapping, and keep the bytes read inside the
  // extent just checked.
  if (t.Capacity != BOOT_SCRIPT_SMM_TABLE_SIZE || t.Length > t.Capacity || smm->MergedLength < sizeof(t) ||
      smm->MergedLength > t.Length || smm->MergedCount > t.EntryCount)
    return RefuseMerge(EFI_VOLUME_CORRUPTED, "the SMM table's header is damaged");
  // With Length 0x120 and MergedLength 0xC0, the last 0x60 bytes are still to be appended.
  const uint32_t bytes = t.Length - smm->MergedLength;
  const uint32_t count = t.EntryCount - smm->MergedCount;
  if (bytes == 0) return EFI_SUCCESS;
  // Parses the whole table, merged entries included, so a damaged entry is found before anything
  // reaches the box.
  const s3::ScriptTable parsed = s3::ParseBootScript({reinterpret_cast<const uint8_t*>(&t), t.Length});
  if (!parsed.ok()) return RefuseMerge(EFI_VOLUME_CORRUPTED, "the SMM table: " + parsed.problem);
  if (table_ == 0 || lockBox_.BoxLength(gTableGuid) == 0)
    return RefuseMerge(EFI_NOT_FOUND, s3::Fmt("no boot-script table kept for the resume ({} entries)", count));
  BOOT_SCRIPT_TABLE_HEADER boot{};
  // Reads the header from the box and not from table_, since the box is what a resume restores.
  EFI_STATUS status = lockBox_.ReadInSmm(gTableGuid, 0, &boot, sizeof(boot));
  if (EFI_ERROR(status)) return RefuseMerge(status, "the kept table could not be read");
  const uint64_t boxed = lockBox_.BoxLength(gTableGuid);
  if (boot.Signature != BOOT_SCRIPT_TABLE_SIGNATURE || boot.Length < sizeof(boot) || boot.Length > boxed)
    return RefuseMerge(EFI_VOLUME_CORRUPTED, "the kept table's header is damaged");
  // Compared by subtraction: boot.Length is at most boxed here, so the difference cannot wrap,
  // while a 32-bit sum of the two lengths could.
  if (bytes > boxed - boot.Length)
    return RefuseMerge(EFI_OUT_OF_RESOURCES, s3::Fmt("{} bytes do not fit the kept table's 0x{:x} free bytes", bytes,
                                                     boxed - boot.Length));
  status = lockBox_.UpdateInSmm(gTableGuid, boot.Length, reinterpret_cast<const uint8_t*>(&t) + smm->MergedLength, bytes);
  if (EFI_ERROR(status)) return RefuseMerge(status, "the kept table could not be updated");
  boot.Length += bytes;
  boot.EntryCount += count;
  status = lockBox_.UpdateInSmm(gTableGuid, 0, &boot, sizeof(boot));
  if (EFI_ERROR(status)) return RefuseMerge(status, "the kept table's header could not be updated");
  // Advanced last, so another sleep appends only what was saved since; otherwise the earlier
  // entries would replay twice.
  smm->MergedLength = t.Length;
  smm->MergedCount = t.EntryCount;
  return EFI_SUCCESS;
}

// Normally does not come back to its caller: the path ends in a jump or in Halt. The early returns
// are for a failed pool allocation.
EFI_STATUS S3ResumeStandIn::RestoreConfig() {
  run_ = {};
  auto& memory = board_->memory();
  // The four records' boxes (their results are not checked: a missing one
  // leaves its address 0, which the steps below refuse), then every box
  // back in place from SMRAM: whatever the sleeping system wrote over the
  // table, the context or the executor is undone.
  void* addresses = nullptr;
  if (EFI_ERROR(pei_->AllocatePool(16, &addresses))) return EFI_OUT_OF_RESOURCES;
  // These zeros are what an address box that was not restored leaves behind, and Plain refuses
  // address 0 later on.
  std::memset(addresses, 0, 16);
  const uint64_t at = memory.PointerToPhysical(addresses);
  uint64_t length = 8;
  lockBox_.Restore(gAcpiVariableGuidLocal, at, &length);
  lockBox_.Restore(gAcpiS3ContextGuid, 0, nullptr);
  // Restore takes the length by pointer, so it is set again before the second use.
  length = 8;
  lockBox_.Restore(gExecutorVariableGuid, at + 8, &length);
  lockBox_.Restore(gExecutorContextGuid, 0, nullptr);
  if (EFI_ERROR(lockBox_.RestoreAllInPlace())) Halt("the lock boxes could not be restored");
  const uint64_t acpiS3Context = static_cast<UINT64*>(addresses)[0];
  const uint64_t executorVariable = static_cast<UINT64*>(addresses)[1];

  // The state the executor returns through.
  void* pool = nullptr;
  if (EFI_ERROR(pei_->AllocatePool(sizeof(PEI_S3_RESUME_STATE), &pool))) return EFI_OUT_OF_RESOURCES;
  std::memset(pool, 0, sizeof(PEI_S3_RESUME_STATE));
  const uint64_t resumeState = memory.PointerToPhysical(pool);
  // AsmTransferControl carries the address of the executor's variable across the SMM code;
  // ExecuteBootScript reads it and then clears the field.
  static_cast<PEI_S3_RESUME_STATE*>(pool)->AsmTransferControl = executorVariable;

  // The SMM code's S3 work first, when SMRAM holds its resume state; it
  // comes back through ReturnEntryPoint.
  const auto hob = cores::FindGuidHobData(pei_->HobList(), gAcpiVariableGuidLocal);
  if (hob.size() >= sizeof(EFI_SMRAM_DESCRIPTOR)) {
    EFI_SMRAM_DESCRIPTOR d;
    std::memcpy(&d, hob.data(), sizeof(d));
    if (!memory.IsInsideSmram(d.CpuStart, sizeof(SMM_S3_RESUME_STATE))) {
      Halt(s3::Fmt("the ACPI-variable HOB's state at 0x{:x} is not in SMRAM", d.CpuStart));
    }
    // Opened so that the return fields can be written into SMRAM. ExecuteBootScript closes and
    // locks it again, whichever way it is reached.
    memory.SetSmramState(board::SmramState::kOpen);
    auto* state = static_cast<SMM_S3_RESUME_STATE*>(memory.PhysicalToPointer(d.CpuStart, sizeof(SMM_S3_RESUME_STATE)));
    state->ReturnCs = kCodeSelector;
    state->ReturnEntryPoint = reinterpret_cast<uintptr_t>(&ResumeExecuteBootScript);
    state->ReturnContext1 = acpiS3Context;
    state->ReturnContext2 = resumeState;
    state->ReturnStackPointer = 0;
    // With another signature the SMM code is not entered, and the resume goes on with the direct
    // call below.
    if (state->Signature == SMM_S3_RESUME_STATE_SIGNATURE_64 || state->Signature == SMM_S3_RESUME_STATE_SIGNATURE_32) {
      run_.smmResumeEntry = state->ResumeEntryPoint;
      board_->JumpToAddress(state->ResumeEntryPoint, acpiS3Context, 0);
      Halt("the SMM S3 resume code returned");
    }
  }
  ExecuteBootScript(acpiS3Context, resumeState);
  return EFI_SUCCESS;
}

VOID EFIAPI S3ResumeStandIn::ResumeExecuteBootScript(VOID* acpiS3Context, VOID* resumeState) {
  if (gActive != nullptr) {
    gActive->ExecuteBootScript(reinterpret_cast<uintptr_t>(acpiS3Context), reinterpret_cast<uintptr_t>(resumeState));
  }
}

// Takes bare addresses because it may be entered from SMM code through ResumeExecuteBootScript, so
// both the state and the variable it names are tested before use.
void S3ResumeStandIn::ExecuteBootScript(uint64_t acpiS3Context, uint64_t resumeState) {
  auto& memory = board_->memory();
  // SMRAM closed and locked before any script entry runs.
  memory.SetSmramState(board::SmramState::kClosed);
  memory.SetSmramState(board::SmramState::kLocked);
  run_.smramLocked = memory.smram_state() == board::SmramState::kLocked;
  if (!Plain(resumeState, sizeof(PEI_S3_RESUME_STATE))) Halt("the resume state is not in RAM outside SMRAM");
  auto* state = static_cast<PEI_S3_RESUME_STATE*>(memory.PhysicalToPointer(resumeState, sizeof(PEI_S3_RESUME_STATE)));
  const uint64_t variable = state->AsmTransferControl;
  if (!Plain(variable, sizeof(BOOT_SCRIPT_EXECUTOR_VARIABLE))) {
    Halt(s3::Fmt("no boot-script executor: its variable at 0x{:x} is not in RAM outside SMRAM", variable));
  }
  BOOT_SCRIPT_EXECUTOR_VARIABLE v;
  std::memcpy(&v, memory.PhysicalToPointer(variable, sizeof(v)), sizeof(v));
  if (!board_->HasCodeAt(v.BootScriptExecutorEntrypoint)) {
    Halt(s3::Fmt("no boot-script executor: no code at its entry 0x{:x}", v.BootScriptExecutorEntrypoint));
  }
  // From here on the state describes the way out of the executor: RunExecutor reads
  // ReturnEntryPoint and lands in ReturnToOs.
  state->ReturnCs = kCodeSelector;
  state->ReturnEntryPoint = reinterpret_cast<uintptr_t>(&ReturnToOs);
  state->AsmTransferControl = 0;
  run_.executorEntry = v.BootScriptExecutorEntrypoint;
  board_->JumpToAddress(v.BootScriptExecutorEntrypoint, acpiS3Context, resumeState);
  Halt("the boot-script executor returned");
}

// Runs as the code SaveRecords placed on the board. Problems of the replay stay in run_.script and
// do not stop the resume.
void S3ResumeStandIn::RunExecutor(uint64_t data, uint64_t acpiS3Context, uint64_t resumeState) {
  auto& memory = board_->memory();
  // Its data as restored in place: the table it replays.
  S3ExecutorData d;
  std::memcpy(&d, memory.PhysicalToPointer(data, sizeof(d)), sizeof(d));
  if (d.table != 0) run_.script = s3::ReplayBootScript(*board_, d.table);
  // Checked and copied after the replay, because script entries write memory and the return point
  // used must be the one that stands now.
  if (!Plain(resumeState, sizeof(PEI_S3_RESUME_STATE))) {
    Halt("boot-script executor: the resume state is not in RAM outside SMRAM");
  }
  PEI_S3_RESUME_STATE state;
  std::memcpy(&state, memory.PhysicalToPointer(resumeState, sizeof(state)), sizeof(state));
  std::string why;
  // The address comes from ordinary RAM, so it is tested before it is called.
  if (!s3::IsLoadedCode(state.ReturnEntryPoint, &why)) Halt("boot-script executor: return entry point refused: " + why);
  using Return = VOID(EFIAPI*)(VOID*, VOID*);
  reinterpret_cast<Return>(static_cast<uintptr_t>(state.ReturnEntryPoint))(
      reinterpret_cast<VOID*>(static_cast<uintptr_t>(acpiS3Context)),
      reinterpret_cast<VOID*>(static_cast<uintptr_t>(resumeState)));
  Halt("boot-script executor: the return entry point returned");
}

VOID EFIAPI S3ResumeStandIn::ReturnToOs(VOID* acpiS3Context, VOID* resumeState) {
  if (gActive != nullptr) {
    gActive->TransferToOsWakingVector(reinterpret_cast<uintptr_t>(acpiS3Context), reinterpret_cast<uintptr_t>(resumeState));
  }
}

// Works on copies of the context and the FACS, so each field is tested and used from the same
// read. The second parameter is not needed.
void S3ResumeStandIn::TransferToOsWakingVector(uint64_t acpiS3Context, uint64_t) {
  auto& memory = board_->memory();
  if (!Plain(acpiS3Context, sizeof(ACPI_S3_CONTEXT))) Halt("no ACPI S3 context");
  ACPI_S3_CONTEXT context;
  std::memcpy(&context, memory.PhysicalToPointer(acpiS3Context, sizeof(context)), sizeof(context));
  const uint64_t facsAt = context.AcpiFacsTable;
  if (facsAt == 0 || !memory.IsRam(facsAt, sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE))) Halt("no FACS");
  EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE facs;
  std::memcpy(&facs, memory.PhysicalToPointer(facsAt, sizeof(facs)), sizeof(facs));
  if (std::memcmp(&facs.Signature, "FACS", 4) != 0) Halt("the FACS signature is wrong");
  if (facs.FirmwareWakingVector == 0 && facs.XFirmwareWakingVector == 0) Halt("the FACS holds no waking vector");
  if (pei_ != nullptr) pei_->InstallPpi(&gEndOfPeiList);
  // The 64-bit field wins when both vectors are set.
  if (facs.XFirmwareWakingVector != 0) {
    run_.wakingVector = facs.XFirmwareWakingVector;
    // The 64-bit form needs three things together: FACS version 2, Flags bit 1 (the firmware
    // supports it) and OspmFlags bit 0 (the system asks for it). Version 2 with Flags 2 and
    // OspmFlags 0 gives Protected32.
    run_.form = facs.Version == 2 && (facs.Flags & 2) != 0 && (facs.OspmFlags & 1) != 0 ? S3ResumeRun::Form::Long64
                                                                                          : S3ResumeRun::Form::Protected32;
  } else {
    run_.wakingVector = facs.FirmwareWakingVector;
    run_.form = S3ResumeRun::Form::RealMode16;
  }
  // Pushed before the jump, since a wake that succeeds does not come back here. If the vector
  // returns, the entry is taken off again because Halt files the run itself, with the reason.
  resumes_.push_back(run_);
  board_->JumpToAddress(run_.wakingVector, 0, 0);
  resumes_.pop_back();
  Halt("the waking vector returned");
}

}  // namespace standin
