/*
 * Replays a boot-script table from RAM on the board. The header is bounded first, then the whole
 * table is copied and handed to ParseBootScript, and only a table that passes is run, entry by
 * entry in table order. A refused table ends the replay with nothing executed, while a refused or
 * failed entry only adds a problem and the loop goes on. Dispatches go to the caller's callback
 * or, without one, to CallEntryPoint, which asks IsLoadedCode before it jumps.
 */
#include "BootScript.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "board/board.h"

namespace standin::s3 {

// dladdr returns 0 for an address in no mapped object, which turns a stray entry point into a
// message instead of a crash.
bool IsLoadedCode(uint64_t address, std::string* problem) {
  Dl_info info{};
  if (address == 0 || dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info) == 0 ||
      info.dli_fbase == nullptr) {
    if (problem != nullptr) *problem = Fmt("no image holds 0x{:x}", address);
    return false;
  }
  return true;
}

// Writes `problem` only when it refuses the call. An error returned by the called code leaves it
// empty, and the replay tells the two cases apart by that.
EFI_STATUS CallEntryPoint(uint64_t entryPoint, uint64_t context, bool withContext, std::string* problem) {
  std::string why;
  if (!IsLoadedCode(entryPoint, &why)) {
    if (problem != nullptr) *problem = "dispatch of 0x" + Fmt("{:x}: ", entryPoint) + why;
    return EFI_NOT_FOUND;
  }
  if (withContext) {
    using Entry2 = EFI_STATUS(EFIAPI*)(VOID*);
    return reinterpret_cast<Entry2>(static_cast<uintptr_t>(entryPoint))(
        reinterpret_cast<VOID*>(static_cast<uintptr_t>(context)));
  }
  using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
  return reinterpret_cast<Entry>(static_cast<uintptr_t>(entryPoint))(nullptr, nullptr);
}

ReplayResult ReplayBootScript(board::Board& board, uint64_t tableAddress, DispatchCall dispatch) {
  ReplayResult result;
  auto& memory = board.memory();
  if (!memory.IsRam(tableAddress, sizeof(BOOT_SCRIPT_TABLE_HEADER)) ||
      memory.OverlapsSmram(tableAddress, sizeof(BOOT_SCRIPT_TABLE_HEADER))) {
    result.problems.push_back(Fmt("boot-script table refused: 0x{:x} is not RAM outside SMRAM", tableAddress));
    return result;
  }
  BOOT_SCRIPT_TABLE_HEADER h{};
  std::memcpy(&h, memory.PhysicalToPointer(tableAddress, sizeof(h)), sizeof(h));
  // Raised to at least the header size so the parser gets a full header to judge. A Length of 0
  // copies just the header and is then refused there.
  const uint64_t length = std::max<uint64_t>(h.Length, sizeof(h));
  if (length > BOOT_SCRIPT_TABLE_MAX_SIZE || !memory.IsRam(tableAddress, length) ||
      memory.OverlapsSmram(tableAddress, length)) {
    result.problems.push_back(Fmt("boot-script table refused: length {} at 0x{:x} leaves RAM", h.Length,
                                          tableAddress));
    return result;
  }
  // A private copy: what runs is what was checked.
  std::vector<uint8_t> bytes(length);
  std::memcpy(bytes.data(), memory.PhysicalToPointer(tableAddress, length), length);
  const ScriptTable table = ParseBootScript(bytes);
  if (!table.ok()) {
    result.problems.push_back(table.problem);
    return result;
  }

  for (const auto& e : table.entries) {
    const unsigned w = WidthBytes(e.width);
    if (IsIo(e.opCode)) {
      if (e.opCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE) {
        // A count of 3 with two-byte width at port 0x60 writes 0x60, 0x62 and 0x64. The cast loses
        // nothing, since the parser keeps the range within 0xFFFF.
        for (uint64_t i = 0; i < e.count; ++i) board.IoWrite(static_cast<uint16_t>(AddressOf(e, i)), w, ValueOf(e, i));
      } else {
        const auto port = static_cast<uint16_t>(e.address);
        // The mask keeps bits and the data is ORed in: a read of 0xA5 with mask 0xF0 and data 0x03
        // writes 0xA3.
        board.IoWrite(port, w, (board.IoRead(port, w) & e.values[1]) | e.values[0]);
      }
    } else if (IsPci(e.opCode)) {
      const PciAddress p = DecodePci(e.address);
      if (e.opCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
        for (uint64_t i = 0; i < e.count; ++i) {
          // The step is added after decoding because register bits 8 to 11 sit apart in the table
          // address. Register 0xFC plus 4 becomes 0x100 here, where adding to the raw address
          // would carry into the function number.
          const auto reg = static_cast<uint16_t>(IsFifo(e.width) ? p.reg : p.reg + i * w);
          board.PciWrite(p.bus, p.dev, p.fn, reg, w, ValueOf(e, i));
        }
      } else {
        board.PciWrite(p.bus, p.dev, p.fn, p.reg, w,
                       (board.PciRead(p.bus, p.dev, p.fn, p.reg, w) & e.values[1]) | e.values[0]);
      }
    } else if (e.opCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || e.opCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
      // Checked here because the parser sees only bytes and has no memory map. The `continue` also
      // skips the executed count.
      if (memory.OverlapsSmram(e.address, Span(e))) {
        result.problems.push_back(Where(e) + Fmt(": memory 0x{:x}+0x{:x} reaches into SMRAM: not run",
                                                         e.address, Span(e)));
        continue;
      }
      if (e.opCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
        for (uint64_t i = 0; i < e.count; ++i) board.MmioWrite(AddressOf(e, i), w, ValueOf(e, i));
      } else {
        board.MmioWrite(e.address, w, (board.MmioRead(e.address, w) & e.values[1]) | e.values[0]);
      }
    } else if (e.opCode == EFI_BOOT_SCRIPT_STALL_OPCODE) {
      // The parser caps a stall at 10,000,000, so the product stays within 10^10.
      board.AdvanceTime(e.address * 1000);
    } else {
      // The parser refuses unknown opcodes, so only the two dispatch forms get here.
      const bool withContext = e.opCode == EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE;
      std::string problem;
      const EFI_STATUS s = dispatch ? dispatch(e.address, e.count, withContext)
                                    : CallEntryPoint(e.address, e.count, withContext, &problem);
      if (EFI_ERROR(s)) {
        result.problems.push_back(Where(e) + ": " +
                                  (problem.empty() ? Fmt("dispatch of 0x{:x} failed (status 0x{:x})", e.address,
                                                                 static_cast<uint64_t>(s))
                                                   : problem));
      }
    }
    // A dispatch that failed is counted too.
    ++result.executed;
  }
  return result;
}

}  // namespace standin::s3
