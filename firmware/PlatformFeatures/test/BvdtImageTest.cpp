// BVDT read back from whole flash images made by the image builder with the
// BVDT filler, for both board variants, including a damaged table.
#include <gtest/gtest.h>

#include <Library/BvdtLib.h>

#include "BvdtFiller.h"

#include <cstring>
#include <string>

namespace {

bvdt::Fields ModelFields (int Variant)
{
  bvdt::Fields Fields;
  Fields.BuildDate   = { 2026, 12, 1 };
  Fields.BuildTime   = { 7, 30, 0 };
  Fields.BiosVersion = "placeholder";
  Fields.ProductName = Variant == 1 ? "Rizovuzozad-1U" : "Rizovuzozad-2U";
  Fields.CcbVersion  = "5.3.1";
  Fields.ReleaseDate = bvdt::Date{ 2026, 12, 15 };
  bvdt::Esrt Esrt;
  Esrt.FirmwareVersion = 0x00020000u + (uint32_t)Variant;
  Esrt.FirmwareClass.fill ((uint8_t)(0x40 + Variant));
  Fields.EsrtInfo = Esrt;
  return Fields;
}

std::u16string ReadField (const uint8_t *Table, size_t Size, INT32 Type, EFI_STATUS *Status)
{
  CHAR16 Buffer[64];
  UINTN  Length = 64;
  *Status = BvdtReadFieldFromTable (Table, Size, Type, &Length, Buffer);
  return *Status == EFI_SUCCESS ? std::u16string (Buffer) : std::u16string ();
}

class BvdtImageTest : public ::testing::TestWithParam<int> {};

TEST_P (BvdtImageTest, TableInTheBuiltImageReadsBack)
{
  const int                     Variant = GetParam ();
  imagebuilder::FillerRegistry  Fillers;
  bvdt::AddBvdtFiller (Fillers, ModelFields (Variant));
  imagebuilder::BuildOptions    Options;
  Options.variant     = Variant;
  Options.versionText = Variant == 1 ? "R1.02.0003" : "R2.00.0117";
  const auto Image    = imagebuilder::BuildBoardImage (Options, Fillers);

  const auto &Layout = imagebuilder::BoardLayoutFor (Variant);
  const auto &Area   = Layout.Get (imagebuilder::area::kBvdt);
  if (Variant == 1) {
    EXPECT_EQ (Area.base, BVDT_V1_ADDRESS);   // the address the first variant reads
  }
  const uint8_t *Table = Image.data () + Layout.OffsetOf (Area.base);

  EFI_STATUS Status;
  EXPECT_EQ (ReadField (Table, Area.size, BvdtBiosVersion, &Status), std::u16string (Options.versionText.begin (), Options.versionText.end ()));
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (ReadField (Table, Area.size, BvdtProductName, &Status), Variant == 1 ? u"Rizovuzozad-1U" : u"Rizovuzozad-2U");
  EXPECT_EQ (ReadField (Table, Area.size, BvdtBuildDate, &Status), u"12/01/2026");
  EXPECT_EQ (ReadField (Table, Area.size, BvdtBuildTime, &Status), u"07:30:00");
  EXPECT_EQ (ReadField (Table, Area.size, BvdtReleaseDate, &Status), u"12/15/2026");
  EFI_GUID Class;
  UINT32   Version = 0;
  ASSERT_EQ (BvdtGetEsrtInfoFromTable (Table, Area.size, &Class, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x00020000u + (uint32_t)Variant);

  // Damage the table in a copy of the image: signature gone, then the tag
  // area overwritten with an unterminated run up to the end of the table.
  auto Damaged = Image;
  uint8_t *Copy = Damaged.data () + Layout.OffsetOf (Area.base);
  Copy[0] = 0xFF;
  ReadField (Copy, Area.size, BvdtBiosVersion, &Status);
  EXPECT_EQ (Status, EFI_NOT_FOUND);
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Copy, Area.size, &Class, &Version), EFI_NOT_FOUND);

  // The tag area overwritten, end marker included: the table is not whole
  // and no field of it is read.
  Copy[0] = '$';
  std::memset (Copy + 347, 'A', 512 - 347);
  ReadField (Copy, Area.size, BvdtReleaseDate, &Status);
  EXPECT_EQ (Status, EFI_NOT_FOUND);
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Copy, Area.size, &Class, &Version), EFI_NOT_FOUND);
  ReadField (Copy, Area.size, BvdtProductName, &Status);
  EXPECT_EQ (Status, EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P (BothVariants, BvdtImageTest, ::testing::Values (1, 2));

} // namespace
