// Package blocks carried in the engine's own image.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineImageBuilder.h"
#include "EngineTestSupport.h"

#include "EnginePackage.h"

using namespace engine_test;

namespace {

// The signatures are exactly 16 characters, the width of the header's signature field, which has
// no room for a terminator.
const std::string kBios = "$_QFLASH_BIOSIMG";
const std::string kIni = "$_QFLASH_INI_IMG";
const std::string kEc = "$_QFLASH_EC_IMG_";
const std::string kMe = "$_QFLASH_ME_IMG_";
const std::string kOem = "$_QFLASH_OEM_ID_";
const std::string kPfatHdr = "$_PFAT_HDR_IMG__";
const std::string kPfatCer = "$_PFAT_CER_IMG__";
// No package slot takes this signature. The tests use it for a block that the scan has to pass
// over.
const std::string kBiosCer = "$_QFLASH_BIOSCER";

class PackageTest : public EngineTest {
 protected:
  // The image is kept in a member because the slots point into it and do not copy the blocks.
  // Results of one Scan are valid until the next one replaces the buffer.
  EFI_STATUS Scan (const EngineImageLayout &Layout)
  {
    Image = BuildEngineImage (Layout);
    return ScanPackageBlocks (Image.data (), Image.size ());
  }

  // Offset of a slot's block in the image (or -1 when NULL).
  long OffsetOf (PACKAGE_SLOT Slot) const
  {
    const PACKAGE_BLOCK_HEADER *Block = g_sPackageBlock[Slot];
    if (Block == nullptr) {
      return -1;
    }
    // An absent optional block is represented by a shared dummy outside the image, so an offset
    // for it would be meaningless; -2 stands for it instead.
    if (Block == &gEmptyPackageBlock) {
      return -2;
    }
    return reinterpret_cast<const UINT8 *> (Block) - Image.data ();
  }

  // Built from pointer and size, so binary payloads with zero bytes compare in full.
  std::string Payload (PACKAGE_SLOT Slot) const
  {
    UINT32 Size = 0;
    const UINT8 *Data = GetPackageData (Slot, &Size);
    return std::string (reinterpret_cast<const char *> (Data), Size);
  }

  std::vector<UINT8> Image;
};

// A block's length is its 24-byte header plus the data, rounded up to 32. The BIOS block gives
// 0x10018, rounded to 0x10020; the 20-byte INI text gives 44, rounded to 0x40; the empty EC block
// gives 0x20.
TEST_F (PackageTest, DeliveredLayoutIsFound)
{
  EngineImageLayout Layout;
  Layout.Blocks = {
    Block (kBios, Pattern (0x10000, 3)),
    Block (kIni, Bytes ("[Log_file]\r\nFlag=1\r\n")),
    Block (kEc, {}),
    Block (kBiosCer, Pattern (384, 9)),
  };
  ASSERT_EQ (Scan (Layout), EFI_SUCCESS);
  EXPECT_EQ (OffsetOf (PackageSlotBios), static_cast<long> (LastSectionOffset (Layout) + 0x40));
  EXPECT_EQ (g_sBiosImage->BlockLength, 0x10020u);
  EXPECT_EQ (g_pbyBiosImageData, reinterpret_cast<const UINT8 *> (g_sBiosImage) + 24);
  EXPECT_EQ (Payload (PackageSlotBios), std::string (reinterpret_cast<const char *> (Pattern (0x10000, 3).data ()), 0x10000));
  EXPECT_EQ (Payload (PackageSlotIni), "[Log_file]\r\nFlag=1\r\n");
  EXPECT_GE (OffsetOf (PackageSlotEc), 0);
  EXPECT_EQ (g_sEcImage->BlockLength, 0x20u);
  EXPECT_EQ (g_sEcImage->DataSize, 0u);
  // Absent optional blocks read as the dummy.
  for (auto Slot : { PackageSlotMe, PackageSlotOemId, PackageSlotPfatHeader, PackageSlotPfatCertificate }) {
    EXPECT_EQ (OffsetOf (Slot), -2) << Slot;
    EXPECT_EQ (g_sPackageBlock[Slot]->DataSize, 0u);
    EXPECT_EQ (std::string (g_sPackageBlock[Slot]->Signature, 16), std::string (16, ' '));
  }
  // The sum covers the three recognised blocks. The certificate block behind them belongs to no
  // slot and adds nothing.
  EXPECT_EQ (g_dwPackageLength, 0x10020u + 0x40u + 0x20u);
}

// The blocks are deliberately out of slot order, since a slot is chosen by signature and not by
// position.
TEST_F (PackageTest, EverySlotIsRecognised)
{
  EngineImageLayout Layout;
  Layout.Blocks = {
    Block (kPfatCer, Bytes ("cer")), Block (kOem, Pattern (16, 1)), Block (kMe, Pattern (100, 2)),
    Block (kBios, Pattern (64, 4)),  Block (kPfatHdr, Bytes ("hdr")), Block (kEc, Pattern (40, 5)),
    Block (kIni, Bytes ("x=1")),
  };
  ASSERT_EQ (Scan (Layout), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotPfatCertificate), "cer");
  EXPECT_EQ (Payload (PackageSlotPfatHeader), "hdr");
  EXPECT_EQ (Payload (PackageSlotOemId).size (), 16u);
  EXPECT_EQ (Payload (PackageSlotMe).size (), 100u);
  EXPECT_EQ (Payload (PackageSlotEc).size (), 40u);
  EXPECT_EQ (Payload (PackageSlotIni), "x=1");
  UINT32 Sum = 0;
  for (auto &B : Layout.Blocks) {
    // The same rounding as in the engine: "cer" needs 24 + 3 = 27 bytes and takes 32, while the
    // 100-byte ME block needs 124 and takes 128.
    Sum += static_cast<UINT32> ((24 + B.Data.size () + 31) / 32 * 32);
  }
  EXPECT_EQ (g_dwPackageLength, Sum);
}

struct MissingCase {
  std::vector<std::string> Present;
  const char *Trace;
};

// BIOS is tested before INI, so the case without any block names g_sBiosImage.
TEST_F (PackageTest, BiosAndIniBlocksAreRequired)
{
  const MissingCase Cases[] = {
    { { kIni, kEc }, "<=== InitialModuleVariable (g_sBiosImage is NULL)\r\n" },
    { { kBios, kMe }, "<=== InitialModuleVariable (g_sIniImage is NULL)\r\n" },
    { {}, "<=== InitialModuleVariable (g_sBiosImage is NULL)\r\n" },
  };
  World.WriteHostFile ("log.txt", "");
  SetLogLevel (2);
  SetLogFileName (u"\\log.txt", FALSE);
  ASSERT_TRUE (OpenLogFile (TRUE));
  for (const auto &C : Cases) {
    // The first and third cases expect the same trace. Without emptying the log, the third would
    // pass on the text left by the first.
    World.WriteHostFile ("log.txt", "");
    EngineImageLayout Layout;
    for (auto &S : C.Present) {
      Layout.Blocks.push_back (Block (S, Pattern (32, 1)));
    }
    EXPECT_EQ (Scan (Layout), EFI_UNSUPPORTED);
    EXPECT_NE (World.ReadHostFile ("log.txt").find (C.Trace), std::string::npos) << World.ReadHostFile ("log.txt");
  }
}

// A block is recognised only at offsets that are a multiple of eight. The INI block is complete
// but starts off that grid, so its slot stays null and the whole scan reports EFI_UNSUPPORTED.
TEST_F (PackageTest, ABlockOffTheEightByteGridIsNotFound)
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("a=1")) };
  Layout.Blocks[1].Misalign = true;
  EXPECT_EQ (Scan (Layout), EFI_UNSUPPORTED);
  EXPECT_EQ (g_sIniImage, nullptr);
}

// A later block with the same signature replaces the slot's pointer, so with duplicates the order
// in the image decides.
TEST_F (PackageTest, TheLastBlockOfASlotWins)
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("first")), Block (kIni, Bytes ("second")) };
  ASSERT_EQ (Scan (Layout), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotIni), "second");
}

// A recognised block is stepped over by its whole length, so its payload is not searched. If it
// were, the signature planted here would be a candidate for the INI slot.
TEST_F (PackageTest, SignaturesInsideAPayloadAreNotBlocks)
{
  // The BIOS payload carries an INI signature on the scan grid.
  std::vector<UINT8> Bios = Pattern (256, 1);
  std::memcpy (&Bios[40], kIni.data (), 16);       // block start + 24 + 40 = 8-aligned
  std::memset (&Bios[56], 0x20, 4);
  EngineImageLayout Layout;
  Layout.Blocks = { Block (kBios, Bios) };
  EXPECT_EQ (Scan (Layout), EFI_UNSUPPORTED);
  EXPECT_EQ (g_sIniImage, nullptr);
}

// After an unknown signature or a gap the scan moves on until it meets a block it knows. The INI
// block comes last, so it is found only if the unknown block, the 16-byte gap and the certificate
// have all been passed.
TEST_F (PackageTest, UnrecognisedDataIsSteppedOver)
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_SOMETHING_ELSE", Pattern (100, 1)), Block (kBios, Pattern (64, 2)),
                  Block (kBiosCer, Pattern (384, 3)), Block (kIni, Bytes ("k=v")) };
  Layout.Blocks[1].Gap = 16;
  ASSERT_EQ (Scan (Layout), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotIni), "k=v");
}

// In both length fields -1 keeps the value the builder computes. A BlockLength of -2 is a marker
// that the loop replaces with a length worked out from the image size.
struct MalformedCase {
  const char *Name;
  int64_t BlockLength;
  int64_t DataSize;
  bool IniFound;     // the INI block that follows the malformed one
};

// The damaged BIOS block sits between two INI blocks. If the scan stops there, the INI slot still
// holds "before"; if it goes on, "after" has replaced it. What was recorded ahead of the damage
// stays, but the status is EFI_UNSUPPORTED because the BIOS slot is empty.
TEST_F (PackageTest, MalformedBlocksStopTheScan)
{
  const MalformedCase Cases[] = {
    { "zero length", 0, -1, false },
    { "length past the image end", 0x7FFFFFFF, -1, false },
    { "length just past the image end", -2, -1, false },
    { "data longer than the block", 0x40, 0x100, false },
    { "length below the header", 8, 0, false },
    { "well formed", -1, -1, true },
  };
  for (const auto &C : Cases) {
    EngineImageLayout Layout;
    Layout.Blocks = { Block (kIni, Bytes ("before")), Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("after")) };
    Layout.Blocks[1].BlockLength = C.BlockLength;
    Layout.Blocks[1].DataSize    = C.DataSize;
    // The image is built once with normal lengths to learn its size. The BIOS block starts 0x40
    // bytes into the last section plus 32 for the first INI block (24 + 6, rounded up). The
    // remaining size plus 1 is the smallest length that no longer fits, so it tests the exact
    // bound.
    if (C.BlockLength == -2) {
      // Exactly one byte more than what is left of the image.
      EngineImageLayout Probe = Layout;
      Probe.Blocks[1].BlockLength = -1;
      auto Bytes0 = BuildEngineImage (Probe);
      size_t Start = LastSectionOffset (Layout) + 0x40 + 32;
      Layout.Blocks[1].BlockLength = static_cast<int64_t> (Bytes0.size () - Start + 1);
    }
    EFI_STATUS Status = Scan (Layout);
    EXPECT_EQ (Payload (PackageSlotIni), C.IniFound ? "after" : "before") << C.Name;
    EXPECT_EQ (Status == EFI_SUCCESS, C.IniFound) << C.Name;
    if (!C.IniFound) {
      EXPECT_EQ (g_sBiosImage, nullptr) << C.Name;   // the malformed block is not recorded
    }
  }
}

struct HeaderCase {
  const char *Name;
  bool BadPe;
  uint32_t Lfanew;
  uint16_t Sections;
};

// The header offsets come from the image itself and must be checked before they are followed. A
// refusal happens before a block is recorded, so the BIOS slot stays null.
TEST_F (PackageTest, UnreadableHeadersAreRefused)
{
  const HeaderCase Cases[] = {
    { "bad PE signature", true, 0, 3 },
    { "PE header beyond the image", false, 0x7FFFFFF0, 3 },
    { "PE header at the very end", false, 0x3FFF0, 3 },
  };
  for (const auto &C : Cases) {
    EngineImageLayout Layout;
    Layout.BadPeSignature = C.BadPe;
    Layout.LfanewOverride = C.Lfanew;
    Layout.Sections       = C.Sections;
    Layout.Blocks         = { Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("a")) };
    EXPECT_EQ (Scan (Layout), EFI_UNSUPPORTED) << C.Name;
    EXPECT_EQ (g_sBiosImage, nullptr) << C.Name;
  }
  // 16 bytes cannot hold even the 64-byte DOS header.
  std::vector<UINT8> Tiny (16, 0);
  EXPECT_EQ (ScanPackageBlocks (Tiny.data (), Tiny.size ()), EFI_UNSUPPORTED);
}

// The blocks move with the last section as the section count changes. With a count of 1, the first
// section is also the last.
TEST_F (PackageTest, OnlyTheLastSectionIsScanned)
{
  for (uint16_t Sections : { 1, 2, 5 }) {
    EngineImageLayout Layout;
    Layout.Sections = Sections;
    Layout.Blocks   = { Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("s")) };
    ASSERT_EQ (Scan (Layout), EFI_SUCCESS) << Sections;
    EXPECT_EQ (OffsetOf (PackageSlotBios), static_cast<long> (LastSectionOffset (Layout) + 0x40));
  }
}

// Takes the image from the handle's loaded-image record instead of a buffer. The second call uses
// a handle without one and fails; it also clears the slot filled by the first call, so no pointer
// to the earlier image remains.
TEST_F (PackageTest, LoadedImageOfTheEngine)
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block (kBios, Pattern (64, 1)), Block (kIni, Bytes ("via image")) };
  EFI_HANDLE Engine = World.AddEngineImage (BuildEngineImage (Layout));
  ASSERT_EQ (InitialModuleVariable (Engine), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotIni), "via image");
  EXPECT_EQ (InitialModuleVariable (World.NewHandle ()), EFI_UNSUPPORTED);
  EXPECT_EQ (g_sIniImage, nullptr);
}

TEST_F (PackageTest, TheLoadedLastSectionIsScanned)
{
  // Zero-filled data before the last section moves it in memory, away from
  // its file offset: the loaded image is scanned where the loader put it.
  EngineImageLayout Layout;
  Layout.BssBeforeLast = 0x48000;
  Layout.Blocks        = { Block (kBios, Pattern (4096, 1)), Block (kIni, Bytes ("loaded")) };
  // Loaded has to stay alive until the last check, because the slots point into it.
  std::vector<UINT8> Loaded = LoadPeImage (BuildEngineImage (Layout));
  ASSERT_EQ (ScanPackageBlocks (Loaded.data (), Loaded.size ()), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotIni), "loaded");
  // The block lies beyond the 0x48000 bytes of zero-filled data, which take up room in memory but
  // not in the file.
  EXPECT_GT (reinterpret_cast<const UINT8 *> (g_sBiosImage) - Loaded.data (), 0x48000);
}

TEST_F (PackageTest, DeliveredEngineImageCarriesItsPackage)
{
  // The engine's own PE32+ image, packaged as the packaging tool does and
  // placed in memory as the loader does.
  std::ifstream In (FIRMWARE_X64_ENGINE_IMAGE, std::ios::binary);
  // The target image is a separate build product, so its absence skips the test instead of failing
  // it.
  if (!In) {
    GTEST_SKIP () << "no target image at " << FIRMWARE_X64_ENGINE_IMAGE;
  }
  std::vector<UINT8> File ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  ASSERT_GT (File.size (), 0x400u);
  // The image carries its secure-flash method marker and the "$QSB38" block.
  UINT32 Offset = 0;
  ASSERT_TRUE (FindEfiDriverMarker (File.data (), File.size (), &Offset, nullptr));
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (&File[Offset]), 14), "I#EFI#DRV_1.2d");
  EXPECT_TRUE (FindPattern (File.data (), File.size (), "$QSB38", 6, &Offset));
  std::vector<PackageBlockLayout> Blocks = { Block (kBios, Pattern (0x20000, 7)), Block (kIni, Bytes ("[UI]\r\nSilent=0\r\n")),
                                           Block (kEc, {}), Block (kBiosCer, Pattern (384, 8)) };
  // Packaging works on the file layout and loading on the result, so the order cannot be swapped.
  std::vector<UINT8> Loaded = LoadPeImage (PackageIntoPeImage (File, Blocks));
  ASSERT_EQ (ScanPackageBlocks (Loaded.data (), Loaded.size ()), EFI_SUCCESS);
  EXPECT_EQ (Payload (PackageSlotIni), "[UI]\r\nSilent=0\r\n");
  EXPECT_EQ (g_sBiosImage->DataSize, 0x20000u);
  EXPECT_EQ (g_sEcImage->BlockLength, 0x20u);
  // Same rounding as for the built images: 0x20018 becomes 0x20020, the 16-byte INI text takes
  // 0x40 and the empty EC block 0x20. The certificate is again left out.
  EXPECT_EQ (g_dwPackageLength, 0x20020u + 0x40u + 0x20u);
}

// GetPackageSignature fills exactly 16 bytes and adds no terminator, so the strings are built with
// an explicit length. The second call overwrites the first result completely.
TEST_F (PackageTest, SignaturesAreBuiltAtRunTime)
{
  CHAR8 Signature[16];
  GetPackageSignature (PackageSlotBios, Signature);
  EXPECT_EQ (std::string (Signature, 16), kBios);
  GetPackageSignature (PackageSlotPfatCertificate, Signature);
  EXPECT_EQ (std::string (Signature, 16), kPfatCer);
}

}  // namespace
