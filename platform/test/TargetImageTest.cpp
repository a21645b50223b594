// Checks the PE headers of the target images the build made.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

PeFacts Inspect (const std::string &Path)
{
  std::ifstream         File (Path, std::ios::binary);
  std::vector<uint8_t>  Bytes ((std::istreambuf_iterator<char> (File)), std::istreambuf_iterator<char> ());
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
  EXPECT_TRUE (Facts.HasRelocs) << "firmware images are loaded anywhere: they need base relocations";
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

}  // namespace
