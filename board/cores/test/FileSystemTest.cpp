// The simple file system over a host folder: reading, writing, directories,
// information records and paths that must stay inside the volume.
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "CoreTestSupport.h"
#include "cores/DxeCore.h"
#include "cores/HostFileSystem.h"

namespace cores::test {
namespace {

namespace fs = std::filesystem;

// Runs HostVolume's file protocol against a real folder on the host and checks results both by
// returned status and by looking at that folder directly. SetUp builds a fresh tree: a volume
// folder with one settings file in EFI/Tamrik, and a file beside the volume that no path may
// reach. It then opens the volume's root, and the tests open files from that root or from a
// directory opened through it. The volume is built on the DXE core, so it has to be destroyed
// before the core.
struct FileSystemTest : BoardFixture {
  fs::path dir;
  fs::path outside;
  std::unique_ptr<DxeCore> dxe;
  std::unique_ptr<HostVolume> volume;
  EFI_FILE_PROTOCOL* root = nullptr;

  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's folders.
    const std::string base = ::testing::TempDir() + "cores_fs_" + std::to_string(getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = fs::path(base) / "volume";
    // A sibling of the volume folder, so a path that climbs just one level above the root would
    // land on it.
    outside = fs::path(base) / "secret.txt";
    fs::remove_all(base);
    fs::create_directories(dir / "EFI" / "Tamrik");
    // The content is 15 bytes, 9 for the section line and 6 for the key line; later tests count on
    // that size. The temporary stream closes at the end of the statement, so the data is on disk
    // before the volume opens.
    std::ofstream(dir / "EFI" / "Tamrik" / "Settings.ini") << "[Others]\nkey=1\n";
    std::ofstream(outside) << "not yours";
    dxe = std::make_unique<DxeCore>(Dxe());
    volume = std::make_unique<HostVolume>(*dxe, dir, u"ESP");
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null root.
    ASSERT_EQ(volume->Protocol()->OpenVolume(volume->Protocol(), &root), EFI_SUCCESS);
  }
  void TearDown() override {
    volume.reset();
    dxe.reset();
    // Removing the parent takes the outside file away along with the volume.
    fs::remove_all(dir.parent_path());
  }
  EFI_STATUS Open(const char16_t* name, UINT64 mode, EFI_FILE_PROTOCOL** f, UINT64 attrs = 0) {
    return root->Open(root, f, const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name)), mode, attrs);
  }
};

const UINT64 kRead = EFI_FILE_MODE_READ;
const UINT64 kRw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
const UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

TEST_F(FileSystemTest, ReadsWithoutRegardToCaseAndPosition) {
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(Open(u"\\efi\\TAMRIK\\settings.INI", kRead, &f), EFI_SUCCESS);
  char buf[64] = {};
  // The size is in and out: the room in the buffer before the call, the bytes delivered after it.
  UINTN size = 8;
  ASSERT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, size), "[Others]");
  UINT64 pos = 0;
  ASSERT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 8u);
  size = sizeof buf;
  ASSERT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
  // 15 bytes less the 8 already read leaves 7.
  EXPECT_EQ(size, 7u);
  size = sizeof buf;
  ASSERT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);  // at the end
  // Seeking past the end succeeds; the error comes with the next read. Standing exactly at the end
  // is different, and gives success with 0 bytes.
  ASSERT_EQ(f->SetPosition(f, 100), EFI_SUCCESS);
  size = 1;
  EXPECT_EQ(f->Read(f, &size, buf), EFI_DEVICE_ERROR);  // beyond the end
  UINTN wsize = 1;
  EXPECT_EQ(f->Write(f, &wsize, buf), EFI_ACCESS_DENIED);  // opened for reading
  EXPECT_EQ(f->Close(f), EFI_SUCCESS);
  EXPECT_EQ(volume->OpenFiles(), 1u);  // the root stays open
}

TEST_F(FileSystemTest, CreatesWritesAndDeletes) {
  EFI_FILE_PROTOCOL* d = nullptr;
  // The directory attribute makes the create mode produce a folder instead of a file.
  ASSERT_EQ(Open(u"\\EFI\\Tamrik\\Logs", kCreate, &d, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(d->Open(d, &f, (CHAR16*)u"TamrikFlash.Log", kCreate, 0), EFI_SUCCESS);
  const char text[] = "flash done\r\n";
  // Leaves out the terminating null, so 12 bytes are written.
  UINTN size = sizeof text - 1;
  ASSERT_EQ(f->Write(f, &size, const_cast<char*>(text)), EFI_SUCCESS);
  // The largest value is not an offset but a request to go to the end of the file, so the position
  // reads back as 12.
  ASSERT_EQ(f->SetPosition(f, MAX_UINT64), EFI_SUCCESS);
  UINT64 pos = 0;
  f->GetPosition(f, &pos);
  EXPECT_EQ(pos, sizeof text - 1);
  // Closing first means the host-side read does not depend on whether the volume buffers its
  // writes.
  f->Close(f);
  std::ifstream in(dir / "EFI" / "Tamrik" / "Logs" / "TamrikFlash.Log");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, text);
  ASSERT_EQ(d->Open(d, &f, (CHAR16*)u"TamrikFlash.Log", kRw, 0), EFI_SUCCESS);
  // Delete also closes the handle, whatever its result, so no Close follows and f can be reused.
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir / "EFI" / "Tamrik" / "Logs" / "TamrikFlash.Log"));
  ASSERT_EQ(d->Open(d, &f, (CHAR16*)u"Settings.ini", kRead, 0), EFI_NOT_FOUND);  // relative to Logs
  // Going up is allowed while the result stays inside the volume: from Logs this reaches
  // EFI\Tamrik.
  ASSERT_EQ(d->Open(d, &f, (CHAR16*)u"..\\Settings.ini", kRead, 0), EFI_SUCCESS);
  // The result is a warning, not an error: the handle is gone but the file stays.
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // opened read-only
  EXPECT_TRUE(fs::exists(dir / "EFI" / "Tamrik" / "Settings.ini"));
  d->Close(d);
}

TEST_F(FileSystemTest, PathsNeverLeaveTheVolume) {
  // The link itself lies inside the volume, so looking at the path text is not enough; where it
  // leads must be checked too.
  fs::create_symlink(outside, dir / "link.txt");
  struct Case {
    const char* name;
    const char16_t* path;
  };
  // The second path goes down one folder and up two, which ends one level above the root.
  const Case cases[] = {
      {"parent of the root", u"..\\secret.txt"},
      {"parent after a folder", u"\\EFI\\..\\..\\secret.txt"},
      {"forward slashes", u"../secret.txt"},
      {"link out of the volume", u"\\link.txt"},
      {"device name", u"C:\\secret.txt"},
      {"wildcard", u"\\EFI\\*"},
  };
  for (const auto& c : cases) {
    EFI_FILE_PROTOCOL* f = nullptr;
    EXPECT_EQ(Open(c.path, kRead, &f), EFI_NOT_FOUND) << c.name;
    // Create mode is tried as well, since it could otherwise make or change a file outside. It
    // gets the same status as a plain read.
    EXPECT_EQ(Open(c.path, kCreate, &f), EFI_NOT_FOUND) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.parent_path() / "EFI"));
  std::ifstream in(outside);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is unchanged, so none of the create attempts truncated the outside file.
  EXPECT_EQ(content, "not yours");
}

TEST_F(FileSystemTest, OpenModesAreChecked) {
  EFI_FILE_PROTOCOL* f = nullptr;
  // The file exists, so it is the mode, write without read, that is refused.
  EXPECT_EQ(Open(u"\\EFI\\Tamrik\\Settings.ini", EFI_FILE_MODE_WRITE, &f), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Open(u"\\New.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, &f), EFI_INVALID_PARAMETER);
  // Without the create bit a missing file is reported, not made.
  EXPECT_EQ(Open(u"\\New.txt", kRw, &f), EFI_NOT_FOUND);
  EXPECT_EQ(Open(u"\\Deep\\New.txt", kCreate, &f), EFI_NOT_FOUND);  // no folder to create it in
  // The mode is valid here; 0x100 is not one of the file attribute bits UEFI defines.
  EXPECT_EQ(Open(u"\\New.txt", kCreate, &f, 0x100), EFI_INVALID_PARAMETER);
}

TEST_F(FileSystemTest, DirectoriesListAndReportInformation) {
  EFI_FILE_PROTOCOL* d = nullptr;
  ASSERT_EQ(Open(u"\\EFI\\Tamrik", kRead, &d), EFI_SUCCESS);
  // Leaves 8 bytes for the name, while "Settings.ini" with its terminator needs 13 characters of 2
  // bytes, 26 in all.
  std::vector<uint8_t> buf(SIZE_OF_EFI_FILE_INFO + 8);
  UINTN size = buf.size();
  ASSERT_EQ(d->Read(d, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"Settings.ini"));
  buf.resize(size);
  // The call that failed for lack of room must not use up the entry, so the same one is delivered
  // now.
  ASSERT_EQ(d->Read(d, &size, buf.data()), EFI_SUCCESS);
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(buf.data());
  EXPECT_EQ(std::u16string(info->FileName), u"Settings.ini");
  EXPECT_EQ(info->FileSize, 15u);
  EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY, 0u);
  size = buf.size();
  ASSERT_EQ(d->Read(d, &size, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);  // end of the listing
  // Position 0 restarts the listing and is the one offset accepted here; 5 is refused because a
  // directory has no byte positions.
  ASSERT_EQ(d->SetPosition(d, 0), EFI_SUCCESS);
  EXPECT_EQ(d->SetPosition(d, 5), EFI_UNSUPPORTED);
  UINT64 pos = 0;
  EXPECT_EQ(d->GetPosition(d, &pos), EFI_UNSUPPORTED);
  UINTN wsize = 1;
  EXPECT_EQ(d->Write(d, &wsize, buf.data()), EFI_UNSUPPORTED);
  EFI_GUID fsInfo = EFI_FILE_SYSTEM_INFO_ID;
  size = 0;
  // A null buffer of size 0 asks for the size needed, which then sizes vbuf.
  ASSERT_EQ(root->GetInfo(root, &fsInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> vbuf(size);
  ASSERT_EQ(root->GetInfo(root, &fsInfo, &size, vbuf.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(vbuf.data())->VolumeLabel), u"ESP");
  EFI_GUID unknown = MakeGuid(5);
  EXPECT_EQ(root->GetInfo(root, &unknown, &size, vbuf.data()), EFI_UNSUPPORTED);
  d->Close(d);
}

TEST_F(FileSystemTest, SetInfoResizesAndRenames) {
  EFI_FILE_PROTOCOL* f = nullptr;
  ASSERT_EQ(Open(u"\\EFI\\Tamrik\\Settings.ini", kRw, &f), EFI_SUCCESS);
  EFI_GUID fileInfo = EFI_FILE_INFO_ID;
  std::vector<uint8_t> buf(256);
  UINTN size = buf.size();
  ASSERT_EQ(f->GetInfo(f, &fileInfo, &size, buf.data()), EFI_SUCCESS);
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(buf.data());
  // SetInfo takes a whole record, so the one from GetInfo is edited and passed back. One call both
  // truncates the file to 4 bytes and renames it.
  info->FileSize = 4;
  std::memcpy(info->FileName, u"Renamed.ini", sizeof(u"Renamed.ini"));
  // The record's size depends on its name, so it is recomputed after each name change.
  info->Size = SIZE_OF_EFI_FILE_INFO + sizeof(u"Renamed.ini");
  ASSERT_EQ(f->SetInfo(f, &fileInfo, info->Size, info), EFI_SUCCESS);
  EXPECT_EQ(fs::file_size(dir / "EFI" / "Tamrik" / "Renamed.ini"), 4u);
  // From EFI\Tamrik two steps up reach the root, and the third would put x beside the volume
  // folder.
  std::memcpy(info->FileName, u"..\\..\\..\\x", sizeof(u"..\\..\\..\\x"));
  info->Size = SIZE_OF_EFI_FILE_INFO + sizeof(u"..\\..\\..\\x");
  EXPECT_EQ(f->SetInfo(f, &fileInfo, info->Size, info), EFI_ACCESS_DENIED);
  f->Close(f);
}

TEST_F(FileSystemTest, ReadOnlyVolumeRefusesWrites) {
  // A second volume over the same folder, read-only by its last argument. Being local, it goes
  // away before TearDown destroys the core.
  HostVolume ro(*dxe, dir, u"RO", true);
  EFI_FILE_PROTOCOL* r = nullptr;
  ASSERT_EQ(ro.Protocol()->OpenVolume(ro.Protocol(), &r), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* f = nullptr;
  EXPECT_EQ(r->Open(r, &f, (CHAR16*)u"\\x.txt", kCreate, 0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(r->Open(r, &f, (CHAR16*)u"\\EFI\\Tamrik\\Settings.ini", kRead, 0), EFI_SUCCESS);
  f->Close(f);
  r->Close(r);
}

TEST_F(FileSystemTest, VolumesAreFoundByProtocolAndDevicePath) {
  HostVolume second(*dxe, dir / "EFI", u"SHELL");
  EFI_GUID fsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(dxe->BootServices()->LocateHandleBuffer(ByProtocol, &fsGuid, nullptr, &count, &handles), EFI_SUCCESS);
  // The fixture's volume and the second one.
  EXPECT_EQ(count, 2u);
  EFI_GUID dpGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  ASSERT_EQ(dxe->BootServices()->HandleProtocol(second.Handle(), &dpGuid, reinterpret_cast<VOID**>(&path)), EFI_SUCCESS);
  EFI_HANDLE found = nullptr;
  // LocateDevicePath moves the pointer it is given past the part it matched, so it works on a
  // copy.
  EFI_DEVICE_PATH_PROTOCOL* rest = path;
  ASSERT_EQ(dxe->BootServices()->LocateDevicePath(&fsGuid, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, second.Handle());
}

}  // namespace
}  // namespace cores::test
