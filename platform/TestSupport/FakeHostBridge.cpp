/*
 * Fills a host bridge table with static functions that work on memory, port, processor and clock
 * state held in one object, which a test can set up and inspect. The constructor installs the
 * table, and the thunks reach the object through Current(). Port and MMIO accesses go to one
 * shared log, while Io_ and Mmio_ supply read values when no hook is set. NowNs is the single
 * source for both clock and TSC reads, so time does not pass by itself.
 */
#include "FakeHostBridge.h"

#include <cstdio>

namespace {

FakeHostBridge *gCurrent = nullptr;

std::string Hex (uint64_t Value)
{
  char  Text[32];
  // The cast makes the argument match the format where uint64_t is unsigned long.
  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long> (Value));
  return Text;
}

// Width is in bytes: 0x1234 at width 1 becomes 0x34. Widths of 8 and up skip the mask, because
// shifting a 64-bit value by 64 is undefined.
uint64_t Truncate (uint64_t Value, uint8_t Width)
{
  return (Width >= 8) ? Value : (Value & ((1ULL << (Width * 8)) - 1));
}

}  // namespace

FakeHostBridge::FakeHostBridge (uint64_t ArenaBase, uint64_t ArenaSize)
  : ArenaBase_ (ArenaBase), Arena_ (ArenaSize, 0)
{
  // Checked before anything is installed, so a second bridge that throws leaves the first one's
  // table in place.
  if (gCurrent != nullptr) {
    throw std::logic_error ("FakeHostBridge: only one may be alive at a time");
  }
  Table_.Revision             = HOST_BRIDGE_REVISION;
  Table_.Size                 = sizeof (HOST_BRIDGE);
  Table_.PhysicalToPointer    = ThunkPhysicalToPointer;
  Table_.PointerToPhysical    = ThunkPointerToPhysical;
  Table_.IoRead               = ThunkIoRead;
  Table_.IoWrite              = ThunkIoWrite;
  Table_.MmioRead             = ThunkMmioRead;
  Table_.MmioWrite            = ThunkMmioWrite;
  Table_.ReadMsr              = ThunkReadMsr;
  Table_.WriteMsr             = ThunkWriteMsr;
  Table_.Cpuid                = ThunkCpuid;
  Table_.GetInterruptState    = ThunkGetInterruptState;
  Table_.SetInterruptState    = ThunkSetInterruptState;
  Table_.ReadControlRegister  = ThunkReadControlRegister;
  Table_.WriteControlRegister = ThunkWriteControlRegister;
  Table_.CacheOperation       = ThunkCacheOperation;
  Table_.ReadTsc              = ThunkReadTsc;
  Table_.Stall                = ThunkStall;
  Table_.GetTimeNs            = ThunkGetTimeNs;
  Table_.DeadLoop             = ThunkDeadLoop;
  Table_.DebugWrite           = ThunkDebugWrite;
  Table_.SmiWithRegisters     = ThunkSmiWithRegisters;
  // Set before the table is installed, since the thunks throw while it is null.
  gCurrent = this;
  HostBridgeInstall (&Table_);
}

FakeHostBridge::~FakeHostBridge ()
{
  // The installed pointer refers to a member of this object, so it is replaced before that member
  // is destroyed.
  HostBridgeInstall (nullptr);
  gCurrent = nullptr;
}

FakeHostBridge *FakeHostBridge::Current ()
{
  if (gCurrent == nullptr) {
    throw std::logic_error ("FakeHostBridge: called after the fake was destroyed");
  }
  return gCurrent;
}

uint8_t *FakeHostBridge::At (uint64_t Address, uint64_t Length)
{
  // The order keeps both subtractions from wrapping: Address is at least the base and Length at
  // most the arena size by the time they run. In the default arena, 16 bytes fit at 0x10FFFF0 but
  // not one byte higher.
  if ((Address < ArenaBase_) || (Length > Arena_.size ()) || (Address - ArenaBase_ > Arena_.size () - Length)) {
    throw FakeBridgeFault ("PhysicalToPointer: " + Hex (Address) + " length " + Hex (Length) +
                           " is outside the fake memory [" + Hex (ArenaBase_) + ", " + Hex (ArenaBase_ + Arena_.size ()) + ")");
  }
  return Arena_.data () + (Address - ArenaBase_);
}

// Inverse of At. Compares integers, because ordering pointers into unrelated objects has no
// specified result. The address just past the arena is refused.
uint64_t FakeHostBridge::AddressOf (const void *Pointer) const
{
  auto  P     = reinterpret_cast<uintptr_t> (Pointer);
  auto  Start = reinterpret_cast<uintptr_t> (Arena_.data ());
  if ((P < Start) || (P >= Start + Arena_.size ())) {
    char  Text[64];
    std::snprintf (Text, sizeof (Text), "%p", Pointer);
    throw FakeBridgeFault (std::string ("PointerToPhysical: host pointer ") + Text + " is not in the fake memory");
  }
  return ArenaBase_ + (P - Start);
}

std::string FakeHostBridge::DebugLines () const
{
  std::string  Out;
  for (char C : Debug_) {
    if (C != '\r') {
      Out.push_back (C);
    }
  }
  return Out;
}

// Returns copies, which stay valid after ClearAccesses. SMI commands appear here too, since
// ThunkSmiWithRegisters logs them as port writes.
std::vector<FakeHostBridge::Access> FakeHostBridge::IoWrites () const
{
  std::vector<Access>  Out;
  for (const auto &A : Accesses_) {
    if (A.Kind == AccessKind::IoWrite) {
      Out.push_back (A);
    }
  }
  return Out;
}

std::vector<FakeHostBridge::Access> FakeHostBridge::MmioWrites () const
{
  std::vector<Access>  Out;
  for (const auto &A : Accesses_) {
    if (A.Kind == AccessKind::MmioWrite) {
      Out.push_back (A);
    }
  }
  return Out;
}

VOID *FakeHostBridge::ThunkPhysicalToPointer (UINT64 Address, UINT64 Length)
{
  // Length 0 is checked as one byte, so the address just past the arena throws.
  return Current ()->At (Address, Length == 0 ? 1 : Length);
}

UINT64 FakeHostBridge::ThunkPointerToPhysical (const VOID *Pointer)
{
  return Current ()->AddressOf (Pointer);
}

UINT64 FakeHostBridge::ThunkIoRead (UINT16 Port, UINT8 Width)
{
  auto      *Self = Current ();
  uint64_t  Value;
  if (Self->OnIoRead) {
    Value = Self->OnIoRead (Port, Width);
  } else {
    auto  It = Self->Io_.find (Port);
    // A port with no value reads as all ones, 0xFF at width 1, which SampleDxeEntry treats as a
    // floating port.
    Value = (It == Self->Io_.end ()) ? ~0ULL : It->second;
  }
  Value = Truncate (Value, Width);
  // Logs the truncated value the caller receives, whether it came from the hook or the map.
  Self->Accesses_.push_back ({ AccessKind::IoRead, Port, Width, Value });
  return Value;
}

VOID FakeHostBridge::ThunkIoWrite (UINT16 Port, UINT8 Width, UINT64 Value)
{
  auto  *Self = Current ();
  Value = Truncate (Value, Width);
  Self->Accesses_.push_back ({ AccessKind::IoWrite, Port, Width, Value });
  Self->Io_[Port] = Value;
  // Runs after the store, so a hook can call SetIoRead to change what the next read returns.
  if (Self->OnIoWrite) {
    Self->OnIoWrite (Port, Width, Value);
  }
}

UINT64 FakeHostBridge::ThunkMmioRead (UINT64 Address, UINT8 Width)
{
  auto      *Self = Current ();
  uint64_t  Value;
  if (Self->OnMmioRead) {
    Value = Self->OnMmioRead (Address, Width);
  } else {
    auto  It = Self->Mmio_.find (Address);
    // Values are keyed by exact address, not split into bytes. After a 4-byte write of 0x11223344
    // to 0x1000, a 1-byte read there gives 0x44, but one at 0x1001 gives 0xFF.
    Value = (It == Self->Mmio_.end ()) ? ~0ULL : It->second;
  }
  Value = Truncate (Value, Width);
  Self->Accesses_.push_back ({ AccessKind::MmioRead, Address, Width, Value });
  return Value;
}

VOID FakeHostBridge::ThunkMmioWrite (UINT64 Address, UINT8 Width, UINT64 Value)
{
  auto  *Self = Current ();
  Value = Truncate (Value, Width);
  Self->Accesses_.push_back ({ AccessKind::MmioWrite, Address, Width, Value });
  Self->Mmio_[Address] = Value;
  if (Self->OnMmioWrite) {
    Self->OnMmioWrite (Address, Width, Value);
  }
}

UINT64 FakeHostBridge::ThunkReadMsr (UINT32 Index)
{
  auto  *Self = Current ();
  auto  It    = Self->Msrs.find (Index);
  // An MSR that was never set reads as 0, unlike ports and MMIO, which read as all ones.
  return (It == Self->Msrs.end ()) ? 0 : It->second;
}

VOID FakeHostBridge::ThunkWriteMsr (UINT32 Index, UINT64 Value) { Current ()->Msrs[Index] = Value; }

VOID FakeHostBridge::ThunkCpuid (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx)
{
  auto                   *Self = Current ();
  std::vector<uint32_t>  Regs (4, 0);
  auto                   It = Self->CpuidLeaves.find ({ Leaf, SubLeaf });
  // Falls back to subleaf 0, so a leaf that does not vary by subleaf needs one entry. An unknown
  // leaf returns four zeros.
  if (It == Self->CpuidLeaves.end ()) {
    It = Self->CpuidLeaves.find ({ Leaf, 0 });
  }
  if (It != Self->CpuidLeaves.end ()) {
    Regs = It->second;
    // Pads a short entry with zeros, so the four reads below stay in range.
    Regs.resize (4, 0);
  }
  *Eax = Regs[0];
  *Ebx = Regs[1];
  *Ecx = Regs[2];
  *Edx = Regs[3];
}

BOOLEAN FakeHostBridge::ThunkGetInterruptState () { return Current ()->InterruptsEnabled ? TRUE : FALSE; }
VOID FakeHostBridge::ThunkSetInterruptState (BOOLEAN Enabled) { Current ()->InterruptsEnabled = (Enabled != FALSE); }

UINT64 FakeHostBridge::ThunkReadControlRegister (UINT8 Number)
{
  auto  *Self = Current ();
  auto  It    = Self->ControlRegisters.find (Number);
  return (It == Self->ControlRegisters.end ()) ? 0 : It->second;
}

VOID FakeHostBridge::ThunkWriteControlRegister (UINT8 Number, UINT64 Value) { Current ()->ControlRegisters[Number] = Value; }
VOID FakeHostBridge::ThunkCacheOperation (UINT8 Operation) { Current ()->CacheOperations.push_back (Operation); }
// With TscPerNs at 3, a stall of 1000 ns moves the TSC by 3000.
UINT64 FakeHostBridge::ThunkReadTsc () { auto *Self = Current (); return Self->NowNs * Self->TscPerNs; }

VOID FakeHostBridge::ThunkStall (UINT64 Nanoseconds)
{
  auto  *Self = Current ();
  Self->NowNs        += Nanoseconds;
  // Kept apart from NowNs, which a test may set directly, so it still totals the stalls alone.
  Self->TotalStallNs += Nanoseconds;
}

UINT64 FakeHostBridge::ThunkGetTimeNs () { return Current ()->NowNs; }

VOID FakeHostBridge::ThunkDeadLoop (const CHAR8 *Where)
{
  auto  *Self = Current ();
  // Recorded before the throw, so the event stays visible if the exception is caught on the way. A
  // null text is stored as an empty string.
  Self->DeadLoops.push_back (Where != nullptr ? Where : "");
  throw FakeDeadLoop (std::string ("dead loop: ") + (Where != nullptr ? Where : "(unknown)"));
}

// Appends exactly Length characters, so Text needs no terminator.
VOID FakeHostBridge::ThunkDebugWrite (const CHAR8 *Text, UINTN Length) { Current ()->Debug_.append (Text, Length); }

VOID FakeHostBridge::ThunkSmiWithRegisters (UINT16 Port, UINT8 Command, HOST_SMI_REGISTERS *Registers)
{
  auto  *Self = Current ();
  // Logged as a one-byte port write, but Io_ is not updated and OnIoWrite is not called.
  Self->Accesses_.push_back ({ AccessKind::IoWrite, Port, 1, Command });
  if (Self->OnSmi) {
    Self->OnSmi (Port, Command, Registers);
  }
}
