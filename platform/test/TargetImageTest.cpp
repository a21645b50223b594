// Checks the PE headers of the target images the build made, and that the
// images are the release build that ships (no assertion texts inside).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct PeFacts {
  uint16_t Machine     = 0;
  uint16_t Magic       = 0;
  uint16_t Subsystem   = 0;
  uint32_t EntryPoint  = 0;
  bool     HasRelocs   = false;
  bool     RelocsStripped = false;   // must be loaded at its preferred base
};

template <typename T>
T Read (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  T  Value{};
  if (Offset + sizeof (T) > Bytes.size ()) {
    throw std::runtime_error ("truncated PE image");
  }
  std::memcpy (&Value, Bytes.data () + Offset, sizeof (T));
  return Value;
}

std::vector<uint8_t> ReadFile (const std::string &Path)
{
  std::ifstream  File (Path, std::ios::binary);
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (File)), std::istreambuf_iterator<char> ());
}

PeFacts Inspect (const std::string &Path)
{
  const std::vector<uint8_t>  Bytes = ReadFile (Path);
  if (Bytes.size () < 0x40 || Bytes[0] != 'M' || Bytes[1] != 'Z') {
    throw std::runtime_error (Path + ": no DOS header");
  }
  const uint32_t  Pe = Read<uint32_t> (Bytes, 0x3C);
  if (Read<uint32_t> (Bytes, Pe) != 0x00004550) {
    throw std::runtime_error (Path + ": no PE signature");
  }
  PeFacts         Facts;
  const size_t    Optional = Pe + 4 + 20;
  Facts.Machine    = Read<uint16_t> (Bytes, Pe + 4);
  Facts.RelocsStripped = (Read<uint16_t> (Bytes, Pe + 4 + 18) & 0x0001) != 0;
  Facts.Magic      = Read<uint16_t> (Bytes, Optional);
  Facts.EntryPoint = Read<uint32_t> (Bytes, Optional + 16);
  Facts.Subsystem  = Read<uint16_t> (Bytes, Optional + 68);
  // Data directory 5 (base relocations): PE32 directories start at 96, PE32+ at 112.
  const size_t    Directories = Optional + ((Facts.Magic == 0x20B) ? 112 : 96);
  Facts.HasRelocs  = Read<uint32_t> (Bytes, Directories + 5 * 8 + 4) != 0;
  return Facts;
}

struct ImageCase {
  const char *Path;         // below the image directory
  uint16_t   Machine;
  uint16_t   Magic;
  uint16_t   Subsystem;
};

constexpr uint16_t kI386  = 0x014C;
constexpr uint16_t kAmd64 = 0x8664;
constexpr uint16_t kPe32  = 0x010B;
constexpr uint16_t kPe32p = 0x020B;
constexpr uint16_t kApplication = 10, kBootServiceDriver = 11, kRuntimeDriver = 12;

class TargetImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P (TargetImage, HeaderNamesMachineFormatAndSubsystem)
{
  const ImageCase  &Case  = GetParam ();
  const PeFacts    Facts  = Inspect (std::string (FIRMWARE_IMAGE_DIR) + "/" + Case.Path);
  EXPECT_EQ (Facts.Machine, Case.Machine);
  EXPECT_EQ (Facts.Magic, Case.Magic);
  EXPECT_EQ (Facts.Subsystem, Case.Subsystem);
  EXPECT_NE (Facts.EntryPoint, 0u);
  // Firmware images are loaded anywhere. 32-bit code addresses its data
  // absolutely, so it always carries base relocations; a 64-bit image whose
  // code is all RIP-relative may have none to carry.
  EXPECT_FALSE (Facts.RelocsStripped) << "firmware images are loaded anywhere";
  if (Case.Machine == kI386) {
    EXPECT_TRUE (Facts.HasRelocs) << "firmware images are loaded anywhere: they need base relocations";
  }
}

INSTANTIATE_TEST_SUITE_P (
  Sample, TargetImage,
  ::testing::Values (
    ImageCase{ "ia32/v1/SamplePei.efi", kI386, kPe32, kBootServiceDriver },
    ImageCase{ "ia32/v2/SamplePei.efi", kI386, kPe32, kBootServiceDriver },
    ImageCase{ "x64/v1/SampleDxe.efi", kAmd64, kPe32p, kBootServiceDriver },
    ImageCase{ "x64/v2/SampleDxe.efi", kAmd64, kPe32p, kBootServiceDriver },
    ImageCase{ "x64/v1/SampleRuntimeDxe.efi", kAmd64, kPe32p, kRuntimeDriver },
    ImageCase{ "x64/v2/SampleRuntimeDxe.efi", kAmd64, kPe32p, kRuntimeDriver },
    ImageCase{ "x64/v1/SampleApp.efi", kAmd64, kPe32p, kApplication },
    ImageCase{ "x64/v2/SampleApp.efi", kAmd64, kPe32p, kApplication }));

// A debug image names the source file of every assertion and carries the
// assertion's format; the release images that ship carry neither.
TEST (TargetImages, ShippedImagesAreReleaseBuilds)
{
  const std::string  Markers[] = { std::string (".cpp") + '\0', "ASSERT %a(%d): %a" };
  size_t             Images = 0;
  std::vector<std::string>  WithAssertions;
  for (const char *Arch : { "ia32", "x64" }) {
    for (const auto &Entry : std::filesystem::recursive_directory_iterator (std::string (FIRMWARE_IMAGE_DIR) + "/" + Arch)) {
      if (Entry.path ().extension () != ".efi") {
        continue;
      }
      Images++;
      const std::vector<uint8_t>  Bytes = ReadFile (Entry.path ().string ());
      for (const std::string &Marker : Markers) {
        if (std::search (Bytes.begin (), Bytes.end (), Marker.begin (), Marker.end ()) != Bytes.end ()) {
          WithAssertions.push_back (Entry.path ().string ());
          break;
        }
      }
    }
  }
  ASSERT_GT (Images, 0u);
#if FIRMWARE_TARGET_RELEASE
  EXPECT_TRUE (WithAssertions.empty ()) << "debug image shipped: " << WithAssertions.front ();
#else
  EXPECT_FALSE (WithAssertions.empty ()) << "a debug target build carries its assertions";
#endif
}

}  // namespace
