// Devices of the platform-feature unit tests, modelled on the platform's fake
// host bridge: CMOS (standard and upper bank), the FPGA MMIO window, PCI
// configuration reads through ECAM, 8254 counter 2 behind port 0x61, plain
// ports, the interrupt flag and the TSC, with an ordered log of accesses.
#pragma once

#include <Base.h>

#include <FakeHostBridge.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakehw {

struct Access {
  enum Kind { IoRead, IoWrite, MmioRead, MmioWrite, PciRead } What;
  uint64_t Address;
  uint8_t  Width;
  uint64_t Value;
  bool     InterruptsEnabled;   // interrupt flag at the time of the access

  bool operator== (const Access &Other) const
  {
    return What == Other.What && Address == Other.Address && Width == Other.Width && Value == Other.Value;
  }
};

std::string Describe (const Access &Item);

struct Machine {
  Machine ();

  std::unique_ptr<FakeHostBridge> Bridge;
  bool                            &Interrupts;   // the bridge's interrupt flag

  // CMOS: index register at 0x70 (bit 7 NMI disable, kept by the latch),
  // standard bank behind 0x71, upper bank through 0x72/0x73.
  uint8_t                   CmosIndexLatch = 0;
  uint8_t                   UpperIndexLatch = 0;
  std::array<uint8_t, 128>  Cmos{};
  std::array<uint8_t, 256>  UpperCmos{};

  std::map<uint16_t, uint16_t> Ports;          // plain ports (16-bit cells)
  std::vector<uint8_t>         Fpga = std::vector<uint8_t> (0x10000, 0);
  std::map<uint64_t, uint32_t> Pci;            // PCI_LIB_ADDRESS -> dword

  // 8254 counter 2 seen through port 0x61 bit 5: after the count is loaded
  // (second byte written to 0x42), the output rises on this read of 0x61
  // (1 = the first read after loading); 0 = never. Each such read advances
  // the clock by Port61ReadNs.
  int                          Counter2FiresOnRead = 0;
  int                          Port61ReadsSinceLoad = -1;
  int                          Counter2BytesWritten = 0;
  uint64_t                     Port61ReadNs = 0;

  std::vector<Access>          Log;
  std::vector<std::string>     Faults;         // accesses the firmware must never make

  std::vector<Access> Writes () const;
  void ClearLog () { Log.clear (); }
};

// The machine the library functions act on; tests reset it in SetUp.
Machine &Get ();
void Reset ();

} // namespace fakehw
