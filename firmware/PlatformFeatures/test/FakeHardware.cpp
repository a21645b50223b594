#include "FakeHardware.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>

#include <FpgaRegisters.h>

#include <cstdio>

namespace fakehw {

namespace {
Machine *gMachine = nullptr;

void Record (Access::Kind What, uint64_t Address, uint8_t Width, uint64_t Value)
{
  Get ().Log.push_back ({ What, Address, Width, Value, Get ().Interrupts });
}

uint64_t PortRead (uint16_t Port, uint8_t Width)
{
  Machine &M = Get ();
  switch (Port) {
    case 0x70: return M.CmosIndexLatch;
    case 0x71: return M.Cmos[M.CmosIndexLatch & 0x7F];
    case 0x72: return M.UpperIndexLatch;
    case 0x73: return M.UpperCmos[M.UpperIndexLatch];
    case 0x61:
      if (M.Port61ReadsSinceLoad >= 0) {
        M.Port61ReadsSinceLoad++;
        uint16_t Base = M.Ports.count (0x61) ? M.Ports[0x61] : 0;
        bool     Out  = M.Counter2FiresOnRead > 0 && M.Port61ReadsSinceLoad >= M.Counter2FiresOnRead;
        return (uint8_t)((Base & ~0x20) | (Out ? 0x20 : 0));
      }
      break;
    default: break;
  }
  uint16_t Value = M.Ports.count (Port) ? M.Ports[Port] : (Width == 1 ? 0xFF : 0xFFFF);
  return Width == 1 ? (Value & 0xFF) : Value;
}

void PortWrite (uint16_t Port, uint8_t Width, uint64_t Value)
{
  Machine &M = Get ();
  switch (Port) {
    case 0x70: M.CmosIndexLatch = (uint8_t)Value; return;
    case 0x71: M.Cmos[M.CmosIndexLatch & 0x7F] = (uint8_t)Value; return;
    case 0x72: M.UpperIndexLatch = (uint8_t)Value; return;
    case 0x73: M.UpperCmos[M.UpperIndexLatch] = (uint8_t)Value; return;
    case 0x43:
      if ((Value & 0xC0) == 0x80 && (Value & 0x30) != 0) {
        M.Counter2BytesWritten = 0;   // counter 2 programmed: count follows
      }
      break;
    case 0x42:
      if (++M.Counter2BytesWritten == 2) {
        M.Port61ReadsSinceLoad = 0;
      }
      return;   // writes to the count do not change what the status read answers
    default: break;
  }
  M.Ports[Port] = (uint16_t)(Width == 1 ? (Value & 0xFF) : Value);
}

uint8_t *FpgaByte (uint64_t Address)
{
  if (Address < FPGA_WINDOW_BASE || Address >= (uint64_t)FPGA_WINDOW_BASE + FPGA_WINDOW_SIZE) {
    char Text[80];
    std::snprintf (Text, sizeof (Text), "MMIO outside the FPGA window: 0x%llx", (unsigned long long)Address);
    Get ().Faults.push_back (Text);
    return nullptr;
  }
  return &Get ().Fpga[Address - FPGA_WINDOW_BASE];
}
} // namespace

Machine &Get ()
{
  if (gMachine == nullptr) {
    gMachine = new Machine ();
  }
  return *gMachine;
}

void Reset ()
{
  delete gMachine;
  gMachine = new Machine ();
}

std::vector<Access> Machine::Writes () const
{
  std::vector<Access> Out;
  for (const auto &Item : Log) {
    if (Item.What == Access::IoWrite || Item.What == Access::MmioWrite) {
      Out.push_back (Item);
    }
  }
  return Out;
}

std::string Describe (const Access &Item)
{
  static const char *kNames[] = { "IoRead", "IoWrite", "MmioRead", "MmioWrite", "PciRead", "IrqOff", "IrqSet" };
  char Text[96];
  std::snprintf (Text, sizeof (Text), "%s%u(0x%llx)=0x%llx", kNames[Item.What], Item.Width,
                 (unsigned long long)Item.Address, (unsigned long long)Item.Value);
  return Text;
}

} // namespace fakehw

using fakehw::Access;

UINT8 EFIAPI IoRead8 (UINTN Port)
{
  UINT8 Value = (UINT8)fakehw::PortRead ((uint16_t)Port, 1);
  fakehw::Record (Access::IoRead, Port, 1, Value);
  return Value;
}

UINT8 EFIAPI IoWrite8 (UINTN Port, UINT8 Value)
{
  fakehw::Record (Access::IoWrite, Port, 1, Value);
  fakehw::PortWrite ((uint16_t)Port, 1, Value);
  return Value;
}

UINT16 EFIAPI IoRead16 (UINTN Port)
{
  UINT16 Value = (UINT16)fakehw::PortRead ((uint16_t)Port, 2);
  fakehw::Record (Access::IoRead, Port, 2, Value);
  return Value;
}

UINT16 EFIAPI IoWrite16 (UINTN Port, UINT16 Value)
{
  fakehw::Record (Access::IoWrite, Port, 2, Value);
  fakehw::PortWrite ((uint16_t)Port, 2, Value);
  return Value;
}

UINT8 EFIAPI MmioRead8 (UINTN Address)
{
  uint8_t *Byte  = fakehw::FpgaByte (Address);
  UINT8    Value = Byte ? *Byte : 0xFF;
  fakehw::Record (Access::MmioRead, Address, 1, Value);
  return Value;
}

UINT8 EFIAPI MmioWrite8 (UINTN Address, UINT8 Value)
{
  fakehw::Record (Access::MmioWrite, Address, 1, Value);
  if (uint8_t *Byte = fakehw::FpgaByte (Address)) {
    *Byte = Value;
  }
  return Value;
}

UINT32 EFIAPI PciRead32 (UINTN Address)
{
  auto    &Pci  = fakehw::Get ().Pci;
  UINT32  Value = Pci.count (Address) ? Pci[Address] : 0xFFFFFFFFu;
  fakehw::Record (Access::PciRead, Address, 4, Value);
  return Value;
}

BOOLEAN EFIAPI GetInterruptState (VOID)
{
  return fakehw::Get ().Interrupts ? TRUE : FALSE;
}

BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID)
{
  BOOLEAN Was = GetInterruptState ();
  fakehw::Get ().Interrupts = false;
  fakehw::Record (Access::IrqOff, 0, 0, Was);
  return Was;
}

BOOLEAN EFIAPI SetInterruptState (BOOLEAN InterruptState)
{
  fakehw::Get ().Interrupts = InterruptState != 0;
  fakehw::Record (Access::IrqSet, 0, 0, InterruptState);
  return InterruptState;
}

UINT64 EFIAPI AsmReadTsc (VOID)
{
  auto &M = fakehw::Get ();
  M.Tsc += M.TscStep;
  return M.Tsc;
}

VOID EFIAPI CpuPause (VOID) {}
