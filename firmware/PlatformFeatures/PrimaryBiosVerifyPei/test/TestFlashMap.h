// Test helper: a flash device map laid out byte by byte, as the image build
// would write it, with every field overridable so that malformed maps can be
// built as easily as good ones. Digests come from OpenSSL.
#pragma once

#include <FlashDeviceMap.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace testmap {

// Assembles a flash device map as raw bytes and supplies the SHA-256 digests that go into it. A
// test fills Map with Entry records, overrides the fields it wants wrong and calls Bytes, which
// writes the header first, the entries next and the checksum last, so that the sum covers the
// final content. Overrides land in the output as given, while the buffer is sized apart from the
// sizes the header declares.
inline std::array<uint8_t, 32> Sha256 (std::span<const uint8_t> Data)
{
  std::array<uint8_t, 32> Digest{};
  unsigned int            Length = 0;
  EVP_Digest (Data.data (), Data.size (), Digest.data (), &Length, EVP_sha256 (), nullptr);
  return Digest;
}

struct Entry {
  EFI_GUID                 Type;
  uint64_t                 Offset = 0;
  uint64_t                 Size   = 0;
  uint32_t                 Attributes = 0;
  std::array<uint8_t, 32>  Digest{};
};

struct Map {
  int                      Variant      = 1;
  std::vector<Entry>       Entries;
  uint32_t                 Signature    = FLASH_DEVICE_MAP_SIGNATURE;
  uint32_t                 EntrySize    = FLASH_DEVICE_MAP_ENTRY_SIZE;
  uint8_t                  HashType     = 0;
  std::optional<uint32_t>  HeaderLength;  // default: 20 (variant 1) or 28
  std::optional<uint32_t>  Size;          // default: header plus entries
  bool                     FixChecksum  = true;
  uint32_t                 ChecksumReach = 0;  // 0: the header length

  uint32_t HeaderBytes () const { return HeaderLength.value_or (Variant == 2 ? 28u : 20u); }

  std::vector<uint8_t> Bytes () const
  {
    const uint32_t        Header = HeaderBytes ();
    const uint32_t        Layout = (Variant == 2 ? 28u : 20u);
    // Room is reserved for a full entry per slot even when EntrySize is overridden to something
    // smaller; entries are then placed closer together and later ones overwrite the tails of
    // earlier ones.
    const size_t          Stride = std::max<uint32_t> (EntrySize, FLASH_DEVICE_MAP_ENTRY_SIZE);
    const size_t          Total  = std::max<size_t> ({ Header + Entries.size () * Stride, Layout, 28 });
    std::vector<uint8_t>  Out (Total, 0);
    const uint32_t        Words[4] = { Signature,
                                       Size.value_or (static_cast<uint32_t> (Header + Entries.size () * EntrySize)),
                                       Header, EntrySize };
    std::memcpy (Out.data (), Words, sizeof (Words));
    Out[16] = HashType;
    if (Variant == 2) {
      const uint64_t  FdBase = FLASH_DEVICE_MAP_FD_BASE;
      std::memcpy (Out.data () + 20, &FdBase, 8);
    }
    for (size_t Index = 0; Index < Entries.size (); Index++) {
      // With EntrySize 0 the entries are still spaced by the full stride, though the header
      // declares 0 and the default Size shrinks to the header length.
      uint8_t      *E = Out.data () + Header + Index * (EntrySize != 0 ? EntrySize : Stride);
      const Entry  &In = Entries[Index];
      std::memcpy (E, &In.Type, 16);
      std::memcpy (E + 32, &In.Offset, 8);
      std::memcpy (E + 40, &In.Size, 8);
      std::memcpy (E + 48, &In.Attributes, 4);
      std::memcpy (E + 52, In.Digest.data (), 32);
    }
    if (FixChecksum) {
      // At least 20 bytes by default, so the checksum byte at offset 19 stays in the sum under a
      // shorter HeaderLength.
      const uint32_t  Reach = ChecksumReach != 0 ? ChecksumReach : std::max (Header, 20u);
      uint8_t         Sum   = 0;
      Out[19] = 0;
      for (uint32_t Index = 0; Index < Reach && Index < Out.size (); Index++) {
        Sum = static_cast<uint8_t> (Sum + Out[Index]);
      }
      // Brings the summed bytes to 0 modulo 256: a sum of 0x30 stores 0xD0, a sum of 0 stores 0.
      Out[19] = static_cast<uint8_t> (0x100 - Sum);
    }
    return Out;
  }
};

}  // namespace testmap
