/*
 * Keeps the board's ACPI tables as separate byte vectors and lays all of them out again in fresh
 * reclaim memory whenever one changes. StartDxe builds the base tables in a scratch buffer, splits
 * them into entries, adds the configured extras and then installs the two protocols. The protocol
 * functions carry no instance of their own and reach the object through gPublisher. Changes go
 * through Set, which edits the list and ends in Publish; Publish has BuildAcpiTables write the
 * image and points the configuration table at both RSDPs. The first three entries must stay FADT,
 * FACS and DSDT, because Set and Publish pick them by position.
 */
#include "AcpiTables/AcpiPublisher.h"

#include <Protocol/AcpiSupport.h>
#include <Protocol/AcpiTable.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "cores/CoreGuids.h"
#include "cores/DxeCore.h"

namespace acpi_standin {

namespace {

constexpr UINT32 kAllVersions = EFI_ACPI_TABLE_VERSION_ALL;
constexpr size_t kHeader = 36;
constexpr uint32_t kMaxTable = 0x100000;

// Set by StartDxe and cleared by EndBoot or the destructor, but only while it still names that
// object, so a publisher started later is not cut off.
AcpiPublisher* gPublisher = nullptr;

uint32_t Signature(const std::vector<uint8_t>& t) {
  uint32_t s = 0;
  std::memcpy(&s, t.data(), 4);
  return s;
}
// The array size of 5 admits only four-character literals. The first character lands in the lowest
// byte, so "FACS" gives 0x53434146, the value Signature reads from a table on a little-endian
// machine.
constexpr uint32_t Sig(const char (&s)[5]) {
  return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
         static_cast<uint32_t>(s[3]) << 24;
}

EFI_STATUS EFIAPI GetTable(EFI_ACPI_SUPPORT_PROTOCOL*, INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version,
                           UINTN* handle) {
  return gPublisher ? gPublisher->Get(index, table, version, handle) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI SetTable(EFI_ACPI_SUPPORT_PROTOCOL*, VOID* table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version,
                           UINTN* handle) {
  return gPublisher ? gPublisher->Set(table, checksum != FALSE, version, handle) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL*, EFI_ACPI_TABLE_VERSION version) {
  if ((version & ~static_cast<UINT32>(EFI_ACPI_TABLE_VERSION_ALL | EFI_ACPI_TABLE_VERSION_NONE)) != 0) {
    return EFI_UNSUPPORTED;
  }
  return gPublisher ? EFI_SUCCESS : EFI_NOT_READY;  // every change is published at once
}
// The size argument must match the table's own Length field at offset 4. Handle 0 asks Set to add
// the table, and the caller's key is written only on success.
EFI_STATUS EFIAPI InstallTable(EFI_ACPI_TABLE_PROTOCOL*, VOID* buffer, UINTN size, UINTN* key) {
  if (buffer == nullptr || key == nullptr || size < kHeader) return EFI_INVALID_PARAMETER;
  uint32_t length;
  std::memcpy(&length, static_cast<uint8_t*>(buffer) + 4, 4);
  if (length != size) return EFI_INVALID_PARAMETER;
  UINTN handle = 0;
  EFI_STATUS s = gPublisher ? gPublisher->Set(buffer, true, kAllVersions, &handle) : EFI_NOT_READY;
  if (!EFI_ERROR(s)) *key = handle;
  return s;
}
EFI_STATUS EFIAPI UninstallTable(EFI_ACPI_TABLE_PROTOCOL*, UINTN key) {
  if (gPublisher == nullptr) return EFI_NOT_READY;
  const auto& t = gPublisher->tables();
  // Set answers an unknown handle with EFI_INVALID_PARAMETER, so the lookup is done here first to
  // return EFI_NOT_FOUND. The key is a local copy, so Set clearing it does not reach the caller.
  const bool known = std::any_of(t.begin(), t.end(), [key](const auto& x) { return x.handle == key; });
  if (!known || key == 0) return EFI_NOT_FOUND;
  return gPublisher->Set(nullptr, false, 0, &key);
}

}  // namespace

AcpiPublisher::AcpiPublisher(AcpiTablesConfig config) : config_(std::move(config)) {}

AcpiPublisher::~AcpiPublisher() {
  if (gPublisher == this) gPublisher = nullptr;
}

// board_ and layout_ are kept, so Rsdt and Xsdt can still read the last layout, while Publish
// returns EFI_NOT_READY from here on.
void AcpiPublisher::EndBoot() {
  dxe_ = nullptr;
  if (gPublisher == this) gPublisher = nullptr;
}

void AcpiPublisher::StartDxe(cores::BootContext& ctx) {
  dxe_ = ctx.dxe;
  board_ = &ctx.board;
  gPublisher = this;
  // The board's tables as built, each a table of its own from here on.
  AcpiTablesConfig base = config_;
  // The extras are added through Set further down, where each gets its own handle.
  base.extraTables.clear();
  // Filled in before the size is taken; with an empty dsdt BuildAcpiTables would use the minimal
  // one instead of the platform's.
  if (base.dsdt.empty()) base.dsdt = BuildDsdt(PlatformDsdtAml(base.pmBase), base);
  std::vector<uint8_t> scratch(AcpiTablesSize(base) + 16);
  const uint64_t at = 0x10000000;  // any aligned base: only the bytes are kept
  AcpiTablesLayout where;
  BuildAcpiTables(at, scratch, base, &where);
  // Turns a physical address of the trial layout into a scratch offset and copies as many bytes as
  // the table's Length says. This works for the FACS too, whose Length is also at offset 4.
  auto copy = [&](uint64_t address) {
    uint32_t length;
    std::memcpy(&length, scratch.data() + (address - at) + 4, 4);
    return std::vector<uint8_t>(scratch.begin() + (address - at), scratch.begin() + (address - at) + length);
  };
  // The list starts over on each boot, so tables added during an earlier boot are gone and the
  // FADT, FACS and DSDT get handles 1, 2 and 3.
  tables_.clear();
  nextHandle_ = 1;
  tables_.push_back({nextHandle_++, kAllVersions, copy(where.fadt)});
  tables_.push_back({nextHandle_++, kAllVersions, copy(where.facs)});
  tables_.push_back({nextHandle_++, kAllVersions, copy(where.dsdt)});
  for (const auto& t : config_.extraTables) {
    UINTN handle = 0;
    Set(t.data(), true, kAllVersions, &handle);
  }
  // Covers a configuration without extras, for which no Set has published yet. On failure neither
  // protocol is installed.
  if (EFI_ERROR(Publish())) return;

  static EFI_ACPI_SUPPORT_PROTOCOL support = {GetTable, SetTable, PublishTables};
  static EFI_ACPI_TABLE_PROTOCOL table = {InstallTable, UninstallTable};
  EFI_GUID supportGuid = EFI_ACPI_SUPPORT_PROTOCOL_GUID, tableGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  ctx.dxe->InstallProtocol(&handle, &supportGuid, &support);
  ctx.dxe->InstallProtocol(&handle, &tableGuid, &table);
}

EFI_STATUS AcpiPublisher::Get(INTN index, void** table, UINT32* version, UINTN* handle) {
  if (table == nullptr || version == nullptr || handle == nullptr || index < 0) return EFI_INVALID_PARAMETER;
  // A caller counting up from 0 recognises the end of the list by EFI_NOT_FOUND.
  if (static_cast<size_t>(index) >= tables_.size()) return EFI_NOT_FOUND;
  const Table& t = tables_[static_cast<size_t>(index)];
  if (dxe_ == nullptr) return EFI_NOT_READY;
  void* copy = nullptr;
  if (EFI_ERROR(dxe_->BootServices()->AllocatePool(EfiBootServicesData, t.bytes.size(), &copy))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(copy, t.bytes.data(), t.bytes.size());
  *table = copy;
  *version = t.version;
  *handle = t.handle;
  return EFI_SUCCESS;
}

// A null table removes, handle 0 adds and a known handle replaces. Handles start at 1, so looking
// up 0 finds no entry.
EFI_STATUS AcpiPublisher::Set(const void* table, bool checksum, UINT32 version, UINTN* handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.handle == *handle; });
  if (table == nullptr) {
    // Remove: only a table that was added, not the FADT, FACS or DSDT.
    if (*handle == 0 || it == tables_.end()) return EFI_INVALID_PARAMETER;
    if (it - tables_.begin() < 3) return EFI_ACCESS_DENIED;
    tables_.erase(it);
    *handle = 0;
    return Publish();
  }
  const auto* bytes = static_cast<const uint8_t*>(table);
  uint32_t length;
  std::memcpy(&length, bytes + 4, 4);
  // The copy is capped at 1 MiB, so an oversized Length is not followed; the range check below
  // then refuses it.
  std::vector<uint8_t> copy(bytes, bytes + std::min<uint32_t>(length, kMaxTable));
  const uint32_t signature = Signature(copy);
  const size_t minimum = signature == Sig("FACS") ? 64 : kHeader;
  if (length < minimum || length > kMaxTable) return EFI_INVALID_PARAMETER;
  // The FACS has no checksum field. Its byte 9 belongs to the hardware signature and must not be
  // overwritten.
  if (checksum && signature != Sig("FACS")) {
    copy[9] = 0;
    copy[9] = TableChecksum(copy.data(), copy.size());
  }
  if (*handle == 0) {
    // A new FADT, FACS or DSDT takes the place of the board's one.
    for (size_t i = 0; i < 3; ++i) {
      // For example, a DSDT given with handle 0 selects entry 2, replaces its bytes and returns
      // handle 3.
      if (Signature(tables_[i].bytes) == signature) it = tables_.begin() + static_cast<std::ptrdiff_t>(i);
    }
    if (it == tables_.end()) {
      tables_.push_back({nextHandle_++, version, std::move(copy)});
      *handle = tables_.back().handle;
      return Publish();
    }
  } else if (it == tables_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // Added tables may change their signature on replacement, the first three may not.
  if (it - tables_.begin() < 3 && Signature(it->bytes) != signature) return EFI_INVALID_PARAMETER;
  it->bytes = std::move(copy);
  it->version = version;
  *handle = it->handle;
  return Publish();
}

EFI_STATUS AcpiPublisher::Publish() {
  if (dxe_ == nullptr || board_ == nullptr) return EFI_NOT_READY;
  AcpiTablesConfig c = config_;
  c.fadt = tables_[0].bytes;
  c.facs = tables_[1].bytes;
  c.dsdt = tables_[2].bytes;
  c.extraTables.clear();
  for (size_t i = 3; i < tables_.size(); ++i) c.extraTables.push_back(tables_[i].bytes);
  const size_t size = AcpiTablesSize(c);
  // Reclaim memory below 4 GiB (the board's RAM lies there), 16-byte aligned.
  auto* pool = static_cast<uint8_t*>(dxe_->AllocateCorePool(EfiACPIReclaimMemory, size + 16));
  if (pool == nullptr) {
    dxe_->Fault("no memory for the ACPI tables");
    return EFI_OUT_OF_RESOURCES;
  }
  // Rounds up to 16 bytes: 0x1008 + 15 = 0x1017 becomes 0x1010. At most 15 bytes are skipped,
  // which the 16 extra bytes cover.
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(pool) + 15) & ~uintptr_t{15});
  const uint64_t physical = board_->PointerToPhysical(base);
  try {
    BuildAcpiTables(physical, std::span<uint8_t>(base, size), c, &layout_);
  } catch (const AcpiTablesError& e) {
    dxe_->Fault(std::string("ACPI tables refused: ") + e.what());
    return EFI_INVALID_PARAMETER;
  }
  // The layout holds physical addresses; subtracting the physical base gives the offset into the
  // block as this process addresses it.
  dxe_->InstallConfigurationTable(&cores::kAcpi20TableGuid, base + (layout_.rsdp20 - physical));
  dxe_->InstallConfigurationTable(&cores::kAcpi10TableGuid, base + (layout_.rsdp10 - physical));
  return EFI_SUCCESS;
}

// Reads the header first to learn the Length, then asks for the whole table. Before the first
// layout the address is 0 and the result is empty.
std::vector<uint8_t> AcpiPublisher::Root(uint64_t address) const {
  if (board_ == nullptr || address == 0) return {};
  const auto* p = static_cast<const uint8_t*>(board_->PhysicalToPointer(address, kHeader));
  uint32_t length;
  std::memcpy(&length, p + 4, 4);
  p = static_cast<const uint8_t*>(board_->PhysicalToPointer(address, length));
  return std::vector<uint8_t>(p, p + length);
}

std::vector<uint8_t> AcpiPublisher::Rsdt() const { return Root(layout_.rsdt); }
std::vector<uint8_t> AcpiPublisher::Xsdt() const { return Root(layout_.xsdt); }

}  // namespace acpi_standin
