// The TCG DXE stand-in: entry, event log, HOB import, firmware-volume
// measurement, pending physical-presence request, lock at ready-to-boot.
#include <Guid/HobList.h>
#include <Guid/PhysicalPresenceData.h>
#include <Guid/TcgEventHob.h>
#include <Guid/TpmInstance.h>
#include <Pi/PiHob.h>
#include <Protocol/PcdProtocols.h>

#include <openssl/sha.h>

#include <cstring>
#include <set>

#include "PlatformPcds.h"
#include "TcgInternal.h"
#include "board/board.h"
#include "board/tpm/wire.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"

namespace tcg_standin {

namespace wire = board::tpm::wire;

namespace {

// The GUID macros are brace initializers, while the boot services take a pointer to a non-const
// EFI_GUID, so each one needs a mutable object with an address.
EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
EFI_GUID kPlatformSpaceGuid = PLATFORM_DYNAMIC_EX_TOKEN_SPACE_GUID;
EFI_GUID kLogTableGuid = TCG_EVENT_LOG_TABLE_GUID;

// The protocol functions receive no context of their own and reach the driver's data through
// State(), which dereferences this pointer. It is empty until TcgDxeEntry has chosen a TPM and
// allocated the log, so nothing may call State() before that.
std::unique_ptr<DxeState> g_state;
// Set by RegisterTcgStandIns and read when the driver entry runs; the last registration before
// that decides the log capacity.
TcgDxeOptions g_options;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

PCD_PROTOCOL* Pcd(EFI_BOOT_SERVICES* bs) {
  VOID* pcd = nullptr;
  return EFI_ERROR(bs->LocateProtocol(&kPcdProtocolGuid, nullptr, &pcd)) ? nullptr : static_cast<PCD_PROTOCOL*>(pcd);
}

void* HobList(EFI_SYSTEM_TABLE* st) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (SameGuid(st->ConfigurationTable[i].VendorGuid, gEfiHobListGuid)) return st->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

// Calls fn(header, data, data_length) for every HOB until the end of the list.
template <typename Fn>
void ForEachHob(void* list, Fn&& fn) {
  auto* at = static_cast<uint8_t*>(list);
  // The step limit ends the walk even if the list has no end marker.
  for (int guard = 0; at != nullptr && guard < 100000; ++guard) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
    // A length below the generic header size also stops the walk. With a length of 0, for
    // instance, the pointer would never advance.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    // The callback receives only the header and works out the payload address and size itself.
    fn(header);
    at += header->HobLength;
  }
}

// Replays the PEI measurements into the log (PEI extended them already).
void ImportEventHobs(void* list, EventLog& log) {
  ForEachHob(list, [&](EFI_HOB_GENERIC_HEADER* header) {
    if (header->HobType != EFI_HOB_TYPE_GUID_EXTENSION) return;
    auto* guid_hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(header);
    if (!SameGuid(guid_hob->Name, gTcgEventEntryHobGuid)) return;
    // HOB lengths are multiples of 8, so this size may include padding. A record with 13 event
    // bytes needs 32 + 13 = 45 bytes and is padded to 48, which makes the HOB 24 + 48 = 72 bytes
    // long. EventSize, not this value, gives the real length.
    const size_t data_size = header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    const auto* data = reinterpret_cast<const uint8_t*>(guid_hob + 1);
    if (data_size < sizeof(TCG_PCR_EVENT_HDR)) return;  // not a record
    TCG_PCR_EVENT_HDR event;
    std::memcpy(&event, data, sizeof(event));
    // The subtraction cannot wrap, because the check above guarantees at least one full record
    // header.
    if (event.EventSize > data_size - sizeof(event)) return;  // claims more than it holds
    log.Append(event, std::span<const uint8_t>(data + sizeof(event), event.EventSize));
  });
}

// Firmware volumes PEI published but did not measure.
void MeasureUnmeasuredVolumes(void* list) {
  // Two passes are needed: a volume's HOB may come before the HOB that says it was measured, so
  // all measured base addresses are collected first.
  std::set<uint64_t> measured;
  ForEachHob(list, [&](EFI_HOB_GENERIC_HEADER* header) {
    if (header->HobType != EFI_HOB_TYPE_GUID_EXTENSION) return;
    auto* guid_hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(header);
    if (!SameGuid(guid_hob->Name, gMeasuredFvHobGuid)) return;
    const size_t data_size = header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    const auto* data = reinterpret_cast<const uint8_t*>(guid_hob + 1);
    if (data_size < 4) return;
    UINT32 count = 0;
    std::memcpy(&count, data, 4);
    // The payload is a 4-byte count followed by 16-byte entries, and the loop stops at whichever
    // ends first. With 40 bytes and a count of 3, entries end at 20, 36 and 52, so only two are
    // read.
    for (UINT32 i = 0; i < count && 4 + (i + 1) * sizeof(EFI_PLATFORM_FIRMWARE_BLOB) <= data_size; ++i) {
      EFI_PLATFORM_FIRMWARE_BLOB blob;
      std::memcpy(&blob, data + 4 + i * sizeof(blob), sizeof(blob));
      measured.insert(blob.BlobBase);
    }
  });
  std::vector<EFI_PLATFORM_FIRMWARE_BLOB> volumes;
  ForEachHob(list, [&](EFI_HOB_GENERIC_HEADER* header) {
    if (header->HobType != EFI_HOB_TYPE_FV) return;
    auto* fv = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(header);
    // insert reports whether the address was new, so this one test skips volumes PEI measured and
    // also a second HOB for the same base address.
    if (measured.insert(fv->BaseAddress).second) volumes.push_back({fv->BaseAddress, fv->Length});
  });
  for (const EFI_PLATFORM_FIRMWARE_BLOB& blob : volumes) {
    TCG_PCR_EVENT_HDR event{};
    event.PCRIndex = 0;
    event.EventType = EV_EFI_PLATFORM_FIRMWARE_BLOB;
    event.EventSize = sizeof(blob);
    // The digest covers the volume's contents, while the logged event data is just its base and
    // length. The status is not used, so a volume that fails does not keep the following ones from
    // being measured.
    HashLogExtend(&event, PhysicalBytes(blob.BlobBase, blob.BlobLength),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&blob), sizeof(blob)), true);
  }
}

// A request left in "PhysicalPresence" by the operating system runs now.
void RunPendingRequest(DxeState& state) {
  EFI_PHYSICAL_PRESENCE pp{};
  UINTN size = sizeof(pp);
  UINT32 attributes = 0;
  CHAR16 name[] = u"PhysicalPresence";
  // A missing variable, one of a different size and one with no action all mean there is nothing
  // to do, and the variable is left untouched.
  if (EFI_ERROR(state.rt->GetVariable(name, &gEfiPhysicalPresenceGuid, &attributes, &size, &pp)) || size != sizeof(pp) ||
      pp.PPRequest == PHYSICAL_PRESENCE_NO_ACTION) {
    return;
  }
  const UINT8 operation = pp.PPRequest;
  UINT32 response = TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE;
  EFI_STATUS status;
  if (state.family == Family::kTpm12) {
    AssertPresenceForRequest();
    status = ExecuteTcg12(operation, &response);
  } else {
    status = ExecuteTrEE(operation, &response);
  }
  // The request is cleared whether or not it succeeded, and the variable is written before the
  // reset below. Otherwise the next boot would find the same request, run it and reset again.
  pp.LastPPRequest = operation;
  pp.PPRequest = PHYSICAL_PRESENCE_NO_ACTION;
  pp.PPResponse = response;
  state.rt->SetVariable(name, &gEfiPhysicalPresenceGuid, PHYSICAL_PRESENCE_ATTRIBUTES, sizeof(pp), &pp);
  // A TPM 1.2 takes a new activation state only at its next TPM_Init.
  const bool activation = operation == PHYSICAL_PRESENCE_ENABLE_ACTIVATE ||
                          operation == PHYSICAL_PRESENCE_DEACTIVATE_DISABLE ||
                          operation == PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR;
  // The reset follows only a successful sequence on a TPM 1.2. A refused request lets the boot
  // continue, with the response stored in the variable.
  if (state.family == Family::kTpm12 && activation && !EFI_ERROR(status)) {
    state.rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}

VOID EFIAPI ReadyToBoot(EFI_EVENT event, VOID* context) {
  (void)context;
  DxeState& state = State();
  // Closing the event on its first signal makes the lock a one-time action, and the stored handle
  // is cleared because it is no longer valid.
  state.bs->CloseEvent(event);
  state.ready_to_boot = nullptr;
  PCD_PROTOCOL* pcd = Pcd(state.bs);
  // Without the PCD protocol the value defaults to 1, which means no lock. Only bit 0 is tested: 2
  // still locks, 3 does not.
  const UINT32 lock_skip = pcd != nullptr ? pcd->Get32Ex(&kPlatformSpaceGuid, PCD_TPM_LOCK_SKIP) : 1;
  if ((lock_skip & 1) != 0) return;  // the platform keeps the TPM unlocked
  if (state.family == Family::kTpm12) {
    LockTcg12();
  } else {
    LockTrEE();
  }
}

EFI_STATUS TcgDxeEntry(void* image, void* system_table) {
  (void)image;
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(system_table);
  EFI_BOOT_SERVICES* bs = st->BootServices;
  // Drops the state of an earlier run first, so an early return below leaves no stale pointers
  // behind.
  g_state.reset();
  PCD_PROTOCOL* pcd = Pcd(bs);
  if (pcd == nullptr) return EFI_NOT_FOUND;
  if (pcd->GetBool(PCD_TPM_HIDDEN)) return EFI_UNSUPPORTED;  // the TPM stays inactive
  const auto* instance = static_cast<const EFI_GUID*>(pcd->GetPtr(PCD_SELECTED_TPM_INSTANCE));
  if (instance == nullptr) return EFI_UNSUPPORTED;

  auto state = std::make_unique<DxeState>();
  state->bs = bs;
  state->rt = st->RuntimeServices;
  if (SameGuid(*instance, gEfiTpmDeviceInstanceTpm12Guid)) {
    state->family = Family::kTpm12;
    // Only the TPM 1.2 branch probes the register itself. The TPM 2.0 branch depends on an
    // installed transport protocol, so the transport driver has to run before this one.
    if (board::Board::Current().MmioRead(0xFED40000, 1) == 0xFF) return EFI_NOT_FOUND;
    state->tpm = MakeFifoLink();
  } else if (SameGuid(*instance, gEfiTpmDeviceInstanceTpm20DtpmGuid)) {
    state->family = Family::kTpm20;
    VOID* transport = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&gTpmTransportProtocolGuid, nullptr, &transport))) return EFI_NOT_FOUND;
    state->tpm = MakeTransportLink(static_cast<TPM_TRANSPORT_PROTOCOL*>(transport));
  } else {
    return EFI_UNSUPPORTED;  // no TPM, or one this driver does not serve
  }

  // The log and its table live in ACPI NVS memory below 4 GiB.
  const UINTN pages = (sizeof(TCG_EVENT_LOG_TABLE) + g_options.log_capacity + 4095) / 4096;
  // With AllocateMaxAddress this variable is the highest acceptable address on input and the
  // allocated base on output. For the default capacity the page count is (33 + 65536 + 4095) /
  // 4096 = 17.
  EFI_PHYSICAL_ADDRESS area = 0xFFFFFFFF;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, pages, &area))) return EFI_OUT_OF_RESOURCES;
  auto* bytes = static_cast<uint8_t*>(board::Board::Current().PhysicalToPointer(area, pages * 4096));
  // The EventLog constructor does not set LogSize, LastEntry or Truncated; they start at zero only
  // because of this fill.
  std::memset(bytes, 0, pages * 4096);
  auto* table = reinterpret_cast<TCG_EVENT_LOG_TABLE*>(bytes);
  // Records start directly after the 33-byte table and so are not aligned, which is why the log is
  // written with memcpy.
  state->log = std::make_unique<EventLog>(bytes + sizeof(TCG_EVENT_LOG_TABLE), g_options.log_capacity, table);
  // The state must be global before the HOB work below, because HashLogExtend fetches the TPM link
  // and the log through State().
  g_state = std::move(state);

  void* hobs = HobList(st);
  if (hobs != nullptr) {
    // Imported records go in ahead of the new measurements, so the log keeps the order in which
    // the PCRs were extended. Replaying the log gives the PCR values only if the order matches.
    ImportEventHobs(hobs, *g_state->log);
    MeasureUnmeasuredVolumes(hobs);
  }
  const EFI_STATUS installed = g_state->family == Family::kTpm12 ? InstallTcg12(*g_state) : InstallTrEE(*g_state);
  if (EFI_ERROR(installed)) return installed;
  bs->InstallConfigurationTable(&kLogTableGuid, table);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                    &g_state->ready_to_boot);
  // Runs last because it may reset the system; by then the log, the protocols and the
  // ready-to-boot event are set up.
  RunPendingRequest(*g_state);
  return EFI_SUCCESS;
}

}  // namespace

DxeState& State() { return *g_state; }

Sha1Digest Sha1(std::span<const uint8_t> data) {
  Sha1Digest d{};
  SHA1(data.data(), data.size(), d.data());
  return d;
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// Returns 0 for success, the TPM's own return code for a refusal, or UINT32_MAX when there was no
// usable response. Callers that do not need the response bytes pass null, and a local buffer takes
// them.
uint32_t TpmLink::Run(std::span<const uint8_t> command, std::vector<uint8_t>* response) {
  std::vector<uint8_t> local;
  std::vector<uint8_t>& out = response != nullptr ? *response : local;
  if (!Submit(command, &out) || out.size() < wire::kHeaderSize) return UINT32_MAX;
  return wire::CodeOf(out);
}

EFI_STATUS RunSequence(const std::vector<std::vector<uint8_t>>& commands, UINT32* response) {
  // The TPM enforces physical presence and authorization: the first refused
  // command ends the sequence and its return code is the response.
  for (const std::vector<uint8_t>& command : commands) {
    const uint32_t code = State().tpm->Run(command);
    // A transfer failure has no TPM code to report, so UINT32_MAX is replaced by the
    // firmware-failure response; any other code is handed on unchanged.
    if (code != 0) {
      *response = code == UINT32_MAX ? TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE : code;
      return EFI_DEVICE_ERROR;
    }
  }
  *response = TCG_PP_OPERATION_RESPONSE_SUCCESS;
  return EFI_SUCCESS;
}

// Uses Submit instead of Run, so EFI_SUCCESS says only that a response arrived. A TPM error code
// is left in the output bytes for the caller to read.
EFI_STATUS PassThrough(UINT32 in_size, const UINT8* in, UINT32 out_size, UINT8* out) {
  if (in == nullptr || out == nullptr || in_size < wire::kHeaderSize) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> response;
  if (!State().tpm->Submit(std::span<const uint8_t>(in, in_size), &response)) return EFI_DEVICE_ERROR;
  // The command has already been executed at this point; the caller loses the response, not the
  // command's effect.
  if (response.size() > out_size) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(out, response.data(), response.size());
  return EFI_SUCCESS;
}

std::span<const uint8_t> PhysicalBytes(EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  // An empty range is answered without translating the address, so any address is acceptable with
  // length 0.
  if (length == 0) return {};
  return std::span<const uint8_t>(static_cast<const uint8_t*>(board::Board::Current().PhysicalToPointer(address, length)),
                                  static_cast<size_t>(length));
}

EFI_PHYSICAL_ADDRESS PhysicalOf(const void* pointer) { return board::Board::Current().PointerToPhysical(pointer); }

// ---------------------------------------------------------------- event log

EventLog::EventLog(uint8_t* area, uint32_t capacity, TCG_EVENT_LOG_TABLE* table)
    : area_(area), capacity_(capacity), table_(table) {
  table_->Signature = kTcgEventLogSignature;
  table_->Format = kTcgEventLogFormatSha1;
  table_->LogAddress = PhysicalOf(area_);
  table_->LogCapacity = capacity_;
}

bool EventLog::Append(const TCG_PCR_EVENT_HDR& header, std::span<const uint8_t> event) {
  if (!Fits(event.size())) {
    MarkTruncated();
    return false;
  }
  TCG_PCR_EVENT_HDR stored = header;
  // EventSize is rewritten from the bytes actually stored, so a reader stepping from record to
  // record always lands on the next header.
  stored.EventSize = static_cast<UINT32>(event.size());
  // Remembers where this record starts before used_ moves on. From an empty log, a 16-byte event
  // gives last_ 0 and used_ 48; a 10-byte event after it gives last_ 48 and used_ 90.
  last_ = used_;
  std::memcpy(area_ + used_, &stored, sizeof(stored));
  if (!event.empty()) std::memcpy(area_ + used_ + sizeof(stored), event.data(), event.size());
  used_ += static_cast<uint32_t>(sizeof(stored) + event.size());
  ++count_;
  // The public table is updated only after the record is complete, so its size and last-entry
  // address never cover bytes not yet written.
  table_->LogSize = used_;
  table_->LastEntry = PhysicalOf(area_ + last_);
  return true;
}

EFI_PHYSICAL_ADDRESS EventLog::location() const { return PhysicalOf(area_); }

// An empty log reports 0, because last_ alone cannot tell an empty log from one whose only record
// sits at offset 0.
EFI_PHYSICAL_ADDRESS EventLog::last_entry() const { return count_ == 0 ? 0 : PhysicalOf(area_ + last_); }

// The order is room check, hash, extend, log. The record is appended only once the TPM has
// accepted the extend, so a refused one leaves no entry. The digest is stored in the caller's
// header before the command is sent and stays there even if the extend fails.
EFI_STATUS HashLogExtend(TCG_PCR_EVENT_HDR* header, std::span<const uint8_t> data, std::span<const uint8_t> event,
                         bool log) {
  DxeState& state = State();
  // Valid PCR indices are 0 to 23.
  if (header->PCRIndex > 23) return EFI_INVALID_PARAMETER;
  if (log && !state.log->Fits(event.size())) {
    state.log->MarkTruncated();
    return EFI_OUT_OF_RESOURCES;  // nothing extended, so log and PCRs still agree
  }
  const Sha1Digest sha1 = Sha1(data);
  std::memcpy(header->Digest.digest, sha1.data(), sha1.size());
  std::vector<uint8_t> command;
  if (state.family == Family::kTpm12) {
    command = wire::Writer(wire::kTagRquCommand, wire::kOrdExtend).U32(header->PCRIndex).Bytes(sha1).Finish();
  } else {
    const Sha256Digest sha256 = Sha256(data);
    wire::Writer w(wire::kStSessions, wire::kCcPcrExtend);
    w.U32(header->PCRIndex);
    wire::Tpm2PasswordSession(w, {});
    // The 2 is the number of digests, each preceded by its algorithm identifier. One command
    // extends the SHA-1 and SHA-256 banks with hashes of the same data, while the log carries only
    // the SHA-1 value.
    w.U32(2).U16(wire::kAlgSha1).Bytes(sha1).U16(wire::kAlgSha256).Bytes(sha256);
    command = w.Finish();
  }
  if (state.tpm->Run(command) != 0) return EFI_DEVICE_ERROR;
  if (log) state.log->Append(*header, event);
  return EFI_SUCCESS;
}

std::vector<uint8_t> PublishedLog(board::Board& board, const cores::DxeCore& dxe) {
  const auto* table = static_cast<const TCG_EVENT_LOG_TABLE*>(dxe.FindConfigurationTable(kLogTableGuid));
  // The table is checked before its address is used: a wrong signature, or a size larger than the
  // capacity, gives an empty result just as a missing table does.
  if (table == nullptr || table->Signature != kTcgEventLogSignature || table->LogSize > table->LogCapacity) return {};
  if (table->LogSize == 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(board.PhysicalToPointer(table->LogAddress, table->LogSize));
  return std::vector<uint8_t>(bytes, bytes + table->LogSize);
}

void RegisterTcgStandIns(cores::ImageLoader& loader, TcgDxeOptions options) {
  // The options are replaced on every call, even when the names below are already registered.
  g_options = options;
  // A name that is already registered keeps its entry point, so repeated calls are harmless and a
  // module registered earlier under the same name stays in force.
  if (!loader.IsRegistered(kPhysicalPresencePei)) loader.Register(kPhysicalPresencePei, PhysicalPresencePeiEntry);
  if (!loader.IsRegistered(kTcgDxe)) loader.Register(kTcgDxe, TcgDxeEntry);
  if (!loader.IsRegistered(kTpmRegisterTransportDxe)) {
    loader.Register(kTpmRegisterTransportDxe, TpmRegisterTransportDxeEntry);
  }
}

}  // namespace tcg_standin
