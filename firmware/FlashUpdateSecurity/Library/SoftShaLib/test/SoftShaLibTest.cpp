// Full build of the software SHA library: FIPS 180-4 examples, streaming
// against OpenSSL, argument checks and context handling.
#include <gtest/gtest.h>

#include <Library/SoftShaLib.h>

#include "SoftShaInternal.h"

#include "ShaTestSupport.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using shatest::Hex;
using shatest::OpenSslDigest;
using shatest::Repeat;

namespace {

enum class Algo { Sha1, Sha256 };

// One table per algorithm lets a single test body drive both hashes through the same untyped
// context pointer. ContextSize and DigestSize are literals held apart from the library's answer,
// so tests that allocate from them do not depend on GetContextSize.
struct AlgoOps {
  Algo          Which;
  const char    *Name;
  UINTN         ContextSize;
  UINTN         DigestSize;
  UINTN         (*GetContextSize) ();
  BOOLEAN       (*Init) (VOID *);
  BOOLEAN       (*Update) (VOID *, CONST VOID *, UINTN);
  BOOLEAN       (*Final) (VOID *, UINT8 *);
  const EVP_MD  *(*OpenSslMd) ();
};

const AlgoOps kSha1Ops   = { Algo::Sha1, "SHA1", 104, 20, Sha1GetContextSize, Sha1Init, Sha1Update, Sha1Final, EVP_sha1 };
const AlgoOps kSha256Ops = { Algo::Sha256, "SHA256", 112, 32, Sha256GetContextSize, Sha256Init, Sha256Update, Sha256Final, EVP_sha256 };

// Hashes the whole message with one Init, Update and Final on a fresh context sized by the library
// itself. It uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that
// returns void.
std::vector<uint8_t> SoftDigest (const AlgoOps &Ops, const uint8_t *Data, size_t Length)
{
  std::vector<uint8_t> Context (Ops.GetContextSize ());
  std::vector<uint8_t> Digest (Ops.DigestSize);
  EXPECT_TRUE (Ops.Init (Context.data ()));
  // An empty vector may hand out a null data pointer, and the library refuses null even for length
  // 0. Substituting an empty literal keeps the zero-length message hashable.
  EXPECT_TRUE (Ops.Update (Context.data (), Data == nullptr ? (const uint8_t *)"" : Data, Length));
  EXPECT_TRUE (Ops.Final (Context.data (), Digest.data ()));
  return Digest;
}

// -------------------------------------------------------------------------
// FIPS 180-4 example messages and their published digests.

struct KnownAnswer {
  const char  *Label;
  std::vector<uint8_t> Message;
  const char  *Sha1;
  const char  *Sha256;
};

// The length comes from strlen, so the terminator is left out and a text with an embedded zero
// byte would be cut short.
std::vector<uint8_t> Bytes (const char *Text)
{
  return std::vector<uint8_t> (Text, Text + std::strlen (Text));
}

const std::vector<KnownAnswer> &KnownAnswers ()
{
  // Built on the first call and then shared by reference. The lengths exercise padding: the
  // 56-byte message leaves 8 bytes in its block, too few for the 0x80 byte plus the 8-byte length,
  // so a second block is needed. The 112-byte message takes 112 + 9 = 121 bytes and fits in two.
  static const std::vector<KnownAnswer> kTable = {
    { "empty", {},
      "da39a3ee5e6b4b0d3255bfef95601890afd80709",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "abc", Bytes ("abc"),
      "a9993e364706816aba3e25717850c26c9cd0d89d",
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "two-block 448-bit", Bytes ("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    { "896-bit", Bytes ("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
      "a49b2446a02c645bf419f995b67091253a04a259",
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
    { "one million a", Repeat ("a", 1000000),
      "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
  };
  return kTable;
}

TEST (SoftShaKnownAnswer, PublishedExamplesOneShot)
{
  for (const auto &Case : KnownAnswers ()) {
    SCOPED_TRACE (Case.Label);
    EXPECT_EQ (Hex (SoftDigest (kSha1Ops, Case.Message.data (), Case.Message.size ())), Case.Sha1);
    EXPECT_EQ (Hex (SoftDigest (kSha256Ops, Case.Message.data (), Case.Message.size ())), Case.Sha256);
  }
}

// One-byte updates make the library gather blocks from its partial-block state instead of
// receiving them whole. For the empty message the loop makes no Update call, so Final directly
// after Init is covered too.
TEST (SoftShaKnownAnswer, PublishedExamplesFedByteByByte)
{
  for (const auto &Case : KnownAnswers ()) {
    // Skips just the one-million-byte message, since the other entries are at most 112 bytes long.
    if (Case.Message.size () > 4096) {
      continue;
    }
    SCOPED_TRACE (Case.Label);
    for (const AlgoOps *Ops : { &kSha1Ops, &kSha256Ops }) {
      std::vector<uint8_t> Context (Ops->ContextSize);
      std::vector<uint8_t> Digest (Ops->DigestSize);
      ASSERT_TRUE (Ops->Init (Context.data ()));
      for (uint8_t Byte : Case.Message) {
        ASSERT_TRUE (Ops->Update (Context.data (), &Byte, 1));
      }
      ASSERT_TRUE (Ops->Final (Context.data (), Digest.data ()));
      EXPECT_EQ (Hex (Digest), Ops->Which == Algo::Sha1 ? Case.Sha1 : Case.Sha256);
    }
  }
}

// -------------------------------------------------------------------------
// Differential tests against OpenSSL.

class SoftShaAgainstOpenSsl : public ::testing::TestWithParam<const AlgoOps *> {};

// Every length around the padding boundaries of one, two and three blocks.
TEST_P (SoftShaAgainstOpenSsl, EveryLengthUpToThreeBlocks)
{
  const AlgoOps &Ops = *GetParam ();
  // 200 bytes go 8 past three 64-byte blocks. The padding spills into another block from lengths
  // 56, 120 and 184 on, so both sides of those steps are compared.
  std::vector<uint8_t> Data (200);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    // The multiplier is odd, so the pattern repeats only after 256 bytes and the 200 values here
    // are distinct. A dropped or swapped byte therefore changes the message.
    Data[Index] = (uint8_t)(Index * 131 + 7);
  }
  for (size_t Length = 0; Length <= Data.size (); Length++) {
    SCOPED_TRACE (Length);
    EXPECT_EQ (Hex (SoftDigest (Ops, Data.data (), Length)), Hex (OpenSslDigest (Ops.OpenSslMd (), Data.data (), Length)));
  }
}

// Random messages cut at random points into streaming updates (including
// empty updates and cuts inside and across block boundaries).
TEST_P (SoftShaAgainstOpenSsl, RandomLengthsAndRandomSplits)
{
  const AlgoOps &Ops = *GetParam ();
  // The fixed seed makes a failing round reproducible. Adding the algorithm's enum value gives the
  // two hashes different sequences.
  std::mt19937 Random (0x5EED0000u + (unsigned)Ops.Which);

  for (int Round = 0; Round < 300; Round++) {
    // The first 250 rounds stay at 700 bytes or less, where cuts often fall near block edges; the
    // last 50 allow up to 70000 bytes for long runs of blocks.
    std::uniform_int_distribution<size_t> LengthPick (0, Round < 250 ? 700 : 70000);
    size_t               Length = LengthPick (Random);
    std::vector<uint8_t> Data (Length);
    for (auto &Byte : Data) {
      Byte = (uint8_t)Random ();
    }

    std::uniform_int_distribution<int> CutCount (0, 12);
    std::vector<size_t> Cuts;
    int                 Count = CutCount (Random);
    for (int Index = 0; Index < Count; Index++) {
      Cuts.push_back (Length == 0 ? 0 : std::uniform_int_distribution<size_t> (0, Length) (Random));
    }
    // With both ends added and the list sorted, neighbouring cuts partition the message exactly.
    // For length 100 and random cuts 64 and 64 the list is 0, 64, 64, 100, giving pieces of 64, 0
    // and 36 bytes.
    Cuts.push_back (0);
    Cuts.push_back (Length);
    std::sort (Cuts.begin (), Cuts.end ());

    std::vector<uint8_t> Context (Ops.ContextSize);
    std::vector<uint8_t> Digest (Ops.DigestSize);
    ASSERT_TRUE (Ops.Init (Context.data ()));
    for (size_t Index = 1; Index < Cuts.size (); Index++) {
      const uint8_t *Piece = Data.data () + Cuts[Index - 1];
      size_t         Size  = Cuts[Index] - Cuts[Index - 1];
      ASSERT_TRUE (Ops.Update (Context.data (), Size == 0 ? (const uint8_t *)"" : Piece, Size));
    }
    ASSERT_TRUE (Ops.Final (Context.data (), Digest.data ()));

    // The cut count in the failure message includes the two end points, so it is one more than the
    // number of updates made.
    EXPECT_EQ (Hex (Digest), Hex (OpenSslDigest (Ops.OpenSslMd (), Data.data (), Data.size ())))
      << "round " << Round << " length " << Length << " cuts " << Cuts.size ();
  }
}

// Whole blocks are read straight from the caller's buffer: an unaligned
// source must give the same digest as an aligned one.
TEST_P (SoftShaAgainstOpenSsl, UnalignedSourceBuffers)
{
  const AlgoOps &Ops = *GetParam ();
  // The spare 8 bytes leave room for offsets 0 to 7 in front of a 1024-byte message, which is
  // exactly 16 blocks. Each offset also selects different content, so the reference digest is
  // computed at the same offset.
  std::vector<uint8_t> Backing (1024 + 8);
  for (size_t Index = 0; Index < Backing.size (); Index++) {
    Backing[Index] = (uint8_t)(Index ^ 0xA5);
  }
  for (size_t Offset = 0; Offset < 8; Offset++) {
    SCOPED_TRACE (Offset);
    EXPECT_EQ (Hex (SoftDigest (Ops, Backing.data () + Offset, 1024)),
               Hex (OpenSslDigest (Ops.OpenSslMd (), Backing.data () + Offset, 1024)));
  }
}

// The name generator turns the parameter into the test suffix; without it the suffix would be a
// plain index. gtest accepts only letters, digits and underscores here, so Name must keep to them.
INSTANTIATE_TEST_SUITE_P (Both, SoftShaAgainstOpenSsl, ::testing::Values (&kSha1Ops, &kSha256Ops),
                          [] (const auto &Info) { return std::string (Info.param->Name); });

// -------------------------------------------------------------------------
// Argument checks and context handling.

TEST (SoftShaInterface, ContextSizes)
{
  EXPECT_EQ (Sha1GetContextSize (), 104u);
  EXPECT_EQ (Sha256GetContextSize (), 112u);
}

TEST (SoftShaInterface, NullArgumentsAreRefused)
{
  for (const AlgoOps *Ops : { &kSha1Ops, &kSha256Ops }) {
    SCOPED_TRACE (Ops->Name);
    std::vector<uint8_t> Context (Ops->ContextSize);
    // Sized for the longer SHA-256 digest so that one buffer serves both algorithms.
    uint8_t              Digest[32];
    uint8_t              Byte = 0;

    EXPECT_FALSE (Ops->Init (nullptr));
    ASSERT_TRUE (Ops->Init (Context.data ()));

    struct { VOID *Ctx; const VOID *Data; UINTN Size; } kUpdates[] = {
      { nullptr,        &Byte,   1 },   // no context
      { Context.data (), nullptr, 5 },  // no data, some length
      { Context.data (), nullptr, 0 },  // no data, length 0: refused as well
      { nullptr,        nullptr, 0 },
    };
    for (const auto &Case : kUpdates) {
      EXPECT_FALSE (Ops->Update (Case.Ctx, Case.Data, Case.Size));
    }

    EXPECT_FALSE (Ops->Final (nullptr, Digest));
    // Kept as the last step for each context: for SHA-256 this refused call also wipes the state,
    // so the context would need a new Init before further use.
    EXPECT_FALSE (Ops->Final (Context.data (), nullptr));
  }
}

TEST (SoftShaInterface, RefusedUpdateLeavesTheHashUnchanged)
{
  std::vector<uint8_t> Context (104);
  uint8_t              Digest[20];
  ASSERT_TRUE (Sha1Init (Context.data ()));
  ASSERT_TRUE (Sha1Update (Context.data (), "ab", 2));
  // The refused call sits between "ab" and "c". If it had advanced the byte count or touched
  // pending data, the result would differ from the published digest of "abc".
  EXPECT_FALSE (Sha1Update (Context.data (), nullptr, 7));
  ASSERT_TRUE (Sha1Update (Context.data (), "c", 1));
  ASSERT_TRUE (Sha1Final (Context.data (), Digest));
  EXPECT_EQ (Hex (Digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST (SoftShaInterface, Sha256FinalWipesTheContextSha1FinalDoesNot)
{
  // The 0xCC fill means that zeros found after Final must have been written by the library and
  // were not there from allocation.
  std::vector<uint8_t> Sha256Context (112, 0xCC);
  uint8_t              Digest[32];
  ASSERT_TRUE (Sha256Init (Sha256Context.data ()));
  ASSERT_TRUE (Sha256Update (Sha256Context.data (), "abc", 3));
  ASSERT_TRUE (Sha256Final (Sha256Context.data (), Digest));
  EXPECT_EQ (Sha256Context, std::vector<uint8_t> (112, 0));

  // Starts from zeros, the reverse of the SHA-256 case, so any nonzero byte left at the end comes
  // from the hash calls.
  std::vector<uint8_t> Sha1Context (104, 0);
  ASSERT_TRUE (Sha1Init (Sha1Context.data ()));
  ASSERT_TRUE (Sha1Update (Sha1Context.data (), "abc", 3));
  ASSERT_TRUE (Sha1Final (Sha1Context.data (), Digest));
  EXPECT_NE (Sha1Context, std::vector<uint8_t> (104, 0));
  // The chaining values stay in the context: the first word is the digest's.
  uint32_t FirstWord;
  std::memcpy (&FirstWord, Sha1Context.data (), 4);
  // The word is compared as a native integer, while the digest holds the same value as the
  // big-endian bytes a9 99 3e 36. The copy through memcpy avoids assuming alignment of the byte
  // vector.
  EXPECT_EQ (FirstWord, 0xa9993e36u);
}

TEST (SoftShaInterface, Sha256FinalWithoutDigestFailsAndStillWipes)
{
  std::vector<uint8_t> Context (112);
  ASSERT_TRUE (Sha256Init (Context.data ()));
  ASSERT_TRUE (Sha256Update (Context.data (), "secret", 6));
  // A false return does not mean the context is still usable: the state is cleared although no
  // digest was delivered.
  EXPECT_FALSE (Sha256Final (Context.data (), nullptr));
  EXPECT_EQ (Context, std::vector<uint8_t> (112, 0));
}

TEST (SoftShaInterface, ReinitialisedContextStartsOver)
{
  std::vector<uint8_t> Context (104);
  uint8_t              Digest[20];
  ASSERT_TRUE (Sha1Init (Context.data ()));
  // These 25 bytes do not fill a 64-byte block, so the second Init has to discard pending input
  // and its count, not just reset the chaining values.
  ASSERT_TRUE (Sha1Update (Context.data (), "garbage that is discarded", 25));
  ASSERT_TRUE (Sha1Init (Context.data ()));
  ASSERT_TRUE (Sha1Update (Context.data (), "abc", 3));
  ASSERT_TRUE (Sha1Final (Context.data (), Digest));
  EXPECT_EQ (Hex (Digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The byte count is kept as two 32-bit words; a count that crosses 4 GiB
// carries into the high word and the bit length at finalisation uses both.
TEST (SoftShaInterface, ByteCountCarriesIntoTheHighWord)
{
  // CountOffset is where the low count word lies in the context, with the high word in the next
  // four bytes. These offsets tie the test to the context layout and must follow a change to it.
  struct { const AlgoOps *Ops; size_t CountOffset; } kCases[] = {
    { &kSha1Ops, 24 },
    { &kSha256Ops, 32 },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Ops->Name);
    std::vector<uint8_t> Context (Case.Ops->ContextSize);
    ASSERT_TRUE (Case.Ops->Init (Context.data ()));
    // Writing the low word directly avoids hashing 4 GiB. Init has left the high word at 0, and
    // 0xFFFFFFF0 + 0x20 = 0x100000010, so the update must leave 0x10 low and 1 high.
    uint32_t Low = 0xFFFFFFF0u;
    std::memcpy (Context.data () + Case.CountOffset, &Low, 4);
    std::vector<uint8_t> Data (32, 0x11);
    ASSERT_TRUE (Case.Ops->Update (Context.data (), Data.data (), Data.size ()));
    uint32_t NewLow, NewHigh;
    std::memcpy (&NewLow, Context.data () + Case.CountOffset, 4);
    std::memcpy (&NewHigh, Context.data () + Case.CountOffset + 4, 4);
    EXPECT_EQ (NewLow, 0x10u);
    EXPECT_EQ (NewHigh, 1u);
  }
}

} // namespace

// ------------------------------------------------- the two block paths agree

// The public operations use the vector block functions where the processor
// has them; the portable ones serve everywhere else (and in the 32-bit
// build). Both must give the same chaining values for any run of blocks.
struct BlockPath {
  // Vector is a getter that returns the block function or null, whereas Portable is the block
  // function itself. Words is the number of 32-bit chaining values the algorithm really uses.
  const char *Name;
  unsigned    Words;
  SOFT_SHA_BLOCKS (*Vector) (VOID);
  VOID (*Portable) (UINT32 *, CONST UINT8 *, UINTN);
};

class SoftShaBlockPaths : public ::testing::TestWithParam<BlockPath> {};

TEST_P (SoftShaBlockPaths, VectorAndPortableBlocksAgree)
{
  SOFT_SHA_BLOCKS Vector = GetParam ().Vector ();
  if (Vector == nullptr) {
    GTEST_SKIP () << "this processor has no vector path; the portable one is what the other tests check";
  }
  std::mt19937 Random (0x5EED);
  for (size_t Blocks : { size_t (1), size_t (2), size_t (7), size_t (64) }) {
    // The extra byte lets the same number of blocks be read from offset 1 without running past the
    // end.
    std::vector<uint8_t> Data (Blocks * 64 + 1);
    for (auto &Byte : Data) {
      Byte = static_cast<uint8_t> (Random ());
    }
    for (size_t Offset : { size_t (0), size_t (1) }) {   // aligned and unaligned data
      UINT32 A[8], B[8];
      for (unsigned Index = 0; Index < 8; Index++) {
        // Both paths start from identical random chaining values, not the standard initial ones,
        // and update them in place, hence the two copies.
        A[Index] = B[Index] = static_cast<UINT32> (Random ());
      }
      Vector (A, Data.data () + Offset, Blocks);
      GetParam ().Portable (B, Data.data () + Offset, Blocks);
      // Compares 20 bytes for SHA-1 and 32 for SHA-256; the three spare words of the SHA-1 arrays
      // are outside the check.
      EXPECT_EQ (0, std::memcmp (A, B, GetParam ().Words * 4)) << Blocks << " blocks at offset " << Offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P (Both, SoftShaBlockPaths,
                          ::testing::Values (BlockPath{ "SHA1", 5, SoftShaVectorSha1Blocks, SoftShaPortableSha1Blocks },
                                             BlockPath{ "SHA256", 8, SoftShaVectorSha256Blocks, SoftShaPortableSha256Blocks }),
                          [](const ::testing::TestParamInfo<BlockPath> &Info) { return std::string (Info.param.Name); });
