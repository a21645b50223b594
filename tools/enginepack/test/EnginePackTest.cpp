// Engine image and front-end package layouts, and the command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <string>

#include "EnginePack.h"

namespace enginepack {
namespace {

// Copying with memcpy allows any offset, aligned or not. The value is read in host byte order, so
// the checks expect a little-endian host.
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
uint16_t Get16(const Bytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
// No terminating zero is added, so block sizes equal the string's length.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Raw offset of the last section of a PE image.
size_t LastSection(const Bytes& image) {
  // The DOS header holds the offset of the PE signature at 3Ch.
  const uint32_t pe = Get32(image, 0x3C);
  EXPECT_EQ(std::memcmp(&image[pe], "PE\0\0", 4), 0);
  const uint16_t sections = Get16(image, pe + 6);
  const uint16_t optional = Get16(image, pe + 20);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size varies between PE32 and PE32+ and so is read from the file.
  const size_t table = pe + 24 + optional;
  // Section headers are 40 bytes each, and the raw data offset is at byte 20 of a header. With
  // three sections the last header starts at table + 80.
  return Get32(image, table + (sections - 1) * 40 + 20);
}

TEST(EnginePack, EngineImageCarriesTheBlocksInItsLastSection) {
  struct Case {
    const char* signature;
    // A pointer to member lets one loop set and check every optional block.
    std::optional<Bytes> EnginePackage::*member;
  };
  EnginePackage package;
  package.bios = Bytes(0x3000, 0xB1);
  const std::vector<Case> optional = {{"$_QFLASH_INI_IMG", &EnginePackage::ini},
                                      {"$_QFLASH_EC_IMG_", &EnginePackage::ec},
                                      {"$_QFLASH_ME_IMG_", &EnginePackage::me},
                                      {"$_QFLASH_OEM_ID_", &EnginePackage::oem_id},
                                      {"$_QFLASH_BIOSCER", &EnginePackage::bios_certificate},
                                      {"$_PFAT_HDR_IMG__", &EnginePackage::pfat_header},
                                      {"$_PFAT_CER_IMG__", &EnginePackage::pfat_certificate}};
  // Each optional block alone, then all of them.
  for (size_t n = 0; n <= optional.size(); ++n) {
    // Each round starts again from the package with only a BIOS. Rounds 0 to 6 add one block each;
    // round 7, where n equals the table size, adds all seven.
    EnginePackage p = package;
    for (size_t i = 0; i < optional.size(); ++i) {
      if (i == n || n == optional.size()) p.*(optional[i].member) = Text(std::string("data of ") + optional[i].signature);
    }
    const Bytes image = BuildEngineImage(p);
    const size_t last = LastSection(image);
    const size_t bios = FindSignature(image, "$_QFLASH_BIOSIMG");
    ASSERT_NE(bios, std::string::npos);
    EXPECT_GE(bios, last);
    // The checks below read a block as a 16-byte signature, a 32-bit value at 16 that must be a
    // multiple of 32, the data size at 20 and the data from 24.
    EXPECT_EQ(bios % 8, 0u);
    EXPECT_EQ(Get32(image, bios + 20), 0x3000u);
    EXPECT_EQ(Get32(image, bios + 16) % 32, 0u);
    EXPECT_EQ(image[bios + 24], 0xB1);
    for (size_t i = 0; i < optional.size(); ++i) {
      // The data repeats the signature text, but the first match is still the block itself,
      // because its header comes before its data.
      const size_t at = FindSignature(image, optional[i].signature);
      const bool wanted = i == n || n == optional.size();
      // Checked both ways: a block that was not asked for must be absent, not merely empty.
      EXPECT_EQ(at != std::string::npos, wanted) << optional[i].signature;
      if (at != std::string::npos && wanted) {
        const std::string data = std::string("data of ") + optional[i].signature;
        EXPECT_GT(at, bios);
        EXPECT_EQ(Get32(image, at + 20), data.size());
        EXPECT_EQ(std::memcmp(&image[at + 24], data.data(), data.size()), 0);
      }
    }
  }
  // A default package has an empty BIOS, the one block that is required.
  EXPECT_THROW(BuildEngineImage(EnginePackage{}), std::invalid_argument);
}

TEST(EnginePack, BlocksGoIntoABuiltEngineFileAndShowInItsLoadedView) {
  EnginePackage p;
  p.bios = Bytes(0x1800, 0xB2);
  p.ini = Text("[UI]\r\n");
  EnginePackage plain = p;
  // The 16-byte BIOS differs in size from the 1800h one, so the size check below shows which block
  // was found.
  plain.bios = Bytes(16, 1);
  plain.ini.reset();
  const Bytes built = BuildEngineImage(plain);  // stands for a compiled engine file
  const Bytes file = PackageEngineFile(built, p);
  // The built file's own block comes first; the packaged one follows it.
  const size_t own = FindSignature(file, "$_QFLASH_BIOSIMG");
  ASSERT_NE(own, std::string::npos);
  // Starting one byte past the first match skips the built file's own block.
  const size_t bios = FindSignature(file, "$_QFLASH_BIOSIMG", own + 1);
  ASSERT_NE(bios, std::string::npos);
  EXPECT_EQ(Get32(file, bios + 20), 0x1800u);
  // Looks at the sections at their load addresses, to show that the appended blocks are also
  // present in memory and not just in the raw file.
  const Bytes loaded = LoadedView(file);
  EXPECT_NE(FindSignature(loaded, "$_QFLASH_INI_IMG"), std::string::npos);
  EXPECT_THROW(PackageEngineFile(built, EnginePackage{}), std::invalid_argument);
}

TEST(EnginePack, FrontEndPackageBlocks) {
  FrontEndPackage p;
  p.rom = Bytes(0x1000, 0x5C);
  p.options = "-all -rb";
  p.restrict_arguments = true;
  p.allowed_arguments = "-all -rb /n";
  // The two bytes cover both cases of the rotation: one with the top bit clear and one where it
  // wraps round.
  p.ini = Bytes{'A', 0x82};
  p.main_file_name = "main.bin";
  p.extra_roms = {{"second.bin", Bytes(16, 2)}, {"third.bin", Bytes(8, 3)}};
  p.resources = {{"FwUpdLcl.efi", Text("tool")}};
  const Bytes file = BuildFrontEndPackage(p);
  EXPECT_EQ(file[0], 'M');
  const size_t rom = FindSignature(file, "$ROM_PACK");
  ASSERT_NE(rom, std::string::npos);
  EXPECT_EQ(Get32(file, rom + 9), 322u);
  EXPECT_EQ(Get32(file, rom + 13), 0x1000u);
  // A string comparison works here because the rest of the field is zero.
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[rom + 17]), "-all -rb");
  EXPECT_EQ(file[rom + 65], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[rom + 66]), "-all -rb /n");
  EXPECT_EQ(file[rom + 322], 0x5C);
  const size_t ini = FindSignature(file, "$INI_PACK");
  ASSERT_NE(ini, std::string::npos);
  const uint32_t off = Get32(file, ini + 9);
  EXPECT_EQ(Get32(file, ini + 13), 2u);
  // The data is reached through the head size stored in the block, as a reader would do, so that
  // field is tested too.
  EXPECT_EQ(file[ini + off], 0x82);      // 'A' rotated left
  EXPECT_EQ(file[ini + off + 1], 0x05);  // 82h rotated left
  const size_t ext = FindSignature(file, "$EXT_PACK");
  ASSERT_NE(ext, std::string::npos);
  // One main image and two extra ROMs.
  EXPECT_EQ(file[ext + 13], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[ext + 14]), "main.bin");
  for (int nn : {1, 2}) {
    // Nine signature characters and the terminating zero.
    char sig[10];
    std::snprintf(sig, sizeof sig, "$ROM_P%02d_", nn);
    const size_t at = FindSignature(file, sig);
    ASSERT_NE(at, std::string::npos) << sig;
    const auto& f = p.extra_roms[nn - 1];
    EXPECT_STREQ(reinterpret_cast<const char*>(&file[at + 17]), f.name.c_str());
    EXPECT_EQ(Get32(file, at + 13), f.data.size());
    // The stored head size leads past the name to the data: 28 for "second.bin", 27 for
    // "third.bin".
    EXPECT_EQ(file[at + Get32(file, at + 9)], f.data[0]);
  }
  const size_t res = FindSignature(file, "$EXT_RESRC");
  ASSERT_NE(res, std::string::npos);
  EXPECT_EQ(Get16(file, res + 10), 0x55AA);
  EXPECT_EQ(Get32(file, res + 12), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[res + 16]), "FwUpdLcl.efi");
  EXPECT_EQ(std::memcmp(&file[res + 64], "tool", 4), 0);
}

TEST(EnginePack, FieldsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, which keeps the table
    // simple.
    void (*change)(FrontEndPackage&);
  };
  // The length and count cases sit exactly one past what fits: 48 characters in a 48-byte field,
  // 256 in a 256-byte field, and 99 ROMs where 98 are allowed.
  const Case cases[] = {
      {"no rom", [](FrontEndPackage& p) { p.rom.clear(); }},
      {"options", [](FrontEndPackage& p) { p.options = std::string(48, 'x'); }},
      {"allowed", [](FrontEndPackage& p) { p.allowed_arguments = std::string(256, 'x'); }},
      {"resource name", [](FrontEndPackage& p) { p.resources = {{std::string(48, 'n'), {}}}; }},
      {"too many roms", [](FrontEndPackage& p) { p.extra_roms.resize(99); }},
  };
  for (const Case& c : cases) {
    FrontEndPackage p;
    // Each case starts from a package that would build, so only its own change can cause the
    // exception.
    p.rom = Bytes(16, 1);
    c.change(p);
    EXPECT_THROW(BuildFrontEndPackage(p), std::invalid_argument) << c.name;
  }
}

TEST(EnginePackCommand, WritesTheSameImageAsTheLibraryAndFailsClearly) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("enginepack_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WriteFile((dir / "bios.bin").string(), Bytes(0x2000, 0x42));
  WriteFile((dir / "platform.ini").string(), Text("[UI]\r\n"));
  // ENGINEPACK_BIN has to be defined by the build as the path of the command.
  const std::string bin = ENGINEPACK_BIN;
  const std::string out = (dir / "engine.efi").string();
  EXPECT_EQ(std::system((bin + " engine --bios " + (dir / "bios.bin").string() + " --ini " + (dir / "platform.ini").string() +
                         " -o " + out + " > /dev/null").c_str()), 0);
  EnginePackage p;
  p.bios = Bytes(0x2000, 0x42);
  p.ini = Text("[UI]\r\n");
  // The command defaults to qFlashSec, for which ForEngine adds nothing, so the output must match
  // the library's byte for byte.
  EXPECT_EQ(ReadFile(out), BuildEngineImage(p));
  // A missing input file, an unknown option, no output.
  EXPECT_NE(std::system((bin + " engine --bios " + (dir / "none.bin").string() + " -o " + out + " 2> /dev/null").c_str()), 0);
  // The dummy value x matters: without a value the command would stop at its "needs a value" check
  // before looking at the option's name.
  EXPECT_NE(std::system((bin + " engine --bogus x -o " + out + " 2> /dev/null").c_str()), 0);
  EXPECT_NE(std::system((bin + " frontend --rom " + (dir / "bios.bin").string() + " 2> /dev/null").c_str()), 0);
  EXPECT_EQ(std::system((bin + " frontend --rom " + (dir / "bios.bin").string() + " --resource tool.efi=" +
                         (dir / "platform.ini").string() + " -o " + (dir / "fe.efi").string() + " > /dev/null").c_str()), 0);
  EXPECT_NE(FindSignature(ReadFile((dir / "fe.efi").string()), "$EXT_RESRC"), std::string::npos);
  // The earlier engine's package carries the settings and EC blocks it
  // requires, empty when not given; an unknown engine is refused.
  EXPECT_EQ(std::system((bin + " engine --engine qFlash --bios " + (dir / "bios.bin").string() + " -o " + out + " > /dev/null").c_str()), 0);
  const Bytes earlier = ReadFile(out);
  const size_t ec = FindSignature(earlier, "$_QFLASH_EC_IMG_");
  ASSERT_NE(ec, std::string::npos);
  // The block is present with size zero, which differs from having no block at all.
  EXPECT_EQ(Get32(earlier, ec + 20), 0u);
  const size_t ini = FindSignature(earlier, "$_QFLASH_INI_IMG");
  ASSERT_NE(ini, std::string::npos);
  EXPECT_EQ(Get32(earlier, ini + 20), 0u);
  // ForEngine throws on the name, and the command turns the exception into exit status 1.
  EXPECT_NE(std::system((bin + " engine --engine qFlashX --bios " + (dir / "bios.bin").string() + " -o " + out + " 2> /dev/null").c_str()), 0);
  std::filesystem::remove_all(dir);
}

TEST(EnginePack, TheEarlierEngineGetsItsRequiredBlocks) {
  EnginePackage p;
  p.bios = Bytes(16, 1);
  p.ec = Bytes(8, 2);
  const EnginePackage earlier = ForEngine("qFlash", p);
  // Must stop the test on failure, since the next lines dereference both optionals.
  ASSERT_TRUE(earlier.ini && earlier.ec);
  EXPECT_TRUE(earlier.ini->empty());
  // A block the caller supplied is kept, not replaced by an empty one.
  EXPECT_EQ(*earlier.ec, Bytes(8, 2));
  // The current engine's package passes through unchanged, so the missing settings stay missing.
  EXPECT_FALSE(ForEngine("qFlashSec", p).ini);
  EXPECT_THROW(ForEngine("other", p), std::invalid_argument);
}

}  // namespace
}  // namespace enginepack
