/*
 * Serves UEFI variables from an in-memory view, cache_, and keeps the non-volatile ones in a
 * record store in flash. A write goes from SetVariable through RunInSmm into SetInSmm, which
 * changes the view first and then has Persist append a record or rewrite the store. Rescan goes
 * the other way and rebuilds the view and the list of flash copies from what the flash holds. A
 * boot has to call StartPei, StartDxe and EndBoot in that order, because writes need the SMI
 * handler that StartDxe registers. The protocol tables hold plain functions, which reach the
 * running service through the shared pointer gActive.
 */
#include "VariableService/FlashVariableService.h"

#include <Guid/GlobalVariable.h>
#include <Protocol/SecureBootRestore.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmRtVariable.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/VariableArch.h>
#include <Protocol/VariableLock.h>
#include <Protocol/VariableSmiBuffer.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "FlashLayoutCommon.h"
#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "board/board.h"
#include "cores/Crc32.h"
#include "cores/DxeCore.h"
#include "cores/PeiCore.h"
#include "cores/SmmCore.h"

namespace varsvc {

namespace {

constexpr UINT32 kNv = cores::kVarNonVolatile;
constexpr UINT32 kBs = cores::kVarBootService;
constexpr UINT32 kRt = cores::kVarRuntime;
// Used as a mask: either bit alone is enough for SetInSmm to treat a variable as authenticated.
constexpr UINT32 kAuthAttributes = cores::kVarAuthWrite | cores::kVarTimeAuthWrite;
// Carries the time-based authentication bit, so once a restore has written a key database, the
// check on existing variables in SetInSmm turns ordinary writes to it away.
constexpr UINT32 kKeyDatabaseAttributes = kNv | kBs | kRt | cores::kVarTimeAuthWrite;
constexpr uint32_t kBlock = FLASH_ERASE_BLOCK_SIZE;
constexpr uint16_t kDefaultHeaderLength = 72;
constexpr uint8_t kSmiFunctionHost = 0x22;   // AH of the service's own SMI 0xEC requests
// The store copy PEI gets while a rewrite waits must fit one GUID HOB (a
// 16-bit length, its 24-byte header included): the live variables are
// kept within that, so that the copy always holds all of them.
constexpr uint32_t kHobStoreLimit = 0xFFF8 - 24;

const EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
const EFI_GUID kImageSecurityDatabase = IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID kAuthenticatedVariableHob = EFI_AUTHENTICATED_VARIABLE_GUID;

// The service whose boot is running (one board boots at a time).
FlashVariableService* gActive = nullptr;

}  // namespace

// Variant 2 gets the V2 layout and every other number the V1 layout. The initialisers fill
// NvGeometry by position: volume, areaSize, working, spare.
NvGeometry GeometryOf(int variant) {
  NvGeometry g;
  if (variant == 2) {
    g = {FLASH_V2_NV_STORAGE_BASE, FLASH_V2_NV_VARIABLE_STORE_SIZE, FLASH_V2_FTW_WORKING_BASE, FLASH_V2_FTW_SPARE_BASE};
  } else {
    g = {FLASH_V1_NV_STORAGE_BASE, FLASH_V1_NV_VARIABLE_STORE_SIZE, FLASH_V1_FTW_WORKING_BASE, FLASH_V1_FTW_SPARE_BASE};
  }
  return g;
}
// Rewrite puts a whole variable area at spareCopy(), which is 0x1000 past the start of the spare,
// so the spare needs that block on top of the area size.
static_assert(FLASH_COMMON_FTW_SPARE_SIZE >= 0x1000 + FLASH_COMMON_NV_VARIABLE_STORE_SIZE,
              "the spare holds the update-in-progress block and a whole variable area");
// Five 4-byte fields and three mark bytes, packed: 5 * 4 + 3 = 23. The marks sit at offsets 20, 21
// and 22 and are programmed one at a time through offsetof, so padding or reordering would change
// the layout in flash.
static_assert(sizeof(FtwRecord) == 23, "working-block record");

// Builds four lists of 76 bytes that differ only in their seed. Each is a 28-byte list header
// (type GUID and three sizes) followed by one 48-byte signature, made of a 16-byte owner GUID and
// a 32-byte hash value.
SecureBootDefaults BoardSecureBootDefaults() {
  // One SHA-256 signature list per database, owned by the board.
  auto list = [](uint8_t seed) {
    static const EFI_GUID kSha256Type = {0xc1c41626, 0x504c, 0x4092, {0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}};
    static const EFI_GUID kOwner = {0x5A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9}};
    std::vector<uint8_t> out(16 + 12 + 16 + 32);
    const uint32_t listSize = static_cast<uint32_t>(out.size()), headerSize = 0, signatureSize = 48;
    std::memcpy(out.data(), &kSha256Type, 16);
    std::memcpy(out.data() + 16, &listSize, 4);
    std::memcpy(out.data() + 20, &headerSize, 4);
    std::memcpy(out.data() + 24, &signatureSize, 4);
    std::memcpy(out.data() + 28, &kOwner, 16);
    // The hash bytes are a pattern cut to 8 bits, not the digest of anything. Seed 1 starts 31,
    // 38, 45; seed 4 ends with 124 + 217 = 341, stored as 85.
    for (size_t i = 0; i < 32; ++i) out[44 + i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return out;
  };
  return {list(1), list(2), list(3), list(4)};
}

// ---- protocol functions --------------------------------------------------------------

struct ServiceThunks {
  // Protocol members carry no context pointer for the service, hence the detour through gActive.
  // Until a first StartPei has set it, the four variable functions answer EFI_NOT_AVAILABLE_YET.
  static EFI_STATUS EFIAPI Get(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
    return gActive == nullptr ? EFI_NOT_AVAILABLE_YET : gActive->GetVariable(name, guid, attributes, size, data);
  }
  static EFI_STATUS EFIAPI Next(UINTN* size, CHAR16* name, EFI_GUID* guid) {
    return gActive == nullptr ? EFI_NOT_AVAILABLE_YET : gActive->GetNextVariableName(size, name, guid);
  }
  static EFI_STATUS EFIAPI Set(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data) {
    return gActive == nullptr ? EFI_NOT_AVAILABLE_YET : gActive->SetVariable(name, guid, attributes, size, data);
  }
  static EFI_STATUS EFIAPI Query(UINT32 attributes, UINT64* max, UINT64* remaining, UINT64* maxVariable) {
    return gActive == nullptr ? EFI_NOT_AVAILABLE_YET : gActive->QueryVariableInfo(attributes, max, remaining, maxVariable);
  }
  // Records the request and nothing more. SetInSmm enforces it from End of DXE on, so a variable
  // can still be written between its lock request and that event. A repeated request adds a second
  // entry, which does not change what Locked answers.
  static EFI_STATUS EFIAPI RequestToLock(CONST EDKII_VARIABLE_LOCK_PROTOCOL*, CHAR16* name, EFI_GUID* guid) {
    if (gActive == nullptr) return EFI_NOT_READY;
    if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
    if (gActive->endOfDxe_) return EFI_ACCESS_DENIED;
    gActive->lockRequests_.push_back({std::u16string(name, cores::Str16Len(name)), *guid});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBuffer(VOID** buffer, UINTN* size) {
    if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    // The address is 0 until InstallDxeProtocols has allocated the buffer, and stays 0 for the
    // boot if that allocation fails.
    if (gActive == nullptr || gActive->smiBuffer_ == 0) return EFI_NOT_READY;
    *buffer = gActive->board_.PhysicalToPointer(gActive->smiBuffer_, gActive->options_.smiBufferSize);
    *size = gActive->options_.smiBufferSize;
    return EFI_SUCCESS;
  }
  // Writes PK, KEK, db and dbx in that order as privileged writes, which skip the attribute and
  // lock checks of SetInSmm. The first failure ends the loop, and databases written before it keep
  // their new contents.
  static EFI_STATUS EFIAPI Restore(SECURE_BOOT_RESTORE_PROTOCOL*, UINTN mode) {
    if (gActive == nullptr) return EFI_NOT_READY;
    if (mode != SECURE_BOOT_RESTORE_MODE_DEFAULTS) return EFI_INVALID_PARAMETER;
    FlashVariableService& s = *gActive;
    // A scripted error is returned before any database is touched.
    if (EFI_ERROR(s.options_.restoreAnswer)) return s.options_.restoreAnswer;
    // All four writes travel as one piece of work, so a call from outside SMM raises one SMI
    // rather than four.
    return s.RunInSmm([&s]() -> EFI_STATUS {
      const SecureBootDefaults& d = s.options_.secureBootDefaults;
      const struct {
        const CHAR16* name;
        const EFI_GUID* guid;
        const std::vector<uint8_t>* data;
      } dbs[] = {{u"PK", &kGlobalVariable, &d.pk}, {u"KEK", &kGlobalVariable, &d.kek},
                 {u"db", &kImageSecurityDatabase, &d.db}, {u"dbx", &kImageSecurityDatabase, &d.dbx}};
      for (const auto& db : dbs) {
        EFI_STATUS st = s.SetInSmm(db.name, db.guid, kKeyDatabaseAttributes, db.data->size(), db.data->data(), true);
        if (EFI_ERROR(st)) return st;
      }
      return EFI_SUCCESS;
    });
  }
  // From this event on, RequestToLock refuses new requests and SetInSmm enforces the ones already
  // recorded. StartPei clears the flag for the next boot.
  static EFI_STATUS EFIAPI OnEndOfDxe(CONST EFI_GUID*, VOID*, EFI_HANDLE) {
    if (gActive != nullptr) gActive->endOfDxe_ = true;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI OnReadyToLock(CONST EFI_GUID*, VOID*, EFI_HANDLE) {
    if (gActive != nullptr) gActive->readyToLock_ = true;
    return EFI_SUCCESS;
  }
};

// ---- construction and views ----------------------------------------------------------

FlashVariableService::FlashVariableService(board::Board& board, ServiceOptions options)
    : board_(board), options_(std::move(options)), geometry_(GeometryOf(board.variant())), flash_(board) {
  // Fills the view at once, so reads are answered before the first boot; writes wait for StartDxe.
  Rescan();
}

FlashVariableService::~FlashVariableService() {
  // Protocol tables may outlive the service. With the pointer cleared their functions return an
  // error instead of calling into a destroyed object. Another service that has become active since
  // is left alone.
  if (gActive == this) gActive = nullptr;
}

// Finds the store from the header length at offset 0x30 of the volume header, read from flash on
// each call. A length below 72, not a multiple of 8, or leaving no room behind the store header is
// replaced by 72. An erased volume header reads 0xFFFF, which is not a multiple of 8, so it also
// gives 72. The answer can therefore change while the variable area is erased.
uint32_t FlashVariableService::StoreBase() const {
  uint16_t length = kDefaultHeaderLength;
  std::memcpy(&length, flash_.Window(geometry_.volume + 0x30, 2), 2);
  if (length < kDefaultHeaderLength || length >= geometry_.areaSize - kStoreHeaderSize || length % 8 != 0) {
    length = kDefaultHeaderLength;
  }
  return geometry_.volume + length;
}

uint32_t FlashVariableService::StoreSize() const { return geometry_.volume + geometry_.areaSize - StoreBase(); }

std::span<const uint8_t> FlashVariableService::StoreBytes() const {
  return {flash_.Window(StoreBase(), StoreSize()), StoreSize()};
}

// Returns the record of a rewrite whose image is whole in the spare but not yet marked as copied
// to the variable area. Marks count as set when their byte is 0x00, so an erased working block or
// a finished rewrite gives nothing.
std::optional<FtwRecord> FlashVariableService::PendingRewrite() const {
  FtwRecord r;
  std::memcpy(&r, flash_.Window(geometry_.working, sizeof r), sizeof r);
  if (r.signature != kFtwSignature || r.valid != 0 || r.spareComplete != 0 || r.done == 0) return std::nullopt;
  // Place and length must match this board's geometry before they are used. The CRC below reads
  // r.length bytes at r.spare, so a stray record must not choose that range.
  if (r.target != geometry_.volume || r.length != geometry_.areaSize || r.spare != geometry_.spareCopy()) {
    return std::nullopt;
  }
  // The mark alone is not enough: the spare must still hold the image the record was written for.
  if (cores::Crc32(flash_.Window(r.spare, r.length), r.length) != r.crc) return std::nullopt;
  return r;
}

// Rebuilds the view, the list of flash copies and the append position from flash. It replaces
// cache_ and empties nvCopies_, so pointers and iterators into either are dead after a call.
// Volatile variables exist nowhere in flash and are carried over from the old view.
void FlashVariableService::Rescan() {
  const uint32_t base = StoreBase();
  const uint32_t size = StoreSize();
  const auto pending = PendingRewrite();
  // While a rewrite waits to be finished the spare holds the store to read.
  const uint32_t source = pending ? pending->spare + (base - geometry_.volume) : base;
  const VssScan scan = ScanVssStore({flash_.Window(source, size), size});
  // Sets the room for non-volatile variables to the smaller of the store size and 65528 - 24 =
  // 65504 bytes, less the store header. This is what keeps a later image small enough for the HOB
  // that StartPei builds.
  const uint64_t nvLimit = std::min<uint64_t>(size, kHobStoreLimit) - kStoreHeaderSize;
  cores::VariableStore fresh(cores::VariableStore::Limits{nvLimit, 0x10000, 0x4000});
  nvCopies_.clear();
  for (size_t index : LiveVariables(scan)) {
    const VssVariable& v = scan.variables[index];
    if ((v.attributes & kNv) == 0) continue;  // only non-volatile variables belong in the store
    const uint8_t* data = flash_.Window(source + v.dataOffset(), v.dataSize);
    fresh.Preload(v.name, v.guid, v.attributes, std::vector<uint8_t>(data, data + v.dataSize));
    nvCopies_.push_back(v);
  }
  for (const auto& r : cache_.Records()) {
    if ((r.attributes & kNv) == 0) fresh.Preload(r.name, r.guid, r.attributes, r.data);
  }
  fresh.SetAtRuntime(cache_.AtRuntime());
  cache_ = std::move(fresh);
  // Appending needs a healthy header whose size spans the whole area. It is also ruled out while a
  // rewrite waits, since the view then comes from the spare and finishing the rewrite would
  // overwrite anything added to the variable area.
  storeUsable_ = !pending && scan.status == StoreStatus::kOk && scan.size == size;
  storeEnd_ = scan.end;
  tailErased_ = scan.tailErased;
  // During a waiting rewrite a broken header is expected, because FinishRewrite clears the
  // signature first, so it is not reported then.
  if (!pending && scan.status == StoreStatus::kBadHeader) faults_.push_back("the variable store header is damaged");
  // These offsets were found in the spare's image, while MarkState programs the variable area,
  // where other bytes may lie at the same offsets.
  if (pending) nvCopies_.clear();
  UpdateSetupMode();
}

void FlashVariableService::Reload() { Rescan(); }

// Derives SetupMode from the view: 0 when a non-empty, non-volatile PK exists, else 1. It is
// stored as a volatile variable through Preload, since SetInSmm refuses unprivileged writes to it.
// Code that changes PK or replaces the view has to call this afterwards.
void FlashVariableService::UpdateSetupMode() {
  const auto* pk = cache_.Find(u"PK", kGlobalVariable);
  const bool enrolled = pk != nullptr && (pk->attributes & kNv) != 0 && !pk->data.empty();
  cache_.Preload(u"SetupMode", kGlobalVariable, kBs | kRt, {static_cast<uint8_t>(enrolled ? 0 : 1)});
}

void FlashVariableService::ResetVolatile() { cache_.ResetVolatile(); }

bool FlashVariableService::Locked(const std::u16string& name, const EFI_GUID& guid) const {
  return std::any_of(lockRequests_.begin(), lockRequests_.end(),
                     [&](const Pending& p) { return p.name == name && SameGuid(p.guid, guid); });
}

// ---- the variable services -----------------------------------------------------------

EFI_STATUS FlashVariableService::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                             void* data) const {
  // Reads use the view alone, so they need no SMI and also work before DXE and between boots.
  return cache_.GetVariable(name, guid, attributes, size, data);
}

EFI_STATUS FlashVariableService::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  return cache_.GetNextVariableName(nameSize, name, guid);
}

EFI_STATUS FlashVariableService::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                                   UINT64* maxVariable) const {
  return cache_.QueryVariableInfo(attributes, maxStorage, remaining, maxVariable);
}

// Entry for ordinary writes, which are not privileged. The lambda may capture the arguments by
// reference because RunInSmm does not return before the work has run or been dropped.
EFI_STATUS FlashVariableService::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                             const void* data) {
  if (!dxeUp_) return EFI_NOT_AVAILABLE_YET;
  if (board_.in_smm()) return SetInSmm(name, guid, attributes, size, data, false);
  return RunInSmm([&]() { return SetInSmm(name, guid, attributes, size, data, false); });
}

// Checks a write, applies it to the view, then to flash. The view goes first because it applies
// its own limits and because Persist reads the new value back from it. If the flash step fails,
// Rescan puts the view back to what the flash holds.
EFI_STATUS FlashVariableService::SetInSmm(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                          const void* data, bool privileged) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  const std::u16string key(name, cores::Str16Len(name));
  const auto* existing = cache_.Find(key, *guid);
  if (!privileged) {
    if ((attributes & kAuthAttributes) != 0) return EFI_UNSUPPORTED;  // no authenticated writes
    if (key == u"SetupMode" && SameGuid(*guid, kGlobalVariable)) return EFI_WRITE_PROTECTED;
    // Key databases and other authenticated variables change only through
    // their authenticated path, which this platform does not offer.
    if (existing != nullptr && (existing->attributes & kAuthAttributes) != 0) return EFI_SECURITY_VIOLATION;
    if (endOfDxe_ && Locked(key, *guid)) return EFI_WRITE_PROTECTED;
  }
  // The existing variable counts too: a delete may come with attributes 0, and its flash copy must
  // still be marked deleted or the variable would return at the next scan.
  const bool nv = (attributes & kNv) != 0 || (existing != nullptr && (existing->attributes & kNv) != 0);
  // A damaged store refuses the write before the view changes. A first byte of 0xFF means a store
  // header that was never written; such a write goes on, and Persist then formats the store by
  // rewriting it.
  if (nv && !storeUsable_ && StoreBytes()[0] != 0xFF) {
    faults_.push_back("a non-volatile write was refused: the variable store is not usable");
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS status;
  // The privileged path puts the value in with Preload or Remove and does not go through the
  // view's SetVariable.
  if (privileged) {
    if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
    if (size == 0) {
      cache_.Remove(key, *guid);
    } else {
      const auto* bytes = static_cast<const uint8_t*>(data);
      cache_.Preload(key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + size));
    }
    status = EFI_SUCCESS;
  } else {
    status = cache_.SetVariable(name, guid, attributes, size, data);
  }
  if (EFI_ERROR(status)) return status;
  if (nv) {
    status = Persist(key, *guid);
    if (EFI_ERROR(status)) {
      faults_.push_back("writing a variable to flash failed: " + flash_.error());
      Rescan();  // the view follows what the flash holds
      return status;
    }
  }
  if (key == u"PK" && SameGuid(*guid, kGlobalVariable)) UpdateSetupMode();
  return EFI_SUCCESS;
}

// ---- the store in flash --------------------------------------------------------------

EFI_STATUS FlashVariableService::Persist(const std::u16string& name, const EFI_GUID& guid) {
  const auto* want = cache_.Find(name, guid);
  auto old = std::find_if(nvCopies_.begin(), nvCopies_.end(),
                          [&](const VssVariable& v) { return v.name == name && SameGuid(v.guid, guid); });
  if (want == nullptr || (want->attributes & kNv) == 0) {
    if (old == nvCopies_.end()) return EFI_SUCCESS;
    EFI_STATUS s = MarkState(old->offset, VSS_STATE_DELETED);
    if (!EFI_ERROR(s)) nvCopies_.erase(old);
    return s;
  }
  const std::vector<uint8_t> record = EncodeVariable(want->name, want->guid, want->attributes, want->data);
  // The sum is taken in 64 bits so that it cannot wrap. A record ending exactly at the end of the
  // store still fits.
  const bool fits = storeUsable_ && tailErased_ && static_cast<uint64_t>(storeEnd_) + record.size() <= StoreSize();
  // The rewrite takes its records from the view, which already holds the new value, so nothing is
  // left to append. Its Rescan invalidates want and old, so the method must return here.
  if (!fits) return Reclaim();
  if (old != nvCopies_.end()) {
    // State changes only clear bits: 0x3F to 0x3E here and to 0x3C after the append. If power
    // fails in between, the 0x3E copy is still picked as long as no 0x3F copy exists.
    EFI_STATUS s = MarkState(old->offset, VSS_STATE_ADDED_DELETING);
    if (EFI_ERROR(s)) return s;
  }
  uint32_t offset = 0;
  EFI_STATUS s = Append(record, &offset);
  if (s == EFI_VOLUME_CORRUPTED) return Reclaim();  // the free space was not erased: rewrite the store
  if (EFI_ERROR(s)) return s;
  if (old != nvCopies_.end()) {
    s = MarkState(old->offset, VSS_STATE_DELETED);
    if (EFI_ERROR(s)) return s;
    nvCopies_.erase(old);
  }
  // Mirrors what a scan would report for the new record, so that the next update or delete finds
  // its offset. The name size counts the terminator: a name of 4 characters takes (4 + 1) * 2 = 10
  // bytes.
  VssVariable v;
  v.offset = offset;
  v.state = VSS_STATE_ADDED;
  v.attributes = want->attributes;
  v.nameSize = static_cast<uint32_t>((want->name.size() + 1) * 2);
  v.dataSize = static_cast<uint32_t>(want->data.size());
  v.guid = want->guid;
  v.name = want->name;
  v.nameWellFormed = v.complete = true;
  nvCopies_.push_back(v);
  return EFI_SUCCESS;
}

// Writes one record at the first free byte in three programs, so that a cut between them leaves no
// half-written live record. On success it returns the record's offset within the store.
EFI_STATUS FlashVariableService::Append(const std::vector<uint8_t>& record, uint32_t* offset) {
  const uint32_t at = StoreBase() + storeEnd_;
  const uint8_t* space = flash_.Window(at, static_cast<uint32_t>(record.size()));
  // Programming can only clear bits, so a record laid over used bytes would come out as a mix of
  // both. Clearing tailErased_ sends later writes to the rewrite until a scan finds a clean tail.
  if (!std::all_of(space, space + record.size(), [](uint8_t b) { return b == 0xFF; })) {
    tailErased_ = false;
    return EFI_VOLUME_CORRUPTED;
  }
  // Body first with StartId still erased (the walk ends here: nothing shows),
  // then StartId (a record in state 0x7F, which no reader takes), then the
  // state that makes it live.
  std::vector<uint8_t> body(record.begin() + 2, record.end());
  // The body starts at the state byte, offset 2 of the record. Going from 0x7F to 0x3F later
  // clears one bit, so no erase is needed.
  body[0] = VSS_STATE_HEADER_VALID_ONLY;
  EFI_STATUS s = flash_.Program(at + 2, body);
  // Whatever happens from here, this space is used.
  storeEnd_ += static_cast<uint32_t>(record.size());
  if (EFI_ERROR(s)) return s;
  s = flash_.Program(at, std::span<const uint8_t>(record.data(), 2));
  if (EFI_ERROR(s)) return s;
  const uint8_t added = VSS_STATE_ADDED;
  s = flash_.Program(at + 2, std::span<const uint8_t>(&added, 1));
  if (EFI_ERROR(s)) return s;
  *offset = at - StoreBase();
  return EFI_SUCCESS;
}

// The offset counts from the start of the store, and the state byte follows the 2-byte StartId.
// The new state may only clear bits of the old one.
EFI_STATUS FlashVariableService::MarkState(uint32_t offset, uint8_t state) {
  return flash_.Program(StoreBase() + offset + 2, std::span<const uint8_t>(&state, 1));
}

// Lays out a whole variable area: the volume header as it stands in flash, a new store header,
// then the non-volatile variables of the view back to back. Deleted, replaced and torn records
// vanish because the view has none, and the 0xFF fill leaves the tail ready for appends.
std::vector<uint8_t> FlashVariableService::CompactImage() const {
  std::vector<uint8_t> image(geometry_.areaSize, 0xFF);
  const uint32_t headerLength = StoreBase() - geometry_.volume;
  std::memcpy(image.data(), flash_.Window(geometry_.volume, headerLength), headerLength);
  const auto header = EncodeStoreHeader(StoreSize());
  std::memcpy(image.data() + headerLength, header.data(), header.size());
  size_t at = headerLength + header.size();
  for (const auto& r : cache_.Records()) {
    if ((r.attributes & kNv) == 0) continue;
    const auto record = EncodeVariable(r.name, r.guid, r.attributes, r.data);
    if (at + record.size() > image.size()) break;  // the view's limits keep this from happening
    std::memcpy(image.data() + at, record.data(), record.size());
    at += record.size();
  }
  return image;
}

// Rescans after a failure as well, since a rewrite may stop at a point where the spare holds the
// store to read. Persist calls this while already in SMM, where RunInSmm runs the work directly.
EFI_STATUS FlashVariableService::Reclaim() {
  return RunInSmm([this]() -> EFI_STATUS {
    EFI_STATUS s = Rewrite(CompactImage());
    Rescan();
    return s;
  });
}

EFI_STATUS FlashVariableService::Rewrite(std::span<const uint8_t> image) {
  FtwRecord r;
  // Leaves the three mark bytes at 0xFF, the state from which each can later be programmed to 0.
  std::memset(&r, 0xFF, sizeof r);
  r.signature = kFtwSignature;
  r.target = geometry_.volume;
  r.length = geometry_.areaSize;
  r.spare = geometry_.spareCopy();
  r.crc = cores::Crc32(image.data(), image.size());
  const uint8_t zero = 0;
  const auto* fields = reinterpret_cast<const uint8_t*>(&r);
  // 1. A fresh working record naming the rewrite.
  EFI_STATUS s = flash_.Erase(geometry_.working, kBlock);
  // The first 20 bytes go in before the valid mark, so a record cut short here still reads as not
  // valid.
  if (!EFI_ERROR(s)) s = flash_.Program(geometry_.working, std::span<const uint8_t>(fields, offsetof(FtwRecord, valid)));
  if (!EFI_ERROR(s)) s = flash_.Program(geometry_.working + offsetof(FtwRecord, valid), {&zero, 1});
  // 2. The new image whole in the spare, then the mark that says so.
  if (!EFI_ERROR(s)) s = flash_.Erase(r.spare, r.length);
  if (!EFI_ERROR(s)) s = flash_.Program(r.spare, image);
  if (!EFI_ERROR(s)) s = flash_.Program(geometry_.working + offsetof(FtwRecord, spareComplete), {&zero, 1});
  // Up to this point the variable area has not been touched, so after a failure the old store is
  // still in place.
  if (EFI_ERROR(s)) return s;
  // 3. The variable area from the spare.
  r.valid = r.spareComplete = 0;
  s = FinishRewrite(r);
  if (!EFI_ERROR(s)) ++reclaims_;
  return s;
}

// Copies the image from the spare over the variable area. Both Rewrite and the recovery in
// StartDxe use it. It reads its data from the spare alone and does not change it, so after a cut
// the whole sequence can be run again from the start.
EFI_STATUS FlashVariableService::FinishRewrite(const FtwRecord& r) {
  const uint8_t* image = flash_.Window(r.spare, r.length);
  // Must be worked out before the erase, because StoreBase reads the volume header that the erase
  // removes.
  const uint32_t signatureAt = StoreBase() - geometry_.volume;
  // The old store stops being a store before any of it is erased, and the
  // new one becomes one only when all of it is written: a reader sees the
  // old store, the new store, or none (and then the copy that PEI gets).
  const uint32_t none = 0;
  // Zeros can be programmed over any contents without an erase, which makes this a single small
  // step.
  EFI_STATUS s = flash_.Program(r.target + signatureAt, {reinterpret_cast<const uint8_t*>(&none), 4});
  if (!EFI_ERROR(s)) s = flash_.Erase(r.target, r.length);
  std::vector<uint8_t> body(image, image + r.length);
  // Bytes of 0xFF program nothing, so the signature's place stays erased for the separate program
  // that follows.
  std::fill(body.begin() + signatureAt, body.begin() + signatureAt + 4, 0xFF);
  if (!EFI_ERROR(s)) s = flash_.Program(r.target, body);
  if (!EFI_ERROR(s)) s = flash_.Program(r.target + signatureAt, {image + signatureAt, 4});
  const uint8_t zero = 0;
  // Comes last: until this mark is set, PendingRewrite reports the record and the next boot
  // repeats the copy.
  if (!EFI_ERROR(s)) s = flash_.Program(geometry_.working + offsetof(FtwRecord, done), {&zero, 1});
  return s;
}

// ---- SMM ------------------------------------------------------------------------------

EFI_STATUS FlashVariableService::RunInSmm(const std::function<EFI_STATUS()>& work) {
  if (board_.in_smm()) return work();
  if (smm_ == nullptr) return EFI_NOT_AVAILABLE_YET;
  smmWork_ = work;
  smmWorkStatus_ = EFI_NOT_STARTED;
  HOST_SMI_REGISTERS regs{};
  // The low byte is the SMI number 0xEC and the next byte, AH, is 0x22, so RAX holds 0x22EC.
  // OnSwSmi reads AH back from the saved registers to tell this request from an SSVS record.
  regs.Rax = (static_cast<UINT64>(kSmiFunctionHost) << 8) | SSVS_SW_SMI;
  board_.SmiWithRegisters(0xB2, SSVS_SW_SMI, &regs);
  // The handler empties smmWork_ before it runs the work, so work still waiting here means the
  // handler did not take it. It is dropped, as its captured references end with the caller.
  if (smmWork_) {
    smmWork_ = nullptr;
    faults_.push_back("the variable write SMI was not taken");
    return EFI_DEVICE_ERROR;
  }
  return smmWorkStatus_;
}

EFI_STATUS FlashVariableService::OnSwSmi() {
  const UINT64 rax = smm_->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX);
  const uint8_t function = static_cast<uint8_t>(rax >> 8);
  if (function == kSmiFunctionHost) {
    if (smmWork_) {
      auto work = std::move(smmWork_);
      // A moved-from std::function has no defined contents, so it is emptied explicitly; RunInSmm
      // takes an empty one as proof that the work was taken.
      smmWork_ = nullptr;
      smmWorkStatus_ = work();
    }
  } else if (function == SSVS_FUNCTION) {
    // The result is not passed on: for a record that is accepted, the caller finds the status in
    // the record itself.
    OnSsvs(smm_->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX), smm_->SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI));
  }
  return EFI_SUCCESS;
}

// One "SSVS" record from the operating system's side: it must lie whole in
// the buffer the firmware published at boot (outside SMRAM), it is copied
// before anything in it is read, and only then is its status written back.
EFI_STATUS FlashVariableService::OnSsvs(UINT64 rbx, UINT64 rsi) {
  const UINT64 buffer = smiBuffer_;
  const UINT64 bufferSize = options_.smiBufferSize;
  // RBX counts the bytes after the record header. Comparing it with a difference avoids an
  // overflow in the addition, so the total computed next is at most the buffer size.
  if (buffer == 0 || rbx > bufferSize - SSVS_HEADER_SIZE) return EFI_UNSUPPORTED;
  const UINT64 total = SSVS_HEADER_SIZE + rbx;
  // The tests run in this order so that the last subtraction cannot wrap. For a 0x10000-byte
  // buffer and a record starting 0xFF00 bytes into it, 0x100 bytes remain and a longer total is
  // refused.
  if (rsi < buffer || rsi > buffer + bufferSize || total > buffer + bufferSize - rsi) return EFI_UNSUPPORTED;
  auto& memory = board_.memory();
  if (!memory.IsRam(rsi, total) || memory.OverlapsSmram(rsi, total)) return EFI_UNSUPPORTED;
  // Checks and use both work on this copy, so a change to the shared buffer in the meantime cannot
  // separate the two.
  std::vector<uint8_t> record(total);
  std::memcpy(record.data(), board_.PhysicalToPointer(rsi, total), total);
  UINT32 signature, recordSize;
  std::memcpy(&signature, record.data(), 4);
  std::memcpy(&recordSize, record.data() + 4, 4);
  // The size in the record must equal RBX, which ties the length arithmetic below to the bytes
  // actually copied. A record refused up to here gets no status written back.
  if (signature != SSVS_SIGNATURE || recordSize != rbx) return EFI_UNSUPPORTED;

  EFI_STATUS status = EFI_UNSUPPORTED;
  SSVS_RECORD_HEADER h;
  if (recordSize >= SSVS_REQUEST_FIXED) {
    std::memcpy(&h, record.data(), sizeof h);
    if (h.Request == SSVS_REQUEST_SET_VARIABLE && h.Version == SSVS_REQUEST_VERSION) {
      // The subtraction wraps when DataSize is too large; the first test on the next line catches
      // that before nameSize is used. A name needs at least 4 bytes, one character and its
      // terminator. With 14 bytes after the fixed part and a DataSize of 4, the name has 10 bytes.
      const UINT64 nameSize = static_cast<UINT64>(recordSize) - SSVS_REQUEST_FIXED - h.DataSize;
      if (h.DataSize > recordSize - SSVS_REQUEST_FIXED || nameSize < 4 || nameSize % 2 != 0) {
        status = EFI_INVALID_PARAMETER;
      } else {
        std::u16string name(nameSize / 2, u'\0');
        std::memcpy(name.data(), record.data() + sizeof h, nameSize);
        const size_t nul = name.find(u'\0');
        // This also catches a name with no terminator, since find then returns npos.
        if (nul != name.size() - 1) {
          status = EFI_INVALID_PARAMETER;  // the name must end exactly at its terminator
        } else {
          const uint8_t* data = record.data() + sizeof h + nameSize;
          const EFI_GUID vendor = h.VendorGuid;  // out of the packed record, aligned
          status = SetInSmm(name.c_str(), &vendor, h.Attributes, h.DataSize, h.DataSize ? data : nullptr, false);
        }
      }
    }
  }
  // Widened to 64 bits for the 8-byte status field at offset 8. Requests of an unknown kind or
  // version also end here, with EFI_UNSUPPORTED.
  const UINT64 stored = status;
  std::memcpy(board_.PhysicalToPointer(rsi + 8, 8), &stored, 8);
  return EFI_SUCCESS;
}

// ---- boots ----------------------------------------------------------------------------

void FlashVariableService::StartPei(cores::BootContext& ctx) {
  gActive = this;
  dxeUp_ = false;
  endOfDxe_ = readyToLock_ = false;
  lockRequests_.clear();
  smm_ = nullptr;
  smiBuffer_ = 0;
  Rescan();
  if (auto pending = PendingRewrite()) {
    // The store is being rewritten: PEI reads the new store from a copy,
    // cut to the variables it holds.
    const uint32_t headerLength = StoreBase() - geometry_.volume;
    const uint8_t* spareStore = flash_.Window(pending->spare + headerLength, StoreSize());
    const VssScan scan = ScanVssStore({spareStore, StoreSize()});
    // The walk's end leaves out the erased tail, so the HOB holds the header and the records and
    // nothing more.
    const uint32_t used = scan.end;
    if (scan.status != StoreStatus::kOk || used > kHobStoreLimit) {
      faults_.push_back("the rewritten store does not fit the copy handed to PEI");
      return;
    }
    auto* hob = static_cast<uint8_t*>(ctx.pei->BuildGuidHob(kAuthenticatedVariableHob, used));
    if (hob == nullptr) return;
    std::memcpy(hob, spareStore, used);
    // The copied header still states the full store size. If the records end at 0x2400, the HOB is
    // 0x2400 bytes long and its Size field must say so too, or a reader would run past its end.
    std::memcpy(hob + offsetof(VSS_STORE_HEADER, Size), &used, sizeof used);
  }
}

// The order matters: the SMI handler must be registered before the repairs, which write flash
// through RunInSmm, and the repairs come before the protocols are published. Setting dxeUp_ last
// is what opens SetVariable.
void FlashVariableService::StartDxe(cores::BootContext& ctx) {
  gActive = this;
  smm_ = ctx.smm;
  InstallSmmProtocols(ctx);
  // Finish what the last boot left: a store rewrite, replaced copies not yet
  // marked deleted, a store never formatted.
  if (auto pending = PendingRewrite()) {
    EFI_STATUS s = RunInSmm([&]() { return FinishRewrite(*pending); });
    if (EFI_ERROR(s)) faults_.push_back("finishing the interrupted store rewrite failed: " + flash_.error());
    ++recoveries_;
    // Moves the view from the spare back to the variable area and, if the store there is sound,
    // allows appends again.
    Rescan();
  }
  // Formatting is limited to a header that was never written. A damaged one is left as it is, and
  // non-volatile writes stay refused.
  if (!storeUsable_ && ScanVssStore(StoreBytes()).status == StoreStatus::kErased) {
    if (EFI_ERROR(Reclaim())) faults_.push_back("formatting the variable store failed: " + flash_.error());
  }
  if (storeUsable_) {
    const VssScan scan = ScanVssStore(StoreBytes());
    const auto live = LiveVariables(scan);
    for (size_t i = 0; i < scan.variables.size(); ++i) {
      const VssVariable& v = scan.variables[i];
      // A 0x3E copy that is itself the live one must stay, as it is the variable's only valid
      // value. The others were replaced by an update that was cut before its last mark.
      if (v.state != VSS_STATE_ADDED_DELETING || std::find(live.begin(), live.end(), i) != live.end()) continue;
      RunInSmm([&]() { return MarkState(v.offset, VSS_STATE_DELETED); });
    }
  }
  InstallDxeProtocols(ctx);
  dxeUp_ = true;
}

void FlashVariableService::EndBoot() {
  // Until the next boot's DXE there is no SMM to carry writes into.
  smm_ = nullptr;
  dxeUp_ = false;
  smmWork_ = nullptr;
}

// Puts the software SMI handler, both variable protocols and the two event callbacks into this
// boot's SMM core. The handler captures this object, which therefore has to outlive the boot.
void FlashVariableService::InstallSmmProtocols(cores::BootContext& ctx) {
  EFI_SMM_SYSTEM_TABLE2* smst = ctx.smm->Smst();
  ctx.smm->RegisterHostSwHandler(SSVS_SW_SMI, [this](EFI_HANDLE, const void*, void*, UINTN*) { return OnSwSmi(); });
  auto table = [&](UINTN bytes) {
    void* p = nullptr;
    smst->SmmAllocatePool(EfiRuntimeServicesData, bytes, &p);
    return p;
  };
  auto* smmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(table(sizeof(EFI_SMM_VARIABLE_PROTOCOL)));
  auto* rtVariable = static_cast<SMM_RT_VARIABLE_PROTOCOL*>(table(sizeof(SMM_RT_VARIABLE_PROTOCOL)));
  *smmVariable = {ServiceThunks::Get, ServiceThunks::Next, ServiceThunks::Set, ServiceThunks::Query};
  *rtVariable = {ServiceThunks::Get, ServiceThunks::Next, ServiceThunks::Set, ServiceThunks::Query};
  EFI_GUID smmGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID, rtGuid = SMM_RT_VARIABLE_PROTOCOL_GUID;
  // The first install creates the handle and the second reuses it, so both protocols sit on one
  // handle.
  EFI_HANDLE handle = nullptr;
  smst->SmmInstallProtocolInterface(&handle, &smmGuid, EFI_NATIVE_INTERFACE, smmVariable);
  smst->SmmInstallProtocolInterface(&handle, &rtGuid, EFI_NATIVE_INTERFACE, rtVariable);
  EFI_GUID endOfDxe = EFI_SMM_END_OF_DXE_PROTOCOL_GUID, readyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  void* registration = nullptr;
  smst->SmmRegisterProtocolNotify(&endOfDxe, ServiceThunks::OnEndOfDxe, &registration);
  smst->SmmRegisterProtocolNotify(&readyToLock, ServiceThunks::OnReadyToLock, &registration);
}

void FlashVariableService::InstallDxeProtocols(cores::BootContext& ctx) {
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  auto pool = [&](UINTN bytes) {
    void* p = nullptr;
    bs->AllocatePool(EfiRuntimeServicesData, bytes, &p);
    return p;
  };
  // The SSVS buffer: runtime memory below 4 GiB, recorded here, before
  // ready-to-lock, as the only place the SMM handler takes records from.
  EFI_PHYSICAL_ADDRESS buffer = 0xFFFFFFFF;
  // Rounds up to whole pages: 0x10000 bytes give 16 pages, one byte more gives 17.
  const UINTN pages = (options_.smiBufferSize + 0xFFF) / 0x1000;
  // With AllocateMaxAddress, buffer goes in as the highest allowed address and comes back as the
  // address allocated. On failure smiBuffer_ stays 0, and both GetBuffer and OnSsvs refuse.
  if (!EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, pages, &buffer))) {
    smiBuffer_ = buffer;
    std::memset(board_.PhysicalToPointer(buffer, options_.smiBufferSize), 0, options_.smiBufferSize);
  }
  auto* lock = static_cast<EDKII_VARIABLE_LOCK_PROTOCOL*>(pool(sizeof(EDKII_VARIABLE_LOCK_PROTOCOL)));
  lock->RequestToLock = ServiceThunks::RequestToLock;
  auto* smiBuffer = static_cast<VARIABLE_SMI_BUFFER_PROTOCOL*>(pool(sizeof(VARIABLE_SMI_BUFFER_PROTOCOL)));
  smiBuffer->GetBuffer = ServiceThunks::GetBuffer;
  auto* smmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(pool(sizeof(EFI_SMM_VARIABLE_PROTOCOL)));
  *smmVariable = {ServiceThunks::Get, ServiceThunks::Next, ServiceThunks::Set, ServiceThunks::Query};
  auto* restore = static_cast<SECURE_BOOT_RESTORE_PROTOCOL*>(pool(sizeof(SECURE_BOOT_RESTORE_PROTOCOL)));
  restore->RestoreSecureBootDatabases = ServiceThunks::Restore;
  // The two architectural protocols have no interface; their presence alone tells drivers that
  // variable reads and writes are available.
  struct {
    EFI_GUID guid;
    void* iface;
  } installs[] = {{EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr},
                  {EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr},
                  {EDKII_VARIABLE_LOCK_PROTOCOL_GUID, lock},
                  {VARIABLE_SMI_BUFFER_PROTOCOL_GUID, smiBuffer},
                  {EFI_SMM_VARIABLE_PROTOCOL_GUID, smmVariable},
                  {SECURE_BOOT_RESTORE_PROTOCOL_GUID, restore}};
  for (auto& i : installs) {
    // Starting from a null handle each time gives every protocol a handle of its own.
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, &i.guid, EFI_NATIVE_INTERFACE, i.iface);
  }
}

}  // namespace varsvc
