// Reloading a boot-service image as a runtime driver.
#include <gtest/gtest.h>

#include <Pi/PiFirmwareFile.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Library/ImageRelocationLib.h>

#include <cstring>

#include "FlashTestEnv.h"

using flashtest::TestEnv;

namespace {

// Builds the smallest image the marking code can be tested on: an optional DOS header whose field
// at 0x3C points to the PE header, then signature, machine and magic. Without the DOS header the
// PE signature sits at offset 0. Sections and sizes stay zero, so the result is good for header
// parsing only.
std::vector<uint8_t> PeImage(bool with_dos, uint16_t machine, uint16_t magic, size_t pe_offset = 0x80) {
  std::vector<uint8_t> img(0x200, 0);
  size_t pe = with_dos ? pe_offset : 0;
  if (with_dos) {
    img[0] = 'M';
    img[1] = 'Z';
    std::memcpy(&img[0x3C], &pe_offset, 4);
  }
  // The subsystem is a two-byte field at 68 in the optional header, which starts 24 bytes after
  // the signature, so 94 bytes are needed. With pe_offset 0x1F0 that is 496 + 94 = 590, past the
  // 512-byte buffer, and only the DOS header is written.
  if (pe + 24 + 70 <= img.size()) {
    img[pe] = 'P';
    img[pe + 1] = 'E';
    std::memcpy(&img[pe + 4], &machine, 2);
    std::memcpy(&img[pe + 24], &magic, 2);
    img[pe + 24 + 68] = 10;   // boot-service driver
  }
  return img;
}

// An image, the status expected from marking it, and where the subsystem byte lies. Zero can mean
// "not checked" because offset 0 holds a signature byte in the TE, DOS and bare PE forms.
struct MarkCase {
  const char* name;
  std::vector<uint8_t> image;
  EFI_STATUS status;
  size_t subsystem_at;   // 0: not checked
};

// A TE image keeps its one-byte subsystem at offset 5, after the two-byte signature, the two-byte
// machine and the section count.
std::vector<uint8_t> TeImage() {
  std::vector<uint8_t> img(0x40, 0);
  img[0] = 'V';
  img[1] = 'Z';
  img[5] = 11;
  return img;
}

class MarkImage : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkImage, SubsystemBecomesRuntimeDriver) {
  // Copied because marking rewrites the buffer in place and the parameter is const.
  MarkCase c = GetParam();
  EXPECT_EQ(MarkImageAsRuntimeDriver(c.image.data(), c.image.size()), c.status);
  if (c.subsystem_at) {
    EXPECT_EQ(c.image[c.subsystem_at], IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
  }
}

// With the DOS header the subsystem is expected at 0x80 + 24 + 68 = 220, and without it at 24 + 68
// = 92. The Ia64 case pairs machine 0x200 with the PE32 magic and must still succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkImage,
    ::testing::Values(MarkCase{"Te", TeImage(), EFI_SUCCESS, 5},
                      MarkCase{"DosPe32Plus", PeImage(true, 0x8664, 0x20B), EFI_SUCCESS, 0x80 + 24 + 68},
                      MarkCase{"DosPe32", PeImage(true, 0x14C, 0x10B), EFI_SUCCESS, 0x80 + 24 + 68},
                      MarkCase{"BarePe", PeImage(false, 0x8664, 0x20B), EFI_SUCCESS, 24 + 68},
                      MarkCase{"Ia64Pe32CountsAsPlus", PeImage(true, 0x200, 0x10B), EFI_SUCCESS, 0x80 + 24 + 68},
                      MarkCase{"UnknownMagic", PeImage(true, 0x8664, 0x30B), EFI_UNSUPPORTED, 0},
                      MarkCase{"HeaderOffsetPastTheEnd", PeImage(true, 0x8664, 0x20B, 0x1F0), EFI_UNSUPPORTED, 0},
                      MarkCase{"NeitherTeNorPe", std::vector<uint8_t>(0x100, 0x11), EFI_UNSUPPORTED, 0}),
    [](const auto& info) { return info.param.name; });

// Firmware volume with one file that offers a PE32 section only. The members are static because
// the protocol takes a plain function pointer, which has no object to reach.
struct FakeFv {
  static std::vector<uint8_t> section;
  static EFI_GUID asked;
  static EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, CONST EFI_GUID* name, EFI_SECTION_TYPE type, UINTN,
                                       VOID** buffer, UINTN* size, UINT32*) {
    // Recorded before the type check, so it holds the name from the latest request even when that
    // request was refused.
    asked = *name;
    if (type != EFI_SECTION_PE32) return EFI_NOT_FOUND;
    // The caller gets its own pool copy, which it must free; the pool count in the last test
    // depends on that.
    VOID* copy = nullptr;
    TestEnv::Current().BootServices()->AllocatePool(EfiBootServicesData, section.size(), &copy);
    std::memcpy(copy, section.data(), section.size());
    *buffer = copy;
    *size = section.size();
    return EFI_SUCCESS;
  }
};
std::vector<uint8_t> FakeFv::section;
EFI_GUID FakeFv::asked;

// Record of what the replaced LoadImage and StartImage saw. It is static because those lambdas
// capture nothing, and SetUp resets the counters only, so read loaded and path after a load in the
// same test.
struct Loader {
  static int loads, starts;
  static std::vector<uint8_t> loaded;
  static std::vector<uint8_t> path;
};
int Loader::loads = 0, Loader::starts = 0;
std::vector<uint8_t> Loader::loaded, Loader::path;

class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    env.InstallTables();
    fv.ReadSection = FakeFv::ReadSection;
    env.Install(gEfiFirmwareVolume2ProtocolGuid, &fv);
    auto* bs = env.BootServices();
    // Reports a single handle, whatever the search asks for, in a pool buffer that the caller has
    // to free. The address of a static serves as a unique handle value.
    bs->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN* count, EFI_HANDLE** handles) -> EFI_STATUS {
      VOID* buffer = nullptr;
      TestEnv::Current().BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_HANDLE), &buffer);
      static uint64_t fv_handle;
      *static_cast<EFI_HANDLE*>(buffer) = &fv_handle;
      *handles = static_cast<EFI_HANDLE*>(buffer);
      *count = 1;
      return EFI_SUCCESS;
    };
    // The loaded image is given out only for the image's own handle, whereas the firmware volume
    // is found on any handle.
    bs->HandleProtocol = [](EFI_HANDLE handle, EFI_GUID* guid, VOID** iface) -> EFI_STATUS {
      auto& env = TestEnv::Current();
      if (std::memcmp(guid, &gEfiLoadedImageProtocolGuid, sizeof(EFI_GUID)) == 0 && handle == env.ImageHandle()) {
        *iface = env.LoadedImage();
        return EFI_SUCCESS;
      }
      if (std::memcmp(guid, &gEfiFirmwareVolume2ProtocolGuid, sizeof(EFI_GUID)) == 0) {
        *iface = env.Find(gEfiFirmwareVolume2ProtocolGuid);
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    };
    bs->LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source, UINTN size, EFI_HANDLE* image) -> EFI_STATUS {
      Loader::loads++;
      // The bytes are copied because the caller may free its source buffer once LoadImage returns.
      Loader::loaded.assign(static_cast<uint8_t*>(source), static_cast<uint8_t*>(source) + size);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
      // Takes the file node and the 4-byte end node, so the path handed over must be at least that
      // long.
      Loader::path.assign(p, p + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + 4);
      static uint64_t new_image;
      *image = &new_image;
      return EFI_SUCCESS;
    };
    bs->StartImage = [](EFI_HANDLE, UINTN*, CHAR16**) -> EFI_STATUS {
      Loader::starts++;
      return EFI_SUCCESS;
    };
    Loader::loads = Loader::starts = 0;
    // The image's file path: a firmware-file node and the end node.
    file_path.node.Header.Type = MEDIA_DEVICE_PATH;
    file_path.node.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
    // Only the low length byte is set; the high one stays zero from the initialiser. The node is 4
    // + 16 = 20 bytes long.
    file_path.node.Header.Length[0] = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
    file_path.node.FvFileName = kFile;
    file_path.end.Type = 0x7F;
    file_path.end.SubType = 0xFF;
    file_path.end.Length[0] = 4;
    env.LoadedImage()->FilePath = &file_path.node.Header;
  }
  static constexpr EFI_GUID kFile = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  TestEnv env;
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
#pragma pack(1)
  // Packed so that the end node follows the file node directly: a device path is walked by adding
  // each node's length, which here leads from offset 0 to 20.
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node;
    EFI_DEVICE_PATH_PROTOCOL end;
  } file_path{};
#pragma pack()
};

TEST_F(Relocation, PeSectionReloadedAsRuntimeDriverAndStarted) {
  FakeFv::section = PeImage(true, 0x8664, 0x20B);
  ASSERT_EQ(RelocateImageToRuntime(env.ImageHandle()), EFI_SUCCESS);
  // The name must come from the file path node that SetUp put in the loaded image.
  EXPECT_EQ(std::memcmp(&FakeFv::asked, &kFile, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Loader::loads, 1);
  EXPECT_EQ(Loader::starts, 1);
  ASSERT_EQ(Loader::loaded.size(), FakeFv::section.size());
  EXPECT_EQ(Loader::loaded[0x80 + 24 + 68], IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
  EXPECT_EQ(Loader::path[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Loader::path[sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)], 0x7F);
}

// Marking fails after the section has been read, so both the handle buffer and the section copy
// are live at that point and must be released on the error path.
TEST_F(Relocation, SectionNeitherTeNorPeLoadsNothing) {
  FakeFv::section.assign(0x100, 0x11);
  size_t pool = env.bs_pool_live;
  EXPECT_EQ(RelocateImageToRuntime(env.ImageHandle()), EFI_UNSUPPORTED);
  EXPECT_EQ(Loader::loads, 0);
  EXPECT_EQ(Loader::starts, 0);
  EXPECT_EQ(env.bs_pool_live, pool) << "section and handle buffers freed";
}

}  // namespace
