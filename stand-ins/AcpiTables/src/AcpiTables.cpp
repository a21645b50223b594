/*
 * Builds a linked set of ACPI tables inside one caller-supplied buffer, as it will be seen at a
 * given physical address. BuildAcpiTables checks its input, lets Plan choose an offset for each
 * table, and then writes the DSDT, FACS, FADT, extra tables, RSDT, XSDT and both RSDPs. A table's
 * checksum has to come after its contents and pointers are final, since a later write would spoil
 * it. AcpiTablesSize runs the same Plan, which keeps the promised size and the real layout in
 * step. The AML functions supply DSDT bodies, and BuildDsdt wraps one in a header for use as an
 * override.
 */
#include "AcpiTables/AcpiTables.h"

#include <algorithm>
#include <cstring>

#include <IndustryStandard/Acpi.h>

namespace acpi_standin {

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::size_t kRsdp20Size = sizeof(EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER);
// These 20 bytes are also the part of the ACPI 2.0 RSDP that its first checksum covers.
constexpr std::size_t kRsdp10Size = sizeof(EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER);
constexpr std::size_t kHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr std::size_t kFadtSize = sizeof(EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE);
constexpr std::size_t kFacsSize = sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE);

// For example, AlignUp(36, 16) = 51 / 16 * 16 = 48; a value already aligned stays as it is.
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Returns the byte that brings the sum to zero modulo 256, so the checksum field must be zero on
// entry. A sum of 0x34 gives 0xCC, and a sum of 0 gives 0x100, which is cut to 0.
std::uint8_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return static_cast<std::uint8_t>(0x100 - s);
}

// Fills a fixed-width field without a terminating zero. "STANDIN" in the 8-byte table id gets one
// pad character, and a longer text throws before anything is written.
void CopyText(std::uint8_t* dst, const std::string& text, std::size_t capacity, const char* what, char pad) {
  if (text.size() > capacity) {
    throw AcpiTablesError(std::string(what) + " \"" + text + "\" is longer than " + std::to_string(capacity) + " characters");
  }
  std::memset(dst, pad, capacity);
  std::memcpy(dst, text.data(), text.size());
}

// Leaves Checksum at zero, because the table body is not complete yet; the caller sets it last.
// The table id and creator id are integers in the header structure, so their text goes through
// byte arrays.
void FillHeader(EFI_ACPI_DESCRIPTION_HEADER* h, std::uint32_t signature, std::uint32_t length, std::uint8_t revision,
                const AcpiTablesConfig& c) {
  h->Signature = signature;
  h->Length = length;
  h->Revision = revision;
  h->Checksum = 0;
  CopyText(h->OemId, c.oemId, sizeof h->OemId, "OEM id", ' ');
  std::uint8_t tableId[8];
  CopyText(tableId, c.oemTableId, sizeof tableId, "OEM table id", ' ');
  std::memcpy(&h->OemTableId, tableId, sizeof tableId);
  h->OemRevision = c.oemRevision;
  std::uint8_t creator[4];
  CopyText(creator, c.creatorId, sizeof creator, "creator id", ' ');
  std::memcpy(&h->CreatorId, creator, sizeof creator);
  h->CreatorRevision = c.creatorRevision;
}

EFI_ACPI_GENERIC_ADDRESS_STRUCTURE IoRegister(std::uint64_t port, std::uint8_t bytes, std::uint8_t accessSize) {
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE g{};
  // An all-zero structure is how the FADT marks a register block as absent, for example the GPE0
  // block when gpe0Length is 0.
  if (port == 0 || bytes == 0) return g;
  g.AddressSpaceId = EFI_ACPI_ADDRESS_SPACE_SYSTEM_IO;
  g.RegisterBitWidth = static_cast<std::uint8_t>(bytes * 8);
  g.RegisterBitOffset = 0;
  g.AccessSize = accessSize;
  g.Address = port;
  return g;
}

// Byte offsets from the start of the buffer, not addresses. The extra vector runs parallel to the
// configuration's extraTables, and end is one past the last table.
struct Offsets {
  std::size_t rsdp20, rsdp10, xsdt, rsdt, fadt, dsdt, facs, end;
  std::vector<std::size_t> extra;
};

// An override is measured by its own Length field at offset 4. BuildAcpiTables makes sure
// beforehand that this equals the vector's size.
std::size_t TableLength(const std::vector<std::uint8_t>& t, std::size_t built) {
  if (t.empty()) return built;
  std::uint32_t length;
  std::memcpy(&length, t.data() + 4, 4);
  return length;
}

// Offsets from the buffer start, chosen so that physical addresses are 16-byte
// aligned (the FACS 64-byte aligned) for a 16-byte aligned base.
Offsets Plan(std::uint64_t base, const AcpiTablesConfig& c, std::size_t dsdtSize) {
  Offsets o;
  // The root tables list the FADT and the extras. The DSDT and FACS are not counted, as they are
  // reached through the FADT.
  const std::size_t tables = 1 + c.extraTables.size();
  std::size_t at = 0;
  auto place = [&](std::size_t size, std::size_t align) {
    // Aligns the physical address rather than the offset. With base 0x10, offset 0x1F8 and 64-byte
    // alignment, 0x208 rounds up to 0x240 and the offset becomes 0x230.
    at = static_cast<std::size_t>(AlignUp(base + at, align) - base);
    std::size_t here = at;
    at += size;
    return here;
  };
  // Without extras the start of the layout is RSDP 2.0 at 0, RSDP 1.0 at 0x30, XSDT at 0x50 (44
  // bytes), RSDT at 0x80 (40 bytes) and FADT at 0xB0.
  o.rsdp20 = place(kRsdp20Size, 16);
  o.rsdp10 = place(kRsdp10Size, 16);
  o.xsdt = place(kHeaderSize + 8 * tables, 16);
  o.rsdt = place(kHeaderSize + 4 * tables, 16);
  o.fadt = place(TableLength(c.fadt, kFadtSize), 16);
  o.dsdt = place(dsdtSize, 16);
  for (const auto& t : c.extraTables) o.extra.push_back(place(t.size(), 16));
  o.facs = place(TableLength(c.facs, kFacsSize), 64);
  o.end = at;
  return o;
}

}  // namespace

std::vector<std::uint8_t> MinimalDsdtAml(std::uint16_t pmBase) {
  // AML stores word constants low byte first, so a pmBase of 0x400 is written as 0x00, 0x04.
  const std::uint8_t lo = static_cast<std::uint8_t>(pmBase), hi = static_cast<std::uint8_t>(pmBase >> 8);
  // An AML package length counts itself and everything after it in the package: the Scope's 0x0E
  // is the length byte plus 13 more. Adding or removing bytes inside means adjusting it.
  return {
      // Scope (\_SB) { Name (PMBS, pmBase) }
      0x10, 0x0E, '\\', '_', 'S', 'B', '_', 0x08, 'P', 'M', 'B', 'S', 0x0B, lo, hi,
      // Name (\_S5, Package (4) { 7, 7, 0, 0 })
      0x08, '\\', '_', 'S', '5', '_', 0x12, 0x08, 0x04, 0x0A, 0x07, 0x0A, 0x07, 0x00, 0x00,
  };
}

std::vector<std::uint8_t> PlatformDsdtAml(std::uint16_t pmBase) {
  std::vector<std::uint8_t> aml = MinimalDsdtAml(pmBase);
  // Here too the length bytes must follow the contents: WDT0's 0x15 is 1 length byte, 4 of name,
  // 10 of _STA and 6 of _UID. The value in _STA keeps its byte prefix (0x0A, 0x00), although Zero
  // would fit in one byte, so that a status can be written in place.
  const std::vector<std::uint8_t> platform = {
      // OperationRegion (GNVS, SystemMemory, 0xFFFF0000, 0x0400)
      0x5B, 0x80, 'G', 'N', 'V', 'S', 0x00, 0x0C, 0x00, 0x00, 0xFF, 0xFF, 0x0B, 0x00, 0x04,
      // OperationRegion (IO_D, SystemIO, 0xFFFF, 0x04)
      0x5B, 0x80, 'I', 'O', '_', 'D', 0x01, 0x0B, 0xFF, 0xFF, 0x0A, 0x04,
      // Device (WDT0) { Method (_STA, 0) { Return (0x00) }  Name (_UID, Zero) }
      0x5B, 0x82, 0x15, 'W', 'D', 'T', '0',
      0x14, 0x09, '_', 'S', 'T', 'A', 0x00, 0xA4, 0x0A, 0x00,
      0x08, '_', 'U', 'I', 'D', 0x00,
      // Device (LDRC) { Name (_HID, EisaId ("PNP0C02"))
      //   Name (_CRS, ResourceTemplate () { IO (Decode16, 0xFFFF, 0xFFFF, 0x01, 0x04) }) }
      0x5B, 0x82, 0x23, 'L', 'D', 'R', 'C',
      0x08, '_', 'H', 'I', 'D', 0x0C, 0x41, 0xD0, 0x0C, 0x02,
      0x08, '_', 'C', 'R', 'S', 0x11, 0x0E, 0x0B, 0x0A, 0x00,
      0x47, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x04, 0x79, 0x00,
  };
  aml.insert(aml.end(), platform.begin(), platform.end());
  return aml;
}

// The table's checksum byte must be zeroed first, as AcpiPublisher::Set does with byte 9;
// otherwise the old value enters the sum.
std::uint8_t TableChecksum(const std::uint8_t* table, std::size_t size) { return Checksum(table, size); }

std::vector<std::uint8_t> BuildDsdt(const std::vector<std::uint8_t>& aml, const AcpiTablesConfig& c) {
  std::vector<std::uint8_t> out(kHeaderSize + aml.size(), 0);
  auto* h = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(out.data());
  FillHeader(h, EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, static_cast<std::uint32_t>(out.size()),
             EFI_ACPI_DSDT_REVISION, c);
  std::memcpy(out.data() + kHeaderSize, aml.data(), aml.size());
  // Computed after the AML is in place, because the sum runs over header and body.
  h->Checksum = Checksum(out.data(), out.size());
  return out;
}

std::size_t AcpiTablesSize(const AcpiTablesConfig& config) {
  // Worst case over 16-byte aligned bases: the FACS may need 48 bytes of slack.
  const std::size_t dsdt = config.dsdt.empty() ? kHeaderSize + MinimalDsdtAml(config.pmBase).size()
                                               : TableLength(config.dsdt, 0);
  // Only the FACS offset depends on which 16-byte aligned base is used. If it lies at 0x200 for
  // base 0, then base 0x10 moves it to 0x240 - 0x10 = 0x230, which is the full 48 bytes more.
  return Plan(0, config, dsdt).end + 48;
}

std::uint64_t BuildAcpiTables(std::uint64_t base, std::span<std::uint8_t> buffer, const AcpiTablesConfig& c,
                              AcpiTablesLayout* layout) {
  // With an aligned base the first RSDP sits at offset 0, and the size from AcpiTablesSize is
  // enough.
  if (base % 16 != 0) throw AcpiTablesError("ACPI tables base must be 16-byte aligned");
  // Every check comes before the first write, so a refused call leaves the
  // buffer as it was.
  std::uint8_t scratch[8];
  // The copies are thrown away; the calls are made for their length check, so that FillHeader
  // cannot throw halfway through the writing below.
  CopyText(scratch, c.oemId, 6, "OEM id", ' ');
  CopyText(scratch, c.oemTableId, 8, "OEM table id", ' ');
  CopyText(scratch, c.creatorId, 4, "creator id", ' ');
  for (const auto& t : c.extraTables) {
    // The size is tested before Length is read, since that field occupies bytes 4 to 7.
    if (t.size() < kHeaderSize) throw AcpiTablesError("extra ACPI table shorter than a table header");
    std::uint32_t length;
    std::memcpy(&length, t.data() + 4, 4);
    if (length != t.size()) throw AcpiTablesError("extra ACPI table whose Length differs from its size");
  }
  // An empty override means the table is built here and passes. Otherwise Length and vector size
  // must agree, because placement, copying and checksums use one or the other.
  auto checkOverride = [](const std::vector<std::uint8_t>& t, std::size_t minimum, const char* what) {
    if (t.empty()) return;
    if (t.size() < minimum) throw AcpiTablesError(std::string(what) + " shorter than its fixed part");
    std::uint32_t length;
    std::memcpy(&length, t.data() + 4, 4);
    if (length != t.size()) throw AcpiTablesError(std::string(what) + " whose Length differs from its size");
  };
  // The minimum is the full fixed structure, since the FACS and DSDT pointers inside it are
  // written after the copy.
  checkOverride(c.fadt, kFadtSize, "FADT");
  checkOverride(c.facs, kFacsSize, "FACS");
  checkOverride(c.dsdt, kHeaderSize, "DSDT");
  const std::vector<std::uint8_t> aml = c.dsdt.empty() ? MinimalDsdtAml(c.pmBase) : std::vector<std::uint8_t>();
  const std::size_t dsdtSize = c.dsdt.empty() ? kHeaderSize + aml.size() : c.dsdt.size();
  const Offsets o = Plan(base, c, dsdtSize);
  // The end is exact for this base, so a buffer smaller than AcpiTablesSize can still be enough.
  if (o.end > buffer.size()) {
    throw AcpiTablesError("buffer of " + std::to_string(buffer.size()) + " bytes too small for the ACPI tables (" +
                          std::to_string(o.end) + " needed)");
  }
  // An end at exactly 4 GiB is allowed, as the last byte then lies at 0xFFFFFFFF.
  if (base + o.end > k4GiB) throw AcpiTablesError("ACPI tables must lie below 4 GiB for the 32-bit pointers");
  // The code below relies on the zeros: reserved fields, the gaps between tables and the unset
  // FACS fields are not written again.
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.end), 0);
  std::uint8_t* p = buffer.data();
  // Writes go through p plus an offset, while pointers stored in the tables use addr or addr32 of
  // the same offset.
  auto addr = [&](std::size_t off) { return base + off; };
  auto addr32 = [&](std::size_t off) { return static_cast<std::uint32_t>(base + off); };

  // DSDT
  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(p + o.dsdt);
  if (c.dsdt.empty()) {
    FillHeader(dsdt, EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, static_cast<std::uint32_t>(dsdtSize),
               EFI_ACPI_DSDT_REVISION, c);
    std::memcpy(p + o.dsdt + kHeaderSize, aml.data(), aml.size());
  } else {
    std::memcpy(p + o.dsdt, c.dsdt.data(), c.dsdt.size());
  }
  // A supplied DSDT brings its old checksum along, which must not be part of the new sum.
  dsdt->Checksum = 0;
  dsdt->Checksum = Checksum(p + o.dsdt, dsdtSize);

  // FACS
  auto* facs = reinterpret_cast<EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE*>(p + o.facs);
  // There is no checksum step for this table, as the FACS has no such field.
  if (c.facs.empty()) {
    facs->Signature = EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE;
    facs->Length = kFacsSize;
    facs->Version = EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_VERSION;
  } else {
    std::memcpy(p + o.facs, c.facs.data(), c.facs.size());
  }

  // FADT
  auto* fadt = reinterpret_cast<EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE*>(p + o.fadt);
  // Built in full even when an override is given. The override is at least this long, so its copy
  // further down replaces every byte written here.
  FillHeader(&fadt->Header, EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE, kFadtSize,
             EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_REVISION, c);
  fadt->FirmwareCtrl = addr32(o.facs);
  fadt->Dsdt = addr32(o.dsdt);
  fadt->PreferredPmProfile = c.pmProfile;
  fadt->SciInt = c.sciInt;
  fadt->SmiCmd = c.smiCmd;
  fadt->AcpiEnable = c.acpiEnable;
  fadt->AcpiDisable = c.acpiDisable;
  // With the default PMBASE of 0x400 the blocks lie at 0x400 (events), 0x404 (control), 0x408
  // (timer), 0x420 (GPE0) and 0x450 (PM2 control).
  fadt->Pm1aEvtBlk = c.pmBase;
  fadt->Pm1aCntBlk = c.pmBase + 0x04u;
  fadt->Pm2CntBlk = c.pmBase + 0x50u;
  fadt->PmTmrBlk = c.pmBase + 0x08u;
  fadt->Gpe0Blk = c.gpe0Length ? c.pmBase + c.gpe0Offset : 0u;
  fadt->Pm1EvtLen = 4;
  fadt->Pm1CntLen = 2;
  fadt->Pm2CntLen = 1;
  fadt->PmTmrLen = 4;
  fadt->Gpe0BlkLen = c.gpe0Length;
  fadt->PLvl2Lat = 101;   // C2 not supported
  fadt->PLvl3Lat = 1001;  // C3 not supported
  fadt->DutyOffset = 1;
  fadt->DutyWidth = 3;
  fadt->DayAlrm = 0x0D;
  fadt->MonAlrm = 0x00;
  fadt->Century = 0x32;
  fadt->IaPcBootArch = EFI_ACPI_IA_PC_LEGACY_DEVICES;
  // The reset flag tells the operating system that ResetReg and ResetValue may be used, so it
  // belongs together with the two fields set next.
  fadt->Flags = EFI_ACPI_FADT_WBINVD | EFI_ACPI_FADT_PROC_C1 | EFI_ACPI_FADT_SLP_BUTTON | EFI_ACPI_FADT_RTC_S4 |
                EFI_ACPI_FADT_RESET_REG_SUP;
  fadt->ResetReg = IoRegister(c.resetPort, 1, EFI_ACPI_ACCESS_SIZE_BYTE);
  fadt->ResetValue = c.resetValue;
  fadt->XFirmwareCtrl = addr(o.facs);
  fadt->XDsdt = addr(o.dsdt);
  // The extended registers are derived from the 32-bit fields and lengths above, so those must be
  // set first and the two forms agree. The 4-byte event block, for example, becomes 32 bits wide
  // with word access.
  fadt->XPm1aEvtBlk = IoRegister(fadt->Pm1aEvtBlk, fadt->Pm1EvtLen, EFI_ACPI_ACCESS_SIZE_WORD);
  fadt->XPm1aCntBlk = IoRegister(fadt->Pm1aCntBlk, fadt->Pm1CntLen, EFI_ACPI_ACCESS_SIZE_WORD);
  fadt->XPm2CntBlk = IoRegister(fadt->Pm2CntBlk, fadt->Pm2CntLen, EFI_ACPI_ACCESS_SIZE_BYTE);
  fadt->XPmTmrBlk = IoRegister(fadt->PmTmrBlk, fadt->PmTmrLen, EFI_ACPI_ACCESS_SIZE_DWORD);
  fadt->XGpe0Blk = IoRegister(fadt->Gpe0Blk, fadt->Gpe0BlkLen, EFI_ACPI_ACCESS_SIZE_BYTE);
  if (!c.fadt.empty()) {
    // The given FADT keeps its contents; only where the FACS and the DSDT lie
    // is this layout's.
    std::memcpy(p + o.fadt, c.fadt.data(), c.fadt.size());
    fadt->FirmwareCtrl = addr32(o.facs);
    fadt->Dsdt = addr32(o.dsdt);
    fadt->XFirmwareCtrl = addr(o.facs);
    fadt->XDsdt = addr(o.dsdt);
  }
  // An override may be longer than the built structure, and its checksum has to cover all of it.
  const std::size_t fadtSize = c.fadt.empty() ? kFadtSize : c.fadt.size();
  fadt->Header.Checksum = 0;
  fadt->Header.Checksum = Checksum(p + o.fadt, fadtSize);

  // Extra tables, as given but with their checksums made right.
  for (std::size_t i = 0; i < c.extraTables.size(); ++i) {
    const auto& t = c.extraTables[i];
    std::memcpy(p + o.extra[i], t.data(), t.size());
    // Byte 9 is the Checksum field of the common header, after the signature (4), Length (4) and
    // Revision (1).
    p[o.extra[i] + 9] = 0;
    p[o.extra[i] + 9] = Checksum(p + o.extra[i], t.size());
  }

  // RSDT and XSDT: the FADT first, then the extra tables.
  std::vector<std::size_t> entries = {o.fadt};
  entries.insert(entries.end(), o.extra.begin(), o.extra.end());
  // These must match the sizes Plan reserved. With one extra table there are two entries, giving
  // 36 + 8 = 44 bytes for the RSDT and 36 + 16 = 52 for the XSDT.
  const std::size_t rsdtSize = kHeaderSize + 4 * entries.size(), xsdtSize = kHeaderSize + 8 * entries.size();
  FillHeader(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(p + o.rsdt),
             EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, static_cast<std::uint32_t>(rsdtSize),
             EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_REVISION, c);
  FillHeader(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(p + o.xsdt),
             EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE, static_cast<std::uint32_t>(xsdtSize),
             EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_REVISION, c);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t a32 = addr32(entries[i]);
    const std::uint64_t a64 = addr(entries[i]);
    std::memcpy(p + o.rsdt + kHeaderSize + 4 * i, &a32, 4);
    // Copied bytewise because the entries start at offset 36, which leaves the 64-bit values off
    // their natural alignment.
    std::memcpy(p + o.xsdt + kHeaderSize + 8 * i, &a64, 8);
  }
  // FillHeader left both checksum bytes at zero, so the sums can be taken directly now that the
  // entries are in.
  p[o.rsdt + 9] = Checksum(p + o.rsdt, rsdtSize);
  p[o.xsdt + 9] = Checksum(p + o.xsdt, xsdtSize);

  // Root pointers.
  auto* r2 = reinterpret_cast<EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(p + o.rsdp20);
  r2->Signature = EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE;
  CopyText(r2->OemId, c.oemId, sizeof r2->OemId, "OEM id", ' ');
  r2->Revision = EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER_REVISION;
  r2->RsdtAddress = addr32(o.rsdt);
  r2->Length = kRsdp20Size;
  r2->XsdtAddress = addr(o.xsdt);
  // The order matters: the first checksum covers 20 bytes, and the extended one covers all 36
  // including the first. The extended byte lies beyond the first 20 and does not disturb them.
  r2->Checksum = Checksum(p + o.rsdp20, kRsdp10Size);
  r2->ExtendedChecksum = Checksum(p + o.rsdp20, kRsdp20Size);

  auto* r1 = reinterpret_cast<EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(p + o.rsdp10);
  r1->Signature = EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE;
  CopyText(r1->OemId, c.oemId, sizeof r1->OemId, "OEM id", ' ');
  r1->Revision = EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER_REVISION;
  // The ACPI 1.0 pointer has no XSDT field, so its reader finds the tables through the RSDT alone.
  r1->RsdtAddress = addr32(o.rsdt);
  r1->Checksum = Checksum(p + o.rsdp10, kRsdp10Size);

  // Filled only after everything has succeeded, so a call that throws leaves the caller's layout
  // as it was.
  if (layout) {
    layout->rsdp20 = addr(o.rsdp20);
    layout->rsdp10 = addr(o.rsdp10);
    layout->xsdt = addr(o.xsdt);
    layout->rsdt = addr(o.rsdt);
    layout->fadt = addr(o.fadt);
    layout->dsdt = addr(o.dsdt);
    layout->facs = addr(o.facs);
    // The caller may pass a layout used before, as AcpiPublisher does on every publish, so old
    // addresses are dropped first.
    layout->extra.clear();
    for (auto off : o.extra) layout->extra.push_back(addr(off));
    layout->size = o.end;
  }
  return addr(o.rsdp20);
}

}  // namespace acpi_standin
