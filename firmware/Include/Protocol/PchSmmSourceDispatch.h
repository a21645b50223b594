/** @file
  PCH SMI-source dispatch: handlers for the chipset's own SMI sources (TCO
  events, PCI Express wake, BIOS write, GPIO unlock), produced by the PCH's
  SMM dispatcher. Two instances with the same shape: the source dispatch and
  the extended one. `Register` takes a register context whose first member
  is the UINT32 source type; the handler is called with the dispatch handle
  and that context.
**/
#ifndef FIRMWARE_PROTOCOL_PCH_SMM_SOURCE_DISPATCH_H_
#define FIRMWARE_PROTOCOL_PCH_SMM_SOURCE_DISPATCH_H_

#include <PiSmm.h>

#define PCH_SMM_SOURCE_DISPATCH_PROTOCOL_GUID \
  { 0x486295C8, 0x6DAC, 0x4D72, { 0xAA, 0xD3, 0xAB, 0x14, 0x46, 0xA9, 0x8A, 0x9C } }
#define PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL_GUID \
  { 0x8497455B, 0xB489, 0x4AC7, { 0xBD, 0x51, 0x78, 0xDF, 0x4E, 0x1F, 0x1A, 0xCD } }

///
/// Source types and the status that raises them.
///
#define PCH_SMM_SOURCE_NMI2SMI        0    ///< TCO1_STS bit 0
#define PCH_SMM_SOURCE_PCIEXP_WAKE    1    ///< PM1_STS bit 14 (PCIEXP_WAKE_STS)
#define PCH_SMM_SOURCE_INTRUDER       6    ///< TCO2_STS bit 0 (INTRD_DET)
#define PCH_SMM_SOURCE_TCO_TIMEOUT    7    ///< TCO1_STS bit 3
#define PCH_SMM_SOURCE_OS_TCO_SMI     8    ///< TCO1_STS bit 1 (a write to TCO_DAT_IN)
#define PCH_SMM_SOURCE_NEW_CENTURY    9    ///< TCO1_STS bit 7
#define PCH_SMM_SOURCE_BIOS_WRITE     11   ///< TCO1_STS bit 8 (BIOSWR_STS)
#define PCH_SMM_SOURCE_GPIO_UNLOCK    48   ///< SMI_STS bit 27 (LPC 0x4C bit 0 cleared)

typedef struct {
  UINT32  Type;
} PCH_SMM_SOURCE_CONTEXT;

typedef struct _PCH_SMM_SOURCE_DISPATCH_PROTOCOL PCH_SMM_SOURCE_DISPATCH_PROTOCOL;

typedef VOID (EFIAPI *PCH_SMM_SOURCE_DISPATCH) (IN EFI_HANDLE DispatchHandle, IN PCH_SMM_SOURCE_CONTEXT *DispatchContext);
typedef EFI_STATUS (EFIAPI *PCH_SMM_SOURCE_REGISTER) (IN PCH_SMM_SOURCE_DISPATCH_PROTOCOL *This,
                                                      IN PCH_SMM_SOURCE_DISPATCH DispatchFunction,
                                                      IN PCH_SMM_SOURCE_CONTEXT *DispatchContext, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *PCH_SMM_SOURCE_UNREGISTER) (IN PCH_SMM_SOURCE_DISPATCH_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);

struct _PCH_SMM_SOURCE_DISPATCH_PROTOCOL {
  PCH_SMM_SOURCE_REGISTER    Register;
  PCH_SMM_SOURCE_UNREGISTER  UnRegister;
};

/// The extended instance has the same members.
typedef PCH_SMM_SOURCE_DISPATCH_PROTOCOL  PCH_SMM_SOURCE_EX_DISPATCH_PROTOCOL;

extern EFI_GUID  gPchSmmSourceDispatchProtocolGuid;
extern EFI_GUID  gPchSmmSourceExDispatchProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PCH_SMM_SOURCE_DISPATCH_H_
