// Test fixture of the flash engine: a small firmware world for unit tests.
//
// It stands in for what the engine calls: the host bridge (a flat arena of
// "physical" memory, a serial port, CPUID, a fake clock), the boot services
// (pool, pages from the arena, a handle database, stall on the fake clock),
// the runtime clock, a captured console, a scripted keyboard and a simple
// file system over a temporary host folder.
#pragma once

#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/DevicePath.h>
#include <Host/HostBridge.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

struct ConsoleMode {
  UINTN Columns;
  UINTN Rows;
};

class EngineFixture {
 public:
  EngineFixture ();
  ~EngineFixture ();
  EngineFixture (const EngineFixture &) = delete;
  EngineFixture &operator= (const EngineFixture &) = delete;

  static EngineFixture &Current ();

  // ---- memory -------------------------------------------------------------
  static constexpr UINT64 kArenaBase = 0x00100000ULL;   // 1 MiB
  static constexpr UINT64 kArenaSize = 0x03F00000ULL;   // up to 64 MiB
  // The legacy BIOS area E0000h-FFFFFh is memory of its own (below the
  // arena); it holds a minimal ACPI 1.0 table set at F0000h (SMI_CMD B2h).
  static constexpr UINT64 kLegacyBase = 0xE0000ULL;
  static constexpr UINT64 kLegacyEnd  = 0x100000ULL;
  std::vector<UINT8> Legacy = std::vector<UINT8> (kLegacyEnd - kLegacyBase, 0);
  EFI_CONFIGURATION_TABLE AcpiTableEntry {};
  void BuildLegacyAcpiTables ();
  UINT8 *ArenaPointer (UINT64 Address, UINT64 Length = 1);
  // Pool requests of at least this size fail with EFI_OUT_OF_RESOURCES.
  UINTN PoolFailAtOrAbove = 0;
  // Pool requests of exactly this size fail with EFI_OUT_OF_RESOURCES.
  UINTN PoolFailSize = 0;
  size_t LivePoolAllocations () const { return Pools.size (); }
  size_t LivePageAllocations () const { return PageRuns.size (); }
  bool IsLivePool (const void *Buffer) const { return Pools.count (Buffer) != 0; }

  // ---- clock, CPU, serial -------------------------------------------------
  UINT64 NowNs = 0;
  UINT64 StalledUs = 0;
  bool AmdCpu = false;
  std::string Serial;
  bool SerialStuck = false;   // line status never reports an empty transmitter
  EFI_TIME Time {};

  // ---- console ------------------------------------------------------------
  std::u16string Screen;      // everything written, in order
  std::vector<UINTN> Attributes;
  std::vector<ConsoleMode> Modes { { 80, 25 }, { 80, 50 }, { 100, 31 } };
  std::vector<UINTN> SetModeCalls;
  std::deque<EFI_INPUT_KEY> Keys;
  UINTN ReadKeyCalls = 0;
  std::string ScreenUtf8 () const;
  void ClearScreen () { Screen.clear (); }

  // ---- handles ------------------------------------------------------------
  EFI_HANDLE NewHandle ();
  EFI_STATUS Install (EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void *Find (EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  size_t CountProtocol (const EFI_GUID &Guid) const;

  // ---- file system --------------------------------------------------------
  std::filesystem::path Root;   // the tool volume's folder
  EFI_HANDLE VolumeHandle = nullptr;
  // A Read returns no data once this many bytes were read from one handle.
  std::uint64_t ShortReadAfter = UINT64_MAX;
  bool FailSetInfo = false;
  void WriteHostFile (const std::string &RelativePath, const std::string &Content);
  std::string ReadHostFile (const std::string &RelativePath) const;
  bool HostFileExists (const std::string &RelativePath) const;
  size_t OpenFileHandles () const { return OpenFiles; }

  // ---- loaded images -------------------------------------------------------
  // An image on the tool volume, its file path node given as Path.
  EFI_HANDLE AddToolImage (const std::u16string &Path);
  // The engine's own image: LoadedImage over the bytes.
  EFI_HANDLE AddEngineImage (const std::vector<UINT8> &Bytes);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage (EFI_HANDLE Handle);

  EFI_SYSTEM_TABLE SystemTable {};
  EFI_BOOT_SERVICES BootServices {};
  EFI_RUNTIME_SERVICES RuntimeServices {};

  // internals used by the callbacks
  struct FileHandle;
  std::map<const void *, size_t> Pools;
  std::map<UINT64, UINTN> PageRuns;      // address -> pages
  std::map<EFI_HANDLE, std::map<std::string, void *>> HandleDb;
  std::vector<std::unique_ptr<std::vector<UINT8>>> Keep;
  size_t OpenFiles = 0;
  std::vector<void *> FileHandles;       // open handles (freed at tear-down)
  EFI_SIMPLE_TEXT_OUTPUT_MODE ConOutMode {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut {};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn {};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem {};
  HOST_BRIDGE Bridge {};
  UINT8 *Arena = nullptr;

 bool PageRunsUsed (UINT64 Page) const;
  void MarkPages (UINT64 First, UINT64 Count, bool Used);

 private:
  static EngineFixture *Instance;
  std::vector<bool> PageUsed;
  uintptr_t NextHandle = 0x1000;
};

std::string GuidKey (const EFI_GUID &Guid);
std::u16string U16 (const std::string &Text);
std::string Narrow (const std::u16string &Text);

}  // namespace engine_test
