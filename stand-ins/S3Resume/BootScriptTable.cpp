/*
 * Turns the raw bytes of a boot-script table into entries, all or nothing. The header is checked
 * first, then the walk steps from entry to entry by each one's own length until the used length is
 * reached. The replay relies on these bounds when it narrows ports, steps registers and indexes
 * values, so a check loosened here must be made up for there.
 */
#include "BootScript.h"

#include <cstring>

namespace standin::s3 {
namespace {

// Copies into the low bytes of a zeroed value, so narrow values come out zero-extended on a
// little-endian host and `p` needs no alignment. `bytes` must not exceed 8.
uint64_t ReadValue(const uint8_t* p, unsigned bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

}  // namespace

ScriptTable ParseBootScript(std::span<const uint8_t> table) {
  ScriptTable out;
  // Drops the entries gathered so far, so a fault late in the table leaves none to run.
  auto refuse = [&out](std::string why) {
    out.entries.clear();
    out.problem = "boot-script table refused: " + std::move(why);
    return out;
  };
  BOOT_SCRIPT_TABLE_HEADER h{};
  if (table.size() < sizeof(h)) return refuse("shorter than its header");
  std::memcpy(&h, table.data(), sizeof(h));
  if (h.Signature != BOOT_SCRIPT_TABLE_SIGNATURE) return refuse("bad signature");
  if (h.Version != BOOT_SCRIPT_TABLE_VERSION) return refuse(Fmt("version {} not known", h.Version));
  if (h.HeaderSize != sizeof(h)) return refuse(Fmt("header size {}", h.HeaderSize));
  if (h.Length < sizeof(h) || h.Length > h.Capacity || h.Capacity > BOOT_SCRIPT_TABLE_MAX_SIZE)
    return refuse(Fmt("length {} / capacity {} out of bounds", h.Length, h.Capacity));
  if (h.Length > table.size()) return refuse(Fmt("length {} past the {} bytes read", h.Length, table.size()));

  size_t at = sizeof(h);
  while (at < h.Length) {
    BOOT_SCRIPT_ENTRY raw{};
    if (h.Length - at < sizeof(raw)) return refuse(Fmt("entry at +0x{:x} cut short", at));
    std::memcpy(&raw, table.data() + at, sizeof(raw));
    ScriptEntry e;
    e.opCode = raw.OpCode;
    e.width = raw.Width;
    e.address = raw.Address;
    e.count = raw.Count;
    e.offset = at;
    // The minimum makes the walk advance, as a length of 0 would loop forever. The last test keeps
    // `at` from passing h.Length, so the subtractions cannot underflow.
    if (raw.Length < sizeof(raw) || raw.Length % 8 != 0 || raw.Length > h.Length - at)
      return refuse(Fmt("{}: length {} out of bounds", Where(e), raw.Length));
    const uint8_t* data = table.data() + at + sizeof(raw);
    const size_t dataBytes = raw.Length - sizeof(raw);
    if (IsWrite(e.opCode) || IsReadWrite(e.opCode)) {
      if (e.width >= EfiBootScriptWidthMaximum) return refuse(Fmt("{}: width {}", Where(e), e.width));
      const unsigned w = WidthBytes(e.width);
      if (IsWrite(e.opCode)) {
        // Capping the count first keeps values * w from overflowing.
        if (e.count == 0 || e.count > BOOT_SCRIPT_TABLE_MAX_SIZE)
          return refuse(Fmt("{}: count {}", Where(e), e.count));
        // A fill stores one value however large its count: 100 four-byte fills need only 4 data
        // bytes.
        const uint64_t values = IsFill(e.width) ? 1 : e.count;
        if (values * w > dataBytes) return refuse(Fmt("{}: {} values do not fit the entry", Where(e), values));
        for (uint64_t i = 0; i < values; ++i) e.values.push_back(ReadValue(data + i * w, w));
      } else {
        // Data and mask each take an 8-byte slot whatever the width, hence 16 bytes and the fixed
        // offset of 8.
        if (IsFifo(e.width) || IsFill(e.width) || dataBytes < 16)
          return refuse(Fmt("{}: read-write of width {}", Where(e), e.width));
        e.count = 1;
        e.values = {ReadValue(data, w), ReadValue(data + 8, w)};
      }
      const uint64_t span = Span(e);
      // Testing the address first keeps the subtraction from going negative. Four bytes at 0xFFFE
      // are refused, as only 2 remain.
      if (IsIo(e.opCode) && (e.address > 0xFFFF || span > 0x10000 - e.address))
        return refuse(Fmt("{}: ports 0x{:x}+0x{:x} past the I/O space", Where(e), e.address, span));
      if (IsPci(e.opCode)) {
        const PciAddress p = DecodePci(e.address);
        // The masks refuse bits DecodePci would silently drop: those outside its fields, and those
        // above the five device and three function bits.
        if ((e.address & ~0xF00FFFFFFFFull) != 0 || (e.address & 0x00E0F800ull) != 0 || p.reg + span > 0x1000)
          return refuse(Fmt("{}: PCI address 0x{:x}+0x{:x} not a configuration register", Where(e), e.address,
                                    span));
      }
      // ~address is the number of bytes above the address, so a range ending exactly at the top of
      // the 64-bit space still passes.
      if (!IsIo(e.opCode) && !IsPci(e.opCode) && span - 1 > ~e.address)
        return refuse(Fmt("{}: memory range wraps around", Where(e)));
    } else if (e.opCode == EFI_BOOT_SCRIPT_STALL_OPCODE) {
      if (e.address > 10'000'000) return refuse(Fmt("{}: stall of {} us", Where(e), e.address));
    } else if (e.opCode == EFI_BOOT_SCRIPT_DISPATCH_OPCODE || e.opCode == EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE) {
      if (e.address == 0) return refuse(Fmt("{}: no entry point", Where(e)));
    } else {
      return refuse(Fmt("{}: operation not known", Where(e)));
    }
    out.entries.push_back(std::move(e));
    at += raw.Length;
  }
  if (out.entries.size() != h.EntryCount)
    return refuse(Fmt("{} entries found, the header counts {}", out.entries.size(), h.EntryCount));
  return out;
}

}  // namespace standin::s3
