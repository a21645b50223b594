/*
 * Keeps copies of callers' buffers in SMRAM, keyed by GUID, and gives them back on request.
 * StartDxe empties the store and registers Handle with the SMM core; Handle copies a message's
 * record, runs the matching operation and writes its status back into the message. The boxes live
 * on in this object until the next StartDxe, so a resume that enters through StartPei finds them.
 * There resume_ opens restoring despite the lock, until EndBoot closes it.
 */
#include "LockBoxService.h"

#include <Library/LockBoxLib.h>
#include <Ppi/SmmCommunication.h>

#include <cstring>

#include "BootScript.h"
#include "board/board.h"

namespace standin {
namespace {

// The PPI function is a plain C function without a pointer to the service, so it finds the SMM
// core through these globals. gService records which instance set them.
LockBoxService* gService = nullptr;
cores::SmmCore* gSmm = nullptr;

EFI_GUID gCommGuid = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;
EFI_GUID gPeiCommGuid = EFI_PEI_SMM_COMMUNICATION_PPI_GUID;

EFI_STATUS EFIAPI PeiCommunicate(const EFI_PEI_SMM_COMMUNICATION_PPI*, VOID* buffer, UINTN* size) {
  return gSmm == nullptr ? EFI_NOT_STARTED : gSmm->Communicate(buffer, size);
}
EFI_PEI_SMM_COMMUNICATION_PPI gPeiComm = {PeiCommunicate};
// The terminate flag marks this descriptor as the last of its list; without it a scan would read
// past it.
EFI_PEI_PPI_DESCRIPTOR gPeiCommList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gPeiCommGuid, &gPeiComm};

// Gives the exact record size Handle demands and copies. 0 stands for an unknown command, so a new
// command needs a case here as well as in Handle.
size_t RecordSize(uint32_t command) {
  switch (command) {
    case EFI_SMM_LOCK_BOX_COMMAND_SAVE: return sizeof(EFI_SMM_LOCK_BOX_PARAMETER_SAVE);
    case EFI_SMM_LOCK_BOX_COMMAND_UPDATE: return sizeof(EFI_SMM_LOCK_BOX_PARAMETER_UPDATE);
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE: return sizeof(EFI_SMM_LOCK_BOX_PARAMETER_RESTORE);
    case EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES: return sizeof(EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES);
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE: return sizeof(EFI_SMM_LOCK_BOX_PARAMETER_RESTORE_ALL_IN_PLACE);
    default: return 0;
  }
}

}  // namespace

LockBoxService::LockBoxService() = default;

// Clears the globals only if this instance set them last, so destroying an older service does not
// cut off a newer one.
LockBoxService::~LockBoxService() {
  if (gService == this) {
    gService = nullptr;
    gSmm = nullptr;
  }
}

// The GUID's raw bytes serve as the key because std::array has the ordering std::map needs and
// EFI_GUID has none.
LockBoxService::Key LockBoxService::KeyOf(const EFI_GUID& guid) {
  Key k{};
  std::memcpy(k.data(), &guid, k.size());
  return k;
}

// False as long as no StartDxe has supplied an SMM core.
bool LockBoxService::Locked() const { return smm_ != nullptr && smm_->Locked(); }

void LockBoxService::StartDxe(cores::BootContext& ctx) {
  // A new system: what the last one kept went with its SMRAM.
  board_ = &ctx.board;
  smm_ = ctx.smm;
  boxes_.clear();
  gService = this;
  gSmm = ctx.smm;
  // The handler captures `this`, so the service must outlive the core's use of it.
  ctx.smm->RegisterHostHandler(&gCommGuid, [this](EFI_HANDLE, const void*, void* comm, UINTN* size) {
    return Handle(comm, size);
  });
}

void LockBoxService::StartPei(cores::BootContext& ctx) {
  board_ = &ctx.board;
  // smm_ is still the core from the last StartDxe. Without an earlier DXE boot it is null, and
  // there is nothing to resume.
  resume_ = smm_ != nullptr && ctx.pei->BootMode() == BOOT_ON_S3_RESUME;
  if (resume_) {
    gService = this;
    gSmm = smm_;
    ctx.pei->InstallPpi(&gPeiCommList);
  }
}

// From here on a locked service refuses restores again.
void LockBoxService::EndBoot() { resume_ = false; }

// Hands the status back so a caller can record and return in one statement.
EFI_STATUS LockBoxService::Refuse(EFI_STATUS status, const std::string& why) {
  refusals_.push_back("lock box: " + why);
  return status;
}

// Shared check for every caller-named range. The sum catches wrapping: 0xFFFFFFFFFFFFF000 + 0x2000
// gives 0x1000, below the address. A zero length is refused, so no box is ever empty.
bool LockBoxService::Usable(uint64_t address, uint64_t length) const {
  if (board_ == nullptr || length == 0 || address + length < address) return false;
  auto& memory = board_->memory();
  return memory.IsRam(address, length) && !memory.OverlapsSmram(address, length);
}

EFI_STATUS LockBoxService::Save(const EFI_GUID& guid, uint64_t buffer, uint64_t length) {
  if (Locked()) return Refuse(EFI_ACCESS_DENIED, "save after SMM ready-to-lock");
  // An existing box is never replaced by a save; changing its bytes takes Update.
  if (boxes_.count(KeyOf(guid)) != 0) return Refuse(EFI_ALREADY_STARTED, "save of a box that exists");
  if (length > EFI_SMM_LOCK_BOX_MAX_LENGTH) return Refuse(EFI_OUT_OF_RESOURCES, "save of more than a box holds");
  if (!Usable(buffer, length)) return Refuse(EFI_SECURITY_VIOLATION, s3::Fmt("save from 0x{:x}+0x{:x}: not RAM outside SMRAM", buffer, length));
  Box box;
  // The size is rounded up to whole pages, so 0x1001 bytes take two. The length limit above comes
  // first, so an oversized request uses no SMRAM.
  if (EFI_ERROR(board_->smram_allocator().AllocatePages(0, board::kEfiRuntimeServicesData, EFI_SIZE_TO_PAGES(length),
                                                         &box.smram))) {
    return Refuse(EFI_OUT_OF_RESOURCES, "SMRAM exhausted");
  }
  auto& memory = board_->memory();
  std::memcpy(memory.PhysicalToPointer(box.smram, length), memory.PhysicalToPointer(buffer, length), length);
  box.length = length;
  box.origin = buffer;
  // Entered only after the copy is complete, so a failed save leaves no box behind. Attributes
  // start at 0, which keeps the box out of RestoreAllInPlace until SetAttributes is called.
  boxes_[KeyOf(guid)] = box;
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::SetAttributes(const EFI_GUID& guid, uint64_t attributes) {
  if (Locked()) return Refuse(EFI_ACCESS_DENIED, "attributes set after SMM ready-to-lock");
  // Only the restore-in-place bit is accepted. Passing 0 is valid and clears it.
  if ((attributes & ~uint64_t{LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE}) != 0)
    return Refuse(EFI_INVALID_PARAMETER, s3::Fmt("attributes 0x{:x} not known", attributes));
  const auto it = boxes_.find(KeyOf(guid));
  if (it == boxes_.end()) return Refuse(EFI_NOT_FOUND, "attributes of a box that does not exist");
  it->second.attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::Update(const EFI_GUID& guid, uint64_t offset, uint64_t buffer, uint64_t length) {
  if (Locked()) return Refuse(EFI_ACCESS_DENIED, "update after SMM ready-to-lock");
  const auto it = boxes_.find(KeyOf(guid));
  if (it == boxes_.end()) return Refuse(EFI_NOT_FOUND, "update of a box that does not exist");
  const Box& box = it->second;
  // Compares against the remaining room instead of adding, which could overflow. With a box of
  // 0x100 bytes, offset 0xF0 and length 0x20 are refused because 0x10 remain. An update cannot
  // grow a box.
  if (offset > box.length || length > box.length - offset)
    return Refuse(EFI_BUFFER_TOO_SMALL, s3::Fmt("update of 0x{:x}+0x{:x} past the box's 0x{:x} bytes", offset, length, box.length));
  if (!Usable(buffer, length)) return Refuse(EFI_SECURITY_VIOLATION, s3::Fmt("update from 0x{:x}+0x{:x}: not RAM outside SMRAM", buffer, length));
  auto& memory = board_->memory();
  std::memcpy(memory.PhysicalToPointer(box.smram + offset, length), memory.PhysicalToPointer(buffer, length), length);
  return EFI_SUCCESS;
}

// A `buffer` of 0 restores to the place the box was saved from and leaves *length alone. Otherwise
// *length is the room on entry and the box's size on return.
EFI_STATUS LockBoxService::Restore(const EFI_GUID& guid, uint64_t buffer, uint64_t* length) {
  if (Locked() && !resume_) return Refuse(EFI_ACCESS_DENIED, "restore after SMM ready-to-lock outside an S3 resume");
  const auto it = boxes_.find(KeyOf(guid));
  if (it == boxes_.end()) return Refuse(EFI_NOT_FOUND, "restore of a box that does not exist");
  const Box& box = it->second;
  uint64_t to = box.origin;
  if (buffer != 0) {
    // A buffer given without a length counts as no room, so it ends in EFI_BUFFER_TOO_SMALL.
    const uint64_t room = length == nullptr ? 0 : *length;
    if (length != nullptr) *length = box.length;
    // Returned without Refuse, so asking for the size leaves no entry among the refusals.
    if (room < box.length) return EFI_BUFFER_TOO_SMALL;  // the caller learns the size
    to = buffer;
  }
  // Covers both destinations, so the saved origin is checked again at restore time.
  if (!Usable(to, box.length)) return Refuse(EFI_SECURITY_VIOLATION, s3::Fmt("restore to 0x{:x}+0x{:x}: not RAM outside SMRAM", to, box.length));
  auto& memory = board_->memory();
  std::memcpy(memory.PhysicalToPointer(to, box.length), memory.PhysicalToPointer(box.smram, box.length), box.length);
  return EFI_SUCCESS;
}

// One bad box does not stop the others: the loop goes on, and the error is returned at the end.
EFI_STATUS LockBoxService::RestoreAllInPlace() {
  if (Locked() && !resume_) return Refuse(EFI_ACCESS_DENIED, "restore after SMM ready-to-lock outside an S3 resume");
  EFI_STATUS result = EFI_SUCCESS;
  for (const auto& [key, box] : boxes_) {
    if ((box.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) continue;
    if (!Usable(box.origin, box.length)) {
      result = Refuse(EFI_SECURITY_VIOLATION, s3::Fmt("restore in place to 0x{:x}: not RAM outside SMRAM", box.origin));
      continue;
    }
    auto& memory = board_->memory();
    std::memcpy(memory.PhysicalToPointer(box.origin, box.length), memory.PhysicalToPointer(box.smram, box.length),
                box.length);
  }
  return result;
}

uint64_t LockBoxService::BoxLength(const EFI_GUID& guid) const {
  const auto it = boxes_.find(KeyOf(guid));
  return it == boxes_.end() ? 0 : it->second.length;
}

// Tied to running in SMM instead of to the lock, so it works after ready-to-lock. *at is set only
// on success and points straight into SMRAM, valid for `length` bytes.
EFI_STATUS LockBoxService::InSmm(const EFI_GUID& guid, uint64_t offset, uint64_t length, const char* what,
                                 uint8_t** at) {
  if (smm_ == nullptr || !smm_->InSmm()) return Refuse(EFI_ACCESS_DENIED, s3::Fmt("{} of a box outside SMM", what));
  const auto it = boxes_.find(KeyOf(guid));
  if (it == boxes_.end()) return Refuse(EFI_NOT_FOUND, s3::Fmt("{} of a box that does not exist", what));
  const Box& box = it->second;
  if (length == 0 || offset > box.length || length > box.length - offset)
    return Refuse(EFI_BUFFER_TOO_SMALL, s3::Fmt("{} of 0x{:x}+0x{:x} past the box's 0x{:x} bytes", what, offset, length, box.length));
  *at = static_cast<uint8_t*>(board_->memory().PhysicalToPointer(box.smram + offset, length));
  return EFI_SUCCESS;
}

// `out` is left untouched when the access is refused.
EFI_STATUS LockBoxService::ReadInSmm(const EFI_GUID& guid, uint64_t offset, void* out, uint64_t length) {
  uint8_t* from = nullptr;
  const EFI_STATUS status = InSmm(guid, offset, length, "read", &from);
  if (!EFI_ERROR(status)) std::memcpy(out, from, length);
  return status;
}

EFI_STATUS LockBoxService::UpdateInSmm(const EFI_GUID& guid, uint64_t offset, const void* in, uint64_t length) {
  uint8_t* to = nullptr;
  const EFI_STATUS status = InSmm(guid, offset, length, "update", &to);
  // memmove allows `in` to overlap the box's own bytes.
  if (!EFI_ERROR(status)) std::memmove(to, in, length);
  return status;
}

// Returns an error itself only when the buffer cannot hold an answer. After that the result of the
// command goes into the header's ReturnStatus and the call returns EFI_SUCCESS, so callers must
// look at both.
EFI_STATUS LockBoxService::Handle(void* comm, UINTN* commSize) {
  // The communicate buffer is the caller's: it must lie in RAM outside
  // SMRAM; the record is copied in before anything reads it.
  if (board_ == nullptr || comm == nullptr || commSize == nullptr)
    return Refuse(EFI_INVALID_PARAMETER, "no communicate buffer");
  auto& memory = board_->memory();
  const auto* p = static_cast<const uint8_t*>(comm);
  // The pointer must lie in the board's RAM block before PointerToPhysical can turn it into an
  // address.
  if (p < memory.ram() || p >= memory.ram() + memory.ram_size())
    return Refuse(EFI_INVALID_PARAMETER, "communicate buffer outside RAM");
  const uint64_t at = memory.PointerToPhysical(comm);
  // Taken once, so the size checked is the size used below.
  const UINTN size = *commSize;
  if (size < sizeof(EFI_SMM_LOCK_BOX_PARAMETER_HEADER) || !Usable(at, size))
    return Refuse(EFI_INVALID_PARAMETER, s3::Fmt("communicate buffer 0x{:x}+0x{:x} not RAM outside SMRAM", at, size));
  EFI_SMM_LOCK_BOX_PARAMETER_HEADER header;
  std::memcpy(&header, comm, sizeof(header));
  const size_t record = RecordSize(header.Command);
  EFI_STATUS status = EFI_SUCCESS;
  // Restore has no member of its own and is read through `save`, so the two records must keep the
  // same layout and size.
  union {
    EFI_SMM_LOCK_BOX_PARAMETER_SAVE save;
    EFI_SMM_LOCK_BOX_PARAMETER_UPDATE update;
    EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES attributes;
  } r{};
  if (record == 0) {
    status = Refuse(EFI_UNSUPPORTED, s3::Fmt("command {} not known", header.Command));
  } else if (header.DataLength != record || size < record) {
    status = Refuse(EFI_INVALID_PARAMETER, s3::Fmt("command {} with a record of {} bytes", header.Command, header.DataLength));
  } else {
    std::memcpy(&r, comm, record);
    switch (header.Command) {
      case EFI_SMM_LOCK_BOX_COMMAND_SAVE: status = Save(r.save.Guid, r.save.Buffer, r.save.Length); break;
      case EFI_SMM_LOCK_BOX_COMMAND_UPDATE:
        status = Update(r.update.Guid, r.update.Offset, r.update.Buffer, r.update.Length);
        break;
      case EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES:
        status = SetAttributes(r.attributes.Guid, r.attributes.Attributes);
        break;
      case EFI_SMM_LOCK_BOX_COMMAND_RESTORE: {
        // Restore puts the box's size here, and it is written back even when the buffer was too
        // small, which is how the caller learns it. With Buffer 0 the caller's own Length goes
        // back unchanged.
        uint64_t length = r.save.Length;
        status = Restore(r.save.Guid, r.save.Buffer, r.save.Buffer == 0 ? nullptr : &length);
        auto* out = static_cast<EFI_SMM_LOCK_BOX_PARAMETER_RESTORE*>(comm);
        out->Length = length;
        break;
      }
      // Only restore-all-in-place gets here, since RecordSize has already turned unknown commands
      // away.
      default: status = RestoreAllInPlace(); break;
    }
  }
  static_cast<EFI_SMM_LOCK_BOX_PARAMETER_HEADER*>(comm)->ReturnStatus = status;
  return EFI_SUCCESS;
}

}  // namespace standin
