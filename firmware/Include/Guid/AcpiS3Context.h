/** @file
  What passes between the S3 resume PEIM and the framework's pieces around
  it: the lock boxes it restores, the ACPI S3 context, the boot-script
  executor's variable, the resume state the PEIM hands the executor, and the
  SMM S3 resume state the SMM CPU code fills. All records are byte-packed;
  addresses are 64-bit fields.
**/
#ifndef FIRMWARE_GUID_ACPI_S3_CONTEXT_H_
#define FIRMWARE_GUID_ACPI_S3_CONTEXT_H_

#include <Uefi.h>

/// Lock box holding the 8-byte address of the ACPI_S3_CONTEXT; also the GUID
/// HOB carrying the SMRAM descriptor of the SMM S3 resume state.
#define EFI_ACPI_VARIABLE_GUID \
  { 0xaf9ffd67, 0xec10, 0x488a, { 0x9d, 0xfc, 0x6c, 0xbf, 0x5e, 0xe2, 0x2c, 0x2e } }
/// Lock box of the ACPI_S3_CONTEXT itself (restored in place).
#define EFI_ACPI_S3_CONTEXT_GUID \
  { 0x0ef98d3a, 0x3e33, 0x497a, { 0xa4, 0x01, 0x77, 0xbe, 0x3e, 0xb7, 0x4f, 0x38 } }
/// Lock box holding the 8-byte address of the BOOT_SCRIPT_EXECUTOR_VARIABLE.
#define EFI_BOOT_SCRIPT_EXECUTOR_VARIABLE_GUID \
  { 0x3079818c, 0x46d4, 0x4a73, { 0xae, 0xf3, 0xe3, 0xe4, 0x6c, 0xf1, 0xee, 0xdb } }
/// Lock box of the executor's image and data (restored in place).
#define EFI_BOOT_SCRIPT_EXECUTOR_CONTEXT_GUID \
  { 0x79cb58c4, 0xac51, 0x442f, { 0xaf, 0xd7, 0x98, 0xe4, 0x7d, 0x2e, 0x99, 0x08 } }

#pragma pack(1)
typedef struct {
  UINT64  AcpiFacsTable;           // address of the FACS
  UINT64  IdtDescriptorAddress;    // a saved IDT descriptor (UINT16 limit, UINT32 base)
  UINT64  S3NvsPageTableAddress;   // ACPI NVS area for the page tables the resume builds
  UINT64  BootScriptStackBase;     // stack of the boot-script executor
  UINT64  BootScriptStackSize;
  UINT64  S3DebugBufferAddress;
} ACPI_S3_CONTEXT;

typedef struct {
  UINT64  BootScriptExecutorEntrypoint;
} BOOT_SCRIPT_EXECUTOR_VARIABLE;

typedef struct {
  UINT16  ReturnCs;
  UINT64  Reserved;                // bytes 2 to 9: neither written nor read by the PEIM
  UINT64  ReturnEntryPoint;
  UINT64  ReturnStackPointer;
  UINT64  AsmTransferControl;
  UINT16  IdtrLimit;
  UINT32  IdtrBase;
} PEI_S3_RESUME_STATE;

#define SMM_S3_RESUME_STATE_SIGNATURE_32  SIGNATURE_64 ('S', 'M', 'M', 'S', '3', '_', '3', '2')
#define SMM_S3_RESUME_STATE_SIGNATURE_64  SIGNATURE_64 ('S', 'M', 'M', 'S', '3', '_', '6', '4')

typedef struct {
  UINT64  Signature;
  UINT64  ResumeEntryPoint;
  UINT64  StackBase;
  UINT64  StackSize;
  UINT64  Cr0;
  UINT64  Cr3;
  UINT64  Cr4;
  UINT16  ReturnCs;
  UINT64  ReturnEntryPoint;
  UINT64  ReturnContext1;
  UINT64  ReturnContext2;
  UINT64  ReturnStackPointer;
  UINT64  Smst;
} SMM_S3_RESUME_STATE;
#pragma pack()

#ifdef __cplusplus
static_assert (sizeof (ACPI_S3_CONTEXT) == 48, "ACPI_S3_CONTEXT");
static_assert (OFFSET_OF (ACPI_S3_CONTEXT, S3DebugBufferAddress) == 40, "S3DebugBufferAddress");
static_assert (sizeof (PEI_S3_RESUME_STATE) == 40, "PEI_S3_RESUME_STATE");
static_assert (OFFSET_OF (PEI_S3_RESUME_STATE, ReturnEntryPoint) == 10, "ReturnEntryPoint");
static_assert (OFFSET_OF (PEI_S3_RESUME_STATE, AsmTransferControl) == 26, "AsmTransferControl");
static_assert (OFFSET_OF (PEI_S3_RESUME_STATE, IdtrLimit) == 34, "Idtr");
static_assert (OFFSET_OF (SMM_S3_RESUME_STATE, ReturnCs) == 56, "SMM ReturnCs");
static_assert (OFFSET_OF (SMM_S3_RESUME_STATE, ReturnEntryPoint) == 58, "SMM ReturnEntryPoint");
static_assert (OFFSET_OF (SMM_S3_RESUME_STATE, ReturnStackPointer) == 82, "SMM ReturnStackPointer");
static_assert (OFFSET_OF (SMM_S3_RESUME_STATE, Smst) == 90, "SMM Smst");
#endif

extern EFI_GUID  gEfiAcpiVariableGuid;
extern EFI_GUID  gEfiAcpiS3ContextGuid;
extern EFI_GUID  gEfiBootScriptExecutorVariableGuid;
extern EFI_GUID  gEfiBootScriptExecutorContextGuid;

#endif // FIRMWARE_GUID_ACPI_S3_CONTEXT_H_
