/*
 * Simulates the hardware behind the fake host bridge. The Machine constructor hooks the bridge's
 * port and memory callbacks, which decode the address, act on the state of the one global Machine
 * and append to its log. Reads are logged once their value is known, writes before they take
 * effect. Get creates the machine on first use and Reset replaces it, so references obtained
 * before a Reset must not be used after it.
 */
#include "FakeHardware.h"

#include <FpgaRegisters.h>

#include <cstdio>

namespace fakehw {

namespace {

// PCI configuration space is keyed by the offset into this window, which matches PCI_LIB_ADDRESS:
// bus 0, device 31, function 0, register 0x40 is key 0xF8040, read at 0x800F8040.
constexpr uint64_t kEcamBase = 0x80000000ULL;
constexpr uint64_t kEcamSize = 0x10000000ULL;

std::unique_ptr<Machine> gMachine;

void Record (Access::Kind What, uint64_t Address, uint8_t Width, uint64_t Value)
{
  Machine &M = Get ();
  M.Log.push_back ({ What, Address, Width, Value, M.Interrupts });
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
      // The count is -1 until counter 2 is loaded; before that, port 0x61 answers from its plain
      // cell and the clock stands still.
      if (M.Port61ReadsSinceLoad >= 0) {
        M.Port61ReadsSinceLoad++;
        M.Bridge->NowNs += M.Port61ReadNs;
        uint16_t Base = M.Ports.count (0x61) ? M.Ports[0x61] : 0;
        // With Counter2FiresOnRead at 3, reads 1 and 2 show bit 5 clear; read 3 and later ones
        // show it set.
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
      // 0xB0 selects counter 2 with low/high access and passes; the read-back command 0xE8 has
      // both top bits set and does not.
      if ((Value & 0xC0) == 0x80 && (Value & 0x30) != 0) {
        M.Counter2BytesWritten = 0;   // counter 2 programmed: count follows
      }
      break;
    case 0x42:
      // Only the second byte arms the counter; further bytes without a new control word do not
      // restart it.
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

uint64_t MmioRead (uint64_t Address, uint8_t Width)
{
  Machine &M = Get ();
  if (Address >= kEcamBase && Address < kEcamBase + kEcamSize) {
    uint64_t Key   = Address - kEcamBase;
    uint32_t Value = M.Pci.count (Key) ? M.Pci[Key] : 0xFFFFFFFFu;
    Record (Access::PciRead, Key, Width, Value);
    return Value;
  }
  uint8_t *Byte  = FpgaByte (Address);
  uint8_t  Value = Byte ? *Byte : 0xFF;
  if (Width != 1) {
    M.Faults.push_back ("FPGA access wider than a byte");
  }
  Record (Access::MmioRead, Address, Width, Value);
  return Value;
}

void MmioWrite (uint64_t Address, uint8_t Width, uint64_t Value)
{
  // Logged even when refused. Writes have no ECAM branch, so a configuration write ends up as a
  // fault in FpgaByte.
  Record (Access::MmioWrite, Address, Width, Value);
  if (Width != 1) {
    Get ().Faults.push_back ("FPGA access wider than a byte");
  }
  if (uint8_t *Byte = FpgaByte (Address)) {
    *Byte = (uint8_t)Value;
  }
}

} // namespace

// Bridge must stay declared before Interrupts, because the reference binds to a field of the
// bridge object.
Machine::Machine ()
  : Bridge (std::make_unique<FakeHostBridge> ()),
    Interrupts (Bridge->InterruptsEnabled)
{
  Interrupts = true;
  Bridge->OnIoRead = [] (uint16_t Port, uint8_t Width) {
    uint64_t Value = PortRead (Port, Width);
    Record (Access::IoRead, Port, Width, Value);
    return Value;
  };
  Bridge->OnIoWrite = [] (uint16_t Port, uint8_t Width, uint64_t Value) {
    Record (Access::IoWrite, Port, Width, Value);
    PortWrite (Port, Width, Value);
  };
  Bridge->OnMmioRead  = MmioRead;
  Bridge->OnMmioWrite = MmioWrite;
}

Machine &Get ()
{
  if (!gMachine) {
    gMachine = std::make_unique<Machine> ();
  }
  return *gMachine;
}

void Reset ()
{
  gMachine.reset ();   // one bridge alive at a time
  gMachine = std::make_unique<Machine> ();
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
  // The order must follow Access::Kind, whose value is the index.
  static const char *kNames[] = { "IoRead", "IoWrite", "MmioRead", "MmioWrite", "PciRead" };
  char Text[96];
  std::snprintf (Text, sizeof (Text), "%s%u(0x%llx)=0x%llx", kNames[Item.What], Item.Width,
                 (unsigned long long)Item.Address, (unsigned long long)Item.Value);
  return Text;
}

} // namespace fakehw
