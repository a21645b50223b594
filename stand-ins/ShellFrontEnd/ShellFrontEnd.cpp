#include "ShellFrontEnd.h"

#include <Protocol/LoadedImage.h>

#include <cstring>

#include "FlashEngine.h"
#include "cores/DxeCore.h"

namespace standin {
namespace {

EFI_GUID kEngineGuid = FLASH_ENGINE_PROTOCOL_GUID;
constexpr size_t kDirectoryChars = 128;  // the engine's current-directory buffer

std::u16string FromChar16(const CHAR16* text) {
  std::u16string out;
  for (size_t i = 0; text != nullptr && text[i] != 0 && i < 4096; ++i) out.push_back(text[i]);
  return out;
}

// The front end's own image: an application that only returns.
EFI_STATUS FrontEndEntry(void*, void*) { return EFI_SUCCESS; }

}  // namespace

thread_local ShellFrontEnd* ShellFrontEnd::active_ = nullptr;

std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> words;
  std::u16string word;
  bool quoted = false, any = false;
  for (char16_t c : line) {
    if (c == u'"') {
      quoted = !quoted;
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

EFI_STATUS EFIAPI ShellFrontEnd::ExecuteThunk(CHAR16* script) {
  ShellFrontEnd* self = active_;
  if (self == nullptr || script == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string name = FromChar16(script);
  self->result_->scripts.push_back(name);
  return self->options_->on_script ? self->options_->on_script(name) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellFrontEnd::OpenThunk(CHAR16* path, EFI_FILE_PROTOCOL** file) {
  ShellFrontEnd* self = active_;
  if (self == nullptr || path == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string name = FromChar16(path);
  self->result_->opens.push_back(name);
  return self->options_->on_open ? self->options_->on_open(name, file) : EFI_NOT_FOUND;
}

FrontEndResult ShellFrontEnd::Run(const FrontEndOptions& options) {
  FrontEndResult result;
  EFI_BOOT_SERVICES* bs = dxe_.BootServices();

  // The front end's own image handle.
  EFI_HANDLE tool = options.tool_image;
  std::vector<uint8_t> path;
  if (tool == nullptr) {
    auto& loader = *dxe_.Platform().loader;
    if (!loader.IsRegistered("ShellFrontEnd")) loader.Register("ShellFrontEnd", FrontEndEntry);
    cores::DxeCore::LoadOptions self;
    self.kind = cores::ImageKind::Application;
    self.device = options.device;
    if (options.device != nullptr) {
      // A file-path node with the tool's path, then the end node.
      const size_t node = 4 + (options.tool_path.size() + 1) * sizeof(CHAR16);
      path.assign(node + 4, 0);
      path[0] = 4;  // media
      path[1] = 4;  // file path
      path[2] = static_cast<uint8_t>(node);
      path[3] = static_cast<uint8_t>(node >> 8);
      std::memcpy(&path[4], options.tool_path.c_str(), options.tool_path.size() * sizeof(CHAR16));
      path[node] = 0x7F;
      path[node + 1] = 0xFF;
      path[node + 2] = 4;
      self.filePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    }
    if (EFI_ERROR(dxe_.LoadModule("ShellFrontEnd", self, &tool))) tool = nullptr;
  }

  cores::DxeCore::LoadOptions load;
  load.kind = cores::ImageKind::BootDriver;
  load.bytes = options.engine_bytes;
  load.parent = tool;
  EFI_HANDLE engine = nullptr;
  result.load_status = dxe_.LoadModule(options.engine_module, load, &engine);
  if (!EFI_ERROR(result.load_status)) result.load_status = dxe_.StartImage(engine);
  if (EFI_ERROR(result.load_status)) {
    result.error = "the engine could not be loaded or started";
    if (engine != nullptr) dxe_.UnloadImage(engine);
    result.exit_code = kFrontEndLoadFailed;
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
  const size_t dirChars = std::min(options.current_directory.size(), kDirectoryChars - 1);
  std::memcpy(directory, options.current_directory.data(), dirChars * sizeof(CHAR16));

  ShellFrontEnd* previous = active_;
  active_ = this;
  options_ = &options;
  result_ = &result;
  struct Restore {
    ShellFrontEnd*& slot;
    ShellFrontEnd* value;
    ~Restore() { slot = value; }
  } restore{active_, previous};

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
  step(options.secure_run ? "UefrOderuMain" : "ShellFlashMain");
  result.main_result = main() != FALSE;
  endProgram();
  step("EndProgram");

  for (UINT32 i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) bs->FreePool(argv[i]);
  }
  bs->FreePool(argv);
  bs->FreePool(directory);
  result.unloaded = !EFI_ERROR(dxe_.UnloadImage(engine));
  if (options.tool_image == nullptr && tool != nullptr) dxe_.UnloadImage(tool);
  result.exit_code = result.main_result ? kFrontEndSuccess : kFrontEndFailed;
  return result;
}

}  // namespace standin
