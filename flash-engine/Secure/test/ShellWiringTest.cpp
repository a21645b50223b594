// The shell run with the pieces of this folder in it: RBU images verified
// and unwrapped, the image's region table loaded for the -pi query and for
// UseBvdtRomMap in place of the BIOS's 12h map.
#include "SecureFixture.h"

namespace secure_test {

class ShellWiringTest : public SecureTest {
 protected:
  // The version table's block of Image gets a region table: the top block
  // private, and a type-3 area in block 1.
  void AddRegionTable (std::vector<uint8_t> &Image)
  {
    uint8_t *Bvdt = Image.data () + 2 * kBlock;
    std::memcpy (Bvdt + 0x60, "$ZAPCI", 6);
    uint8_t *Row = Bvdt + 0x66;
    Row[0] = 0xFE; Put32 (Row + 1, kBase + 3 * kBlock); Put32 (Row + 5, kBlock); Row[9] = 0;
    Row += 10;
    Row[0] = 3; Put32 (Row + 1, kBase + kBlock); Put32 (Row + 5, kBlock); Row[9] = 0;
    Row[10] = 0xFF;
    std::memcpy (Bvdt + 0x90, "$ENDOFBVDT", 10);
  }
  EFI_STATUS Query (const std::vector<uint8_t> &Image)
  {
    World.WriteHostFile ("new.rom", std::string (Image.begin (), Image.end ()));
    // The image is read from the tool's own volume.
    World.WriteHostFile ("FlashTool.efi", "MZ");
    SetImageHandle (World.AddToolImage (u"\\FlashTool.efi"));
    std::u16string Name = u"\\new.rom";
    return AppCmdQuery (Name.data ());
  }
};

// (An intact RBU image is flashed on the board: its BIOS comes in 512 KiB
// units, more than this fixture's flash part.)

TEST_F (ShellWiringTest, DamagedRbuImageIsRefusedBeforeAnyWrite)
{
  auto Image = MakeRbuImage (MakeImage ("KORVEL-S1", "2.00"), 0x20, 0x40);
  Image[0x100] ^= 0x01;
  auto Before = Flash;
  EXPECT_EQ (WriteCommand (Image), EFI_UNSUPPORTED);
  EXPECT_TRUE (Traced ("RunShellUpdate (RBU image check fail)"));
  EXPECT_TRUE (Flash == Before);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_TRUE (Shows ("RBU image checksum fail!\r\n"));
}

TEST_F (ShellWiringTest, ImageRegionTableAnswersTheQuery)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  AddRegionTable (Image);
  g_sFunctionalSwitch.QueryBvdtMap = 1;
  EXPECT_EQ (Query (Image), EFI_SUCCESS) << Screen ();
  // Both rows of the fixed table, in the table's order, with their types.
  EXPECT_TRUE (Shows ("        BVDT Protect/Private Region MAP\r\n"
                      "  TYPE: fe  DESP:       Private  Addrss: ffff0000  Size:    10000 \r\n"
                      "  TYPE:  3  DESP:           DXE  Addrss: fffd0000  Size:    10000 \r\n")) << Screen ();
  EXPECT_TRUE (Traced ("RunShellUpdate (Process query command success)"));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
}

TEST_F (ShellWiringTest, QueryOfAnImageWithoutATableFails)
{
  g_sFunctionalSwitch.QueryBvdtMap = 1;
  EXPECT_EQ (Query (MakeImage ("KORVEL-S1", "2.00")), EFI_UNSUPPORTED);
  EXPECT_TRUE (Shows ("Error: Get BVDT ROM map failed\r\n")) << Screen ();
  EXPECT_TRUE (Traced ("RunShellUpdate (Get BVDT ROM map filed)"));
}

TEST_F (ShellWiringTest, ImageRegionTableReplacesTheBiosRomMap)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  AddRegionTable (Image);
  g_sFunctionalSwitch.UseBvdtRomMap = 1;
  auto Before = Flash;
  ASSERT_EQ (WriteCommand (Image), EFI_SUCCESS) << Screen ();
  EXPECT_TRUE (Traced ("GetPlatformRomMapBvdt"));
  // Blocks 1 and 3 are kept by the image's table; the BIOS's OEM area in
  // block 0 is not (its map was not asked).
  EXPECT_TRUE (std::equal (Flash.begin (), Flash.begin () + kBlock, Image.begin ()));
  EXPECT_TRUE (std::equal (Flash.begin () + kBlock, Flash.begin () + 2 * kBlock, Before.begin () + kBlock));
  EXPECT_TRUE (std::equal (Flash.begin () + 2 * kBlock, Flash.begin () + 3 * kBlock, Image.begin () + 2 * kBlock));
  EXPECT_TRUE (std::equal (Flash.begin () + 3 * kBlock, Flash.end (), Before.begin () + 3 * kBlock));
}

}  // namespace secure_test
