// BaseMemoryLib: overlapping copies, fills, compares, scans and GUIDs.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <Library/BaseMemoryLib.h>

namespace {

// Checks each memory helper against bytes worked out separately or written as literals, with guard
// bytes next to many fills to show that nothing outside the range changes. Counting gives every
// byte its own index as its value, which makes a misplaced byte visible after a copy; the values
// stay distinct up to 256 bytes. Lengths passed to the helpers are in bytes, also for the 16, 32
// and 64-bit forms.
std::vector<UINT8> Counting (size_t Size)
{
  std::vector<UINT8>  V (Size);
  std::iota (V.begin (), V.end (), 0);
  return V;
}

TEST (BaseMemoryLib, CopyHandlesOverlapInBothDirections)
{
  // With { 0, 4, 10 }, a plain forward loop would overwrite bytes 4 to 9 before reading them; { 4,
  // 0, 10 } is the same trap for a backward one. { 0, 16, 16 } has ranges that touch without
  // overlapping, and { 0, 8, 0 } must change nothing.
  struct {
    size_t Source;
    size_t Destination;
    size_t Length;
  } const  Cases[] = { { 0, 4, 10 }, { 4, 0, 10 }, { 0, 1, 15 }, { 1, 0, 15 }, { 3, 3, 5 }, { 0, 8, 0 },
                      { 0, 8, 16 }, { 8, 0, 16 }, { 0, 16, 16 }, { 16, 0, 15 }, { 8, 24, 24 }, { 24, 8, 24 } };
  for (const auto &C : Cases) {
    auto  Buffer   = Counting (64);
    auto  Expected = Buffer;
    // The source bytes are taken out first, so the expected result cannot suffer from the overlap
    // under test.
    std::vector<UINT8>  Slice (Buffer.begin () + C.Source, Buffer.begin () + C.Source + C.Length);
    std::copy (Slice.begin (), Slice.end (), Expected.begin () + C.Destination);
    EXPECT_EQ (CopyMem (Buffer.data () + C.Destination, Buffer.data () + C.Source, C.Length), Buffer.data () + C.Destination);
    EXPECT_EQ (Buffer, Expected) << C.Source << "->" << C.Destination << " x" << C.Length;
  }
}

TEST (BaseMemoryLib, FillsWriteWholeElementsOnly)
{
  std::vector<UINT8>  Buffer (11, 0xEE);
  SetMem16 (Buffer.data (), 5, 0x1234);      // two elements, the fifth byte untouched
  EXPECT_EQ (Buffer[0], 0x34);
  EXPECT_EQ (Buffer[3], 0x12);
  EXPECT_EQ (Buffer[4], 0xEE);
  // Eight bytes hold two elements. Byte 4 starts the second, whose low byte 0xD4 is stored first.
  SetMem32 (Buffer.data (), 8, 0xA1B2C3D4u);
  EXPECT_EQ (Buffer[4], 0xD4);
  SetMem64 (Buffer.data (), 8, 0x0102030405060708ULL);
  EXPECT_EQ (Buffer[7], 0x01);
  EXPECT_EQ (Buffer[8], 0xEE);
  SetMem (Buffer.data (), 11, 0x5A);
  EXPECT_EQ (Buffer, std::vector<UINT8> (11, 0x5A));
  // Clears bytes 1 to 9 of 11, leaving the first and last as guards.
  ZeroMem (Buffer.data () + 1, 9);
  EXPECT_EQ (Buffer.front (), 0x5A);
  EXPECT_EQ (Buffer.back (), 0x5A);
  EXPECT_TRUE (IsZeroBuffer (Buffer.data () + 1, 9));
  EXPECT_FALSE (IsZeroBuffer (Buffer.data (), 2));
}

// The fill goes a word at a time in the middle: every start alignment and
// length up to a few words fills exactly its bytes and none beside them.
TEST (BaseMemoryLib, FillCoversExactlyItsRangeAtEveryAlignment)
{
  for (size_t Start = 0; Start < 2 * sizeof (UINTN); Start++) {
    for (size_t Length = 0; Length < 4 * sizeof (UINTN); Length++) {
      // The largest start plus length is 6 * sizeof (UINTN) - 2, so a guard byte remains after
      // every range and the check of Buffer[Start + Length] stays in bounds.
      std::vector<UINT8> Buffer (6 * sizeof (UINTN), 0xEE);
      SetMem (Buffer.data () + Start, Length, 0x81);
      for (size_t Index = 0; Index < Buffer.size (); Index++) {
        const bool Inside = Index >= Start && Index < Start + Length;
        // The fatal form ends the test at the first wrong byte, which avoids one failure per byte.
        ASSERT_EQ (Buffer[Index], Inside ? 0x81 : 0xEE) << "start " << Start << " length " << Length << " byte " << Index;
      }
      ZeroMem (Buffer.data () + Start, Length);
      // A zero length skips the zero check, as there is no range to look at.
      EXPECT_TRUE (Length == 0 || IsZeroBuffer (Buffer.data () + Start, Length));
      EXPECT_EQ (Buffer[Start + Length], 0xEE);
    }
  }
}

TEST (BaseMemoryLib, CompareAndScan)
{
  const UINT8  A[] = { 1, 2, 3, 4 };
  const UINT8  B[] = { 1, 2, 9, 4 };
  EXPECT_EQ (CompareMem (A, A, 4), 0);
  EXPECT_LT (CompareMem (A, B, 4), 0);
  EXPECT_GT (CompareMem (B, A, 4), 0);
  // The first difference is at index 2, beyond the two bytes compared.
  EXPECT_EQ (CompareMem (A, B, 2), 0);
  const UINT8  High[] = { 0xFF };
  const UINT8  Low[]  = { 0x01 };
  EXPECT_GT (CompareMem (High, Low, 1), 0) << "bytes compare unsigned";

  const UINT16  Words[] = { 1, 0x55AA, 3 };
  EXPECT_EQ (ScanMem16 (Words, sizeof (Words), 0x55AA), &Words[1]);
  // Two bytes cover only the first element, so the match at index 1 is out of reach.
  EXPECT_EQ (ScanMem16 (Words, 2, 0x55AA), nullptr);
  EXPECT_EQ (ScanMem8 (A, 4, 4), &A[3]);
  const UINT32  Dwords[] = { 7, 8 };
  EXPECT_EQ (ScanMem32 (Dwords, 8, 8), &Dwords[1]);
  const UINT64  Qwords[] = { 7, 8 };
  EXPECT_EQ (ScanMem64 (Qwords, 16, 9), nullptr);
}

TEST (BaseMemoryLib, GuidHelpers)
{
  const GUID  A = { 0x12345678, 0x9ABC, 0xDEF0, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  GUID        B = {};
  EXPECT_TRUE (IsZeroGuid (&B));
  EXPECT_EQ (CopyGuid (&B, &A), &B);
  EXPECT_TRUE (CompareGuid (&A, &B));
  // Flips one bit in the last byte, 8 to 9, so a comparison that stopped early would still report
  // a match.
  B.Data4[7] ^= 1;
  EXPECT_FALSE (CompareGuid (&A, &B));
  GUID  List[3] = { {}, A, {} };
  // The size is in bytes, and the zero GUIDs on either side show that the scan steps by whole
  // GUIDs.
  EXPECT_EQ (ScanGuid (List, sizeof (List), &A), &List[1]);
}

}  // namespace
