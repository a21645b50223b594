// The test world of the signed-image paths: the flash road's fixture (fake
// BIOS, 256 KiB fake flash of four 64 KiB blocks) with the second ZAPCI
// family replaced by recording doubles, and builders of PFAT and RBU images.
#pragma once

#include "FlashRoadFixture.h"
#include "EngineImageBuilder.h"

#include "EnginePackage.h"
#include "SecureFlash.h"
#include "SecureDoubles.h"

namespace secure_test {

using namespace zapci_test;

class SecureTest : public ShellRunTest {
 protected:
  void SetUp () override
  {
    gDoubles = Doubles {};
    ShellRunTest::SetUp ();
    ResetSecureState ();
    // Traces on the screen.
    g_sFunctionalSwitch.DebugMode = 1;
  }
  void TearDown () override
  {
    ResetSecureState ();
    ShellRunTest::TearDown ();
    gDoubles = Doubles {};
  }

  bool Traced (const std::string &Exit) const { return Screen ().find ("<=== " + Exit + "\r\n") != std::string::npos; }
  bool Shows (const std::string &Text) const { return Screen ().find (Text) != std::string::npos; }
};

struct PfatLayout {
  uint32_t Blocks = 3;
  uint32_t BlockSize = 0x100;
  uint32_t RecordSize = 16;
  uint32_t CertSize = 8;
  uint32_t Checksum = 0;
};

// A PFAT image: Blocks x BlockSize BIOS bytes from offset 0, then the header
// block and the certificate block. Record i is filled with 0x10 + i, the
// certificate with 0x80 + i, BIOS block i with 0x40 + i.
// Bios, when given, replaces the block bytes.
inline std::vector<uint8_t> MakePfatImage (const PfatLayout &L, const std::vector<uint8_t> *Bios = nullptr)
{
  std::vector<uint8_t> Image (size_t (L.Blocks) * L.BlockSize, 0);
  for (uint32_t I = 0; I < L.Blocks; I++) {
    std::fill_n (Image.begin () + size_t (I) * L.BlockSize, L.BlockSize, uint8_t (0x40 + I));
  }
  if (Bios != nullptr) {
    std::copy_n (Bios->begin (), std::min (Bios->size (), Image.size ()), Image.begin ());
  }
  std::vector<uint8_t> Hdr (32 + size_t (L.Blocks) * L.RecordSize, 0);
  std::memcpy (Hdr.data (), "$PFATHDR", 8);
  Put32 (Hdr.data () + 12, L.Blocks);
  Put32 (Hdr.data () + 16, L.RecordSize);
  Put32 (Hdr.data () + 20, L.BlockSize);
  for (uint32_t I = 0; I < L.Blocks; I++) {
    std::fill_n (Hdr.begin () + 32 + size_t (I) * L.RecordSize, L.RecordSize, uint8_t (0x10 + I));
  }
  std::vector<uint8_t> Cer (32 + size_t (L.Blocks) * L.CertSize, 0);
  std::memcpy (Cer.data (), "$PFATCER", 8);
  Put32 (Cer.data () + 16, L.CertSize);
  Put32 (Cer.data () + 20, L.Checksum);
  for (uint32_t I = 0; I < L.Blocks; I++) {
    std::fill_n (Cer.begin () + 32 + size_t (I) * L.CertSize, L.CertSize, uint8_t (0x80 + I));
  }
  Image.insert (Image.end (), Hdr.begin (), Hdr.end ());
  Image.insert (Image.end (), Cer.begin (), Cer.end ());
  return Image;
}

// The RBU CRC: the complement of the standard CRC-32.
uint32_t RbuCrc (const uint8_t *Data, size_t Length);

// An RBU image: "$RBU", HeaderLength, an optional "$BIS" block of BisLength
// bytes, the BIOS, the BIOS CRC and the image CRC.
inline std::vector<uint8_t> MakeRbuImage (const std::vector<uint8_t> &Bios, uint8_t HeaderLength, uint16_t BisLength)
{
  std::vector<uint8_t> Image (HeaderLength, 0xA5);
  std::memcpy (Image.data (), "$RBU", 4);
  Image[4] = HeaderLength;
  if (BisLength != 0) {
    std::vector<uint8_t> Bis (BisLength, 0x3C);
    std::memcpy (Bis.data (), "$BIS", 4);
    Put16 (Bis.data () + 4, BisLength);
    Image.insert (Image.end (), Bis.begin (), Bis.end ());
  }
  Image.insert (Image.end (), Bios.begin (), Bios.end ());
  uint8_t Crc[4];
  Put32 (Crc, RbuCrc (Image.data () + HeaderLength, Image.size () - HeaderLength));
  Image.insert (Image.end (), Crc, Crc + 4);
  Put32 (Crc, RbuCrc (Image.data (), Image.size ()));
  Image.insert (Image.end (), Crc, Crc + 4);
  return Image;
}

}  // namespace secure_test
