/** @file
  The current engine's initialisation at driver load: the OEM status and
  progress hooks, the embedded package blocks, the work buffers, the
  processor vendor and the SMI command port. The earlier engine initialises
  under its own rules.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "EngineInit.h"
#include "PlatformIni.h"

//
// ECX of CPUID leaf 0 on an AMD processor: "cAMD" of "AuthenticAMD".
//
#define CPUID_VENDOR_AMD_ECX  SIGNATURE_32 ('c', 'A', 'M', 'D')

STATIC
VOID
ReportInitFailure (
  VOID
  )
{
  ReportOemStatus (OEM_STATUS_INIT_FAILED, 0);
  ReportOemProgress (OEM_PROGRESS_INIT_FAILED);
}

EFI_STATUS
Initialize (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN EFI_HANDLE        ImageHandle
  )
{
  EFI_STATUS  Status;
  UINT32      Eax;
  UINT32      Ebx;
  UINT32      Ecx;
  UINT32      Edx;

  (VOID)SystemTable;
  TraceEnter (u"Initialize");

  FindOemStatusHook ();
  FindOemProgressHook ();
  ReportOemStatus (OEM_STATUS_ENGINE_LOADING, 0);

  if (EFI_ERROR (InitialModuleVariable (ImageHandle))) {
    ReportInitFailure ();
    TraceExit (u"Initialize (InitialModuleVariable fail)");
    return EFI_UNSUPPORTED;
  }

  Status = AllocateWorkBuffer (&m_pbyNewBiosImage, ENGINE_NEW_BIOS_IMAGE_SIZE);
  if (EFI_ERROR (Status)) {
    ReportInitFailure ();
    TraceExit (u"Initialize (AllocatePool m_pbyNewBiosImage fail)");
    return Status;
  }
  Status = AllocateWorkBuffer (&m_pbyEcImage, ENGINE_EC_IMAGE_SIZE);
  if (EFI_ERROR (Status)) {
    ReportInitFailure ();
    FreeResource ();
    TraceExit (u"Initialize (AllocatePool m_pbyEcImage fail)");
    return Status;
  }

  Eax = Ebx = Ecx = Edx = 0;
  AsmCpuid (0, &Eax, &Ebx, &Ecx, &Edx);
  gEngineIsAmdProcessor = (BOOLEAN)(Ecx == CPUID_VENDOR_AMD_ECX);

  if (!FindSMICommadPort ()) {
    ReportInitFailure ();
    FreeResource ();
    TraceExit (u"Initialize (FindSMICommadPort fail)");
    return EFI_UNSUPPORTED;
  }

  ZeroMem (&g_sCurrentPlatformInfo, sizeof (g_sCurrentPlatformInfo));
  TraceExit (u"Initialize");
  return EFI_SUCCESS;
}
