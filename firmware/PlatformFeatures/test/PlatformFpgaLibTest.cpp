// FPGA window accessors against the fake MMIO window.
#include <gtest/gtest.h>

#include <Library/PlatformFpgaLib.h>

#include "FakeHardware.h"

#include <algorithm>
#include <cstring>

namespace {

using fakehw::Access;

// Starts each test on a fresh machine, with a zeroed FPGA window and an empty log, and fails it
// afterwards if the current machine recorded a fault, such as an access outside the window or
// wider than one byte.
class PlatformFpgaLibTest : public ::testing::Test {
protected:
  void SetUp () override { fakehw::Reset (); }
  fakehw::Machine &M () { return fakehw::Get (); }
  // The streamed message is evaluated only when the expectation fails, so front is not called on
  // an empty list.
  void TearDown () override { EXPECT_TRUE (M ().Faults.empty ()) << M ().Faults.front (); }
};

TEST_F (PlatformFpgaLibTest, ReadAndWriteGoThroughTheWindowAsSingleBytes)
{
  struct { UINT32 Register; uint64_t Address; } kCases[] = {
    { 0x0000, 0xFC800000 },
    { FPGA_REG_BIOS_STATUS, 0xFC80020B },
    { 0xFFFF, 0xFC80FFFF },
    { 0x1020B, 0xFC80020B },   // register numbers wrap inside the 64 KiB window
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Register);
    M ().ClearLog ();
    // Register is 32 bits wide so the table can hold 0x1020B; the cast cuts it to 0x020B, giving
    // 0xFC800000 + 0x020B. The write accessor must also return the byte it wrote.
    EXPECT_EQ (PlatformFpgaWrite8 ((UINT16)Case.Register, 0x5C), 0x5C);
    EXPECT_EQ (PlatformFpgaRead8 ((UINT16)Case.Register), 0x5C);
    ASSERT_EQ (M ().Log.size (), 2u);
    // Access comparison leaves out the interrupt flag, so the trailing true is not checked here.
    EXPECT_EQ (M ().Log[0], (Access{ Access::MmioWrite, Case.Address, 1, 0x5C, true }));
    EXPECT_EQ (M ().Log[1], (Access{ Access::MmioRead, Case.Address, 1, 0x5C, true }));
  }
}

TEST_F (PlatformFpgaLibTest, OptionBytes)
{
  M ().Fpga[FPGA_REG_CONSOLE_OPTIONS]  = 0x80;   // baud code 4
  M ().Fpga[FPGA_REG_PLATFORM_OPTIONS] = 0x02;
  UINT8 Buffer[2] = { 0, 0 };
  PlatformFpgaGetOptionBytes (Buffer);
  EXPECT_EQ (Buffer[0], 0x80);
  EXPECT_EQ (Buffer[1], 0x02);
  EXPECT_EQ (FPGA_CONSOLE_BAUD_CODE (Buffer[0]), 4);

  // The log is emptied first, so that it proves a null buffer is turned away before the window is
  // read.
  M ().ClearLog ();
  PlatformFpgaGetOptionBytes (nullptr);
  EXPECT_TRUE (M ().Log.empty ());
}

// SetBiosBootedOk: with bit 0 set nothing is written (a latched bit 5 stays);
// otherwise bit 5 is written as 0 and bit 0 as 1, other bits unchanged.
TEST_F (PlatformFpgaLibTest, SetBiosBootedOkRules)
{
  struct { UINT8 Before; bool Writes; UINT8 After; } kCases[] = {
    { 0x00, true,  0x01 },
    { 0x20, true,  0x01 },   // latched bit 5 is not passed back
    { 0xDE, true,  0xDF },   // bits 1-4, 6, 7 kept
    { 0xFE, true,  0xDF },
    { 0x01, false, 0x01 },
    { 0x21, false, 0x21 },   // already booted OK: latched bit stays untouched
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Before);
    // A new machine for each case also empties the log, so the write count below belongs to this
    // case alone.
    fakehw::Reset ();
    M ().Fpga[FPGA_REG_BIOS_STATUS] = Case.Before;
    SetBiosBootedOk ();
    // Exactly one write means both bits change together: 0xFE loses bit 5 to become 0xDE and gains
    // bit 0 to become 0xDF, with no intermediate value reaching the register.
    EXPECT_EQ (M ().Writes ().size (), Case.Writes ? 1u : 0u);
    EXPECT_EQ (M ().Fpga[FPGA_REG_BIOS_STATUS], Case.After);
  }
}

TEST_F (PlatformFpgaLibTest, SlotResourceEntriesAreCopiedWithTheirIndex)
{
  for (int Index : { 0, 1, 63, 127 }) {
    SCOPED_TRACE (Index);
    for (int Byte = 0; Byte < 8; Byte++) {
      // The high nibble tells the byte and the low nibble comes from the index, so swapped bytes
      // show up. Entries 63 and 127 share the nibble 0xF; the address check below tells them
      // apart.
      M ().Fpga[0x400 + 8 * Index + Byte] = (uint8_t)(0x10 * Byte + (Index & 0xF));
    }
    UINT8 Buffer[9] = {};
    M ().ClearLog ();
    PlatformFpgaGetSlotResource ((UINT8)Index, Buffer);
    for (int Byte = 0; Byte < 8; Byte++) {
      EXPECT_EQ (Buffer[Byte], (uint8_t)(0x10 * Byte + (Index & 0xF)));
      // The first eight accesses must be the entry's bytes in ascending order; entry 127 covers
      // offsets 0x7F8 to 0x7FF.
      EXPECT_EQ (M ().Log[Byte].Address, 0xFC800400u + 8 * Index + Byte);
    }
    EXPECT_EQ (Buffer[8], Index);
    EXPECT_TRUE (M ().Writes ().empty ());
  }
}

TEST_F (PlatformFpgaLibTest, SlotResourceRefusesHighIndexAndNullBuffer)
{
  UINT8 Buffer[9];
  // 0x80 is the first index past the last accepted one, 127. The 0xA5 fill reveals any byte
  // written, including the index byte at the end.
  for (int Index : { 0x80, 0x81, 0xFF }) {
    std::fill (std::begin (Buffer), std::end (Buffer), 0xA5);
    PlatformFpgaGetSlotResource ((UINT8)Index, Buffer);
    for (UINT8 Byte : Buffer) {
      EXPECT_EQ (Byte, 0xA5);
    }
  }
  PlatformFpgaGetSlotResource (0, nullptr);
  // The log was not cleared since SetUp, so this covers the refused indexes as well as the null
  // buffer.
  EXPECT_TRUE (M ().Log.empty ());
}

TEST_F (PlatformFpgaLibTest, SlotResourceFieldDecoding)
{
  // Valid, NodeUID 5, device 3 function 2, 4 buses, 0x123 MB non-prefetchable
  // aligned 2^4 MB, 0xABC MB prefetchable aligned 1 MB (code 0).
  const uint8_t Raw[8] = { 0x80 | (5 << 3), (3 << 3) | 2, 4, 0x12, 0x34, 0x00, 0xAB, 0xC0 };
  FPGA_SLOT_RESOURCE Slot;
  std::memcpy (&Slot, Raw, sizeof (Slot));
  EXPECT_TRUE (FPGA_SLOT_VALID (&Slot));
  EXPECT_EQ (FPGA_SLOT_NODE_UID (&Slot), 5);
  EXPECT_EQ (FPGA_SLOT_DEV_NUM (&Slot), 3);
  EXPECT_EQ (FPGA_SLOT_FUNC_NUM (&Slot), 2);
  EXPECT_EQ (Slot.ReservedBusCount, 4);
  // The 12-bit size takes one byte and the high nibble of the next, and the low nibble is the
  // alignment code: 0x12, 0x34 gives 0x123 MB and code 4, that is 16 MB.
  EXPECT_EQ (FPGA_SLOT_NONPREF_MB (&Slot), 0x123);
  EXPECT_EQ (FPGA_SLOT_ALIGN_MB (FPGA_SLOT_NONPREF_ALIGN (&Slot)), 16u);
  EXPECT_EQ (FPGA_SLOT_PREF_MB (&Slot), 0xABC);
  EXPECT_EQ (FPGA_SLOT_ALIGN_MB (FPGA_SLOT_PREF_ALIGN (&Slot)), 1u);
}

TEST_F (PlatformFpgaLibTest, BootRuleFieldDecoding)
{
  // The packed bytes are 0xC9, 0x8D and 0xD5. Neighbouring fields hold different values, so a
  // wrong shift or mask changes a result.
  const uint8_t Raw[4] = { 0x80 | (9 << 3) | 1, (17 << 3) | 5, (6 << 5) | 21, 0 };
  FPGA_BOOT_RULE Rule;
  std::memcpy (&Rule, Raw, sizeof (Rule));
  EXPECT_TRUE (FPGA_BOOT_RULE_VALID (&Rule));
  EXPECT_EQ (FPGA_BOOT_RULE_IIO (&Rule), 9);
  EXPECT_EQ (FPGA_BOOT_RULE_MODE (&Rule), FPGA_BOOT_RULE_MODE_BEHIND_BRIDGE);
  EXPECT_EQ (FPGA_BOOT_RULE_DEVICE (&Rule), 17);
  EXPECT_EQ (FPGA_BOOT_RULE_BRIDGE_FUNC (&Rule), 5);
  EXPECT_EQ (FPGA_BOOT_RULE_CTRL_FUNC (&Rule), 6);
  EXPECT_EQ (FPGA_BOOT_RULE_PORT (&Rule), 21);
}

} // namespace
