/** @file
  Port and MMIO accesses of the target build: IN/OUT instructions and
  volatile loads and stores.
**/
#include <Library/IoLib.h>

// Performs each port or memory access directly at the width its name gives. Port functions cut the
// port to 16 bits and use one IN or OUT instruction; the memory functions dereference the address
// as given, so it must be mapped and suit the width. Writes return the value passed in and read
// nothing back.
UINT8 EFIAPI IoRead8 (IN UINTN Port)
{
  UINT8  Value;
  // The instruction fixes the registers: data goes through AL, and the port is either a constant
  // up to 255 or in DX. The volatile keeps a read whose result is unused.
  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoRead16 (IN UINTN Port)
{
  UINT16  Value;
  __asm__ __volatile__ ("inw %w1, %w0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoRead32 (IN UINTN Port)
{
  UINT32  Value;
  __asm__ __volatile__ ("inl %w1, %0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT8 EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value)
{
  __asm__ __volatile__ ("outb %b0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value)
{
  __asm__ __volatile__ ("outw %w0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value)
{
  __asm__ __volatile__ ("outl %0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

// The volatile stops the compiler from dropping or merging accesses to device registers.
UINT8  EFIAPI MmioRead8 (IN UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 EFIAPI MmioRead16 (IN UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 EFIAPI MmioRead32 (IN UINTN Address) { return *(volatile UINT32 *)Address; }
UINT64 EFIAPI MmioRead64 (IN UINTN Address) { return *(volatile UINT64 *)Address; }
UINT8  EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value) { *(volatile UINT8 *)Address = Value; return Value; }
UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value) { *(volatile UINT16 *)Address = Value; return Value; }
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value) { *(volatile UINT32 *)Address = Value; return Value; }
UINT64 EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value) { *(volatile UINT64 *)Address = Value; return Value; }
