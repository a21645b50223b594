// Compiles with the target flags: every platform header is freestanding
// (and the IA32 build checks the 32-bit sizes of the interface tables).
#include <Base.h>
#include <Guid/EventGroup.h>
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <Guid/GlobalVariable.h>
#include <Guid/HobList.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ModuleEntryPoint.h>
#include <Library/PciLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/PrintLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiDxeCis.h>
#include <Pi/PiHob.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiPeiCis.h>
#include <Pi/PiSmmCis.h>
#include <PiDxe.h>
#include <PiPei.h>
#include <PiSmm.h>
#include <Ppi/CpuIo.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/PciCfg2.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset.h>
#include <Ppi/Stall.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/EdidActive.h>
#include <Protocol/EdidDiscovered.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmControl2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmCpuIo2.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Uefi.h>
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Uefi/UefiMultiPhase.h>
#include <Uefi/UefiServiceTables.h>

// Calls a variadic library function from code built with the target flags, so the print interface
// is compiled in use and not merely declared. The caller owns Buffer, and Size is its capacity in
// bytes including the terminating null. EFIAPI fixes the calling convention, which has to agree
// between declaration and caller on every architecture.
UINTN
EFIAPI
FreestandingProbe (IN CHAR8 *Buffer, IN UINTN Size)
{
  // In this print library %a takes an ASCII string, while %s would read the argument as CHAR16
  // text. The result is "probe 1", so the return value is 7, as the terminator is not counted, and
  // a Size of 8 is the smallest that holds it whole. A smaller buffer gets a shortened text.
  return AsciiSPrint (Buffer, Size, "%a %d", "probe", 1);
}
