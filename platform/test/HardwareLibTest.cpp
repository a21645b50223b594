// IoLib, PciLib, TimerLib, PhysicalAddressLib and the processor accessors of
// BaseLib, all reaching the (fake) board through the host bridge.
#include <gtest/gtest.h>

#include "FakeHostBridge.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/TimerLib.h>

namespace {

using Kind = FakeHostBridge::AccessKind;

// Runs library calls against a fake board and checks both the returned value and what the board
// recorded or now holds. The library functions take no bridge argument, so each test constructs
// its own FakeHostBridge before the first call. Tests preload registers, MSRs, CPUID leaves or the
// clock on that object, call the library, then read the object back. The access log keeps kind,
// address, width and value in order, which lets a test check how a result was reached as well as
// the result itself.
TEST (IoLib, PortAccessesHaveTheirWidthAndReadModifyWriteOrder)
{
  FakeHostBridge  Bridge;
  Bridge.SetIoRead (0x70, 0x8F);
  EXPECT_EQ (IoRead8 (0x70), 0x8F);
  EXPECT_EQ (IoWrite16 (0x400, 0x1234), 0x1234);
  EXPECT_EQ (IoWrite32 (0xCF8, 0x80000000u), 0x80000000u);
  // Read-modify-write helpers return the new value, not the one they read: 0x8F | 0x10 = 0x9F.
  EXPECT_EQ (IoOr8 (0x70, 0x10), 0x9F);
  // The port still holds 0x1234 from the write above, so the result is 0x1234 & 0x00FF = 0x0034.
  EXPECT_EQ (IoAnd16 (0x400, 0x00FF), 0x0034);
  EXPECT_EQ (IoAndThenOr32 (0xCF8, 0xFFFF0000u, 0x44u), 0x80000044u);

  // Comparing the whole log makes an extra access, a split access or a wrong width fail. Each
  // read-modify-write must appear as one read followed by one write of the same width.
  const std::vector<FakeHostBridge::Access>  Expected = {
    { Kind::IoRead, 0x70, 1, 0x8F },
    { Kind::IoWrite, 0x400, 2, 0x1234 },
    { Kind::IoWrite, 0xCF8, 4, 0x80000000 },
    { Kind::IoRead, 0x70, 1, 0x8F },
    { Kind::IoWrite, 0x70, 1, 0x9F },
    { Kind::IoRead, 0x400, 2, 0x1234 },
    { Kind::IoWrite, 0x400, 2, 0x0034 },
    { Kind::IoRead, 0xCF8, 4, 0x80000000 },
    { Kind::IoWrite, 0xCF8, 4, 0x80000044 },
  };
  EXPECT_EQ (Bridge.Accesses (), Expected);
}

TEST (IoLib, MmioAccessesAndBuffers)
{
  FakeHostBridge  Bridge;
  EXPECT_EQ (MmioWrite64 (0xFED40000, 0x1122334455667788ULL), 0x1122334455667788ULL);
  EXPECT_EQ (MmioRead64 (0xFED40000), 0x1122334455667788ULL);
  Bridge.SetMmioRead (0xFC800010, 0x5A);
  EXPECT_EQ (MmioOr8 (0xFC800010, 0x01), 0x5B);
  // Nothing has set this address, so it reads as 0xFFFF and the result is 0x0F0F | 0x2000 =
  // 0x2F0F.
  EXPECT_EQ (MmioAndThenOr16 (0xFC800020, 0x0F0F, 0x2000), (UINT16)((0xFFFF & 0x0F0F) | 0x2000));

  // Empties the log so that the count below covers the buffer writes alone.
  Bridge.ClearAccesses ();
  UINT32  Out[3] = { 1, 2, 3 };
  // The length is in bytes: 12 bytes become three 32-bit writes. The call returns the source
  // pointer.
  EXPECT_EQ (MmioWriteBuffer32 (0xFED00000, sizeof (Out), Out), Out);
  UINT32  In[3] = {};
  MmioReadBuffer32 (0xFED00000, sizeof (In), In);
  EXPECT_EQ (In[2], 3u);
  ASSERT_EQ (Bridge.MmioWrites ().size (), 3u);
  EXPECT_EQ (Bridge.MmioWrites ()[2].Address, 0xFED00008u);
  EXPECT_EQ (Bridge.MmioWrites ()[2].Width, 4);
}

TEST (PciLib, AddressesMapIntoTheEcamWindow)
{
  FakeHostBridge  Bridge;
  const UINTN     Lpc = PCI_LIB_ADDRESS (0, 31, 0, 0x40);
  // The device number starts at bit 15 and the register offset fills the low bits, so 0:31.0
  // register 0x40 is 0xF8040.
  EXPECT_EQ (Lpc, (31u << 15) | 0x40u);
  Bridge.SetMmioRead (0x80000000u + Lpc, 0x00000401);
  EXPECT_EQ (PciRead32 (Lpc) & ~3u, 0x400u);
  PciWrite8 (PCI_LIB_ADDRESS (1, 2, 3, 0x10), 0xAB);
  PciAndThenOr16 (PCI_LIB_ADDRESS (0, 0, 0, 4), 0xFFFB, 0x0002);
  // Only writes are returned here, so the reads made by PciRead32 and by the read-modify-write do
  // not count towards the two.
  const auto  Writes = Bridge.MmioWrites ();
  ASSERT_EQ (Writes.size (), 2u);
  // Bus at bit 20, device at bit 15 and function at bit 12 add up to 0x80113010.
  EXPECT_EQ (Writes[0].Address, 0x80000000u + (1u << 20) + (2u << 15) + (3u << 12) + 0x10);
  EXPECT_EQ (Writes[0].Width, 1);
  EXPECT_EQ (Writes[1].Address, 0x80000004u);
  EXPECT_EQ (Writes[1].Width, 2);
}

TEST (TimerLib, DelaysAdvanceTheVirtualClockWithoutSleeping)
{
  FakeHostBridge  Bridge;
  // A start other than zero shows that delays add to the clock: 5 + 250000 + 7 = 250012 ns.
  Bridge.NowNs = 5;
  EXPECT_EQ (MicroSecondDelay (250), 250u);
  EXPECT_EQ (NanoSecondDelay (7), 7u);
  EXPECT_EQ (Bridge.NowNs, 5u + 250000u + 7u);
  EXPECT_EQ (GetPerformanceCounter (), Bridge.NowNs);
  // Both outputs start with values that differ from the expected ones, so an output left unfilled
  // fails.
  UINT64  Start = 1, End = 0;
  EXPECT_EQ (GetPerformanceCounterProperties (&Start, &End), 1000000000u);
  EXPECT_EQ (Start, 0u);
  EXPECT_EQ (End, MAX_UINT64);
  EXPECT_EQ (GetTimeInNanoSecond (1234), 1234u);
}

TEST (PhysicalAddressLib, ConvertsInsideMemoryAndStopsOutside)
{
  // The arena covers 0x200000 up to, but not including, 0x210000.
  FakeHostBridge  Bridge (0x200000, 0x10000);
  UINT8           *P = (UINT8 *)PhysicalToPointer (0x200010);
  EXPECT_EQ (P, Bridge.Arena () + 0x10);
  EXPECT_EQ (PointerToPhysical (P + 5), 0x200015u);
  // This range ends exactly at 0x210000 and is accepted; one more byte crosses the end and throws.
  EXPECT_EQ (PhysicalRangeToPointer (0x20F000, 0x1000), Bridge.Arena () + 0xF000);
  EXPECT_THROW (PhysicalRangeToPointer (0x20F000, 0x1001), FakeBridgeFault);
  EXPECT_THROW (PhysicalToPointer (0xFFE00000), FakeBridgeFault);
  int  Local = 0;
  EXPECT_THROW (PointerToPhysical (&Local), FakeBridgeFault);
}

TEST (BaseLibProcessor, AccessorsReachTheBoard)
{
  FakeHostBridge  Bridge;
  Bridge.Msrs[0x1B] = 0xFEE00900;
  EXPECT_EQ (AsmReadMsr64 (0x1B), 0xFEE00900u);
  // BIT11 is already set in 0xFEE00900, so the OR leaves the value as it was.
  EXPECT_EQ (AsmMsrOr64 (0x1B, BIT11), 0xFEE00900u | BIT11);
  EXPECT_EQ (AsmMsrAndThenOr64 (0x1B, ~(UINT64)0xFFF, 0x1), 0xFEE00001u);
  EXPECT_EQ (AsmReadMsr32 (0x1B), 0xFEE00001u);

  // The four values are EAX, EBX, ECX and EDX in that order. Null pointers below skip registers
  // the caller does not want.
  Bridge.CpuidLeaves[{ 1, 0 }] = { 0x000906EA, 0x1, 0x2, 0x3 };
  UINT32  Eax = 0, Edx = 0;
  EXPECT_EQ (AsmCpuid (1, &Eax, nullptr, nullptr, &Edx), 1u);
  EXPECT_EQ (Eax, 0x000906EAu);
  EXPECT_EQ (Edx, 0x3u);

  Bridge.InterruptsEnabled = true;
  EXPECT_TRUE (SaveAndDisableInterrupts ());
  EXPECT_FALSE (Bridge.InterruptsEnabled);
  // The return value is the state asked for, not the previous one: interrupts were off just before
  // this call.
  EXPECT_TRUE (SetInterruptState (TRUE));
  EXPECT_TRUE (GetInterruptState ());

  AsmWriteCr4 (0x620);
  EXPECT_EQ (AsmReadCr4 (), 0x620u);
  Bridge.ControlRegisters[3] = 0x1000;
  CpuFlushTlb ();
  EXPECT_EQ (AsmReadCr3 (), 0x1000u);
  AsmWbinvd ();
  AsmInvd ();
  EXPECT_EQ (Bridge.CacheOperations, (std::vector<uint8_t>{ HOST_CACHE_WBINVD, HOST_CACHE_INVD }));
  Bridge.NowNs = 10;
  Bridge.TscPerNs = 3;
  // 10 ns at 3 ticks per ns gives 30.
  EXPECT_EQ (AsmReadTsc (), 30u);
  EXPECT_THROW (CpuDeadLoop (), FakeDeadLoop);
}

TEST (FakeHostBridge, UnwritenRegistersFloatHighAndHooksOverrideValues)
{
  FakeHostBridge  Bridge;
  EXPECT_EQ (IoRead8 (0x99), 0xFF);
  EXPECT_EQ (MmioRead32 (0xFED00000), 0xFFFFFFFFu);
  int  Polls = 0;
  // The hook answers 1, 1, then 0, so the loop ends on the third poll. Without it an unset port
  // would read 0xFF, bit 0 would stay set and the loop would not end.
  Bridge.OnIoRead = [&] (uint16_t, uint8_t) -> uint64_t { return ++Polls < 3 ? 0x01 : 0x00; };
  while ((IoRead8 (0x3FD) & 0x01) != 0) {
  }
  EXPECT_EQ (Polls, 3);
  HOST_SMI_REGISTERS  Regs{};
  Regs.Rax = 0x10;
  Bridge.OnSmi = [] (uint16_t Port, uint8_t Command, HOST_SMI_REGISTERS *R) { R->Rax = (uint64_t (Port) << 8) | Command; };
  Bridge.Table ()->SmiWithRegisters (0xB2, 0xEF, &Regs);
  EXPECT_EQ (Regs.Rax, 0xB2EFu);
}

}  // namespace
