/** @file
  Read-modify-write and buffer forms, built on the backend's plain accesses.
**/
#include <Library/IoLib.h>

// Generates the compound accesses for each width from the plain Read and Write functions, which
// the host and target backends define. A read-modify-write form does one read and one write of the
// same width and returns what the write returns, with no second read. The two accesses are
// separate, so callers sharing a register have to serialise them. The buffer forms take Length in
// bytes and move whole elements at rising addresses; a remainder is dropped, so Length 10 at 32
// bits moves two elements, 8 bytes.
#define RMW_FUNCTIONS(Kind, Bits, AddrName)                                                                     \
  UINT##Bits EFIAPI Kind##Or##Bits (IN UINTN AddrName, IN UINT##Bits OrData)                                     \
  {                                                                                                             \
    return Kind##Write##Bits (AddrName, (UINT##Bits)(Kind##Read##Bits (AddrName) | OrData));                    \
  }                                                                                                             \
  UINT##Bits EFIAPI Kind##And##Bits (IN UINTN AddrName, IN UINT##Bits AndData)                                   \
  {                                                                                                             \
    return Kind##Write##Bits (AddrName, (UINT##Bits)(Kind##Read##Bits (AddrName) & AndData));                   \
  }                                                                                                             \
  UINT##Bits EFIAPI Kind##AndThenOr##Bits (IN UINTN AddrName, IN UINT##Bits AndData, IN UINT##Bits OrData)       \
  {                                                                                                             \
    return Kind##Write##Bits (AddrName, (UINT##Bits)((Kind##Read##Bits (AddrName) & AndData) | OrData));        \
  }

// In AndThenOr the mask comes first, so bits set in OrData end up set whatever AndData holds:
// reading 0xA5 with AndData 0xF0 and OrData 0x03 gives 0xA0, then 0xA3 is written. The casts bring
// the result back to the register width, since 8-bit and 16-bit operands are promoted to int.
// Ports stop at 32 bits because x86 has no 64-bit port instruction.
RMW_FUNCTIONS (Io, 8, Port)
RMW_FUNCTIONS (Io, 16, Port)
RMW_FUNCTIONS (Io, 32, Port)
RMW_FUNCTIONS (Mmio, 8, Address)
RMW_FUNCTIONS (Mmio, 16, Address)
RMW_FUNCTIONS (Mmio, 32, Address)
RMW_FUNCTIONS (Mmio, 64, Address)

#define BUFFER_FUNCTIONS(Bits)                                                                                  \
  UINT##Bits * EFIAPI MmioReadBuffer##Bits (IN UINTN StartAddress, IN UINTN Length, OUT UINT##Bits *Buffer)       \
  {                                                                                                             \
    for (UINTN Index = 0; Index < Length / sizeof (UINT##Bits); Index++) {                                      \
      Buffer[Index] = MmioRead##Bits (StartAddress + Index * sizeof (UINT##Bits));                              \
    }                                                                                                           \
    return Buffer;                                                                                              \
  }                                                                                                             \
  UINT##Bits * EFIAPI MmioWriteBuffer##Bits (IN UINTN StartAddress, IN UINTN Length, IN CONST UINT##Bits *Buffer) \
  {                                                                                                             \
    for (UINTN Index = 0; Index < Length / sizeof (UINT##Bits); Index++) {                                      \
      MmioWrite##Bits (StartAddress + Index * sizeof (UINT##Bits), Buffer[Index]);                              \
    }                                                                                                           \
    return (UINT##Bits *)Buffer;                                                                                \
  }

BUFFER_FUNCTIONS (8)
BUFFER_FUNCTIONS (16)
BUFFER_FUNCTIONS (32)
BUFFER_FUNCTIONS (64)
