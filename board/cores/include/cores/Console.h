// Console of the DXE core: a text screen that captures what modules print
// (characters with their attributes, the cursor, a transcript of every line)
// and a keyboard fed from a script of key strokes.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cores {

class DxeCore;

struct ScreenCell {
  char16_t ch = u' ';
  uint8_t attribute = 0x07;
};

class Console {
 public:
  explicit Console(DxeCore& core);
  ~Console();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return out_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In() { return in_; }
  EFI_HANDLE OutHandle() const { return outHandle_; }
  EFI_HANDLE InHandle() const { return inHandle_; }

  // Everything printed, as UTF-8, with line ends as printed.
  const std::string& Transcript() const { return transcript_; }
  void ClearTranscript() { transcript_.clear(); }
  // Attribute runs of the transcript: (attribute, text) in order.
  const std::vector<std::pair<uint8_t, std::string>>& Runs() const { return runs_; }
  // One screen row as UTF-8 with trailing blanks removed.
  std::string Row(int row) const;
  const ScreenCell& Cell(int column, int row) const { return screen_[row * columns_ + column]; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  int CursorColumn() const;
  int CursorRow() const;
  int Attribute() const;

  // Key strokes the keyboard hands out in order.
  void PushKey(uint16_t scanCode, char16_t unicode);
  void PushText(const std::u16string& text);
  size_t PendingKeys() const { return keys_.size(); }

  // Thunk targets.
  EFI_STATUS OutputString(const CHAR16* s);
  EFI_STATUS TestString(const CHAR16* s);
  EFI_STATUS QueryMode(UINTN mode, UINTN* columns, UINTN* rows);
  EFI_STATUS SetMode(UINTN mode);
  EFI_STATUS SetAttribute(UINTN attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN column, UINTN row);
  EFI_STATUS EnableCursor(BOOLEAN visible);
  EFI_STATUS ReadKey(EFI_INPUT_KEY* key);
  void KeyWaitNotify(EFI_EVENT event);

 private:
  void Put(char16_t c);
  void Scroll();
  void Append(char16_t c);

  DxeCore& core_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out_ = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_MODE* mode_ = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in_ = nullptr;
  EFI_HANDLE outHandle_ = nullptr;
  EFI_HANDLE inHandle_ = nullptr;
  int columns_ = 80;
  int rows_ = 25;
  std::vector<ScreenCell> screen_;
  std::string transcript_;
  std::vector<std::pair<uint8_t, std::string>> runs_;
  std::deque<EFI_INPUT_KEY> keys_;
};

// UTF-16 to UTF-8 (for transcripts and test messages).
std::string ToUtf8(const std::u16string& s);
std::u16string ToUtf16(const std::string& s);

}  // namespace cores
