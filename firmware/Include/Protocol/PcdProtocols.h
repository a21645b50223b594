/** @file
  The settings (PCD) services as DXE and SMM code reach them: the token-number
  protocol, the token-space protocol and the two information protocols.
**/
#ifndef FIRMWARE_PROTOCOL_PCD_PROTOCOLS_H_
#define FIRMWARE_PROTOCOL_PCD_PROTOCOLS_H_

#include <Uefi.h>

// Defines the call tables through which code reads, writes, watches and enumerates PCD settings,
// together with tables that describe a token. One service table has both plain token-number calls
// and calls qualified by a token-space GUID; the other has only the qualified form. A consumer
// looks up a GUID, casts the result to the matching table and calls through its slots, so GUID,
// table type and member order have to agree. The PEI names are aliases of the same two tables.
#define PCD_PROTOCOL_GUID \
  { 0x11b34006, 0xd85b, 0x4d0a, { 0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7 } }
// Belongs to EFI_PCD_PROTOCOL. Using the other table with it would shift the slots: entry 8 is
// Set8 here but Get8Ex in PCD_PROTOCOL.
#define EFI_PCD_PROTOCOL_GUID \
  { 0x13a3f0f6, 0x264a, 0x3ef0, { 0xf2, 0xe0, 0xde, 0xc5, 0x12, 0x34, 0x2f, 0x34 } }
#define GET_PCD_INFO_PROTOCOL_GUID \
  { 0x5be40f57, 0xfa68, 0x4610, { 0xbb, 0xbf, 0xe9, 0xc5, 0xfc, 0xda, 0xd3, 0x65 } }
#define EFI_GET_PCD_INFO_PROTOCOL_GUID \
  { 0xfd0f4478, 0x0efd, 0x461d, { 0xba, 0x2d, 0xe5, 0x8c, 0x45, 0xfd, 0x5f, 0x5e } }

// TokenData is writable and comes with its size, so a callback must stay within TokenDataSize
// bytes.
typedef VOID (EFIAPI *PCD_PROTOCOL_CALLBACK) (IN CONST EFI_GUID *CallBackGuid OPTIONAL, IN UINTN CallBackToken,
                                              IN OUT VOID *TokenData, IN UINTN TokenDataSize);

/// Token-number and token-space access (member order fixed).
typedef struct {
  VOID       (EFIAPI *SetSku) (IN UINTN SkuId);
  // The plain getters return the value itself and have no status, so a caller cannot learn from
  // the result that a token number was wrong. The width called has to match the token's type.
  UINT8      (EFIAPI *Get8) (IN UINTN TokenNumber);
  UINT16     (EFIAPI *Get16) (IN UINTN TokenNumber);
  UINT32     (EFIAPI *Get32) (IN UINTN TokenNumber);
  UINT64     (EFIAPI *Get64) (IN UINTN TokenNumber);
  // Gives a bare pointer without a length; GetSize on the same token supplies the number of bytes.
  VOID *     (EFIAPI *GetPtr) (IN UINTN TokenNumber);
  BOOLEAN    (EFIAPI *GetBool) (IN UINTN TokenNumber);
  UINTN      (EFIAPI *GetSize) (IN UINTN TokenNumber);
  // From here the Ex calls repeat the getters with the token-space GUID first. A token number has
  // meaning only together with its space.
  UINT8      (EFIAPI *Get8Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT16     (EFIAPI *Get16Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT32     (EFIAPI *Get32Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT64     (EFIAPI *Get64Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  VOID *     (EFIAPI *GetPtrEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  BOOLEAN    (EFIAPI *GetBoolEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINTN      (EFIAPI *GetSizeEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  // Slot 15, counting SetSku as 0; in a 64-bit build that is byte 120. Setters return a status,
  // unlike the getters, and it should be checked.
  EFI_STATUS (EFIAPI *Set8) (IN UINTN TokenNumber, IN UINT8 Value);
  EFI_STATUS (EFIAPI *Set16) (IN UINTN TokenNumber, IN UINT16 Value);
  EFI_STATUS (EFIAPI *Set32) (IN UINTN TokenNumber, IN UINT32 Value);
  EFI_STATUS (EFIAPI *Set64) (IN UINTN TokenNumber, IN UINT64 Value);
  // SizeOfBuffer is passed by address because the service may write a size back. Reload the
  // variable before using it for another call.
  EFI_STATUS (EFIAPI *SetPtr) (IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
  EFI_STATUS (EFIAPI *SetBool) (IN UINTN TokenNumber, IN BOOLEAN Value);
  EFI_STATUS (EFIAPI *Set8Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
  EFI_STATUS (EFIAPI *Set16Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
  EFI_STATUS (EFIAPI *Set32Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
  EFI_STATUS (EFIAPI *Set64Ex) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
  EFI_STATUS (EFIAPI *SetPtrEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
  EFI_STATUS (EFIAPI *SetBoolEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN BOOLEAN Value);
  // To cancel, pass CancelCallback the same GUID, token and function; registration returns no
  // handle.
  EFI_STATUS (EFIAPI *CallbackOnSet) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS (EFIAPI *CancelCallback) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
  // An enumeration step: the token passed in is the current position and is overwritten with the
  // next one, so copy it first if it is still needed.
  EFI_STATUS (EFIAPI *GetNextToken) (IN CONST EFI_GUID *Guid OPTIONAL, IN OUT UINTN *TokenNumber);
  // Steps through token spaces by replacing the caller's GUID pointer. Only the pointer is
  // written, never the GUID it refers to.
  EFI_STATUS (EFIAPI *GetNextTokenSpace) (IN OUT CONST EFI_GUID **Guid);
} PCD_PROTOCOL;

/// Token-space access only (member order fixed).
typedef struct {
  VOID       (EFIAPI *SetSku) (IN UINTN SkuId);
  // Same name and slot as PCD_PROTOCOL's Get8, but the GUID comes first. Code moved between the
  // two tables has to change its arguments as well as the type.
  UINT8      (EFIAPI *Get8) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT16     (EFIAPI *Get16) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT32     (EFIAPI *Get32) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINT64     (EFIAPI *Get64) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  VOID *     (EFIAPI *GetPtr) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  BOOLEAN    (EFIAPI *GetBool) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  UINTN      (EFIAPI *GetSize) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
  // Slot 8, byte 64 in a 64-bit build, against slot 15 for the plain Set8 of the larger table.
  EFI_STATUS (EFIAPI *Set8) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
  EFI_STATUS (EFIAPI *Set16) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
  EFI_STATUS (EFIAPI *Set32) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
  EFI_STATUS (EFIAPI *Set64) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
  EFI_STATUS (EFIAPI *SetPtr) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
  EFI_STATUS (EFIAPI *SetBool) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN BOOLEAN Value);
  EFI_STATUS (EFIAPI *CallbackOnSet) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS (EFIAPI *CancelCallback) (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS (EFIAPI *GetNextToken) (IN CONST EFI_GUID *Guid OPTIONAL, IN OUT UINTN *TokenNumber);
  EFI_STATUS (EFIAPI *GetNextTokenSpace) (IN OUT CONST EFI_GUID **Guid);
} EFI_PCD_PROTOCOL;

// Shared by both information protocols. In a 64-bit build four padding bytes follow PcdType,
// putting PcdSize at byte 8 and the record at 24 bytes.
typedef struct {
  UINT32  PcdType;
  UINTN   PcdSize;
  CHAR8   *PcdName;
} PCD_INFO_RECORD;

typedef struct {
  EFI_STATUS (EFIAPI *GetInfo) (IN UINTN TokenNumber, OUT PCD_INFO_RECORD *PcdInfo);
  // The GUID-qualified lookup, which the smaller information table offers under the name GetInfo.
  EFI_STATUS (EFIAPI *GetInfoEx) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, OUT PCD_INFO_RECORD *PcdInfo);
  UINTN      (EFIAPI *GetSku) (VOID);
} GET_PCD_INFO_PROTOCOL;

typedef struct {
  EFI_STATUS (EFIAPI *GetInfo) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, OUT PCD_INFO_RECORD *PcdInfo);
  UINTN      (EFIAPI *GetSku) (VOID);
} EFI_GET_PCD_INFO_PROTOCOL;

/// The PEI phase offers the same two tables as PPIs.
#define PCD_PPI_GUID \
  { 0x06e81c58, 0x4ad7, 0x44bc, { 0x83, 0x90, 0xf1, 0x02, 0x65, 0xf7, 0x24, 0x80 } }
#define EFI_PEI_PCD_PPI_GUID \
  { 0x01f34d25, 0x4de2, 0x23ad, { 0x3f, 0xf3, 0x36, 0x35, 0x3f, 0xf3, 0x23, 0xf1 } }
// The slots are pointer-sized, so the table takes 31 x 4 = 124 bytes in a 32-bit build and 31 x 8
// = 248 in a 64-bit one. A PPI from a 32-bit PEI phase cannot be read through this type by 64-bit
// code.
typedef PCD_PROTOCOL      PCD_PPI;
typedef EFI_PCD_PROTOCOL  EFI_PEI_PCD_PPI;

extern EFI_GUID  gPcdPpiGuid;
extern EFI_GUID  gEfiPeiPcdPpiGuid;
// Pairs with PCD_PROTOCOL; the gEfi name on the next line pairs with EFI_PCD_PROTOCOL.
extern EFI_GUID  gPcdProtocolGuid;
extern EFI_GUID  gEfiPcdProtocolGuid;
extern EFI_GUID  gGetPcdInfoProtocolGuid;
extern EFI_GUID  gEfiGetPcdInfoProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PCD_PROTOCOLS_H_
