/** @file
  ZAPCI register access: the registers of the processor that raised the
  current ZAPCI SMI, by PI save-state register number. Produced by the ZAPCI
  dispatcher; the chipset services read the caller's RCX, RSI and RDI.
**/
#ifndef FIRMWARE_PROTOCOL_ZAPCI_REGISTER_ACCESS_H_
#define FIRMWARE_PROTOCOL_ZAPCI_REGISTER_ACCESS_H_

#include <Uefi/UefiBaseType.h>

#define ZAPCI_REGISTER_ACCESS_PROTOCOL_GUID \
  { 0x6C23A1EF, 0x2CB7, 0x4A60, { 0x8F, 0x8C, 0x08, 0xA3, 0xDE, 0x8D, 0x7A, 0xCF } }

/// Index of the processor that raised the current ZAPCI SMI.
typedef UINTN      (EFIAPI *ZAPCI_GET_CALLER_CPU) (VOID);
/// Reads Width bytes of a saved register of the calling processor.
typedef EFI_STATUS (EFIAPI *ZAPCI_READ_CALLER_REGISTER) (IN UINTN Register, IN UINTN Width, OUT VOID *Buffer);
/// Writes the low 32 bits of a saved register of the calling processor.
typedef EFI_STATUS (EFIAPI *ZAPCI_WRITE_CALLER_REGISTER32) (IN UINTN Register, IN UINT32 Value);
/// The 32-bit value of a saved register of the calling processor (0 when unreadable).
typedef UINT32     (EFIAPI *ZAPCI_GET_CALLER_REGISTER32) (IN UINTN Register);

typedef struct {
  ZAPCI_GET_CALLER_CPU           GetCallerCpu;
  ZAPCI_READ_CALLER_REGISTER     ReadRegister;
  ZAPCI_WRITE_CALLER_REGISTER32  WriteRegister32;
  ZAPCI_GET_CALLER_REGISTER32    GetRegister32;     ///< fourth member
} ZAPCI_REGISTER_ACCESS_PROTOCOL;

extern EFI_GUID  gZapciRegisterAccessProtocolGuid;

#endif // FIRMWARE_PROTOCOL_ZAPCI_REGISTER_ACCESS_H_
