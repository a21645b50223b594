/*
 * Keeps an append-only log of records in flash and offers it through one table of functions,
 * installed for DXE and copied for SMM, whose members forward to the service in gLog. StartDxe
 * settles the block range for the boot, formats it if its header is not the expected one, and
 * installs the protocols; until then writes and clears answer EFI_NOT_READY. Reading and appending
 * both rest on Walk, which finds the entries and the end of the log from flash each time, so no
 * write position is kept in memory. Programming and erasing pass through InSmm.
 */
#include "FlashEventLogStandIn.h"

#include <algorithm>
#include <cstring>

#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "PlatformPcds.h"
#include "board/board.h"
#include "cores/DxeCore.h"
#include "cores/PcdDatabase.h"
#include "cores/SmmCore.h"

namespace standin {

namespace {

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kHeaderSize = 16;
// HeaderValid compares all 16 bytes, so a change to any of them makes StartDxe take an existing
// log for unformatted and clear it.
constexpr uint8_t kHeader[kHeaderSize] = {'F', 'L', 'O', 'G', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Binary 0011 1111: it only clears bits of the erased value 0xFF, so it can be programmed without
// an erase.
constexpr uint8_t kStateCommitted = 0x3F;

FlashEventLogService* gLog = nullptr;

struct Thunks {
  static EFI_STATUS EFIAPI Reserved(FLASH_EVENT_LOG_PROTOCOL*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Write(FLASH_EVENT_LOG_PROTOCOL*, UINT8 type, UINT32, UINT32, UINTN size, UINT8* data) {
    return gLog ? gLog->Write(type, size, data) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Clear(FLASH_EVENT_LOG_PROTOCOL*) { return gLog ? gLog->Clear() : EFI_NOT_READY; }
  static EFI_STATUS EFIAPI ReadNext(FLASH_EVENT_LOG_PROTOCOL*, UINT8** record) {
    return gLog ? gLog->ReadNext(record) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI WriteRecord(FLASH_EVENT_LOG_PROTOCOL*, UINT8* record) {
    return gLog ? gLog->WriteRecord(record) : EFI_NOT_READY;
  }
};

// The areas a log must not reach into: the firmware volumes and the
// NV-storage volume of the variant.
bool Overlaps(uint64_t a, uint64_t as, uint64_t b, uint64_t bs) { return a < b + bs && b < a + as; }

bool AreaAllowed(int variant, uint64_t base, uint64_t size) {
  // The range must lie between FLASH_BIOS_BASE and 4 GiB. StartDxe passes the area as the settings
  // give it, before rounding, so an area that only touches a volume with a partial block is
  // refused too.
  if (base < FLASH_BIOS_BASE || base + size > 0x100000000ull || size == 0) return false;
  struct Range {
    uint64_t base, size;
  };
  const std::vector<Range> ranges =
      variant == 2 ? std::vector<Range>{{FLASH_V2_FV_MAIN_BASE, FLASH_V2_FV_MAIN_SIZE},
                                        {FLASH_V2_NV_STORAGE_BASE, FLASH_V2_NV_STORAGE_SIZE},
                                        {FLASH_V2_FV_BOOT_BASE, FLASH_V2_FV_BOOT_SIZE},
                                        {FLASH_V2_BVDT_BASE, FLASH_V2_BVDT_SIZE},
                                        {FLASH_V2_DEVICE_MAP_BASE, FLASH_V2_DEVICE_MAP_SIZE}}
                   : std::vector<Range>{{FLASH_V1_FV_MAIN_BASE, FLASH_V1_FV_MAIN_SIZE},
                                        {FLASH_V1_NV_STORAGE_BASE, FLASH_V1_NV_STORAGE_SIZE},
                                        {FLASH_V1_FV_BOOT_BASE, FLASH_V1_FV_BOOT_SIZE},
                                        {FLASH_V1_BVDT_BASE, FLASH_V1_BVDT_SIZE},
                                        {FLASH_V1_DEVICE_MAP_BASE, FLASH_V1_DEVICE_MAP_SIZE}};
  return std::none_of(ranges.begin(), ranges.end(), [&](const Range& r) { return Overlaps(base, size, r.base, r.size); });
}

}  // namespace

FlashEventLogService::FlashEventLogService(board::Board& board, SmmRunner runInSmm)
    : board_(board), runInSmm_(std::move(runInSmm)), flash_(board) {}

FlashEventLogService::~FlashEventLogService() {
  // Another service may have taken over gLog in the meantime; its pointer must stay.
  if (gLog == this) gLog = nullptr;
}

void FlashEventLogService::EndBoot() {
  up_ = false;
  if (gLog == this) gLog = nullptr;
}

EFI_STATUS FlashEventLogService::InSmm(const std::function<EFI_STATUS()>& work) {
  // A caller through the SMM protocol is in SMM already, so the work runs directly. It also does
  // so when no runner was given.
  if (board_.in_smm() || !runInSmm_) return work();
  return runInSmm_(work);
}

bool FlashEventLogService::HeaderValid() const {
  return std::memcmp(flash_.Window(base_, kHeaderSize), kHeader, kHeaderSize) == 0;
}

std::vector<uint8_t> FlashEventLogService::Now() const {
  std::vector<uint8_t> t;
  for (uint8_t reg : {9, 8, 7, 4, 2, 0}) {
    // Port 0x70 selects the CMOS register that port 0x71 then reads. Bit 7 of port 0x70 masks
    // NMIs, so it is carried over and not cleared by the selection.
    board_.IoWrite(0x70, 1, (board_.IoRead(0x70, 1) & 0x80) | reg);
    t.push_back(static_cast<uint8_t>(board_.IoRead(0x71, 1)));
  }
  return t;
}

void FlashEventLogService::StartDxe(cores::BootContext& ctx) {
  gLog = this;
  up_ = false;
  // The area the settings name, kept for this boot; only whole blocks.
  cores::PcdDatabase& pcd = ctx.runner.Pcds();
  const EFI_GUID space = kPlatformPcdSpaceGuids[PlatformPcdSpaceDynamic];
  const uint64_t area = pcd.Exists(space, PCD_EVENT_STORAGE_BASE) ? pcd.Get(space, PCD_EVENT_STORAGE_BASE, cores::PcdType::Uint32) : 0;
  const uint64_t areaSize = pcd.Exists(space, PCD_EVENT_STORAGE_SIZE) ? pcd.Get(space, PCD_EVENT_STORAGE_SIZE, cores::PcdType::Uint32) : 0;
  // Rounds the start up and the end down. An area at 0xFF000800 of size 0x3000 ends at 0xFF003800
  // and gives 0xFF001000 to 0xFF003000, two blocks. With size 0x1000 both ends become 0xFF001000,
  // and no block is left.
  const uint64_t first = (area + kBlock - 1) / kBlock * kBlock, last = (area + areaSize) / kBlock * kBlock;
  base_ = size_ = 0;
  if (!AreaAllowed(ctx.board.variant(), area, areaSize) || last <= first) {
    faults_.push_back("the event-log area of the settings is not usable");
    return;
  }
  base_ = static_cast<uint32_t>(first);
  size_ = static_cast<uint32_t>(last - first);
  // Has to be set before the next line, because Clear answers EFI_NOT_READY while it is false.
  up_ = true;
  if (!HeaderValid() && EFI_ERROR(Clear())) faults_.push_back("formatting the event log failed: " + flash_.error());

  // Static, because the protocol database keeps a pointer to the table after this function
  // returns.
  static FLASH_EVENT_LOG_PROTOCOL table = {Thunks::Reserved, Thunks::Write, Thunks::Clear, Thunks::ReadNext,
                                           Thunks::WriteRecord};
  EFI_GUID dxeGuid = FLASH_EVENT_LOG_PROTOCOL_GUID, smmGuid = SMM_FLASH_EVENT_LOG_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  ctx.dxe->InstallProtocol(&handle, &dxeGuid, &table);
  void* smmTable = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = ctx.smm->Smst();
  // SMM code should not call through a table in ordinary memory, so its protocol gets a copy from
  // the SMM pool.
  if (!EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof table, &smmTable))) {
    std::memcpy(smmTable, &table, sizeof table);
    EFI_HANDLE smmHandle = nullptr;
    smst->SmmInstallProtocolInterface(&smmHandle, &smmGuid, EFI_NATIVE_INTERFACE, smmTable);
  }
}

std::vector<FlashEventLogService::Entry> FlashEventLogService::Walk(uint32_t* end, bool* torn) const {
  std::vector<Entry> entries;
  *torn = false;
  uint32_t at = base_ + kHeaderSize;
  const uint32_t limit = base_ + size_;
  if (size_ != 0 && HeaderValid()) {
    while (at + 3 <= limit) {
      const uint8_t* p = flash_.Window(at, 3);
      // The state byte alone cannot mark free space, since an entry that was never committed has
      // 0xFF there too. Type and length must be erased as well.
      if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) break;  // free space
      const uint8_t length = p[2];
      // With an impossible length the next entry cannot be found. The walk stops, and torn makes
      // Append refuse until the log is cleared.
      if (length < FLASH_EVENT_RECORD_HEADER_SIZE || at + 1u + length > limit) {
        *torn = true;
        break;
      }
      entries.push_back({at, p[0] == kStateCommitted});
      // A record of length 12 at offset 16 takes 13 bytes with its state byte, so the next entry
      // starts at 29. Uncommitted entries are stepped over the same way.
      at += 1u + length;
    }
  }
  *end = at;
  return entries;
}

EFI_STATUS FlashEventLogService::Append(const std::vector<uint8_t>& record) {
  if (!up_) return EFI_NOT_READY;
  return InSmm([&]() -> EFI_STATUS {
    uint32_t end = 0;
    bool torn = false;
    Walk(&end, &torn);
    const uint32_t need = 1 + static_cast<uint32_t>(record.size());
    if (torn || end + need > base_ + size_) return EFI_OUT_OF_RESOURCES;
    const uint8_t* space = flash_.Window(end, need);
    // Walk looks at only three bytes of the free space. The whole span must be erased, because
    // programming can clear bits but not set them.
    if (!std::all_of(space, space + need, [](uint8_t b) { return b == 0xFF; })) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS s = flash_.Program(end + 1, record);
    // Swapping the two calls would let a power cut leave a committed entry with an incomplete
    // record.
    if (!EFI_ERROR(s)) s = flash_.Program(end, {&kStateCommitted, 1});
    if (EFI_ERROR(s)) faults_.push_back("event-log write failed: " + flash_.error());
    return s;
  });
}

EFI_STATUS FlashEventLogService::Write(UINT8 type, UINTN size, const UINT8* data) {
  // Subtracting on the constant side keeps a huge size from wrapping, as adding the header size to
  // it could.
  if (size > FLASH_EVENT_RECORD_MAX - FLASH_EVENT_RECORD_HEADER_SIZE || (size != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> record = {type, static_cast<uint8_t>(FLASH_EVENT_RECORD_HEADER_SIZE + size)};
  const auto now = Now();
  record.insert(record.end(), now.begin(), now.end());
  if (size != 0) record.insert(record.end(), data, data + size);
  return Append(record);
}

EFI_STATUS FlashEventLogService::WriteRecord(const UINT8* record) {
  // The length byte alone decides how much is copied, so the caller must supply that many readable
  // bytes. A length of 0xFF is refused, as it looks like erased flash.
  if (record == nullptr || record[1] < FLASH_EVENT_RECORD_HEADER_SIZE || record[1] == 0xFF ||
      (record[0] == 0xFF && record[1] == 0xFF)) {
    return EFI_INVALID_PARAMETER;
  }
  return Append(std::vector<uint8_t>(record, record + record[1]));
}

EFI_STATUS FlashEventLogService::Clear() {
  if (!up_) return EFI_NOT_READY;
  return InSmm([&]() -> EFI_STATUS {
    // Last block first: the header goes with the first block, last.
    for (uint32_t at = base_ + size_; at > base_;) {
      at -= kBlock;
      EFI_STATUS s = flash_.Erase(at, kBlock);
      if (EFI_ERROR(s)) {
        faults_.push_back("event-log erase failed: " + flash_.error());
        return s;
      }
    }
    return flash_.Program(base_, {kHeader, kHeaderSize});
  });
}

// Uses *record as the cursor: null asks for the oldest committed record, and a pointer from an
// earlier call asks for the one after it. At the end *record stays unchanged.
EFI_STATUS FlashEventLogService::ReadNext(UINT8** record) const {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t end = 0;
  bool torn = false;
  const auto entries = Walk(&end, &torn);
  size_t i = 0;
  if (*record != nullptr) {
    // The pointer must be one this log handed out.
    const uint8_t* window = flash_.Window(base_, size_);
    if (*record < window + 1 || *record >= window + size_) return EFI_INVALID_PARAMETER;
    // Handed-out pointers go to the record, one byte past its state byte: window offset 17 gives
    // base_ + 16, the first entry.
    const uint64_t at = base_ + static_cast<uint64_t>(*record - window) - 1;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.at == at && e.valid; });
    if (it == entries.end()) return EFI_INVALID_PARAMETER;
    i = static_cast<size_t>(it - entries.begin()) + 1;
  }
  for (; i < entries.size(); ++i) {
    if (!entries[i].valid) continue;
    *record = const_cast<UINT8*>(flash_.Window(entries[i].at + 1, 2));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<std::vector<uint8_t>> FlashEventLogService::Records() const {
  std::vector<std::vector<uint8_t>> out;
  uint32_t end = 0;
  bool torn = false;
  for (const auto& e : Walk(&end, &torn)) {
    if (!e.valid) continue;
    const uint8_t* r = flash_.Window(e.at + 1, 2);
    // The record's second byte is its length, which Walk has already checked against the end of
    // the log.
    out.emplace_back(r, r + r[1]);
  }
  return out;
}

}  // namespace standin
