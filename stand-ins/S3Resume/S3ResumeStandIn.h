// The S3 resume path's pieces outside the system, as one boot component:
//  - at the end of DXE, the boot-script table is closed and saved in a lock
//    box to be restored in place; at ready to boot the FACS the operating
//    system will write its waking vector into is noted;
//  - at S3 entry (the sleep SMI), in SMM, the entries SMM modules saved after
//    ready-to-lock (the SMM table in SMRAM) are merged into the boxed table,
//    after the boot's entries, in the order they were saved;
//  - on an S3 resume it installs the S3 resume PPI (until the platform's
//    resume PEIM is in the flash), whose S3RestoreConfig2 restores the lock
//    boxes in place (the table as it was saved, whatever the sleeping system
//    wrote over it); when the ACPI-variable HOB names an SMM S3 resume state
//    it writes where to come back into it and jumps to the SMM code's resume
//    entry, which does its S3 work and returns through that; then it closes
//    and locks SMRAM, replays the script, signals the end of PEI and jumps
//    to the FACS waking vector.
#pragma once

#include <Uefi.h>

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
};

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
};

}  // namespace standin
