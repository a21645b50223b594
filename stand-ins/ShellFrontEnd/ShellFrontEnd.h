// Stand-in for the flash tool's shell front end: loads the engine image on
// the board's DXE core, finds the engine protocol, looks the exports up by
// name, hands over its context (image handle, current directory, a
// pool-allocated argument vector, the script and open-file callbacks), runs
// one main entry point, ends the program, maps the result to an exit code
// and unloads the engine.
//
// The earlier mode drives the earlier engine (qFlash) the way its own front
// end does: the 33-member table, the two late exports through slot 32, then
// the members in this order: the ZAPCI set-up (0), the settings (6, from
// platform.ini beside the tool or the engine's embedded block, 9), the
// platform information (1), the command filter (24), the switch (14, the
// command line's options applied, 15), the image's and the running BIOS's
// platform information (3, 4, 23), the image kind (22), then the flash (2,
// or 7 for a signed image) and the error status (28).
#pragma once

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>

#include <functional>
#include <string>
#include <vector>

namespace cores {
class DxeCore;
}

namespace standin {

enum FrontEndExit : int {
  kFrontEndSuccess = 0,       // the main entry point answered TRUE
  kFrontEndFailed = 1,        // it answered FALSE
  kFrontEndLoadFailed = 2,    // the engine could not be loaded or started
  kFrontEndBadEngine = 3,     // no engine protocol, or an export is missing
};

struct FrontEndOptions {
  // The deliverable to load (a registered entry or a host image) and the
  // bytes its loaded-image protocol shows (the engine image with its
  // package blocks; empty: none).
  std::string engine_module = "qFlashSec";
  std::vector<uint8_t> engine_bytes;
  // The command line as the shell gives it; the first word is the front
  // end's own file name. Words are split at blanks; "..." keeps blanks.
  std::u16string command_line = u"qFlash.efi";
  std::u16string current_directory = u"fs0:\\";
  // The front end's own image handle (its device's file system is the
  // engine's volume). Null: the front end loads itself as an application.
  EFI_HANDLE tool_image = nullptr;
  // When the front end loads itself: the volume it was started from (a
  // handle with the simple file system) and its path there.
  EFI_HANDLE device = nullptr;
  std::u16string tool_path = u"\\qFlash.efi";
  // The run after a secure-flash reset (UefrOderuMain) instead of the shell run.
  bool secure_run = false;
  // The earlier engine: its 33-member table, driven member by member. The
  // command line is "<tool> [IMAGE] [options]" with the options -all, -dc,
  // -bios, -me, -gbe, -desc, -pdr, -n (no reboot), -s (shutdown); no IMAGE
  // flashes the engine's embedded BIOS.
  bool earlier_engine = false;
  // Also receives every export as it is called, so the calls made before a
  // reset that unwinds the run (the BIOS's final action) are still known.
  std::vector<std::string>* step_log = nullptr;
  // Script requests: recorded; this decides the answer (default success).
  std::function<EFI_STATUS(const std::u16string&)> on_script;
  // File opens: default EFI_NOT_FOUND.
  std::function<EFI_STATUS(const std::u16string&, EFI_FILE_PROTOCOL**)> on_open;
};

struct FrontEndResult {
  int exit_code = kFrontEndLoadFailed;
  EFI_STATUS load_status = EFI_NOT_STARTED;
  bool main_result = false;
  std::string error;                   // why the engine did not run
  std::vector<std::string> steps;      // the exports called, in order
  std::vector<std::u16string> scripts; // scripts the engine asked to run
  std::vector<std::u16string> opens;   // files the engine asked to open
  bool unloaded = false;
};

// Splits a command line into words (blanks separate, double quotes group).
std::vector<std::u16string> SplitCommandLine(const std::u16string& line);

class ShellFrontEnd {
 public:
  explicit ShellFrontEnd(cores::DxeCore& dxe) : dxe_(dxe) {}
  FrontEndResult Run(const FrontEndOptions& options);

 private:
  // The earlier engine's run once it is loaded and started.
  void RunEarlier(EFI_HANDLE engine, EFI_HANDLE tool, FrontEndResult& result);
  // A file of the tool's volume (empty when it cannot be read).
  std::vector<uint8_t> ReadToolFile(EFI_HANDLE tool, const std::u16string& name, bool* found);
  void Print(const std::u16string& text);
  static EFI_STATUS EFIAPI ExecuteThunk(CHAR16* script);
  static EFI_STATUS EFIAPI OpenThunk(CHAR16* path, EFI_FILE_PROTOCOL** file);

  // The front end whose callbacks the engine reaches, for one run.
  class Activation {
   public:
    Activation(ShellFrontEnd* self, const FrontEndOptions& options, FrontEndResult& result) : previous_(active_) {
      active_ = self;
      self->options_ = &options;
      self->result_ = &result;
    }
    ~Activation() { active_ = previous_; }
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

   private:
    ShellFrontEnd* previous_;
  };

  cores::DxeCore& dxe_;
  static thread_local ShellFrontEnd* active_;
  const FrontEndOptions* options_ = nullptr;
  FrontEndResult* result_ = nullptr;
};

}  // namespace standin
