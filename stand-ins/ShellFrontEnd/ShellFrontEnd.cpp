/*
 * Starts a flash engine on the simulated DXE core and drives one update through it, as a shell
 * tool would. Run loads and starts the engine, then takes one of two roads: it looks exports up by
 * name and hands over a pool-allocated context, or it lets RunEarlier walk a fixed function table
 * member by member. Script and file requests come back from the engine through static callbacks,
 * which find the running object through a thread-local pointer set for the length of the run. Both
 * roads log the exports they call, fill the same result structure and end with the engine
 * unloaded.
 */
#include "ShellFrontEnd.h"

#include <Protocol/LoadedImage.h>

#include <cstring>

#include "EarlierEngineProtocol.h"
#include "FlashEngine.h"
#include "cores/DxeCore.h"

namespace standin {
namespace {

// Both roads ask for this one GUID, so a successful lookup does not tell the two table layouts
// apart; options.earlier_engine decides which type the pointer is cast to.
EFI_GUID kEngineGuid = FLASH_ENGINE_PROTOCOL_GUID;
// Counts the terminator too, so at most 127 characters of the directory reach the engine.
constexpr size_t kDirectoryChars = 128;  // the engine's current-directory buffer

// Null gives an empty string. Text is cut after 4096 characters, which also bounds the loop when
// the terminator is missing.
std::u16string FromChar16(const CHAR16* text) {
  std::u16string out;
  for (size_t i = 0; text != nullptr && text[i] != 0 && i < 4096; ++i) out.push_back(text[i]);
  return out;
}

// The front end's own image: an application that only returns.
EFI_STATUS FrontEndEntry(void*, void*) { return EFI_SUCCESS; }

}  // namespace

// The callbacks have no context parameter, so this pointer is their only way back to the object.
// It is per thread: a callback arriving on another thread would find null and be refused.
thread_local ShellFrontEnd* ShellFrontEnd::active_ = nullptr;

// Quotes are dropped and only switch blank handling, so they may open in mid-word: x"y z" gives
// the single word xy z. There is no escape character, and an unclosed quote runs to the end of the
// line.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> words;
  std::u16string word;
  bool quoted = false, any = false;
  for (char16_t c : line) {
    if (c == u'"') {
      quoted = !quoted;
      // Marks a word as begun even if nothing stands between the quotes, so "" yields an empty
      // word, while a run of blanks yields none.
      any = true;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Valid only while an Activation is alive, since result_ and options_ are set there. The name is
// recorded before the hook is asked, so a request the hook refuses still shows up in the result.
EFI_STATUS EFIAPI ShellFrontEnd::ExecuteThunk(CHAR16* script) {
  ShellFrontEnd* self = active_;
  if (self == nullptr || script == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string name = FromChar16(script);
  self->result_->scripts.push_back(name);
  return self->options_->on_script ? self->options_->on_script(name) : EFI_SUCCESS;
}

// Works like ExecuteThunk, except that without a hook the answer is EFI_NOT_FOUND and *file is
// left untouched.
EFI_STATUS EFIAPI ShellFrontEnd::OpenThunk(CHAR16* path, EFI_FILE_PROTOCOL** file) {
  ShellFrontEnd* self = active_;
  if (self == nullptr || path == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string name = FromChar16(path);
  self->result_->opens.push_back(name);
  return self->options_->on_open ? self->options_->on_open(name, file) : EFI_NOT_FOUND;
}

// The failure exits before the context hand-over set both an error text and an exit code. Once the
// main entry point has run, the exit code comes from its answer alone.
FrontEndResult ShellFrontEnd::Run(const FrontEndOptions& options) {
  FrontEndResult result;
  EFI_BOOT_SERVICES* bs = dxe_.BootServices();

  // The front end's own image handle.
  EFI_HANDLE tool = options.tool_image;
  // Declared outside the block so that the bytes self.filePath points to stay in place until Run
  // returns.
  std::vector<uint8_t> path;
  if (tool == nullptr) {
    auto& loader = *dxe_.Platform().loader;
    // The loader belongs to the platform and may serve several runs, so the entry is registered
    // only the first time.
    if (!loader.IsRegistered("ShellFrontEnd")) loader.Register("ShellFrontEnd", FrontEndEntry);
    cores::DxeCore::LoadOptions self;
    self.kind = cores::ImageKind::Application;
    self.device = options.device;
    if (options.device != nullptr) {
      // A file-path node with the tool's path, then the end node.
      const size_t node = 4 + (options.tool_path.size() + 1) * sizeof(CHAR16);
      // For \qFlash.efi, 11 characters, the node takes 4 + 12 * 2 = 28 bytes and the vector 32.
      // The zero fill supplies the path's terminator and the high length byte of the end node.
      path.assign(node + 4, 0);
      path[0] = 4;  // media
      path[1] = 4;  // file path
      // Device path lengths are stored low byte first and include the 4-byte header: 28 becomes 1C
      // 00.
      path[2] = static_cast<uint8_t>(node);
      path[3] = static_cast<uint8_t>(node >> 8);
      std::memcpy(&path[4], options.tool_path.c_str(), options.tool_path.size() * sizeof(CHAR16));
      path[node] = 0x7F;
      path[node + 1] = 0xFF;
      path[node + 2] = 4;
      self.filePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    }
    // The tool image is loaded for its handle and is not started here. A failure does not end the
    // run; it goes on with a null handle.
    if (EFI_ERROR(dxe_.LoadModule("ShellFrontEnd", self, &tool))) tool = nullptr;
  }

  cores::DxeCore::LoadOptions load;
  load.kind = cores::ImageKind::BootDriver;
  load.bytes = options.engine_bytes;
  load.parent = tool;
  EFI_HANDLE engine = nullptr;
  // load_status keeps the first failure of the two steps, and the engine is started only after a
  // successful load. If the start fails the handle is already set, so the image still has to be
  // unloaded.
  result.load_status = dxe_.LoadModule(options.engine_module, load, &engine);
  if (!EFI_ERROR(result.load_status)) result.load_status = dxe_.StartImage(engine);
  if (EFI_ERROR(result.load_status)) {
    result.error = "the engine could not be loaded or started";
    if (engine != nullptr) dxe_.UnloadImage(engine);
    result.exit_code = kFrontEndLoadFailed;
    return result;
  }

  // Branches off before the protocol is read, because the earlier table has another layout. The
  // activation must precede RunEarlier, which takes its options from options_ and registers
  // ExecuteThunk.
  if (options.earlier_engine) {
    const Activation active(this, options, result);
    RunEarlier(engine, tool, result);
    result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
    if (options.tool_image == nullptr && tool != nullptr) dxe_.UnloadImage(tool);
    return result;
  }

  FLASH_ENGINE_PROTOCOL* protocol = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(engine, &kEngineGuid, reinterpret_cast<void**>(&protocol))) || protocol == nullptr ||
      protocol->GetFunctionByName == nullptr) {
    result.error = "no flash engine protocol on the engine image";
    result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
    result.exit_code = kFrontEndBadEngine;
    return result;
  }
  // Every export is looked up before the first one is called, so an engine lacking one is unloaded
  // without having received part of the context.
  auto find = [&](const char16_t* name) { return protocol->GetFunctionByName(name); };
  auto setImage = reinterpret_cast<FLASH_ENGINE_SET_IMAGE_HANDLE>(find(u"SetImageHandle"));
  auto setDir = reinterpret_cast<FLASH_ENGINE_SET_CURRENT_DIRECTORY>(find(u"SetCurrentDirectory"));
  auto setArgs = reinterpret_cast<FLASH_ENGINE_SET_COMMAND_LINE_ARGUMENT>(find(u"SetCommandLineArgument"));
  auto setExec = reinterpret_cast<FLASH_ENGINE_SET_SHELL_EXECUTE_CALLBACK>(find(u"SetShellExecuteCallback"));
  auto setOpen = reinterpret_cast<FLASH_ENGINE_SET_SHELL_OPEN_FILE_CALLBACK>(find(u"SetShellOpenFileCallback"));
  auto endProgram = reinterpret_cast<FLASH_ENGINE_END_PROGRAM>(find(u"EndProgram"));
  auto main = reinterpret_cast<FLASH_ENGINE_MAIN>(find(options.secure_run ? u"UefrOderuMain" : u"ShellFlashMain"));
  if (!setImage || !setDir || !setArgs || !setExec || !setOpen || !endProgram || !main) {
    result.error = "the engine lacks an export";
    result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
    result.exit_code = kFrontEndBadEngine;
    return result;
  }

  // Pool-allocated context: the engine may free the argument strings (and
  // sets freed entries to NULL); the vector itself stays the front end's.
  const auto words = SplitCommandLine(options.command_line);
  const UINT32 argc = static_cast<UINT32>(words.size());
  CHAR16** argv = nullptr;
  // The extra entry holds the closing NULL. An empty command line gives argc 0 and an array with
  // just that NULL. The returned statuses are not read; a pointer that stays null signals the
  // failure.
  bs->AllocatePool(EfiBootServicesData, (argc + 1) * sizeof(CHAR16*), reinterpret_cast<void**>(&argv));
  for (UINT32 i = 0; argv != nullptr && i < argc; ++i) {
    CHAR16* text = nullptr;
    bs->AllocatePool(EfiBootServicesData, (words[i].size() + 1) * sizeof(CHAR16), reinterpret_cast<void**>(&text));
    if (text != nullptr) {
      std::memcpy(text, words[i].c_str(), (words[i].size() + 1) * sizeof(CHAR16));
    }
    argv[i] = text;
  }
  if (argv != nullptr) argv[argc] = nullptr;
  CHAR16* directory = nullptr;
  bs->AllocatePool(EfiBootServicesData, kDirectoryChars * sizeof(CHAR16), reinterpret_cast<void**>(&directory));
  if (argv == nullptr || directory == nullptr) {
    result.error = "out of pool for the engine context";
    if (argv != nullptr) bs->FreePool(argv);
    if (directory != nullptr) bs->FreePool(directory);
    result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
    result.exit_code = kFrontEndLoadFailed;
    return result;
  }
  std::memset(directory, 0, kDirectoryChars * sizeof(CHAR16));
  // Copies at most 127 characters, so the last element keeps its zero from the memset and a longer
  // directory is cut but still terminated.
  const size_t dirChars = std::min(options.current_directory.size(), kDirectoryChars - 1);
  std::memcpy(directory, options.current_directory.data(), dirChars * sizeof(CHAR16));

  // Must stand before the callbacks are handed over. Its destructor puts the previous front end
  // back however Run is left, so runs may nest on one thread.
  const Activation active(this, options, result);

  // The order the engine relies on: image handle before directory; all
  // context before the main entry point; EndProgram last.
  auto step = [&](const char* name) {
    result.steps.push_back(name);
    if (options.step_log != nullptr) options.step_log->push_back(name);
  };
  setImage(tool);
  step("SetImageHandle");
  setDir(directory);
  step("SetCurrentDirectory");
  setArgs(argc, argv);
  step("SetCommandLineArgument");
  setExec(ExecuteThunk);
  step("SetShellExecuteCallback");
  setOpen(OpenThunk);
  step("SetShellOpenFileCallback");
  // Logged before the call, unlike the setters: if a reset unwinds the run inside the main entry
  // point, the log still names it.
  step(options.secure_run ? "UefrOderuMain" : "ShellFlashMain");
  result.main_result = main() != FALSE;
  endProgram();
  step("EndProgram");

  // Goes by argc instead of stopping at the first NULL, because the engine may have freed and
  // cleared an entry in the middle; skipping such entries avoids a double free.
  for (UINT32 i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) bs->FreePool(argv[i]);
  }
  bs->FreePool(argv);
  bs->FreePool(directory);
  result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
  // Only a tool image that Run loaded itself is unloaded; a handle passed in by the caller stays
  // the caller's. The engine goes first, as the tool is its parent.
  if (options.tool_image == nullptr && tool != nullptr) dxe_.UnloadImage(tool);
  result.exit_code = result.main_result ? kFrontEndSuccess : kFrontEndFailed;
  return result;
}

// ---------------------------------------------------------------------------
// The earlier engine
// ---------------------------------------------------------------------------

void ShellFrontEnd::Print(const std::u16string& text) {
  EFI_SYSTEM_TABLE* st = dxe_.SystemTable();
  if (st == nullptr || st->ConOut == nullptr) return;
  // OutputString takes a non-const pointer, hence the local copy.
  std::u16string line = text;
  st->ConOut->OutputString(st->ConOut, line.data());
}

// Goes from the tool's loaded-image protocol to its device, that device's file system and the
// volume root. *found turns true once the file opens, even if it is empty or a later read fails,
// so callers that need content must also check the size.
std::vector<uint8_t> ShellFrontEnd::ReadToolFile(EFI_HANDLE tool, const std::u16string& name, bool* found) {
  *found = false;
  EFI_BOOT_SERVICES* bs = dxe_.BootServices();
  EFI_GUID loadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_GUID fileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_FILE_PROTOCOL* file = nullptr;
  if (tool == nullptr || EFI_ERROR(bs->HandleProtocol(tool, &loadedImageGuid, reinterpret_cast<void**>(&image))) ||
      image == nullptr ||
      EFI_ERROR(bs->HandleProtocol(image->DeviceHandle, &fileSystemGuid, reinterpret_cast<void**>(&fs))) || fs == nullptr ||
      EFI_ERROR(fs->OpenVolume(fs, &root))) {
    return {};
  }
  std::u16string path = name;
  std::vector<uint8_t> data;
  if (!EFI_ERROR(root->Open(root, &file, path.data(), EFI_FILE_MODE_READ, 0))) {
    *found = true;
    uint8_t chunk[0x10000];
    for (;;) {
      // Read uses size both ways: capacity in, bytes delivered out, with 0 at the end of the file.
      // It must therefore be reset on each pass. A file of 150000 bytes read in full chunks
      // arrives as 65536, 65536 and 18928.
      UINTN size = sizeof(chunk);
      if (EFI_ERROR(file->Read(file, &size, chunk)) || size == 0) break;
      data.insert(data.end(), chunk, chunk + size);
    }
    file->Close(file);
  }
  root->Close(root);
  return data;
}

// The exit code follows the progress: kFrontEndBadEngine while the table and late exports are
// checked, kFrontEndFailed once the header is printed, and success only if the flash and the error
// status both agree. The caller unloads the engine afterwards.
void ShellFrontEnd::RunEarlier(EFI_HANDLE engine, EFI_HANDLE tool, FrontEndResult& result) {
  EFI_BOOT_SERVICES* bs = dxe_.BootServices();
  const FrontEndOptions& options = *options_;
  result.exit_code = kFrontEndBadEngine;
  EARLIER_FLASH_ENGINE_PROTOCOL* table = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(engine, &kEngineGuid, reinterpret_cast<void**>(&table))) || table == nullptr) {
    result.error = "no flash engine protocol on the engine image";
    return;
  }
  // The table's shape: 33 members and the closing NULL.
  void* const* slots = reinterpret_cast<void* const*>(table);
  // Members are called by position, so the shape is verified before the first call: slots 0 to 32
  // must be filled and slot 33 must be NULL.
  for (int i = 0; i < 33; ++i) {
    if (slots[i] == nullptr) {
      result.error = "the engine table lacks member " + std::to_string(i);
      return;
    }
  }
  if (slots[33] != nullptr) {
    result.error = "the engine table does not end after 33 members";
    return;
  }
  auto step = [&](const char* name) {
    result.steps.push_back(name);
    if (options.step_log != nullptr) options.step_log->push_back(name);
  };
  // These two exports are reached only by name, so the table check above does not cover them.
  auto setLauncher = reinterpret_cast<EARLIER_SET_IMAGE_HANDLE_LAUNCHER>(table->GetFunctionByName(u"SetImageHandle_Launcher"));
  auto setName = reinterpret_cast<EARLIER_SET_APPLICATION_NAME>(table->GetFunctionByName(u"SetApplicationName"));
  step("GetFunctionByName");
  if (setLauncher == nullptr || setName == nullptr) {
    result.error = "the engine lacks a late export";
    return;
  }

  // The command line.
  const auto words = SplitCommandLine(options.command_line);
  std::u16string imageName;
  std::vector<std::u16string> switches;
  // The first word without - or / is the image and later ones are ignored: "qFlash.efi new.bin
  // -bios /n old.bin" gives new.bin with the switches -bios and /n. A path beginning with / is
  // therefore taken for a switch.
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty() && (words[i][0] == u'-' || words[i][0] == u'/')) {
      switches.push_back(words[i]);
    } else if (imageName.empty()) {
      imageName = words[i];
    }
  }
  setLauncher(tool);
  step("SetImageHandle_Launcher");
  setName(words.empty() ? u"qFlash.efi" : words[0].c_str());
  step("SetApplicationName");
  table->SetShellExecuteCallback(ExecuteThunk);
  step("SetShellExecuteCallback");
  table->SetPackageMode(FALSE);
  step("SetPackageMode");

  CHAR16 title[256] = {}, version[256] = {u'V', 0}, build[256] = {};
  table->GetShellFlashHeader(title, version, build);
  step("GetShellFlashHeader");
  Print(std::u16string(title) + u" " + version + build + u"\r\n");

  // From here on a failure counts as a failed run and no longer as an unusable engine.
  result.exit_code = kFrontEndFailed;
  auto fail = [&](const std::string& why) {
    result.error = why;
    Print(u"Error: " + std::u16string(why.begin(), why.end()) + u"\r\n");
  };

  // From this point each step is logged before its call, so the log also names a call that does
  // not return.
  step("InitialSmi");
  if (!table->InitialSmi()) return fail("the BIOS's flash interface could not be set up");

  // Settings: platform.ini beside the tool, else the engine's own.
  bool found = false;
  std::vector<uint8_t> ini = ReadToolFile(tool, u"platform.ini", &found);
  VOID* embedded = nullptr;
  UINT64 embeddedSize = 0;
  // The fallback depends on the file being absent, not on its content: an empty platform.ini still
  // suppresses the embedded settings. With neither source the settings are an empty text.
  if (!found) {
    step("GetEmbeddedIniImage");
    if (table->GetEmbeddedIniImage(&embedded, &embeddedSize)) {
      ini.assign(static_cast<uint8_t*>(embedded), static_cast<uint8_t*>(embedded) + embeddedSize);
      // The embedded block is the front end's to release once it has been copied; the BIOS image
      // below is handled the same way.
      bs->FreePool(embedded);
    }
  }
  // The settings reader works on its own copy in pool (it rewrites it).
  CHAR8* text = nullptr;
  // One byte more than the settings for the closing zero, which textSize does not count.
  bs->AllocatePool(EfiBootServicesData, ini.size() + 1, reinterpret_cast<void**>(&text));
  if (text == nullptr) return fail("out of pool for the settings");
  std::memcpy(text, ini.data(), ini.size());
  text[ini.size()] = 0;
  UINT32 textSize = static_cast<UINT32>(ini.size());
  step("LoadSettings");
  table->LoadSettings(text, &textSize);
  bs->FreePool(text);

  step("InitialPlatformInfo");
  if (!table->InitialPlatformInfo()) return fail("the platform information could not be read");

  std::string optionText;
  for (const auto& s : switches) {
    if (!optionText.empty()) optionText += ' ';
    optionText.append(s.begin(), s.end());
  }
  CHAR8 refused[64] = {};
  // The filter takes a writable, zero-terminated string, so the joined switches, such as "-bios
  // -n", are copied with their dashes into a buffer of their own.
  std::vector<CHAR8> filterText(optionText.begin(), optionText.end());
  filterText.push_back(0);
  step("ChkFilterTblArgv");
  if (!table->ChkFilterTblArgv(filterText.data(), refused)) {
    return fail(std::string("option not supported on this platform: ") + refused);
  }

  PACKED_FUNCTIONAL_SWITCH sw;
  std::memset(&sw, 0, sizeof(sw));
  // Set before the engine is handed the structure. The options are applied to what it holds on
  // return, which is why -dc and -n only need to clear a field.
  sw.StructVersion = 3;
  step("InitialFunctionalSwitch");
  table->InitialFunctionalSwitch(&sw, FALSE);
  for (const auto& s : switches) {
    // Drops the leading - or / and lowers ASCII letters, so -BIOS and /bios mean the same. A lone
    // dash leaves an empty name and ends as an unknown option, before any image is read.
    std::u16string o = s.substr(1);
    for (auto& c : o) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    if (o == u"all") sw.FlashAll = 1;
    else if (o == u"dc") sw.CompareBeforeWrite = 0;
    else if (o == u"bios") sw.Bios = 1;
    else if (o == u"me") sw.ME = 1;
    else if (o == u"gbe") sw.GbE = 1;
    else if (o == u"desc") sw.DESC = 1;
    else if (o == u"pdr") sw.PlatformData = 1;
    else if (o == u"n") sw.Reboot = 0;
    else if (o == u"s") sw.Shutdown = 1;
    else return fail("unknown option " + std::string(s.begin(), s.end()));
  }
  step("SetFunctionalSwitch");
  table->SetFunctionalSwitch(&sw);

  // The image: the named file, else the engine's embedded BIOS.
  std::vector<uint8_t> image;
  if (!imageName.empty()) {
    image = ReadToolFile(tool, imageName, &found);
    // An empty file is refused just like a missing one, because found alone says only that the
    // file opened.
    if (!found || image.empty()) return fail("cannot read " + std::string(imageName.begin(), imageName.end()));
  } else {
    step("GetEmbeddedBiosImage");
    if (!table->GetEmbeddedBiosImage(&embedded, &embeddedSize)) return fail("the engine carries no BIOS image");
    image.assign(static_cast<uint8_t*>(embedded), static_cast<uint8_t*>(embedded) + embeddedSize);
    bs->FreePool(embedded);
  }
  UINT8* buffer = nullptr;
  bs->AllocatePool(EfiBootServicesData, image.size(), reinterpret_cast<void**>(&buffer));
  if (buffer == nullptr) return fail("out of pool for the image");
  std::memcpy(buffer, image.data(), image.size());
  const UINT32 size = static_cast<UINT32>(image.size());
  // Frees the pool copy on every way out of the function, including a reset that unwinds the stack
  // during the flash.
  struct FreeBuffer {
    EFI_BOOT_SERVICES* bs;
    UINT8* p;
    ~FreeBuffer() { bs->FreePool(p); }
  } freeBuffer{bs, buffer};

  // What the user sees before the flash: the image's and the running BIOS's
  // model and version.
  std::vector<uint8_t> info(1600 * 2, 0);
  // info holds two blocks of 1600 bytes, the new image's first and the running BIOS's second. In
  // each, the code reads the name at offset 0 and the version at offset 512, that is after 256
  // CHAR16.
  auto* newInfo = reinterpret_cast<struct _PLATFORM_INFO*>(info.data());
  auto* current = reinterpret_cast<struct _PLATFORM_INFO*>(info.data() + 1600);
  step("GetImagePlatformInfo");
  // This information is only for display: if it cannot be read, the "New BIOS" line is left out
  // and the update goes on.
  const bool haveNew = !EFI_ERROR(table->GetImagePlatformInfo(buffer, size, newInfo));
  step("GetOnboardPlatformInfo");
  table->GetOnboardPlatformInfo(current);
  if (haveNew) {
    CHAR16 name[256], ver[256];
    step("ComparePlatformName");
    table->ComparePlatformName(reinterpret_cast<CHAR16*>(info.data()), reinterpret_cast<CHAR16*>(info.data() + 512), name, ver);
    Print(u"New BIOS: " + std::u16string(name) + u" " + ver + u"\r\n");
  }
  Print(u"Current BIOS: " + FromChar16(reinterpret_cast<CHAR16*>(info.data() + 1600)) + u" " +
        FromChar16(reinterpret_cast<CHAR16*>(info.data() + 1600 + 512)) + u"\r\n");

  step("IsSecureImageCheck");
  EFI_STATUS status;
  // The engine's own verdict on the buffer picks the update path; the command line has no say in
  // it.
  if (table->IsSecureImageCheck(buffer, size)) {
    step("RunSecureUpdate");
    status = table->RunSecureUpdate(buffer, size, nullptr, 0);
  } else {
    step("RunShellUpdate");
    status = table->RunShellUpdate(buffer, size);
  }
  step("GetErrorStatus");
  const UINT64 error = table->GetErrorStatus();
  // Both signals must agree: a successful status with a nonzero error value still ends as
  // kFrontEndFailed.
  result.main_result = !EFI_ERROR(status) && error == 0;
  result.exit_code = result.main_result ? kFrontEndSuccess : kFrontEndFailed;
  if (!result.main_result && result.error.empty()) result.error = "the engine refused or failed the update";
}

}  // namespace standin
