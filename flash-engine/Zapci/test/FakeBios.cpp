// Scripted BIOS side of ZAPCI (see FakeBios.h).
#include "FakeBios.h"

#include <cstring>
#include <stdexcept>

namespace zapci_test {

// Plays the firmware end of the engine's software SMIs. The constructor hooks Smi into the
// fixture's host bridge; each SMI is then answered from the queued failures first, the function's
// handler second and EFh when there is neither, and its registers before and after are appended to
// Log. Smi is a static function and finds its object through Current, so one FakeBios may be alive
// at a time.
FakeBios *FakeBios::Current = nullptr;

FakeBios::FakeBios (engine_test::EngineFixture &W) : World (W)
{
  Current                        = this;
  World.Bridge.SmiWithRegisters  = &FakeBios::Smi;
}

FakeBios::~FakeBios ()
{
  // Unhooked before Current is cleared, because Smi dereferences Current without a null check.
  World.Bridge.SmiWithRegisters  = nullptr;
  Current                        = nullptr;
}

void FakeBios::Status (uint8_t Function, uint8_t Status)
{
  On (Function, [Status] (HOST_SMI_REGISTERS &) { return Status; });
}

void FakeBios::FailNext (uint8_t Function, std::vector<uint8_t> Statuses)
{
  for (uint8_t S : Statuses) {
    Failures[Function].push_back (S);
  }
}

std::vector<SmiRecord> FakeBios::CallsOf (uint8_t Function) const
{
  std::vector<SmiRecord> Out;
  for (auto &R : Log) {
    if (R.Function == Function) {
      Out.push_back (R);
    }
  }
  return Out;
}

uint8_t *FakeBios::Mem (uint64_t Address, uint64_t Length)
{
  return World.ArenaPointer (Address, Length == 0 ? 1 : Length);
}

std::vector<uint8_t> FakeBios::Read (uint64_t Address, size_t Length)
{
  uint8_t *P = Mem (Address, Length);
  return std::vector<uint8_t> (P, P + Length);
}

void FakeBios::Write (uint64_t Address, const void *Data, size_t Length)
{
  std::memcpy (Mem (Address, Length), Data, Length);
}

VOID FakeBios::Smi (UINT16 Port, UINT8 Command, HOST_SMI_REGISTERS *Registers)
{
  FakeBios &B = *Current;
  SmiRecord Record {};
  Record.Port     = Port;
  Record.Command  = Command;
  Record.Function = Ah (*Registers);
  Record.In       = *Registers;

  // Takes the start address in RSI or RDI, low 32 bits only, with no length added.
  for (uint64_t Address : { Registers->Rsi & 0xFFFFFFFFULL, Registers->Rdi & 0xFFFFFFFFULL }) {
    if (Address > B.HighestBufferEnd && Address >= engine_test::EngineFixture::kArenaBase) {
      B.HighestBufferEnd = Address;
    }
  }

  uint8_t Status = 0xEF;
  auto Fail = B.Failures.find (Record.Function);
  if ((Fail != B.Failures.end ()) && !Fail->second.empty ()) {
    Status = Fail->second.front ();
    Fail->second.pop_front ();
  } else {
    auto H = B.Handlers.find (Record.Function);
    if (H != B.Handlers.end ()) {
      Status = H->second (*Registers);
    }
  }
  // Just AL is replaced, so what a handler put into AH or the other registers survives: RAX 10EFh
  // with status 86h becomes 1086h.
  Registers->Rax = (Registers->Rax & ~0xFFULL) | Status;
  Record.Out     = *Registers;
  B.Log.push_back (Record);
}

}  // namespace zapci_test

// Hook mode double: the OEM hook layer's flag (weak in the engine).
bool gZapciTestHookMode = false;
BOOLEAN IsHookMode (VOID) { return gZapciTestHookMode ? TRUE : FALSE; }
