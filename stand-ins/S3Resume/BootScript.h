// The S3 boot-script table as the resume path reads it back, and the
// executor that replays it on the board (the framework's boot-script
// executor, outside the system).
#pragma once

#include <Uefi.h>
#include <Guid/BootScriptTable.h>

#include <cstdint>
#include <sstream>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace board {
class Board;
}

namespace standin::s3 {

// One entry of a checked table.
struct ScriptEntry {
  uint16_t opCode = 0;
  uint8_t width = 0;       // EFI_BOOT_SCRIPT_WIDTH
  uint64_t address = 0;    // port, memory, PCI address; microseconds; entry point
  uint64_t count = 0;      // values; context of a dispatch with context
  std::vector<uint64_t> values;  // writes: the values; read-writes: Data, DataMask
  size_t offset = 0;       // of the entry in the table
};

// A table checked against the store format: the entries, or why not one of
// them may run (then `entries` is empty).
struct ScriptTable {
  std::vector<ScriptEntry> entries;
  std::string problem;
  bool ok() const { return problem.empty(); }
};

// Checks the bytes of a table (header and every entry) before anything runs:
// signature, version, sizes, each entry within the used length and of a
// known operation and width, its values within the entry, port ranges within
// the I/O space, no address range wrapping. Bounded by the bytes handed in.
ScriptTable ParseBootScript(std::span<const uint8_t> table);

// Text of a message: "{}" takes the next argument, "{:x}" in hexadecimal.
inline void FmtTo(std::ostringstream& out, const char* f) { out << f; }
template <typename T, typename... Rest>
void FmtTo(std::ostringstream& out, const char* f, const T& first, const Rest&... rest) {
  for (; *f != '\0'; ++f) {
    if (f[0] == '{' && f[1] == '}') {
      if constexpr (std::is_integral_v<T>) out << std::dec << +first; else out << first;
      return FmtTo(out, f + 2, rest...);
    }
    if (f[0] == '{' && f[1] == ':' && f[2] == 'x' && f[3] == '}') {
      if constexpr (std::is_integral_v<T>) out << std::hex << +first << std::dec; else out << first;
      return FmtTo(out, f + 4, rest...);
    }
    out << *f;
  }
}
template <typename... Args>
std::string Fmt(const char* f, const Args&... args) {
  std::ostringstream out;
  FmtTo(out, f, args...);
  return out.str();
}

// Reading an entry.
inline unsigned WidthBytes(uint8_t width) { return 1u << (width & 3); }
inline bool IsFifo(uint8_t width) { return width >= EfiBootScriptWidthFifoUint8 && width <= EfiBootScriptWidthFifoUint64; }
inline bool IsFill(uint8_t width) { return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64; }
inline bool IsWrite(uint16_t op) {
  return op == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || op == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE ||
         op == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
}
inline bool IsReadWrite(uint16_t op) {
  return op == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE || op == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
         op == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
}
inline bool IsIo(uint16_t op) {
  return op == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || op == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
}
inline bool IsPci(uint16_t op) {
  return op == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE || op == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
}
// The address of value `i` (FIFO: the address stays) and the value written
// at step `i` (fill: the one value).
inline uint64_t AddressOf(const ScriptEntry& e, uint64_t i) {
  return IsFifo(e.width) ? e.address : e.address + i * WidthBytes(e.width);
}
inline uint64_t ValueOf(const ScriptEntry& e, uint64_t i) { return IsFill(e.width) ? e.values.at(0) : e.values.at(i); }
// The bytes an entry's accesses span from its address.
inline uint64_t Span(const ScriptEntry& e) {
  const uint64_t steps = IsWrite(e.opCode) && !IsFifo(e.width) ? e.count : 1;
  return steps * WidthBytes(e.width);
}
// A PCI configuration address of the table.
struct PciAddress {
  uint8_t bus, dev, fn;
  uint16_t reg;
};
inline PciAddress DecodePci(uint64_t a) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>((a >> 16) & 0x1F), static_cast<uint8_t>((a >> 8) & 7),
          static_cast<uint16_t>((a & 0xFF) | ((a >> 32) & 0xF00))};
}
inline std::string Where(const ScriptEntry& e) {
  return "entry at +0x" + Fmt("{:x} (opcode 0x{:x})", e.offset, e.opCode);
}

// What a replay did.
struct ReplayResult {
  size_t executed = 0;                 // entries run
  std::vector<std::string> problems;   // entries refused or failed, the table refused
  bool ok() const { return problems.empty(); }
};

// Calls a dispatch entry: Dispatch (withContext false) or Dispatch2.
using DispatchCall = std::function<EFI_STATUS(uint64_t entryPoint, uint64_t context, bool withContext)>;

// True when `address` is code of a loaded image (the program or a library
// mapped into it); else false with why in `problem`.
bool IsLoadedCode(uint64_t address, std::string* problem);

// Calls the host code at entryPoint when it lies in a loaded image (a
// dispatch of an address that holds no code is refused, not called).
EFI_STATUS CallEntryPoint(uint64_t entryPoint, uint64_t context, bool withContext, std::string* problem);

// Replays the table at `tableAddress` (RAM) on the board: I/O, memory and
// PCI writes and read-writes, stalls on the virtual clock, dispatches through
// `dispatch` (default: CallEntryPoint). A table that fails the checks runs
// not at all; a memory entry reaching into SMRAM is refused and the rest
// runs; a failed dispatch is recorded and the rest runs.
ReplayResult ReplayBootScript(board::Board& board, uint64_t tableAddress, DispatchCall dispatch = {});

}  // namespace standin::s3
