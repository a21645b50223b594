// SHA-256-only build: same digests, plus Sha256Duplicate.
#include <gtest/gtest.h>

#include <Library/SoftShaLib.h>

#include "ShaTestSupport.h"

#include <vector>

using shatest::Hex;
using shatest::OpenSslDigest;

namespace {

TEST (SoftSha256Only, PublishedExampleAndOracle)
{
  std::vector<uint8_t> Context (Sha256GetContextSize ());
  uint8_t              Digest[32];
  ASSERT_TRUE (Sha256Init (Context.data ()));
  ASSERT_TRUE (Sha256Update (Context.data (), "abc", 3));
  ASSERT_TRUE (Sha256Final (Context.data (), Digest));
  EXPECT_EQ (Hex (Digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::vector<uint8_t> Data (5000);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    // The cast keeps the value modulo 256: index 37 gives 259, stored as 3. As 7 is odd, all 256
    // byte values occur before the pattern repeats.
    Data[Index] = (uint8_t)(Index * 7);
  }
  // Init makes the context usable again after Final.
  ASSERT_TRUE (Sha256Init (Context.data ()));
  // 1234 = 19 * 64 + 18, so the first call ends 18 bytes into a block and the second must supply
  // the other 46 before that block can be processed.
  ASSERT_TRUE (Sha256Update (Context.data (), Data.data (), 1234));
  ASSERT_TRUE (Sha256Update (Context.data (), Data.data () + 1234, Data.size () - 1234));
  ASSERT_TRUE (Sha256Final (Context.data (), Digest));
  EXPECT_EQ (Hex (Digest, 32), Hex (OpenSslDigest (EVP_sha256 (), Data.data (), Data.size ())));
}

// A duplicate carries the whole state: both copies go on independently and
// each finishes to the digest of its own message.
TEST (SoftSha256Only, DuplicateForksTheState)
{
  // The 0xEE fill differs from the zeros First starts with, so the comparison below holds only if
  // the duplicate writes all 112 bytes, including those the short message never reached.
  std::vector<uint8_t> First (112), Second (112, 0xEE);
  uint8_t              Digest[32];
  ASSERT_TRUE (Sha256Init (First.data ()));
  ASSERT_TRUE (Sha256Update (First.data (), "ab", 2));
  ASSERT_TRUE (Sha256Duplicate (First.data (), Second.data ()));
  EXPECT_EQ (First, Second);

  // First is finished before Second goes on, so any state still shared between them would spoil
  // the "abx" digest.
  ASSERT_TRUE (Sha256Update (First.data (), "c", 1));
  ASSERT_TRUE (Sha256Final (First.data (), Digest));
  EXPECT_EQ (Hex (Digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ASSERT_TRUE (Sha256Update (Second.data (), "x", 1));
  ASSERT_TRUE (Sha256Final (Second.data (), Digest));
  EXPECT_EQ (Hex (Digest, 32), Hex (OpenSslDigest (EVP_sha256 (), (const uint8_t *)"abx", 3)));
}

// The other context is valid in each call, which leaves the null pointer as the only reason to
// refuse, as source or as destination.
TEST (SoftSha256Only, DuplicateRefusesNull)
{
  std::vector<uint8_t> Context (112);
  ASSERT_TRUE (Sha256Init (Context.data ()));
  EXPECT_FALSE (Sha256Duplicate (nullptr, Context.data ()));
  EXPECT_FALSE (Sha256Duplicate (Context.data (), nullptr));
}

TEST (SoftSha256Only, FinalWipesContext)
{
  std::vector<uint8_t> Context (112);
  uint8_t              Digest[32];
  ASSERT_TRUE (Sha256Init (Context.data ()));
  ASSERT_TRUE (Sha256Update (Context.data (), "abc", 3));
  ASSERT_TRUE (Sha256Final (Context.data (), Digest));
  // Init and Update have put nonzero state and message bytes in the context, so all zeros here
  // must come from Final.
  EXPECT_EQ (Context, std::vector<uint8_t> (112, 0));
}

} // namespace
