// BaseLib: linked lists, 64-bit math, bit fields, bit scans, byte order,
// unaligned access and CRC-32.
#include <gtest/gtest.h>

#include <vector>

#include <Library/BaseLib.h>

namespace {

// Checks BaseLib against literal expected values. The list tests link Items that live on the
// test's own stack through their embedded Link, then read the order back with Walk, so a wrong
// forward link shows up as a wrong sequence of Values. The math and checksum tests feed constants,
// many of them at an edge such as a shift count past the width, a zero input or a field as wide as
// the operand. Bit fields and CRCs run from tables through one loop each.
struct Item {
  UINT32      Signature;
  int         Value;
  LIST_ENTRY  Link;
};

// Follows the forward links until they come back to Head. Head is a bare LIST_ENTRY outside any
// Item, so the loop must stop before converting it to a record.
std::vector<int> Walk (LIST_ENTRY *Head)
{
  std::vector<int>  Out;
  for (LIST_ENTRY *Node = GetFirstNode (Head); !IsNull (Head, Node); Node = GetNextNode (Head, Node)) {
    // BASE_CR subtracts the offset of Link to reach the Item and checks no signature, so the Items
    // can leave Signature at 0.
    Out.push_back (BASE_CR (Node, Item, Link)->Value);
  }
  return Out;
}

TEST (BaseLibList, InsertRemoveAndWalk)
{
  LIST_ENTRY  Head;
  InitializeListHead (&Head);
  EXPECT_TRUE (IsListEmpty (&Head));
  Item  A{ 0, 1, {} }, B{ 0, 2, {} }, C{ 0, 3, {} };
  InsertTailList (&Head, &A.Link);
  InsertTailList (&Head, &B.Link);
  InsertHeadList (&Head, &C.Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 3, 1, 2 }));
  EXPECT_TRUE (IsNodeAtEnd (&Head, &B.Link));
  EXPECT_FALSE (IsNodeAtEnd (&Head, &A.Link));
  // The head closes the ring but is not itself the last node; that is B.
  EXPECT_FALSE (IsNodeAtEnd (&Head, &Head));
  EXPECT_EQ (GetPreviousNode (&Head, &A.Link), &C.Link);
  // The return value is the node that followed the removed one, here B.
  EXPECT_EQ (RemoveEntryList (&A.Link), &B.Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 3, 2 }));
  // C and B are direct neighbours here, the case where exchanging links blindly would leave a node
  // pointing at itself.
  SwapListEntries (&C.Link, &B.Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 2, 3 }));
  RemoveEntryList (&B.Link);
  RemoveEntryList (&C.Link);
  EXPECT_TRUE (IsListEmpty (&Head));
}

TEST (BaseLibList, SwapNonAdjacentEntries)
{
  LIST_ENTRY  Head = INITIALIZE_LIST_HEAD_VARIABLE (Head);
  Item        Items[4] = { { 0, 0, {} }, { 0, 1, {} }, { 0, 2, {} }, { 0, 3, {} } };
  for (auto &I : Items) {
    InsertTailList (&Head, &I.Link);
  }
  // The first and last nodes both border Head, so both of Head's links have to change as well.
  SwapListEntries (&Items[0].Link, &Items[3].Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 3, 1, 2, 0 }));
  SwapListEntries (&Items[1].Link, &Items[2].Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 3, 2, 1, 0 }));
}

TEST (BaseLibMath, ShiftsRotationsAndDivision)
{
  EXPECT_EQ (LShiftU64 (1, 63), BIT63);
  // A C shift by the full width is undefined; the helper answers 0 instead.
  EXPECT_EQ (LShiftU64 (1, 64), 0u);
  EXPECT_EQ (RShiftU64 (BIT63, 63), 1u);
  // The sign bit is copied in from the left: -2^63 shifted right by 62 is -2. With a count past
  // the width, as in the next check, only sign bits remain.
  EXPECT_EQ (ARShiftU64 (BIT63, 62), 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ (ARShiftU64 (BIT63, 70), MAX_UINT64);
  EXPECT_EQ (LRotU32 (0x80000001u, 1), 0x00000003u);
  EXPECT_EQ (RRotU32 (0x00000003u, 1), 0x80000001u);
  // Bit 63 wraps round to bit 3 and bit 0 moves to bit 4, giving 0x08 + 0x10 = 0x18.
  EXPECT_EQ (LRotU64 (BIT63 | 1, 4), 0x18ULL);
  EXPECT_EQ (RRotU64 (0x18ULL, 4), BIT63 | 1);
  EXPECT_EQ (MultU64x32 (0x100000000ULL, 3), 0x300000000ULL);
  EXPECT_EQ (MultS64x64 (-4, 5), -20);

  UINT32  Remainder = 0;
  EXPECT_EQ (DivU64x32Remainder (1000000007ULL * 3 + 5, 1000000007, &Remainder), 3u);
  EXPECT_EQ (Remainder, 5u);
  // 2^64 - 1 equals (2^32 - 1) * (2^32 + 1), so the quotient needs 33 bits even though the divisor
  // has 32.
  EXPECT_EQ (DivU64x32 (MAX_UINT64, 0xFFFFFFFF), 0x100000001ULL);
  EXPECT_EQ (ModU64x32 (MAX_UINT64, 10), 5u);
  UINT64  Remainder64 = 0;
  EXPECT_EQ (DivU64x64Remainder (MAX_UINT64, 0x100000000ULL, &Remainder64), 0xFFFFFFFFULL);
  EXPECT_EQ (Remainder64, 0xFFFFFFFFULL);
  INT64  SignedRemainder = 0;
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 = 2 * -3 - 1.
  EXPECT_EQ (DivS64x64Remainder (-7, 2, &SignedRemainder), -3);
  EXPECT_EQ (SignedRemainder, -1);
  // Division by zero answers instead of trapping.
  EXPECT_EQ (DivU64x64Remainder (5, 0, &Remainder64), MAX_UINT64);
  // The true quotient 2^63 does not fit in INT64, so the dividend comes back. The null remainder
  // pointer is accepted.
  EXPECT_EQ (DivS64x64Remainder (MIN_INT64, -1, nullptr), MIN_INT64);
}

TEST (BaseLibMath, BitScansAndPowers)
{
  EXPECT_EQ (HighBitSet32 (0), -1);
  EXPECT_EQ (HighBitSet32 (1), 0);
  EXPECT_EQ (HighBitSet32 (0x80000000u), 31);
  EXPECT_EQ (HighBitSet64 (BIT63 | 1), 63);
  EXPECT_EQ (LowBitSet32 (0), -1);
  EXPECT_EQ (LowBitSet32 (0x50), 4);
  EXPECT_EQ (LowBitSet64 (BIT40), 40);
  // 0x3000 is 0x2000 + 0x1000, and the larger power is kept.
  EXPECT_EQ (GetPowerOfTwo32 (0x3000), 0x2000u);
  EXPECT_EQ (GetPowerOfTwo64 (0), 0u);
}

TEST (BaseLibMath, ByteOrderAndUnalignedAccess)
{
  EXPECT_EQ (SwapBytes16 (0x1234), 0x3412);
  EXPECT_EQ (SwapBytes32 (0x12345678u), 0x78563412u);
  EXPECT_EQ (SwapBytes64 (0x0102030405060708ULL), 0x0807060504030201ULL);
  UINT8  Bytes[12] = {};
  // The odd offset makes the address unaligned. The low byte is stored first, so 0xDD lands in
  // Bytes[1] and 0xAA in Bytes[4].
  WriteUnaligned32 ((UINT32 *)(Bytes + 1), 0xAABBCCDDu);
  EXPECT_EQ (Bytes[1], 0xDD);
  EXPECT_EQ (Bytes[4], 0xAA);
  EXPECT_EQ (ReadUnaligned32 ((UINT32 *)(Bytes + 1)), 0xAABBCCDDu);
  WriteUnaligned64 ((UINT64 *)(Bytes + 3), 0x1122334455667788ULL);
  EXPECT_EQ (ReadUnaligned64 ((UINT64 *)(Bytes + 3)), 0x1122334455667788ULL);
  WriteUnaligned16 ((UINT16 *)(Bytes + 9), 0xBEEF);
  EXPECT_EQ (ReadUnaligned16 ((UINT16 *)(Bytes + 9)), 0xBEEF);
  EXPECT_EQ (Bytes[9], 0xEF);
  // Only the low 24 bits count: the top byte 0x12 is dropped.
  EXPECT_EQ (WriteUnaligned24 ((UINT32 *)Bytes, 0x12345678u), 0x345678u);
  EXPECT_EQ (ReadUnaligned24 ((UINT32 *)Bytes), 0x345678u);
}

// Start and End are bit numbers, both inclusive. Read is the field moved down to bit 0; Written is
// the whole operand with that field replaced by Data.
struct FieldCase {
  UINT64 Operand;
  UINTN  Start;
  UINTN  End;
  UINT64 Data;
  UINT64 Read;
  UINT64 Written;
};

TEST (BaseLibMath, BitFieldsAcrossWidths)
{
  const FieldCase  Cases[] = {
    { 0xFF, 0, 3, 0x5, 0xF, 0xF5 },
    { 0x00, 4, 7, 0x1F, 0x0, 0xF0 },          // value bits above the field are dropped
    { 0xA5, 7, 7, 0x0, 0x1, 0x25 },
    { 0x12345678, 8, 15, 0xAB, 0x56, 0x1234AB78 },
    { 0x8000000000000000ULL, 60, 63, 0x3, 0x8, 0x3000000000000000ULL },
    { MAX_UINT64, 0, 63, 0, MAX_UINT64, 0 },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (BitFieldRead64 (C.Operand, C.Start, C.End), C.Read);
    EXPECT_EQ (BitFieldWrite64 (C.Operand, C.Start, C.End, C.Data), C.Written);
    // The narrower forms run only when the field lies within their width. The operands of those
    // rows fit that width too, so the casts lose nothing.
    if (C.End < 32) {
      EXPECT_EQ (BitFieldRead32 ((UINT32)C.Operand, C.Start, C.End), (UINT32)C.Read);
      EXPECT_EQ (BitFieldWrite32 ((UINT32)C.Operand, C.Start, C.End, (UINT32)C.Data), (UINT32)C.Written);
    }
    if (C.End < 8) {
      EXPECT_EQ (BitFieldRead8 ((UINT8)C.Operand, C.Start, C.End), (UINT8)C.Read);
      EXPECT_EQ (BitFieldWrite8 ((UINT8)C.Operand, C.Start, C.End, (UINT8)C.Data), (UINT8)C.Written);
    }
  }
  EXPECT_EQ (BitFieldOr16 (0x0100, 4, 7, 0x3), 0x0130);
  // Only the field is ANDed and the bits around it stay: 0xF & 0x3 = 0x3 in bits 4 to 7 gives
  // 0xFF3F.
  EXPECT_EQ (BitFieldAnd16 (0xFFFF, 4, 7, 0x3), 0xFF3F);
  // The AND comes first: 0xFF & 0xF0 = 0xF0, then | 0x01 gives 0xF1 in the low byte.
  EXPECT_EQ (BitFieldAndThenOr32 (0xFFFFFFFFu, 0, 7, 0xF0, 0x01), 0xFFFFFFF1u);
  EXPECT_EQ (BitFieldAndThenOr8 (0x0F, 4, 7, 0x0, 0xA), 0xAF);
}

TEST (BaseLibChecksums, Crc32MatchesTheStandardCheckValues)
{
  struct {
    const char *Text;
    UINT32     Crc;
  } const  Cases[] = {
    { "", 0x00000000u },
    { "a", 0xE8B7BE43u },
    { "123456789", 0xCBF43926u },
    { "The quick brown fox jumps over the lazy dog", 0x414FA339u },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (CalculateCrc32 (C.Text, AsciiStrLen (C.Text)), C.Crc) << C.Text;
  }
}

TEST (BaseLibChecksums, SumsAndCheckSums)
{
  const UINT8  Bytes[] = { 0x10, 0x20, 0xF0 };
  // The sum wraps at eight bits: 0x120 becomes 0x20. The checksum is its negation, 0xE0, so the
  // two add up to zero.
  EXPECT_EQ (CalculateSum8 (Bytes, 3), 0x20);
  EXPECT_EQ ((UINT8)(CalculateSum8 (Bytes, 3) + CalculateCheckSum8 (Bytes, 3)), 0);
  const UINT16  Words[] = { 0x1000, 0xF001 };
  // The length is in bytes, not words: 4 covers both entries, and 0x1000 + 0xF001 = 0x10001 wraps
  // to 1.
  EXPECT_EQ (CalculateSum16 (Words, sizeof (Words)), 0x0001);
  EXPECT_EQ ((UINT16)(CalculateSum16 (Words, 4) + CalculateCheckSum16 (Words, 4)), 0);
}

}  // namespace
