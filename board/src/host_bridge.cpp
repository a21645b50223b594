/*
 * Gives C-style callers a table of plain functions that forward to the simulated board. The
 * functions carry no context argument, so each finds its target through Board::Current() when
 * called, and one constant table serves all boards. A board therefore has to be made current
 * before the table is used, which HostBridgeFor does. Reads of MSRs, the TSC and the time call
 * ReadQuantum before they sample their value.
 */
#include "board/host_bridge.h"

#include <string>

#include "board/board.h"

namespace board {

namespace {

Board& B() { return Board::Current(); }

VOID* BridgePhysicalToPointer(UINT64 address, UINT64 length) { return B().PhysicalToPointer(address, length); }

UINT64 BridgePointerToPhysical(const VOID* pointer) { return B().PointerToPhysical(pointer); }

UINT64 BridgeIoRead(UINT16 port, UINT8 width) { return B().IoRead(port, width); }

VOID BridgeIoWrite(UINT16 port, UINT8 width, UINT64 value) { B().IoWrite(port, width, value); }

UINT64 BridgeMmioRead(UINT64 address, UINT8 width) { return B().MmioRead(address, width); }

VOID BridgeMmioWrite(UINT64 address, UINT8 width, UINT64 value) { B().MmioWrite(address, width, value); }

UINT64 BridgeReadMsr(UINT32 index) {
  Board& board = B();
  board.ReadQuantum();
  const UINT64 value = board.cpu().ReadMsr(index);
  // Reads of the time stamp counter are left out of the read notes; other indexes are noted with a
  // width of 8 bytes.
  if (index != kMsrTsc) board.NoteRead(Space::kMsr, index, 8, value);
  return value;
}

VOID BridgeWriteMsr(UINT32 index, UINT64 value) {
  Board& board = B();
  // Noted before the write, so the note is made even if WriteMsr does not return normally.
  board.NoteStateChange();
  board.cpu().WriteMsr(index, value);
}

VOID BridgeCpuid(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  const CpuidResult r = B().cpu().Cpuid(leaf, subleaf);
  // Callers may pass null for registers they do not need.
  if (eax != nullptr) *eax = r.eax;
  if (ebx != nullptr) *ebx = r.ebx;
  if (ecx != nullptr) *ecx = r.ecx;
  if (edx != nullptr) *edx = r.edx;
}

BOOLEAN BridgeGetInterruptState() { return B().cpu().interrupts_enabled() ? TRUE : FALSE; }

// Any nonzero value counts as enabled, not just TRUE.
VOID BridgeSetInterruptState(BOOLEAN enabled) { B().cpu().set_interrupts_enabled(enabled != FALSE); }

UINT64 BridgeReadControlRegister(UINT8 number) {
  // Only CR0, CR3 and CR4 are modelled here; other numbers are reported through Fault with the
  // number in the text.
  if (number != 0 && number != 3 && number != 4) B().Fault("read of control register CR" + std::to_string(number));
  return B().cpu().ReadCr(number);
}

VOID BridgeWriteControlRegister(UINT8 number, UINT64 value) {
  if (number != 0 && number != 3 && number != 4) B().Fault("write of control register CR" + std::to_string(number));
  B().cpu().WriteCr(number, value);
}

VOID BridgeCacheOperation(UINT8 operation) {
  if (operation != HOST_CACHE_WBINVD && operation != HOST_CACHE_INVD) {
    B().Fault("unknown cache operation " + std::to_string(operation));
  }
  B().cpu().CacheOperation(operation);
}

UINT64 BridgeReadTsc() {
  Board& board = B();
  board.ReadQuantum();
  return board.cpu().ReadTsc();
}

VOID BridgeStall(UINT64 nanoseconds) {
  Board& board = B();
  // Time advances first, so whatever runs at the hand-over already sees the stall as elapsed.
  board.AdvanceTime(nanoseconds);
  board.HandOver(HandOverPoint::kStall);
}

VOID BridgePause() { B().Pause(); }

UINT64 BridgeGetTimeNs() {
  Board& board = B();
  board.ReadQuantum();
  return board.now_ns();
}

VOID BridgeDeadLoop(const CHAR8* where) { B().DeadLoop(where); }

VOID BridgeDebugWrite(const CHAR8* text, UINTN length) { B().DebugWrite(text, length); }

VOID BridgeSmiWithRegisters(UINT16 port, UINT8 command, HOST_SMI_REGISTERS* registers) {
  B().SmiWithRegisters(port, command, registers);
}

// The initialisers are positional and must follow the field order of HOST_BRIDGE. Entries with the
// same signature, such as BridgeReadTsc and BridgeGetTimeNs, could be swapped without a compile
// error.
const HOST_BRIDGE kBridge = {
    HOST_BRIDGE_REVISION,
    sizeof(HOST_BRIDGE),
    BridgePhysicalToPointer,
    BridgePointerToPhysical,
    BridgeIoRead,
    BridgeIoWrite,
    BridgeMmioRead,
    BridgeMmioWrite,
    BridgeReadMsr,
    BridgeWriteMsr,
    BridgeCpuid,
    BridgeGetInterruptState,
    BridgeSetInterruptState,
    BridgeReadControlRegister,
    BridgeWriteControlRegister,
    BridgeCacheOperation,
    BridgeReadTsc,
    BridgeStall,
    BridgeGetTimeNs,
    BridgeDeadLoop,
    BridgeDebugWrite,
    BridgeSmiWithRegisters,
    BridgePause,
};

}  // namespace

// Does not select a board: the calls reach whichever one is current.
const HOST_BRIDGE* BoardHostBridge() { return &kBridge; }

const HOST_BRIDGE* HostBridgeFor(Board& board) {
  board.MakeCurrent();
  return &kBridge;
}

// Returns the shared table without making this board current, unlike HostBridgeFor.
const HOST_BRIDGE* Board::host_bridge() const { return &kBridge; }

}  // namespace board
