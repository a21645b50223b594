// The S3 resume path's pieces outside the system, as one boot component:
//  - at the end of DXE, the boot-script table is closed and saved in a lock
//    box to be restored in place, and the records of the resume are kept in
//    ACPI NVS and in four lock boxes: the ACPI S3 context (FACS, a saved IDT
//    descriptor, the page-table area sized for the processor's address
//    width, the executor's stack) in place and its address, and the
//    boot-script executor's data (its variable first) in place and the
//    variable's address; the executor's entry is code placed on the board
//    that replays the table and returns through the resume state;
//  - at S3 entry (the sleep SMI), in SMM, the entries SMM modules saved after
//    ready-to-lock (the SMM table in SMRAM) are merged into the boxed table,
//    after the boot's entries, in the order they were saved;
//  - on an S3 resume it installs the S3 resume PPI (until the platform's
//    resume PEIM is in the flash), whose S3RestoreConfig2 restores the lock
//    boxes in place (the table as it was saved, whatever the sleeping system
//    wrote over it); when the ACPI-variable HOB names an SMM S3 resume state
//    it writes where to come back into it and jumps to the SMM code's resume
//    entry, which does its S3 work and returns through that; then it closes
//    and locks SMRAM, enters the executor through its variable (the script
//    replayed), and on the executor's return signals the end of PEI and
//    jumps to the waking vector of the FACS the context names.
#pragma once

#include <Uefi.h>
#include <Guid/AcpiS3Context.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BootScript.h"
#include "LockBoxService.h"
#include "PchS3DispatchWriter.h"
#include "cores/BootRunner.h"

namespace standin {

struct S3ResumeConfig {
  // Install the S3 resume PPI on a resume (off once the flash carries the
  // platform's resume PEIM).
  bool resumePpi = true;
  // Settings the PCH initialisation in DXE wants made again on a resume: its
  // dispatch block, written into SMRAM at the end of DXE when not empty.
  std::vector<PchS3Item> pchItems;
};

// What one resume did.
struct S3ResumeRun {
  s3::ReplayResult script;         // the replay of the boot script
  bool smramLocked = false;        // SMRAM closed and locked before the script ran
  uint64_t wakingVector = 0;       // where control went
  enum class Form : uint8_t { None, RealMode16, Protected32, Long64 } form = Form::None;
  std::string problem;             // why the resume stopped (empty: it reached the vector)
  uint64_t smmResumeEntry = 0;     // the SMM S3 resume entry jumped to (0: none)
  uint64_t executorEntry = 0;      // the boot-script executor entered (0: none)
};

// What the end of DXE kept for a resume (records in ACPI NVS, named by lock
// boxes).
struct S3SavedRecords {
  uint64_t acpiS3Context = 0;      // ACPI_S3_CONTEXT
  uint64_t pageTables = 0;         // the page-table area of the context
  uint64_t pageTablePages = 0;
  uint8_t addressWidth = 0;        // the area is sized for
  uint64_t executorData = 0;       // the executor's data: its variable first
  uint64_t executorEntry = 0;      // its code, placed on the board
  std::string problem;             // why nothing was kept
};

// The boot-script executor's data in ACPI NVS: its variable, then the table
// it replays; its code is placed at kExecutorCodeOffset of the same page.
struct S3ExecutorData {
  BOOT_SCRIPT_EXECUTOR_VARIABLE variable;
  UINT64 table;
};
inline constexpr uint64_t kExecutorCodeOffset = 0x100;
inline constexpr uint64_t kExecutorStackSize = 0x8000;
// Page-table pages the resume may build for `width` address bits with
// 2 MiB pages (the larger of its two forms): the PML4, then per PML4 entry
// its PDPT and one page directory per PDPT entry.
uint64_t S3PageTablePages(uint8_t width);

class S3ResumeStandIn : public cores::BootComponent {
 public:
  // The lock-box service keeps the table; it outlives this component.
  explicit S3ResumeStandIn(LockBoxService& lockBox, S3ResumeConfig config = {});
  ~S3ResumeStandIn() override;

  void StartPei(cores::BootContext& ctx) override;
  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // The boot-script table of the sleeping system (kept in a lock box).
  uint64_t TableAddress() const { return table_; }
  uint64_t Facs() const { return facs_; }
  const S3SavedRecords& Saved() const { return saved_; }
  // The PCH S3 dispatch block of this boot.
  const PchS3DispatchBlock& PchBlock() const { return pchBlock_; }
  const std::vector<S3ResumeRun>& Resumes() const { return resumes_; }

  // S3RestoreConfig2 of the installed PPI.
  EFI_STATUS RestoreConfig();

  // The S3 entry handler's work (in SMM): appends the SMM table's entries
  // not merged yet to the boxed table. Refusals are recorded with why, and
  // the entries stay unmerged.
  EFI_STATUS MergeSmmEntries();
  // Why merges were refused.
  const std::vector<std::string>& MergeProblems() const { return mergeProblems_; }

 private:
  static void EFIAPI OnEndOfDxe(EFI_EVENT event, void* context);
  static void EFIAPI OnReadyToBoot(EFI_EVENT event, void* context);
  static EFI_STATUS EFIAPI OnS3Entry(EFI_HANDLE handle, const void* context, void* comm, UINTN* commSize);
  EFI_STATUS RefuseMerge(EFI_STATUS status, std::string why);
  void SaveTable();
  void SaveRecords();
  void NoteRecordProblem(std::string why);  // printed and kept
  // The processor's physical address width as the resume finds it: the CPU
  // HOB, else CPUID, else 36; at most 48.
  uint8_t AddressWidth() const;
  // The executor: replays the table its data names, returns through the
  // resume state's ReturnEntryPoint.
  void RunExecutor(uint64_t data, uint64_t acpiS3Context, uint64_t resumeState);
  static VOID EFIAPI ReturnToOs(VOID* acpiS3Context, VOID* resumeState);
  // The resume's steps after the lock boxes: the executor's return point
  // (entered from SMM through ReturnEntryPoint, or called directly), and
  // the jump to the operating system.
  static VOID EFIAPI ResumeExecuteBootScript(VOID* acpiS3Context, VOID* resumeState);
  void ExecuteBootScript(uint64_t acpiS3Context, uint64_t resumeState);
  void TransferToOsWakingVector(uint64_t acpiS3Context, uint64_t resumeState);
  [[noreturn]] void Halt(const std::string& why);
  // [address, +length) is RAM outside SMRAM.
  bool Plain(uint64_t address, uint64_t length) const;

  LockBoxService& lockBox_;
  S3ResumeConfig config_;
  board::Board* board_ = nullptr;
  cores::PeiCore* pei_ = nullptr;
  cores::DxeCore* dxe_ = nullptr;
  cores::SmmCore* smm_ = nullptr;  // of the running or sleeping system
  uint64_t table_ = 0;      // the table in ACPI NVS
  uint64_t facs_ = 0;
  PchS3DispatchBlock pchBlock_;
  std::vector<S3ResumeRun> resumes_;
  S3ResumeRun run_;         // the resume under way
  std::vector<std::string> mergeProblems_;
  S3SavedRecords saved_;
};

}  // namespace standin
