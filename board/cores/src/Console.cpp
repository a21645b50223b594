/*
 * Implements the UEFI simple text output and input protocols on an in-memory screen. The protocol
 * functions drop their first argument and forward to the active core's Console, which draws into
 * screen_ and keeps cursor, mode and attribute in the mode_ block that callers can read. Output
 * also goes to transcript_ and to runs_, which groups text by attribute. Pushed keys wait in keys_
 * until ReadKey takes them, and the wait event reports whether one is there.
 */
#include "cores/CoreGuids.h"
#include "cores/Console.h"

#include <cstring>

#include "cores/DxeCore.h"

namespace cores {

namespace {

struct ModeSize {
  int columns;
  int rows;
};
constexpr ModeSize kModes[] = {{80, 25}, {80, 50}, {100, 31}};

Console& Con() { return DxeCore::Active()->ConsoleDevice(); }

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) {
  Con().SetAttribute(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  return Con().ClearScreen();
}
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* s) { return Con().OutputString(s); }
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* s) { return Con().TestString(s); }
EFI_STATUS EFIAPI OutQuery(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN m, UINTN* c, UINTN* r) { return Con().QueryMode(m, c, r); }
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN m) { return Con().SetMode(m); }
EFI_STATUS EFIAPI OutSetAttr(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN a) { return Con().SetAttribute(a); }
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return Con().ClearScreen(); }
EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN c, UINTN r) { return Con().SetCursorPosition(c, r); }
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN v) { return Con().EnableCursor(v); }

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI InRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) { return Con().ReadKey(key); }
VOID EFIAPI InWait(EFI_EVENT e, VOID*) { Con().KeyWaitNotify(e); }

}  // namespace

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. A lone surrogate falls through and is written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Picks the sequence length from the lead byte and joins the payload bits: C3 A9 gives (3 << 6) |
// 0x29 = 0xE9. Callers should pass well-formed UTF-8, as continuation bytes are masked without a
// check. A byte that fits no branch passes through as one unit of its own value.
std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = b;
    size_t n = 1;
    if (b >= 0xF0 && i + 3 < s.size() + 0) { c = ((b & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu); n = 4; }
    else if (b >= 0xE0 && i + 2 < s.size()) { c = ((b & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu); n = 3; }
    else if (b >= 0xC0 && i + 1 < s.size()) { c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu); n = 2; }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

// The three blocks come from the core's pool, which zeroes them, so the cursor starts at column 0,
// row 0. The pool stays their owner, which is why the destructor has nothing to free.
Console::Console(DxeCore& core) : core_(core) {
  out_ = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(core_.AllocateCorePool(EfiBootServicesData, sizeof *out_));
  mode_ = static_cast<EFI_SIMPLE_TEXT_OUTPUT_MODE*>(core_.AllocateCorePool(EfiBootServicesData, sizeof *mode_));
  in_ = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(core_.AllocateCorePool(EfiBootServicesData, sizeof *in_));
  out_->Reset = OutReset;
  out_->OutputString = OutString;
  out_->TestString = OutTest;
  out_->QueryMode = OutQuery;
  out_->SetMode = OutSetMode;
  out_->SetAttribute = OutSetAttr;
  out_->ClearScreen = OutClear;
  out_->SetCursorPosition = OutSetCursor;
  out_->EnableCursor = OutEnableCursor;
  out_->Mode = mode_;
  mode_->MaxMode = static_cast<INT32>(sizeof kModes / sizeof kModes[0]);
  mode_->Mode = 0;
  mode_->Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  mode_->CursorVisible = TRUE;
  screen_.assign(columns_ * rows_, ScreenCell{});
  in_->Reset = InReset;
  in_->ReadKeyStroke = InRead;
  // A wait-type event: InWait runs when somebody checks it, so a key's arrival needs no signal of
  // its own.
  core_.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, InWait, nullptr, nullptr, &in_->WaitForKey);
  core_.Handles().Install(&outHandle_, &kSimpleTextOutProtocol, out_);
  core_.Handles().Install(&inHandle_, &kSimpleTextInProtocol, in_);
}

Console::~Console() = default;

int Console::CursorColumn() const { return mode_->CursorColumn; }
int Console::CursorRow() const { return mode_->CursorRow; }
int Console::Attribute() const { return mode_->Attribute; }

std::string Console::Row(int row) const {
  std::u16string text;
  for (int c = 0; c < columns_; ++c) text += screen_[row * columns_ + c].ch;
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return ToUtf8(text);
}

void Console::Append(char16_t c) {
  const uint8_t attr = static_cast<uint8_t>(mode_->Attribute);
  std::string bytes = ToUtf8(std::u16string(1, c));
  transcript_ += bytes;
  // A new run starts when the attribute differs from the last one: "ab" in 0x07 and then "c" in
  // 0x0C gives two runs.
  if (runs_.empty() || runs_.back().first != attr) runs_.push_back({attr, ""});
  runs_.back().second += bytes;
}

void Console::Scroll() {
  std::memmove(screen_.data(), screen_.data() + columns_, (rows_ - 1) * columns_ * sizeof(ScreenCell));
  for (int c = 0; c < columns_; ++c) screen_[(rows_ - 1) * columns_ + c] = ScreenCell{u' ', static_cast<uint8_t>(mode_->Attribute)};
}

// Records the character, then moves the cursor or draws. Line feed keeps the column, so a new line
// needs a carriage return as well, and backspace steps left without erasing.
void Console::Put(char16_t c) {
  Append(c);
  switch (c) {
    case u'\r':
      mode_->CursorColumn = 0;
      return;
    case u'\n':
      if (mode_->CursorRow + 1 >= rows_) Scroll();
      else ++mode_->CursorRow;
      return;
    case u'\b':
      if (mode_->CursorColumn > 0) --mode_->CursorColumn;
      return;
    default:
      break;
  }
  screen_[mode_->CursorRow * columns_ + mode_->CursorColumn] = ScreenCell{c, static_cast<uint8_t>(mode_->Attribute)};
  // Writing in the last column wraps at once: in an 80-column mode, column 79 leads to column 0 of
  // the next row, or to a scroll on the bottom row. The cursor thus stays inside screen_.
  if (++mode_->CursorColumn >= columns_) {
    mode_->CursorColumn = 0;
    if (mode_->CursorRow + 1 >= rows_) Scroll();
    else ++mode_->CursorRow;
  }
}

EFI_STATUS Console::OutputString(const CHAR16* s) {
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  // A string without its terminator within 64 KiB characters is refused.
  size_t n = 0;
  // Measures before printing, so an overlong string leaves the screen untouched. 65536 characters
  // pass and one more is refused.
  while (s[n] != 0) {
    if (++n > 0x10000) return EFI_INVALID_PARAMETER;
  }
  bool unknown = false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    // Surrogates are replaced one unit at a time, so a pair prints as two question marks and the
    // call returns a warning.
    if (c >= 0xD800 && c < 0xE000) {
      unknown = true;
      c = u'?';
    }
    Put(c);
  }
  return unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

EFI_STATUS Console::TestString(const CHAR16* s) {
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; s[i] != 0 && i < 0x10000; ++i) {
    if (s[i] >= 0xD800 && s[i] < 0xE000) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Console::QueryMode(UINTN mode, UINTN* columns, UINTN* rows) {
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode >= static_cast<UINTN>(mode_->MaxMode)) return EFI_UNSUPPORTED;
  *columns = kModes[mode].columns;
  *rows = kModes[mode].rows;
  return EFI_SUCCESS;
}

// Resizes the grid before clearing. ClearScreen also homes the cursor, which matters when
// shrinking: row 40 of 80 x 50 lies outside 80 x 25.
EFI_STATUS Console::SetMode(UINTN mode) {
  if (mode >= static_cast<UINTN>(mode_->MaxMode)) return EFI_UNSUPPORTED;
  mode_->Mode = static_cast<INT32>(mode);
  columns_ = kModes[mode].columns;
  rows_ = kModes[mode].rows;
  screen_.assign(columns_ * rows_, ScreenCell{});
  return ClearScreen();
}

EFI_STATUS Console::SetAttribute(UINTN attribute) {
  // Four foreground bits and three background bits make 0x7F the largest value.
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  mode_->Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS Console::ClearScreen() {
  for (auto& c : screen_) c = ScreenCell{u' ', static_cast<uint8_t>(mode_->Attribute)};
  mode_->CursorColumn = 0;
  mode_->CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS Console::SetCursorPosition(UINTN column, UINTN row) {
  if (column >= static_cast<UINTN>(columns_) || row >= static_cast<UINTN>(rows_)) return EFI_UNSUPPORTED;
  mode_->CursorColumn = static_cast<INT32>(column);
  mode_->CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS Console::EnableCursor(BOOLEAN visible) {
  mode_->CursorVisible = visible;
  return EFI_SUCCESS;
}

void Console::PushKey(uint16_t scanCode, char16_t unicode) { keys_.push_back({scanCode, unicode}); }

void Console::PushText(const std::u16string& text) {
  for (char16_t c : text) PushKey(0, c);
}

EFI_STATUS Console::ReadKey(EFI_INPUT_KEY* key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (keys_.empty()) return EFI_NOT_READY;
  *key = keys_.front();
  keys_.pop_front();
  return EFI_SUCCESS;
}

// Called through InWait when the event is checked. The key stays queued, so ReadKey must still
// fetch it.
void Console::KeyWaitNotify(EFI_EVENT event) {
  if (!keys_.empty()) core_.SignalEvent(event);
}

}  // namespace cores
