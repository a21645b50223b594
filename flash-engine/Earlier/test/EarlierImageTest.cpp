// The delivered qFlash images of both variants: the PE32+ target image,
// packed as enginepack packs it for this engine (BIOS, settings and an
// empty EC block), shows its blocks to the engine's own scan once loaded;
// the image holds no "$"-form of the package reader's signatures; and the
// host image loads and installs the 33-member table.
#include "EarlierFixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "EnginePack.h"

namespace zapci_test {
namespace {

std::vector<uint8_t> ReadAll (const std::string &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
}

class EarlierImageTest : public EarlierTest, public ::testing::WithParamInterface<int> {};

TEST_P (EarlierImageTest, PackedTargetImageShowsItsBlocksToTheEnginesScan)
{
  const std::string Path = std::string (FIRMWARE_IMAGE_ROOT) + "/x64/v" + std::to_string (GetParam ()) + "/qFlash.efi";
  const auto File        = ReadAll (Path);
  if (File.empty ()) {
    GTEST_SKIP () << "no target image at " << Path;
  }
  // PE32+ for x64.
  UINT32 Pe;
  std::memcpy (&Pe, &File[0x3C], 4);
  ASSERT_EQ (std::memcmp (&File[Pe], "PE\0\0", 4), 0);
  EXPECT_EQ (File[Pe + 4] | (File[Pe + 5] << 8), 0x8664);
  EXPECT_EQ (File[Pe + 24] | (File[Pe + 25] << 8), 0x20B);
  for (const char *Sign : { "$ROM_PACK", "$EXT_PACK", "$ROM_P01_" }) {
    EXPECT_EQ (enginepack::FindSignature (File, Sign), std::string::npos) << Sign;
  }

  enginepack::EnginePackage Package;
  Package.bios = engine_test::Pattern (0x10000, 3);
  const std::string Ini = "[UI]\r\nSummarizeDisplay=1\r\n";
  Package.ini = std::vector<uint8_t> (Ini.begin (), Ini.end ());
  const auto Loaded = enginepack::LoadedView (enginepack::PackageEngineFile (File, enginepack::ForEngine ("qFlash", Package)));
  ASSERT_EQ (ScanPackageBlocks (Loaded.data (), Loaded.size ()), EFI_SUCCESS);
  ASSERT_NE (g_sBiosImage, nullptr);
  EXPECT_EQ (g_sBiosImage->DataSize, 0x10000u);
  UINT32 Size = 0;
  const UINT8 *Data = GetPackageData (PackageSlotIni, &Size);
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (Data), Size), Ini);
  // The EC block is there (the engine refuses to load without it), empty.
  EXPECT_NE (g_sEcImage, &gEmptyPackageBlock);
  EXPECT_EQ (g_sEcImage->DataSize, 0u);
}

TEST_P (EarlierImageTest, HostImageInstallsTheTable)
{
  const std::string Path = std::string (FIRMWARE_IMAGE_ROOT) + "/host/v" + std::to_string (GetParam ()) + "/qFlash.so";
  const std::string Copy = World.Root.string () + "/qFlash-copy.so";
  std::filesystem::copy_file (Path, Copy, std::filesystem::copy_options::overwrite_existing);
  void *Handle = dlopen (Copy.c_str (), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE (Handle, nullptr) << dlerror ();
  auto Attach = reinterpret_cast<void (*) (const HOST_BRIDGE *)> (dlsym (Handle, "HostImageAttach"));
  auto Entry  = reinterpret_cast<EFI_STATUS (*) (EFI_HANDLE, EFI_SYSTEM_TABLE *)> (dlsym (Handle, "_ModuleEntryPoint"));
  ASSERT_NE (Attach, nullptr);
  ASSERT_NE (Entry, nullptr);
  Attach (&World.Bridge);
  EFI_HANDLE Engine = World.AddEngineImage (EngineImage ());
  ASSERT_EQ (Entry (Engine, &World.SystemTable), EFI_SUCCESS);
  auto *Table = static_cast<EARLIER_FLASH_ENGINE_PROTOCOL *> (World.Find (Engine, gFlashEngineProtocolGuid));
  ASSERT_NE (Table, nullptr);
  // The image's own table, not this program's.
  EXPECT_NE (Table, &gEarlierFlashEngineProtocol);
  EXPECT_EQ (Table->End, nullptr);
  EXPECT_NE (Table->GetFunctionByName (u"SetApplicationName"), nullptr);
  CHAR16 Title[256] = {}, Version[256] = {}, Build[256] = {};
  Table->GetEfrOderuHeader (Title, Version, Build);
  EXPECT_EQ (Narrow (Version), "Version 100.00.06");
  EXPECT_EQ (World.LoadedImage (Engine)->Unload (Engine), EFI_SUCCESS);
  EXPECT_EQ (World.Find (Engine, gFlashEngineProtocolGuid), nullptr);
  dlclose (Handle);
}

INSTANTIATE_TEST_SUITE_P (Earlier, EarlierImageTest, ::testing::Values (1, 2),
                          [] (const auto &Info) { return "Variant" + std::to_string (Info.param); });

}  // namespace
}  // namespace zapci_test
