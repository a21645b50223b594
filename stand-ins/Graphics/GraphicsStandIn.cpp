#include "GraphicsStandIn.h"

#include <Protocol/EdidActive.h>
#include <Protocol/EdidDiscovered.h>

#include <cstddef>
#include <cstring>

#include "board/board.h"
#include "cores/DxeCore.h"

namespace standin {

namespace {

constexpr size_t kEdidSize = 128;
constexpr UINTN kPixelBytes = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

// Rounds up to whole 4 KiB pages: 800x600 needs 1,920,000 bytes, which is 468.75 pages and so 469.
// SetMode allocates and frees with this same function, so both page counts agree for a given mode.
UINTN FramePages(GraphicsMode m) { return (static_cast<UINTN>(m.width) * m.height * kPixelBytes + 0xFFF) / 0x1000; }

}  // namespace

// Starts from zeros and sets fields by their EDID offset, with the checksum last. Width and height
// have 12 bits each in the timing, so neither may exceed 4095.
std::vector<uint8_t> MakeEdid(GraphicsMode native) {
  std::vector<uint8_t> e(kEdidSize, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, sizeof header);
  e[8] = 0x0A;   // maker "BRD" in three 5-bit letters
  e[9] = 0x44;
  e[10] = 0x01;  // product
  e[16] = 1;     // week and year (from 1990) of manufacture
  e[17] = 36;
  e[18] = 1;     // structure version 1.4
  e[19] = 4;
  e[20] = 0xA5;  // digital input, 8 bits per colour, DisplayPort
  e[21] = 53;    // screen size in cm
  e[22] = 30;
  // Stored as gamma times 100, minus 100: 220 - 100 = 120.
  e[23] = 120;   // gamma 2.2
  e[24] = 0x0A;  // RGB, preferred timing is native
  e[35] = 0x21;  // established timings: 640x480 and 800x600 at 60 Hz
  e[36] = 0x08;  // 1024x768 at 60 Hz
  for (size_t i = 38; i < 54; ++i) e[i] = 0x01;  // no standard timings
  // First detailed timing: the native resolution with a fixed blanking.
  const uint32_t hBlank = 160, vBlank = 30;
  // Pixel clock at 60 Hz in units of 10 kHz, computed in 64 bits. For 1920x1080 it is 2080 * 1110
  // * 60 / 10000 = 13852, or 0x361C, stored low byte first. The field has 16 bits, so the result
  // must stay below 65536.
  const uint64_t clock = (uint64_t{native.width} + hBlank) * (uint64_t{native.height} + vBlank) * 60 / 10000;
  uint8_t* t = &e[54];
  t[0] = static_cast<uint8_t>(clock);
  t[1] = static_cast<uint8_t>(clock >> 8);
  t[2] = static_cast<uint8_t>(native.width);
  t[3] = static_cast<uint8_t>(hBlank);
  // The upper four bits of width and blanking share this byte. A width of 1920 is 0x780: 0x80 went
  // into t[2] and the 7 lands here, giving 0x70.
  t[4] = static_cast<uint8_t>((native.width >> 8 & 0x0F) << 4 | (hBlank >> 8 & 0x0F));
  t[5] = static_cast<uint8_t>(native.height);
  t[6] = static_cast<uint8_t>(vBlank);
  t[7] = static_cast<uint8_t>((native.height >> 8 & 0x0F) << 4 | (vBlank >> 8 & 0x0F));
  t[8] = 48;  // sync offset and width
  t[9] = 32;
  t[10] = 0x35;
  t[17] = 0x1E;  // digital separate sync
  // Display name descriptor.
  const char name[13] = {'B', 'O', 'A', 'R', 'D', ' ', 'D', 'I', 'S', 'P', 'L', 'A', 'Y'};
  // The first three bytes stay zero, which marks a descriptor that is not a timing; 0xFC tags it
  // as the name. The 13 letters fill bytes 5 to 17 exactly, so no terminator is needed.
  uint8_t* d = &e[72];
  d[3] = 0xFC;
  std::memcpy(d + 5, name, sizeof name);
  // Two dummy descriptors.
  e[90 + 3] = 0x10;
  // The four 18-byte descriptors start at 54, 72, 90 and 108 and end before byte 126, which stays
  // zero: no extension blocks follow.
  e[108 + 3] = 0x10;
  // Must come after all other fields. The last byte brings the sum of all 128 to zero modulo 256:
  // a sum of 0xF0 gives 0x10, and a sum of 0 gives 0x100, cut to 0.
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < kEdidSize; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  e[127] = static_cast<uint8_t>(0x100 - sum);
  return e;
}

std::vector<uint8_t> MakeBmp(GraphicsMode size, EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour) {
  // BMP rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and become 16, while
  // 200 pixels take 600 and need no padding.
  const uint32_t row = (size.width * 3 + 3) & ~3u;
  const uint32_t imageSize = row * size.height;
  std::vector<uint8_t> b(54 + imageSize, 0);
  // Copies the value in host byte order, which matches the little-endian BMP fields on a
  // little-endian host. memcpy also copes with offsets such as 2 and 10 that are not 4-byte
  // aligned.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, 54);  // pixels follow the two headers
  put32(14, 40);
  put32(18, size.width);
  // A positive height means rows stored bottom up; with one colour throughout, the order makes no
  // difference to the picture.
  put32(22, size.height);
  b[26] = 1;   // planes
  b[28] = 24;  // bits per pixel
  put32(34, imageSize);
  for (uint32_t y = 0; y < size.height; ++y) {
    for (uint32_t x = 0; x < size.width; ++x) {
      uint8_t* p = &b[54 + y * row + x * 3];
      p[0] = colour.Blue;
      p[1] = colour.Green;
      p[2] = colour.Red;
    }
  }
  return b;
}

// Everything the firmware reads through pointers, in one pool block.
struct GraphicsStandIn::Tables {
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop;
  EFI_CONSOLE_CONTROL_PROTOCOL console;
  OEM_BADGING_PROTOCOL badging;
  // The graphics protocol's Mode points here and its Info points at the next member, so what
  // SetMode writes is visible to the firmware without another call.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  EFI_EDID_DISCOVERED_PROTOCOL discovered;
  EFI_EDID_ACTIVE_PROTOCOL active;
  UINT8 edid[kEdidSize];
  // Set in StartDxe before any table is installed; the thunks depend on it to get back to the
  // object.
  GraphicsStandIn* self;
};

struct GraphicsThunks {
  template <typename T>
  static GraphicsStandIn& Self(const T* member, size_t offset) {
    return *reinterpret_cast<const GraphicsStandIn::Tables*>(reinterpret_cast<const std::byte*>(member) - offset)->self;
  }
  // The pointer must be the table inside the block; a firmware copy of the protocol structure
  // would lead to unrelated memory.
  static GraphicsStandIn& Gop(const EFI_GRAPHICS_OUTPUT_PROTOCOL* p) { return Self(p, offsetof(GraphicsStandIn::Tables, gop)); }
  static GraphicsStandIn& Con(const EFI_CONSOLE_CONTROL_PROTOCOL* p) { return Self(p, offsetof(GraphicsStandIn::Tables, console)); }
  static GraphicsStandIn& Badge(const OEM_BADGING_PROTOCOL* p) { return Self(p, offsetof(GraphicsStandIn::Tables, badging)); }

  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode, UINTN* size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    return Gop(This).QueryMode(mode, size, info);
  }
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 mode) { return Gop(This).SetMode(mode); }
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                               UINTN h, UINTN delta) {
    return Gop(This).Blt(buffer, op, sx, sy, dx, dy, w, h, delta);
  }
  static EFI_STATUS EFIAPI GetMode(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE* mode,
                                   BOOLEAN* gop, BOOLEAN* locked) {
    return Con(This).GetScreenMode(mode, gop, locked);
  }
  static EFI_STATUS EFIAPI SetScreen(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
    return Con(This).SetScreenMode(mode);
  }
  // The keyboard is never locked behind a password on this board.
  static EFI_STATUS EFIAPI LockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL*, CHAR16*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI GetImage(OEM_BADGING_PROTOCOL* This, UINT32* instance, UINT32* format, UINT32* type,
                                    UINT8** data, UINTN* size) {
    return Badge(This).GetImage(instance, format, type, data, size);
  }
  static EFI_STATUS EFIAPI GetPlacement(OEM_BADGING_PROTOCOL* This, UINTN w, UINTN h, UINTN* x, UINTN* y) {
    return Badge(This).GetPlacement(w, h, x, y);
  }
};

GraphicsStandIn::GraphicsStandIn(GraphicsOptions options) : options_(std::move(options)) {}
GraphicsStandIn::~GraphicsStandIn() = default;

// Runs once per boot. The switch lists restart here, so tests see those of the latest boot. With
// an empty mode list, a start mode outside it or no pool memory, nothing is installed and tables_
// is left unset.
void GraphicsStandIn::StartDxe(cores::BootContext& ctx) {
  board_ = &ctx.board;
  bs_ = ctx.dxe->BootServices();
  modeSets_.clear();
  screenSwitches_.clear();
  screenMode_ = EfiConsoleControlScreenText;
  void* pool = nullptr;
  if (options_.modes.empty() || options_.startMode >= options_.modes.size() ||
      EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, sizeof(Tables), &pool))) {
    return;  // no adapter: nothing installed
  }
  tables_ = static_cast<Tables*>(pool);
  // The zeros matter: a FrameBufferSize of 0 tells SetMode that there is no old buffer to free,
  // and without a display both EDID protocols keep size 0 and a null pointer.
  std::memset(tables_, 0, sizeof(Tables));
  tables_->self = this;
  tables_->gop = {GraphicsThunks::QueryMode, GraphicsThunks::SetMode, GraphicsThunks::Blt, &tables_->mode};
  tables_->console = {GraphicsThunks::GetMode, GraphicsThunks::SetScreen, GraphicsThunks::LockStdIn};
  tables_->badging = {GraphicsThunks::GetImage, GraphicsThunks::GetPlacement};
  tables_->mode.MaxMode = static_cast<UINT32>(options_.modes.size());
  tables_->mode.Info = &tables_->info;
  tables_->mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  mode_ = options_.startMode;
  // The adapter comes up in its start mode with a black screen.
  if (EFI_ERROR(SetMode(options_.startMode))) {
    bs_->FreePool(tables_);
    tables_ = nullptr;
    return;
  }
  // Drops the entry of the start-up switch, leaving the list to the switches made during the boot.
  modeSets_.clear();
  if (options_.display) {
    const auto edid = MakeEdid(*options_.display);
    std::memcpy(tables_->edid, edid.data(), kEdidSize);
    // Both protocols point at the same bytes in the block.
    tables_->discovered = {static_cast<UINT32>(kEdidSize), tables_->edid};
    tables_->active = {static_cast<UINT32>(kEdidSize), tables_->edid};
  }
  EFI_GUID gopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, discoveredGuid = EFI_EDID_DISCOVERED_PROTOCOL_GUID,
           activeGuid = EFI_EDID_ACTIVE_PROTOCOL_GUID, consoleGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID,
           badgingGuid = OEM_BADGING_PROTOCOL_GUID;
  // The console's text output is drawn on this adapter: its handle carries the
  // graphics output and the display's EDID.
  EFI_HANDLE console = ctx.dxe->SystemTable()->ConsoleOutHandle;
  // These three installs share the console's handle. Console control and badging below begin with
  // a null handle instead, so they do not sit on the console.
  ctx.dxe->InstallProtocol(&console, &gopGuid, &tables_->gop);
  ctx.dxe->InstallProtocol(&console, &discoveredGuid, &tables_->discovered);
  ctx.dxe->InstallProtocol(&console, &activeGuid, &tables_->active);
  if (options_.consoleControl) {
    EFI_HANDLE handle = nullptr;
    ctx.dxe->InstallProtocol(&handle, &consoleGuid, &tables_->console);
  }
  if (options_.badging) {
    EFI_HANDLE handle = nullptr;
    ctx.dxe->InstallProtocol(&handle, &badgingGuid, &tables_->badging);
  }
}

void GraphicsStandIn::EndBoot() {
  // Has to come first: Frame() needs tables_ and board_ to reach the pixels. If the adapter never
  // came up, the picture of the earlier boot is kept.
  if (tables_ != nullptr) lastFrame_ = Frame();
  tables_ = nullptr;
  board_ = nullptr;
  bs_ = nullptr;
}

// Returns null outside a boot or while there is no frame buffer, and its callers handle that. The
// pointer goes stale with the next SetMode, which frees the buffer.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL* GraphicsStandIn::Pixels() const {
  if (tables_ == nullptr || board_ == nullptr || tables_->mode.FrameBufferSize == 0) return nullptr;
  return static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(
      board_->PhysicalToPointer(tables_->mode.FrameBufferBase, tables_->mode.FrameBufferSize));
}

std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> GraphicsStandIn::Frame() const {
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p = Pixels();
  if (p == nullptr) return lastFrame_;
  const GraphicsMode m = resolution();
  // A single range covers the screen because rows follow each other with no gap.
  return {p, p + static_cast<size_t>(m.width) * m.height};
}

// A position off the screen gives a zero pixel, which cannot be told from black. Pixels are
// numbered row by row: (639, 479) on a 640-wide screen is 479 * 640 + 639 = 307199.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL GraphicsStandIn::Pixel(UINT32 x, UINT32 y) const {
  const GraphicsMode m = resolution();
  if (x >= m.width || y >= m.height) return {};
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p = Pixels();
  if (p != nullptr) return p[static_cast<size_t>(y) * m.width + x];
  const size_t at = static_cast<size_t>(y) * m.width + x;
  // The saved frame may be empty, or smaller than the mode if no boot captured it, hence the bound
  // check.
  return at < lastFrame_.size() ? lastFrame_[at] : EFI_GRAPHICS_OUTPUT_BLT_PIXEL{};
}

void GraphicsStandIn::FillInfo(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, UINT32 mode) const {
  info = {};
  info.Version = 0;
  info.HorizontalResolution = options_.modes[mode].width;
  info.VerticalResolution = options_.modes[mode].height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // Equal to the width, meaning no padding at the end of a row. Frame, Pixel and Blt compute
  // addresses on that basis, so a wider scan line would need changes in all three.
  info.PixelsPerScanLine = options_.modes[mode].width;
}

// Describes a mode without switching to it. The record is a fresh pool allocation that the caller
// frees; outside a boot there are no boot services and the answer is EFI_OUT_OF_RESOURCES.
EFI_STATUS GraphicsStandIn::QueryMode(UINT32 mode, UINTN* sizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  if (sizeOfInfo == nullptr || info == nullptr || mode >= options_.modes.size()) return EFI_INVALID_PARAMETER;
  void* pool = nullptr;
  if (bs_ == nullptr || EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(pool);
  FillInfo(**info, mode);
  *sizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  return EFI_SUCCESS;
}

// Allocates the new buffer before it frees the old one, so a failure leaves the screen as it was;
// both must fit in memory for a moment. Setting the current mode again also gives a new black
// buffer and another entry in modeSets_.
EFI_STATUS GraphicsStandIn::SetMode(UINT32 mode) {
  if (tables_ == nullptr || bs_ == nullptr) return EFI_DEVICE_ERROR;
  if (mode >= options_.modes.size()) return EFI_UNSUPPORTED;
  const GraphicsMode m = options_.modes[mode];
  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, FramePages(m), &base))) {
    return EFI_DEVICE_ERROR;  // the old mode stays
  }
  auto& record = tables_->mode;
  // resolution() still gives the old mode here, which yields the page count of the old buffer.
  // Moving this below the update of mode_ would free the wrong number of pages.
  if (record.FrameBufferSize != 0) bs_->FreePages(record.FrameBufferBase, FramePages(resolution()));
  const UINTN size = static_cast<UINTN>(m.width) * m.height * kPixelBytes;
  std::memset(board_->PhysicalToPointer(base, size), 0, size);
  mode_ = mode;
  record.Mode = mode;
  record.FrameBufferBase = base;
  record.FrameBufferSize = size;
  FillInfo(tables_->info, mode);
  modeSets_.push_back(mode);
  return EFI_SUCCESS;
}

// Checks arguments before touching a pixel, so a refused call leaves the screen and buffer alone.
// The size of the caller's buffer is not known here: it must hold all the rows the rectangle
// reaches, counted from its first row.
EFI_STATUS GraphicsStandIn::Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation,
                                UINTN sourceX, UINTN sourceY, UINTN destinationX, UINTN destinationY, UINTN width,
                                UINTN height, UINTN delta) {
  if (static_cast<UINT32>(operation) >= EfiGraphicsOutputBltOperationMax || width == 0 || height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (operation != EfiBltVideoToVideo && buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* screen = Pixels();
  if (screen == nullptr) return EFI_DEVICE_ERROR;
  const GraphicsMode m = resolution();
  const auto onScreen = [&](UINTN x, UINTN y) {
    // Compares by subtraction so that huge values cannot wrap: at x = 630 on a 640-wide screen 10
    // pixels remain and a width of 11 is refused.
    return x <= m.width && width <= m.width - x && y <= m.height && height <= m.height - y;
  };
  // The caller's buffer: rows of `delta` bytes (0: exactly `width` pixels);
  // the rectangle must lie inside a row.
  const auto bufferFits = [&](UINTN x) {
    // Without a row size the rows are exactly as wide as the rectangle, so there is no room for a
    // horizontal offset.
    if (delta == 0) return x == 0 || operation == EfiBltVideoFill;
    // A delta of 256 bytes is 64 pixels: with x = 32 a width of 32 fits and 33 does not. A delta
    // of 18 is refused, being no whole number of pixels.
    return delta % kPixelBytes == 0 && x <= delta / kPixelBytes && width <= delta / kPixelBytes - x;
  };
  const UINTN stride = delta == 0 ? width : delta / kPixelBytes;
  const auto video = [&](UINTN x, UINTN y) { return screen + y * m.width + x; };
  switch (operation) {
    case EfiBltVideoFill:
      if (!onScreen(destinationX, destinationY)) return EFI_INVALID_PARAMETER;
      for (UINTN row = 0; row < height; ++row) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p = video(destinationX, destinationY + row);
        for (UINTN col = 0; col < width; ++col) p[col] = buffer[0];
      }
      return EFI_SUCCESS;
    case EfiBltVideoToBltBuffer:
      if (!onScreen(sourceX, sourceY) || !bufferFits(destinationX)) return EFI_INVALID_PARAMETER;
      for (UINTN row = 0; row < height; ++row) {
        std::memcpy(buffer + (destinationY + row) * stride + destinationX, video(sourceX, sourceY + row), width * kPixelBytes);
      }
      return EFI_SUCCESS;
    case EfiBltBufferToVideo:
      if (!onScreen(destinationX, destinationY) || !bufferFits(sourceX)) return EFI_INVALID_PARAMETER;
      for (UINTN row = 0; row < height; ++row) {
        std::memcpy(video(destinationX, destinationY + row), buffer + (sourceY + row) * stride + sourceX, width * kPixelBytes);
      }
      return EFI_SUCCESS;
    case EfiBltVideoToVideo:
      if (!onScreen(sourceX, sourceY) || !onScreen(destinationX, destinationY)) return EFI_INVALID_PARAMETER;
      // Rows in the order that leaves an overlapping source intact.
      for (UINTN i = 0; i < height; ++i) {
        // Moving down, the last row goes first: two rows from 50 to 51 copy 51 to 52 and then 50
        // to 51. The other order would overwrite row 51 before it was read. Within a row memmove
        // handles a sideways overlap.
        const UINTN row = destinationY > sourceY ? height - 1 - i : i;
        std::memmove(video(destinationX, destinationY + row), video(sourceX, sourceY + row), width * kPixelBytes);
      }
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS GraphicsStandIn::GetScreenMode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gopExists,
                                          BOOLEAN* stdInLocked) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = screenMode_;
  // Constant, because this protocol is installed only after the adapter has come up.
  if (gopExists != nullptr) *gopExists = TRUE;
  if (stdInLocked != nullptr) *stdInLocked = FALSE;
  return EFI_SUCCESS;
}

// Accepted requests are recorded even when they repeat the current mode; the pixels are not
// touched.
EFI_STATUS GraphicsStandIn::SetScreenMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (static_cast<UINT32>(mode) >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  screenMode_ = mode;
  screenSwitches_.push_back(mode);
  return EFI_SUCCESS;
}

// The caller's instance is the cursor: start at 0 and pass the same variable back until
// EFI_NOT_FOUND. It advances only on success, and the caller owns the returned pool buffer.
EFI_STATUS GraphicsStandIn::GetImage(UINT32* instance, UINT32* format, UINT32* type, UINT8** data, UINTN* size) {
  if (instance == nullptr || format == nullptr || type == nullptr || data == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*instance >= options_.logos.size()) return EFI_NOT_FOUND;
  const BadgingImage& image = options_.logos[*instance];
  void* pool = nullptr;
  // The extra byte keeps the request above zero for an image without bytes; the size reported
  // below is still the real one.
  if (bs_ == nullptr || EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, image.bytes.size() + 1, &pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!image.bytes.empty()) std::memcpy(pool, image.bytes.data(), image.bytes.size());
  *data = static_cast<UINT8*>(pool);
  *size = image.bytes.size();
  *format = image.format;
  *type = image.type;
  ++*instance;
  return EFI_SUCCESS;
}

// Centres the image on the current mode and rounds an odd remainder down, so the answer changes
// after SetMode.
EFI_STATUS GraphicsStandIn::GetPlacement(UINTN width, UINTN height, UINTN* x, UINTN* y) {
  if (x == nullptr || y == nullptr || width == 0 || height == 0) return EFI_INVALID_PARAMETER;
  const GraphicsMode m = resolution();
  if (width > m.width || height > m.height) return EFI_UNSUPPORTED;  // no place on this mode
  *x = (m.width - width) / 2;
  *y = (m.height - height) / 2;
  return EFI_SUCCESS;
}

}  // namespace standin
