/** @file
  IoLib: I/O port and MMIO register access. Write functions return the value
  written; Or/And/AndThenOr are read-modify-write and return the new value.
  MMIO addresses are physical addresses (UINTN, as registers sit below 4 GiB
  on this board); on the host they reach the board model, never memory.
**/
#ifndef PLATFORM_LIBRARY_IO_LIB_H_
#define PLATFORM_LIBRARY_IO_LIB_H_

#include <Base.h>

// Declares the access layer that drivers use to reach hardware registers, in one family for I/O
// ports and one for memory-mapped registers. Both follow the same scheme: a plain read, a plain
// write, and three combined forms that read, change and write back at one width. Port access stops
// at 32 bits, the widest x86 port instruction, while the MMIO family adds 64-bit and buffer forms.
// The width in the name should match what the register accepts, since hardware can react
// differently to a split or widened access.
UINT8   EFIAPI IoRead8 (IN UINTN Port);
UINT8   EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT8   EFIAPI IoOr8 (IN UINTN Port, IN UINT8 OrData);
// AndData names the bits to keep, not the bits to clear: to clear bit 0, pass 0xFE.
UINT8   EFIAPI IoAnd8 (IN UINTN Port, IN UINT8 AndData);
// The AND comes before the OR, which lets one call replace a field. With 0x5A in the register,
// AndData 0x0F and OrData 0x30 give 0x0A, then 0x3A.
UINT8   EFIAPI IoAndThenOr8 (IN UINTN Port, IN UINT8 AndData, IN UINT8 OrData);
UINT16  EFIAPI IoRead16 (IN UINTN Port);
UINT16  EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT16  EFIAPI IoOr16 (IN UINTN Port, IN UINT16 OrData);
UINT16  EFIAPI IoAnd16 (IN UINTN Port, IN UINT16 AndData);
UINT16  EFIAPI IoAndThenOr16 (IN UINTN Port, IN UINT16 AndData, IN UINT16 OrData);
UINT32  EFIAPI IoRead32 (IN UINTN Port);
UINT32  EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);
UINT32  EFIAPI IoOr32 (IN UINTN Port, IN UINT32 OrData);
UINT32  EFIAPI IoAnd32 (IN UINTN Port, IN UINT32 AndData);
UINT32  EFIAPI IoAndThenOr32 (IN UINTN Port, IN UINT32 AndData, IN UINT32 OrData);

UINT8   EFIAPI MmioRead8 (IN UINTN Address);
UINT8   EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT8   EFIAPI MmioOr8 (IN UINTN Address, IN UINT8 OrData);
UINT8   EFIAPI MmioAnd8 (IN UINTN Address, IN UINT8 AndData);
UINT8   EFIAPI MmioAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData);
UINT16  EFIAPI MmioRead16 (IN UINTN Address);
UINT16  EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT16  EFIAPI MmioOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16  EFIAPI MmioAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT16  EFIAPI MmioAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData);
UINT32  EFIAPI MmioRead32 (IN UINTN Address);
UINT32  EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);
UINT32  EFIAPI MmioOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32  EFIAPI MmioAnd32 (IN UINTN Address, IN UINT32 AndData);
UINT32  EFIAPI MmioAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);
UINT64  EFIAPI MmioRead64 (IN UINTN Address);
UINT64  EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value);
// Both a read and a write reach the device, so read side effects and write-one-to-clear bits
// matter even outside OrData.
UINT64  EFIAPI MmioOr64 (IN UINTN Address, IN UINT64 OrData);
UINT64  EFIAPI MmioAnd64 (IN UINTN Address, IN UINT64 AndData);
UINT64  EFIAPI MmioAndThenOr64 (IN UINTN Address, IN UINT64 AndData, IN UINT64 OrData);

/// Copies Length bytes of registers into Buffer with accesses of the named width.
UINT8 *   EFIAPI MmioReadBuffer8 (IN UINTN StartAddress, IN UINTN Length, OUT UINT8 *Buffer);
// Length stays in bytes although Buffer is typed: 16 bytes mean eight accesses here, four in the
// 32-bit form and two in the 64-bit form.
UINT16 *  EFIAPI MmioReadBuffer16 (IN UINTN StartAddress, IN UINTN Length, OUT UINT16 *Buffer);
UINT32 *  EFIAPI MmioReadBuffer32 (IN UINTN StartAddress, IN UINTN Length, OUT UINT32 *Buffer);
UINT64 *  EFIAPI MmioReadBuffer64 (IN UINTN StartAddress, IN UINTN Length, OUT UINT64 *Buffer);
// The write forms run the other way, from Buffer to the registers, with Length again in bytes.
UINT8 *   EFIAPI MmioWriteBuffer8 (IN UINTN StartAddress, IN UINTN Length, IN CONST UINT8 *Buffer);
UINT16 *  EFIAPI MmioWriteBuffer16 (IN UINTN StartAddress, IN UINTN Length, IN CONST UINT16 *Buffer);
UINT32 *  EFIAPI MmioWriteBuffer32 (IN UINTN StartAddress, IN UINTN Length, IN CONST UINT32 *Buffer);
UINT64 *  EFIAPI MmioWriteBuffer64 (IN UINTN StartAddress, IN UINTN Length, IN CONST UINT64 *Buffer);

#endif // PLATFORM_LIBRARY_IO_LIB_H_
