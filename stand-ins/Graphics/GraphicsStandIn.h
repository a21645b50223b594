// The graphics adapter, display and logo of the simulated board, as the BIOS
// modules meet them (components outside the system):
//   - EFI_GRAPHICS_OUTPUT_PROTOCOL on the console output handle: modes of
//     a configurable list, a linear frame buffer in the board's RAM (32-bit
//     blue-green-red pixels), Blt in its four operations;
//   - EFI_EDID_DISCOVERED_PROTOCOL and EFI_EDID_ACTIVE_PROTOCOL on the same
//     handle: the display's EDID announcing its native resolution (empty
//     when the display has none);
//   - EFI_CONSOLE_CONTROL_PROTOCOL: the screen switched between text and
//     graphics, every switch recorded;
//   - OEM_BADGING_PROTOCOL: the board's logo images and their placement.
// Tests read the frame (what the screen shows) through Frame()/Pixel(),
// also after the boot has ended.
//
//   standin::GraphicsStandIn graphics;   // scenario layer
//   runner.AddComponent(&graphics);
#pragma once

#include <Uefi.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/OemBadging.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

struct GraphicsMode {
  UINT32 width = 0;
  UINT32 height = 0;
  bool operator==(const GraphicsMode&) const = default;
};

struct BadgingImage {
  UINT32 format = OEM_BADGING_FORMAT_BMP;
  UINT32 type = OEM_BADGING_TYPE_LOGO;
  std::vector<uint8_t> bytes = {};
};

// A 128-byte EDID of a display whose first detailed timing is its native
// resolution.
std::vector<uint8_t> MakeEdid(GraphicsMode native);
// An uncompressed 24-bit BMP of one colour.
std::vector<uint8_t> MakeBmp(GraphicsMode size, EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour);

struct GraphicsOptions {
  std::vector<GraphicsMode> modes = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}, {1920, 1080}};
  UINT32 startMode = 0;  // the mode the adapter comes up in
  // The display's native resolution, announced in its EDID (unset: the
  // display gives no EDID).
  std::optional<GraphicsMode> display = GraphicsMode{1920, 1080};
  bool consoleControl = true;
  bool badging = true;
  std::vector<BadgingImage> logos = {{OEM_BADGING_FORMAT_BMP, OEM_BADGING_TYPE_LOGO, MakeBmp({200, 100}, {0x40, 0x80, 0xC0, 0})}};
};

class GraphicsStandIn : public cores::BootComponent {
 public:
  explicit GraphicsStandIn(GraphicsOptions options = {});
  ~GraphicsStandIn() override;

  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  GraphicsOptions& options() { return options_; }

  // The screen: the current mode and its pixels (row by row).
  UINT32 mode() const { return mode_; }
  GraphicsMode resolution() const { return options_.modes.at(mode_); }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Frame() const;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel(UINT32 x, UINT32 y) const;
  // Every SetMode that changed the mode, in order.
  const std::vector<UINT32>& modeSets() const { return modeSets_; }
  // The console control's screen mode and its switches, in order.
  EFI_CONSOLE_CONTROL_SCREEN_MODE screenMode() const { return screenMode_; }
  const std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>& screenSwitches() const { return screenSwitches_; }

  // What the protocol members do.
  EFI_STATUS QueryMode(UINT32 mode, UINTN* sizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS SetMode(UINT32 mode);
  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX,
                 UINTN sourceY, UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta);
  EFI_STATUS GetScreenMode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gopExists, BOOLEAN* stdInLocked);
  EFI_STATUS SetScreenMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
  EFI_STATUS GetImage(UINT32* instance, UINT32* format, UINT32* type, UINT8** data, UINTN* size);
  EFI_STATUS GetPlacement(UINTN width, UINTN height, UINTN* x, UINTN* y);

 private:
  struct Tables;
  friend struct GraphicsThunks;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels() const;
  void FillInfo(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, UINT32 mode) const;

  GraphicsOptions options_;
  UINT32 mode_ = 0;
  std::vector<UINT32> modeSets_;
  EFI_CONSOLE_CONTROL_SCREEN_MODE screenMode_ = EfiConsoleControlScreenText;
  std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> screenSwitches_;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> lastFrame_;  // the screen as the last boot left it
  board::Board* board_ = nullptr;  // of the running boot
  EFI_BOOT_SERVICES* bs_ = nullptr;
  Tables* tables_ = nullptr;  // protocol tables, mode record, EDID (boot-services pool)
};

}  // namespace standin
