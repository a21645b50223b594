// The PCD service as firmware reaches it: one table of functions (the same
// members in PEI as a PPI and in DXE/SMM as a protocol), by token number for
// dynamic settings and by token space and number for dynamic-ex ones.
#pragma once

#include <Uefi.h>

namespace cores {
class PcdDatabase;
}

#ifdef __cplusplus
extern "C" {
#endif

typedef VOID (EFIAPI *PCD_CALLBACK) (IN CONST EFI_GUID *CallBackGuid OPTIONAL, IN UINTN CallBackToken,
                                     IN OUT VOID *TokenData, IN UINTN TokenDataSize);

typedef struct {
  VOID       (EFIAPI *SetSku) (IN UINTN SkuId);
  UINT8      (EFIAPI *Get8) (IN UINTN TokenNumber);
  UINT16     (EFIAPI *Get16) (IN UINTN TokenNumber);
  UINT32     (EFIAPI *Get32) (IN UINTN TokenNumber);
  UINT64     (EFIAPI *Get64) (IN UINTN TokenNumber);
  VOID *     (EFIAPI *GetPtr) (IN UINTN TokenNumber);
  BOOLEAN    (EFIAPI *GetBool) (IN UINTN TokenNumber);
  UINTN      (EFIAPI *GetSize) (IN UINTN TokenNumber);
  UINT8      (EFIAPI *Get8Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT16     (EFIAPI *Get16Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT32     (EFIAPI *Get32Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT64     (EFIAPI *Get64Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  VOID *     (EFIAPI *GetPtrEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  BOOLEAN    (EFIAPI *GetBoolEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINTN      (EFIAPI *GetSizeEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  EFI_STATUS (EFIAPI *Set8) (IN UINTN TokenNumber, IN UINT8 Value);
  EFI_STATUS (EFIAPI *Set16) (IN UINTN TokenNumber, IN UINT16 Value);
  EFI_STATUS (EFIAPI *Set32) (IN UINTN TokenNumber, IN UINT32 Value);
  EFI_STATUS (EFIAPI *Set64) (IN UINTN TokenNumber, IN UINT64 Value);
  EFI_STATUS (EFIAPI *SetPtr) (IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
  EFI_STATUS (EFIAPI *SetBool) (IN UINTN TokenNumber, IN BOOLEAN Value);
  EFI_STATUS (EFIAPI *Set8Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
  EFI_STATUS (EFIAPI *Set16Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
  EFI_STATUS (EFIAPI *Set32Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
  EFI_STATUS (EFIAPI *Set64Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
  EFI_STATUS (EFIAPI *SetPtrEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
  EFI_STATUS (EFIAPI *SetBoolEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN BOOLEAN Value);
  EFI_STATUS (EFIAPI *CallbackOnSet) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_CALLBACK CallBackFunction);
  EFI_STATUS (EFIAPI *CancelCallback) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_CALLBACK CallBackFunction);
  EFI_STATUS (EFIAPI *GetNextToken) (IN CONST EFI_GUID *Guid OPTIONAL, IN OUT UINTN *TokenNumber);
  EFI_STATUS (EFIAPI *GetNextTokenSpace) (IN OUT CONST EFI_GUID **Guid);
} PCD_PPI;

typedef PCD_PPI PCD_PROTOCOL;

#define PCD_PPI_GUID \
  { 0x06e81c58, 0x4ad7, 0x44bc, { 0x83, 0x90, 0xf1, 0x02, 0x65, 0xf7, 0x24, 0x80 } }
#define PCD_PROTOCOL_GUID \
  { 0x11b34006, 0xd85b, 0x4d0a, { 0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7 } }

#ifdef __cplusplus
}
#endif

namespace cores {
inline EFI_GUID kPcdPpiGuid = PCD_PPI_GUID;
inline EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
// Fills a table whose functions serve `db` (one database per board run).
void FillPcdInterface(PCD_PPI* table, PcdDatabase* db);
}
