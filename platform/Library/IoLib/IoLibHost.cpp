/** @file
  Port and MMIO accesses of the host build: the board model's buses.
**/
#include <Library/IoLib.h>
#include <Host/HostBridge.h>

// Routes each access to the object HostBridgeGet returns, with the width given in bytes, so the
// compound forms of IoLib run unchanged on the board model. Port numbers are cut to the 16 bits of
// the x86 port space. Reads are narrowed to the width asked for, and writes hand back the caller's
// value.
UINT8  EFIAPI IoRead8 (IN UINTN Port) { return (UINT8)HostBridgeGet ()->IoRead ((UINT16)Port, 1); }
UINT16 EFIAPI IoRead16 (IN UINTN Port) { return (UINT16)HostBridgeGet ()->IoRead ((UINT16)Port, 2); }
UINT32 EFIAPI IoRead32 (IN UINTN Port) { return (UINT32)HostBridgeGet ()->IoRead ((UINT16)Port, 4); }
// Value is returned without reading the port again, so a write causes exactly one call into the
// model.
UINT8  EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value) { HostBridgeGet ()->IoWrite ((UINT16)Port, 1, Value); return Value; }
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value) { HostBridgeGet ()->IoWrite ((UINT16)Port, 2, Value); return Value; }
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value) { HostBridgeGet ()->IoWrite ((UINT16)Port, 4, Value); return Value; }

// Unlike a port number, a memory address is passed on at full width.
UINT8  EFIAPI MmioRead8 (IN UINTN Address) { return (UINT8)HostBridgeGet ()->MmioRead (Address, 1); }
UINT16 EFIAPI MmioRead16 (IN UINTN Address) { return (UINT16)HostBridgeGet ()->MmioRead (Address, 2); }
UINT32 EFIAPI MmioRead32 (IN UINTN Address) { return (UINT32)HostBridgeGet ()->MmioRead (Address, 4); }
UINT64 EFIAPI MmioRead64 (IN UINTN Address) { return HostBridgeGet ()->MmioRead (Address, 8); }
UINT8  EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value) { HostBridgeGet ()->MmioWrite (Address, 1, Value); return Value; }
UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value) { HostBridgeGet ()->MmioWrite (Address, 2, Value); return Value; }
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value) { HostBridgeGet ()->MmioWrite (Address, 4, Value); return Value; }
UINT64 EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value) { HostBridgeGet ()->MmioWrite (Address, 8, Value); return Value; }
