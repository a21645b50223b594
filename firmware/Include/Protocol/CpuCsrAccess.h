/** @file
  CPU CSR access protocol of the processor's silicon code: uncore control
  registers by socket, box instance and CSR address, and the power-control
  unit's mailbox. An SMM protocol. Its members take no interface pointer.
**/
#ifndef FIRMWARE_PROTOCOL_CPU_CSR_ACCESS_H_
#define FIRMWARE_PROTOCOL_CPU_CSR_ACCESS_H_

#include <Uefi/UefiBaseType.h>

#define CPU_CSR_ACCESS_PROTOCOL_GUID \
  { 0x0067835F, 0x9A50, 0x433A, { 0x8C, 0xBB, 0x85, 0x20, 0x78, 0x19, 0x78, 0x14 } }

/// Physical (configuration-window) address of a CSR; *Size gets its width in bytes.
typedef UINT64 (EFIAPI *CPU_CSR_GET_ADDRESS) (IN UINT8 SocId, IN UINT8 BoxInst, IN UINT32 Offset, OUT UINT8 *Size);
/// Uncore PCI configuration register of a socket: bus-relative address (device << 15 | function << 12 | register).
typedef UINT32 (EFIAPI *CPU_CSR_READ_PCI) (IN UINT8 SocId, IN UINT32 RegAddress);
typedef VOID   (EFIAPI *CPU_CSR_WRITE_PCI) (IN UINT8 SocId, IN UINT32 RegAddress, IN UINT32 Data);
/// Power-control unit mailbox command: 0 on success.
typedef UINT32 (EFIAPI *CPU_CSR_MAILBOX) (IN UINT8 SocId, IN UINT32 Command, IN UINT32 Data);
typedef UINT32 (EFIAPI *CPU_CSR_READ) (IN UINT8 SocId, IN UINT8 BoxInst, IN UINT32 Offset);
typedef VOID   (EFIAPI *CPU_CSR_WRITE) (IN UINT8 SocId, IN UINT8 BoxInst, IN UINT32 Offset, IN UINT32 Data);

typedef struct {
  CPU_CSR_GET_ADDRESS  GetCpuCsrAddress;        ///< 0
  CPU_CSR_READ_PCI     ReadPciCsr;              ///< 1
  CPU_CSR_WRITE_PCI    WritePciCsr;             ///< 2
  CPU_CSR_MAILBOX      Bios2PcodeMailBoxWrite;  ///< 3
  CPU_CSR_READ         ReadCpuCsr;              ///< 4
  CPU_CSR_WRITE        WriteCpuCsr;             ///< 5
} CPU_CSR_ACCESS_PROTOCOL;

/// Mailbox commands the platform sends.
#define PCU_MAILBOX_SOFT_ADR_TRIGGER     0xB3   ///< data 1
#define PCU_MAILBOX_ADR_ON_RESET         0xB5   ///< data 2

extern EFI_GUID  gCpuCsrAccessProtocolGuid;

#endif // FIRMWARE_PROTOCOL_CPU_CSR_ACCESS_H_
