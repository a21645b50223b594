// The graphics stand-in on a booted board: modes queried and switched (the
// frame buffer follows the mode, the screen turns black), Blt in its four
// operations lands in the captured frame and refuses rectangles off the
// screen or outside the caller's rows, the display's EDID on the console
// handle, the console control's screen switches, and the logo images with
// their placement.
#include <gtest/gtest.h>

#include <Protocol/EdidActive.h>
#include <Protocol/EdidDiscovered.h>

#include <cstring>
#include <functional>

#include "GraphicsStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"

namespace {

using standin::GraphicsMode;
using standin::GraphicsStandIn;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// What a test body gets to work with. The pointers belong to the running boot and must not be kept
// after the body returns.
struct Seen {
  EFI_BOOT_SERVICES* bs = nullptr;
  board::Board* board = nullptr;
  EFI_HANDLE console = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
};

void OnBoard(GraphicsStandIn& graphics, const std::function<void(Seen&)>& body) {
  board::Board board({.variant = 1});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  runner.AddComponent(&graphics);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    Seen s{ctx.dxe->BootServices(), &board, ctx.dxe->SystemTable()->ConsoleOutHandle, nullptr};
    EFI_GUID gopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    // A failure here leaves just this lambda: the body is skipped and the test is marked failed,
    // but the code after OnBoard still runs.
    ASSERT_EQ(s.bs->HandleProtocol(s.console, &gopGuid, reinterpret_cast<void**>(&s.gop)), EFI_SUCCESS)
        << "the console output handle carries the graphics output";
    body(s);
  };
  const auto records = runner.Run(plan);
  // Guards the access to records[0] below.
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
}

// The pixel type has no comparison of its own; this one covers all four bytes, the reserved one
// included.
bool Same(const Pixel& a, const Pixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The members are in the order blue, green, red, reserved, so the third byte makes red.
constexpr Pixel kRed = {0, 0, 0xFF, 0};
constexpr Pixel kBlue = {0xFF, 0, 0, 0};
constexpr Pixel kBlack = {0, 0, 0, 0};

// The mode is an index into the default mode list, and size is what that entry must report. The
// name becomes part of the test name.
struct ModeCase {
  const char* name;
  UINT32 mode;
  GraphicsMode size;
};

class GraphicsModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GraphicsModes, SwitchMovesTheFrameBufferAndBlanksTheScreen) {
  GraphicsStandIn graphics;
  const ModeCase& c = GetParam();
  OnBoard(graphics, [&](Seen& s) {
    // The default options list five modes, numbered 0 to 4.
    EXPECT_EQ(s.gop->Mode->MaxMode, 5u);
    EXPECT_EQ(s.gop->Mode->Mode, 0u) << "the adapter starts in its start mode";
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    ASSERT_EQ(s.gop->QueryMode(s.gop, c.mode, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof(*info));
    EXPECT_EQ(info->HorizontalResolution, c.size.width);
    EXPECT_EQ(info->VerticalResolution, c.size.height);
    EXPECT_EQ(info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
    // QueryMode hands over a pool record, and freeing it is the caller's part.
    s.bs->FreePool(info);
    // Something on the screen first, then the switch.
    Pixel red = kRed;
    // Without the red block the check for black after the switch would prove nothing. In the case
    // of mode 0 the switch goes to the mode already set, which must blank the screen as well.
    ASSERT_EQ(s.gop->Blt(s.gop, &red, EfiBltVideoFill, 0, 0, 0, 0, 16, 16, 0), EFI_SUCCESS);
    ASSERT_EQ(s.gop->SetMode(s.gop, c.mode), EFI_SUCCESS);
    EXPECT_EQ(s.gop->Mode->Mode, c.mode);
    EXPECT_EQ(s.gop->Mode->Info->HorizontalResolution, c.size.width);
    EXPECT_EQ(s.gop->Mode->Info->PixelsPerScanLine, c.size.width);
    // Four bytes per pixel and no row padding: 1920x1080 gives 8,294,400 bytes.
    EXPECT_EQ(s.gop->Mode->FrameBufferSize, UINTN{c.size.width} * c.size.height * 4);
    EXPECT_NE(s.gop->Mode->FrameBufferBase, 0u);
    EXPECT_TRUE(Same(graphics.Pixel(0, 0), kBlack));
    // The frame buffer is the screen: a write through it shows.
    auto* fb = static_cast<Pixel*>(s.board->PhysicalToPointer(s.gop->Mode->FrameBufferBase, s.gop->Mode->FrameBufferSize));
    // The index of the last pixel, 307199 for 640x480. Reading it back through Pixel() at the
    // bottom right corner shows that both sides agree on the row length.
    fb[UINTN{c.size.width} * (c.size.height - 1) + c.size.width - 1] = kBlue;
    EXPECT_TRUE(Same(graphics.Pixel(c.size.width - 1, c.size.height - 1), kBlue));
    EXPECT_EQ(graphics.resolution(), c.size);
  });
  // A single entry: the adapter's own start-up switch must not be in the list.
  EXPECT_EQ(graphics.modeSets(), std::vector<UINT32>{c.mode});
  // The last frame stays readable after the boot.
  EXPECT_EQ(graphics.Frame().size(), size_t{c.size.width} * c.size.height);
  // The board is destroyed by now, so this reads the copy that EndBoot saved.
  EXPECT_TRUE(Same(graphics.Pixel(c.size.width - 1, c.size.height - 1), kBlue));
}

// The cases take four of the five default modes; mode 3 is left out.
INSTANTIATE_TEST_SUITE_P(Modes, GraphicsModes,
                         ::testing::Values(ModeCase{"Vga", 0, {640, 480}}, ModeCase{"Svga", 1, {800, 600}},
                                           ModeCase{"Xga", 2, {1024, 768}}, ModeCase{"FullHd", 4, {1920, 1080}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphicsOutput, UnknownModesAreRefusedAndTheModeStays) {
  GraphicsStandIn graphics;
  OnBoard(graphics, [&](Seen& s) {
    // Leaves the start mode first, so that a refused switch falling back to mode 0 would be
    // noticed.
    ASSERT_EQ(s.gop->SetMode(s.gop, 2), EFI_SUCCESS);
    // 5 is the first index past the list. SetMode and QueryMode refuse it with different status
    // codes.
    EXPECT_EQ(s.gop->SetMode(s.gop, 5), EFI_UNSUPPORTED);
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    EXPECT_EQ(s.gop->QueryMode(s.gop, 5, &size, &info), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s.gop->Mode->Mode, 2u);
    EXPECT_EQ(s.gop->Mode->Info->HorizontalResolution, 1024u);
  });
}

TEST(GraphicsOutput, BltOperationsLandInTheFrame) {
  GraphicsStandIn graphics;
  OnBoard(graphics, [&](Seen& s) {
    // Fill a 4x2 block at (10, 20).
    Pixel red = kRed;
    // The block covers columns 10 to 13 and rows 20 to 21. The checks take its last pixel and then
    // the neighbours just past the right and bottom edges.
    ASSERT_EQ(s.gop->Blt(s.gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 4, 2, 0), EFI_SUCCESS);
    EXPECT_TRUE(Same(graphics.Pixel(13, 21), kRed));
    EXPECT_TRUE(Same(graphics.Pixel(14, 21), kBlack));
    EXPECT_TRUE(Same(graphics.Pixel(10, 22), kBlack));
    // A 2x2 image from (1, 1) of a 3-pixel-wide buffer, to (100, 50).
    Pixel image[3 * 3] = {};
    // Blue holds the pixel's index, so a value on the screen tells where it came from. In a
    // 3-pixel row (1, 1) is index 4 and (2, 2) is index 8.
    for (int i = 0; i < 9; ++i) image[i] = {static_cast<UINT8>(i), 0, 0, 0};
    ASSERT_EQ(s.gop->Blt(s.gop, image, EfiBltBufferToVideo, 1, 1, 100, 50, 2, 2, 3 * sizeof(Pixel)), EFI_SUCCESS);
    EXPECT_EQ(graphics.Pixel(100, 50).Blue, 4);
    EXPECT_EQ(graphics.Pixel(101, 51).Blue, 8);
    // Back from the screen into (1, 0) of a 4-pixel-wide buffer.
    Pixel back[4 * 2] = {};
    // The screen now holds 4, 5 above 7, 8. In rows of 4 pixels, column 1 of the first row is
    // back[1] and of the second row back[5].
    ASSERT_EQ(s.gop->Blt(s.gop, back, EfiBltVideoToBltBuffer, 100, 50, 1, 0, 2, 2, 4 * sizeof(Pixel)), EFI_SUCCESS);
    EXPECT_EQ(back[1].Blue, 4);
    EXPECT_EQ(back[2].Blue, 5);
    EXPECT_EQ(back[5].Blue, 7);
    EXPECT_EQ(back[6].Blue, 8);
    // Screen to screen, overlapping by one row downwards: the source survives the move.
    ASSERT_EQ(s.gop->Blt(s.gop, nullptr, EfiBltVideoToVideo, 100, 50, 100, 51, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ(graphics.Pixel(100, 51).Blue, 4);
    // This pixel shows the copy order: going top down, row 51 would already hold 4, 5 when it was
    // copied on, and this would be 5 instead of 8.
    EXPECT_EQ(graphics.Pixel(101, 52).Blue, 8);
    EXPECT_EQ(graphics.Pixel(100, 50).Blue, 4) << "row 50 untouched";
  });
}

// One call that Blt must refuse, with the arguments in the order Blt takes them. noBuffer passes a
// null pointer in place of the buffer.
struct BadBlt {
  const char* name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
  UINTN sx, sy, dx, dy, w, h, delta;
  bool noBuffer = false;
};

class GraphicsBadBlt : public ::testing::TestWithParam<BadBlt> {};

TEST_P(GraphicsBadBlt, IsRefusedAndTheScreenStays) {
  GraphicsStandIn graphics;  // 640 x 480
  const BadBlt& c = GetParam();
  OnBoard(graphics, [&](Seen& s) {
    // Red data against a black screen: a single pixel drawn by a refused call would show in the
    // full scan below.
    std::vector<Pixel> buffer(64 * 64, kRed);
    EXPECT_EQ(s.gop->Blt(s.gop, c.noBuffer ? nullptr : buffer.data(), c.op, c.sx, c.sy, c.dx, c.dy, c.w, c.h, c.delta),
              EFI_INVALID_PARAMETER);
    for (const Pixel& p : graphics.Frame()) ASSERT_TRUE(Same(p, kBlack));
  });
}

// Many cases miss by one: 630 + 11 is 641 on a 640-wide screen, and 32 + 33 is 65 in a row of 64
// pixels. FillWrapsAround starts so near the top of UINTN that adding its width of 8 would wrap to
// 5 and look valid. 18 bytes are four and a half pixels.
INSTANTIATE_TEST_SUITE_P(
    Rules, GraphicsBadBlt,
    ::testing::Values(BadBlt{"FillPastRightEdge", EfiBltVideoFill, 0, 0, 630, 0, 11, 1, 0},
                      BadBlt{"FillPastBottom", EfiBltVideoFill, 0, 0, 0, 479, 1, 2, 0},
                      BadBlt{"FillWrapsAround", EfiBltVideoFill, 0, 0, ~UINTN{0} - 2, 0, 8, 1, 0},
                      BadBlt{"EmptyRectangle", EfiBltVideoFill, 0, 0, 0, 0, 0, 1, 0},
                      BadBlt{"UnknownOperation", EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0},
                      BadBlt{"FillWithoutPixel", EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0, true},
                      BadBlt{"BufferToVideoPastEdge", EfiBltBufferToVideo, 0, 0, 600, 0, 64, 1, 0},
                      BadBlt{"SourceOutsideBufferRow", EfiBltBufferToVideo, 32, 0, 0, 0, 33, 1, 64 * 4},
                      BadBlt{"OffsetWithoutRowSize", EfiBltBufferToVideo, 1, 0, 0, 0, 4, 1, 0},
                      BadBlt{"RowSizeNotWholePixels", EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 18},
                      BadBlt{"VideoToBufferFromOffScreen", EfiBltVideoToBltBuffer, 0, 480, 0, 0, 1, 1, 0},
                      BadBlt{"VideoToVideoPastEdge", EfiBltVideoToVideo, 0, 0, 639, 0, 2, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphicsDisplay, EdidOnTheConsoleHandleAnnouncesTheNativeResolution) {
  // A height other than the default 1080, so the check shows that the option reaches the EDID.
  GraphicsStandIn graphics({.display = GraphicsMode{1920, 1200}});
  OnBoard(graphics, [&](Seen& s) {
    EFI_GUID discoveredGuid = EFI_EDID_DISCOVERED_PROTOCOL_GUID, activeGuid = EFI_EDID_ACTIVE_PROTOCOL_GUID;
    EFI_EDID_DISCOVERED_PROTOCOL* discovered = nullptr;
    EFI_EDID_ACTIVE_PROTOCOL* active = nullptr;
    ASSERT_EQ(s.bs->HandleProtocol(s.console, &discoveredGuid, reinterpret_cast<void**>(&discovered)), EFI_SUCCESS);
    ASSERT_EQ(s.bs->HandleProtocol(s.console, &activeGuid, reinterpret_cast<void**>(&active)), EFI_SUCCESS);
    ASSERT_EQ(discovered->SizeOfEdid, 128u);
    ASSERT_EQ(active->SizeOfEdid, 128u);
    const UINT8* e = discovered->Edid;
    EXPECT_EQ(std::memcmp(e, active->Edid, 128), 0);
    const UINT8 header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(std::memcmp(e, header, 8), 0);
    UINT8 sum = 0;
    // All 128 bytes, the checksum included, must add up to 0 modulo 256.
    for (int i = 0; i < 128; ++i) sum = static_cast<UINT8>(sum + e[i]);
    EXPECT_EQ(sum, 0) << "checksum";
    // The first detailed timing: width from bytes 56/58, height from 59/61.
    EXPECT_EQ((e[58] >> 4) * 256 + e[56], 1920);
    // 1200 is 0x4B0: the low byte 0xB0 is 176 and the upper nibble of byte 61 is 4, so 4 * 256 +
    // 176 = 1200.
    EXPECT_EQ((e[61] >> 4) * 256 + e[59], 1200);
  });
}

TEST(GraphicsDisplay, WithoutEdidTheProtocolsAreEmpty) {
  GraphicsStandIn graphics({.display = std::nullopt});
  OnBoard(graphics, [&](Seen& s) {
    EFI_GUID discoveredGuid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
    EFI_EDID_DISCOVERED_PROTOCOL* discovered = nullptr;
    // The protocol is present even without an EDID, so its presence says nothing about the
    // display; the size and pointer do.
    ASSERT_EQ(s.bs->HandleProtocol(s.console, &discoveredGuid, reinterpret_cast<void**>(&discovered)), EFI_SUCCESS);
    EXPECT_EQ(discovered->SizeOfEdid, 0u);
    EXPECT_EQ(discovered->Edid, nullptr);
  });
}

TEST(GraphicsConsoleControl, ScreenSwitchesAreRecorded) {
  GraphicsStandIn graphics;
  OnBoard(graphics, [&](Seen& s) {
    EFI_GUID guid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID;
    EFI_CONSOLE_CONTROL_PROTOCOL* cc = nullptr;
    ASSERT_EQ(s.bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&cc)), EFI_SUCCESS);
    // The variables start with the opposite of the expected answers, so the checks show that
    // GetMode wrote all three.
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenGraphics;
    BOOLEAN gop = FALSE, locked = TRUE;
    ASSERT_EQ(cc->GetMode(cc, &mode, &gop, &locked), EFI_SUCCESS);
    EXPECT_EQ(mode, EfiConsoleControlScreenText);
    EXPECT_TRUE(gop);
    EXPECT_FALSE(locked);
    EXPECT_EQ(cc->SetMode(cc, EfiConsoleControlScreenGraphics), EFI_SUCCESS);
    // The first value past the valid modes is refused and must be missing from the recorded list
    // checked after the boot.
    EXPECT_EQ(cc->SetMode(cc, EfiConsoleControlScreenMaxValue), EFI_INVALID_PARAMETER);
    EXPECT_EQ(cc->SetMode(cc, EfiConsoleControlScreenText), EFI_SUCCESS);
    EXPECT_EQ(cc->LockStdIn(cc, const_cast<CHAR16*>(u"x")), EFI_UNSUPPORTED);
  });
  EXPECT_EQ(graphics.screenSwitches(),
            (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{EfiConsoleControlScreenGraphics, EfiConsoleControlScreenText}));
}

TEST(GraphicsBadging, LogosComeInTurnWithTheirPlacement) {
  GraphicsStandIn graphics;
  graphics.options().logos.push_back({7, 1, {1, 2, 3}});  // another format, not a logo
  OnBoard(graphics, [&](Seen& s) {
    EFI_GUID guid = OEM_BADGING_PROTOCOL_GUID;
    OEM_BADGING_PROTOCOL* badging = nullptr;
    ASSERT_EQ(s.bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&badging)), EFI_SUCCESS);
    // The cursor starts at 0; 9 is neither of the expected answers, so stale values cannot pass.
    UINT32 instance = 0, format = 9, type = 9;
    UINT8* data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(badging->GetImage(badging, &instance, &format, &type, &data, &size), EFI_SUCCESS);
    EXPECT_EQ(instance, 1u);
    EXPECT_EQ(format, UINT32{OEM_BADGING_FORMAT_BMP});
    EXPECT_EQ(type, UINT32{OEM_BADGING_TYPE_LOGO});
    // Makes sure the 54 header bytes are there before width and height are read at offsets 18 and
    // 22.
    ASSERT_GE(size, 54u);
    EXPECT_EQ(data[0], 'B');
    INT32 width = 0, height = 0;
    std::memcpy(&width, data + 18, 4);
    std::memcpy(&height, data + 22, 4);
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 100);
    // Each image comes in its own pool buffer, freed by the caller before the pointer is reused.
    s.bs->FreePool(data);
    ASSERT_EQ(badging->GetImage(badging, &instance, &format, &type, &data, &size), EFI_SUCCESS);
    EXPECT_EQ(format, 7u);
    EXPECT_EQ(type, 1u);
    s.bs->FreePool(data);
    // The cursor now stands at 2, the number of logos, which ends the list.
    EXPECT_EQ(badging->GetImage(badging, &instance, &format, &type, &data, &size), EFI_NOT_FOUND);
    // Placement: centred on the current mode; no place for a larger image.
    UINTN x = 0, y = 0;
    ASSERT_EQ(badging->GetPlacement(badging, 200, 100, &x, &y), EFI_SUCCESS);
    // (640 - 200) / 2 = 220 across and (480 - 100) / 2 = 190 down.
    EXPECT_EQ(x, 220u);
    EXPECT_EQ(y, 190u);
    // One pixel wider than the 640-pixel screen; the same image fits after the switch to 1024x768.
    EXPECT_EQ(badging->GetPlacement(badging, 641, 100, &x, &y), EFI_UNSUPPORTED);
    ASSERT_EQ(s.gop->SetMode(s.gop, 2), EFI_SUCCESS);
    ASSERT_EQ(badging->GetPlacement(badging, 641, 100, &x, &y), EFI_SUCCESS);
    // (1024 - 641) / 2 is 191.5, rounded down.
    EXPECT_EQ(x, 191u);
  });
}

// Leaving out both producers must not take the adapter with it: OnBoard itself still insists on
// the graphics output.
TEST(GraphicsBadging, ProducersCanBeLeftOut) {
  GraphicsStandIn graphics({.consoleControl = false, .badging = false});
  OnBoard(graphics, [&](Seen& s) {
    EFI_GUID badgingGuid = OEM_BADGING_PROTOCOL_GUID, consoleGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID;
    void* iface = nullptr;
    EXPECT_EQ(s.bs->LocateProtocol(&badgingGuid, nullptr, &iface), EFI_NOT_FOUND);
    EXPECT_EQ(s.bs->LocateProtocol(&consoleGuid, nullptr, &iface), EFI_NOT_FOUND);
  });
}

}  // namespace
