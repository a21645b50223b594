/*
 * Answers two software SMIs from the registers the caller left in the SMM save state. Start
 * registers both handlers and publishes the marker that tells the SMI value. OnZapci picks a
 * handler by AH, Run lets a queued script entry replace or overlay its answer, and the registers
 * go back to the save state before the call is logged and a pending power action runs. Handlers
 * check caller memory with Buffer and reach flash through the firmware-block service, with
 * optional chipset slots around it. Transfers spanning several SMIs keep their progress in
 * members, so the order of calls matters.
 */
#include "ZapciDispatcher.h"

#include <Bvdt.h>
#include <Protocol/SmmCpu.h>

#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "cores/SmmCore.h"

namespace standin {
namespace {

EFI_GUID kFwBlockGuid = EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
EFI_GUID kChipsetGuid = SMM_CHIPSET_SERVICES_PROTOCOL_GUID;
EFI_GUID kRegisterAccessGuid = ZAPCI_REGISTER_ACCESS_PROTOCOL_GUID;

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kPage = 0x1000;

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes an ASCII or CHAR16 text as CHAR16 into `bytes` bytes (zero padded).
void PutText16(uint8_t* out, size_t bytes, const std::u16string& text) {
  std::memset(out, 0, bytes);
  // One CHAR16 is held back for the terminator, so 40h bytes take at most 31 characters; bytes
  // must be at least 2, or the subtraction would wrap.
  const size_t n = std::min(text.size(), bytes / 2 - 1);
  std::memcpy(out, text.data(), n * 2);
}

}  // namespace

ZapciDispatcher::ZapciDispatcher(board::Board& board, cores::SmmCore& smm, ZapciConfig config)
    : board_(board), smm_(smm), config_(std::move(config)) {}

ZapciDispatcher::~ZapciDispatcher() {
  if (serving_ == this) serving_ = nullptr;
}

ZapciDispatcher* ZapciDispatcher::serving_ = nullptr;

// The protocol functions carry no this pointer, so they find the dispatcher through serving_,
// which is set just while OnZapci runs a handler; outside that they answer 0 or EFI_NOT_READY.
UINTN EFIAPI ZapciDispatcher::CallerCpu() { return serving_ != nullptr ? serving_->smm_.CurrentCpu() : 0; }

EFI_STATUS EFIAPI ZapciDispatcher::ReadCallerRegister(UINTN reg, UINTN width, VOID* buffer) {
  if (serving_ == nullptr) return EFI_NOT_READY;
  if (buffer == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) return EFI_INVALID_PARAMETER;
  const UINT64 value = serving_->smm_.SavedRegister(static_cast<int>(reg));
  // Copies the low width bytes, since x86 is little-endian: a width of 2 on 12345678h gives 5678h.
  std::memcpy(buffer, &value, width);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ZapciDispatcher::WriteCallerRegister32(UINTN reg, UINT32 value) {
  if (serving_ == nullptr) return EFI_NOT_READY;
  const UINT64 old = serving_->smm_.SavedRegister(static_cast<int>(reg));
  // Replaces the low half only: an old value of 1111111122222222h with 5 becomes
  // 1111111100000005h.
  serving_->smm_.SetSavedRegister(static_cast<int>(reg), (old & ~0xFFFFFFFFull) | value);
  return EFI_SUCCESS;
}

UINT32 EFIAPI ZapciDispatcher::CallerRegister32(UINTN reg) {
  if (serving_ == nullptr) return 0;
  return static_cast<UINT32>(serving_->smm_.SavedRegister(static_cast<int>(reg)));
}

EFI_STATUS ZapciDispatcher::Start() {
  if (started_) return EFI_ALREADY_STARTED;
  const uint32_t at = config_.marker_address;
  // The marker takes 7 bytes and must start on a 16-byte boundary from E0000h on; the last start
  // allowed is E1FF0h.
  if ((at % 16) != 0 || at < 0xE0000 || at + 7 > 0xE2000) return EFI_INVALID_PARAMETER;
  if (config_.smi_value == 0 || config_.smi_value == zapci::kNotSupported ||
      config_.smi_value == zapci::kOemPasswordSmi) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = smm_.RegisterHostSwHandler(
      config_.smi_value, [this](EFI_HANDLE, const void*, void*, UINTN*) { return OnZapci(); });
  if (EFI_ERROR(status)) return status;
  status = smm_.RegisterHostSwHandler(
      zapci::kOemPasswordSmi, [this](EFI_HANDLE, const void*, void*, UINTN*) { return OnOemPassword(); });
  if (EFI_ERROR(status)) return status;
  register_access_.GetCallerCpu = CallerCpu;
  register_access_.ReadRegister = ReadCallerRegister;
  register_access_.WriteRegister32 = WriteCallerRegister32;
  register_access_.GetRegister32 = CallerRegister32;
  EFI_HANDLE handle = nullptr;
  status = smm_.Smst()->SmmInstallProtocolInterface(&handle, &kRegisterAccessGuid, EFI_NATIVE_INTERFACE,
                                                    &register_access_);
  if (EFI_ERROR(status)) return status;
  // Written last, so the marker appears in memory only after both handlers and the register-access
  // protocol are in place.
  auto* marker = static_cast<uint8_t*>(board_.memory().PhysicalToPointer(at, 7));
  std::memcpy(marker, "$ZAPCI", 6);
  marker[6] = config_.smi_value;
  started_ = true;
  return EFI_SUCCESS;
}

// Adds to the queue for the function; Run takes one entry from the front per call. Password
// functions use the key 100h plus the function, so function 1 there is 101h and never mixes with a
// flash function.
void ZapciDispatcher::Script(uint16_t function, std::vector<ZapciAnswer> answers) {
  auto& q = scripts_[function];
  for (auto& a : answers) q.push_back(a);
}

ZapciRegisters ZapciDispatcher::ReadRegisters() const {
  ZapciRegisters r;
  r.eax = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX));
  r.ebx = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX));
  r.ecx = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RCX));
  r.edx = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RDX));
  r.esi = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI));
  r.edi = static_cast<uint32_t>(smm_.SavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI));
  return r;
}

void ZapciDispatcher::WriteRegisters(const ZapciRegisters& r) {
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX, r.eax);
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX, r.ebx);
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RCX, r.ecx);
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RDX, r.edx);
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, r.esi);
  smm_.SetSavedRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, r.edi);
}

uint8_t* ZapciDispatcher::Buffer(ZapciCall& call, uint64_t address, uint64_t size) {
  // The sum test catches a wrap in 64 bits. An end exactly at 4 GiB passes this line, such as
  // FFFFF000h with size 1000h.
  bool ok = address != 0 && size != 0 && address + size > address && address + size <= 0x100000000ull;
  if (ok) {
    auto& mm = board_.memory();
    ok = smm_.IsBufferOutsideSmram(address, size) && mm.Classify(address) == board::RegionKind::kRam &&
         mm.Classify(address + size - 1) == board::RegionKind::kRam && mm.IsRam(address, size);
  }
  call.buffers.push_back({address, size, ok});
  if (!ok) return nullptr;
  return static_cast<uint8_t*>(board_.memory().PhysicalToPointer(address, size));
}

EFI_STATUS ZapciDispatcher::OnZapci() {
  ZapciCall call;
  call.in = ReadRegisters();
  call.function = static_cast<uint8_t>(call.in.eax >> 8);
  ZapciRegisters r = call.in;
  if (call.in.ebx != zapci::kSignature) {
    // Not the flash tool: leave every register as it was.
    call.out = r;
    calls_.push_back(std::move(call));
    return EFI_SUCCESS;
  }
  // Stays null for a function without a case; Run then answers kNotSupported unless a script entry
  // says otherwise.
  Handler handler = nullptr;
  switch (call.function) {
    case 0x10: handler = &ZapciDispatcher::F10; break;
    case 0x11: handler = &ZapciDispatcher::F11; break;
    case 0x12: handler = &ZapciDispatcher::F12; break;
    case 0x13: handler = &ZapciDispatcher::F13; break;
    case 0x14: handler = &ZapciDispatcher::F14; break;
    case 0x15: handler = &ZapciDispatcher::F15; break;
    case 0x16: handler = &ZapciDispatcher::F16; break;
    case 0x17: handler = &ZapciDispatcher::F17; break;
    case 0x19: handler = &ZapciDispatcher::F19; break;
    case 0x1A: handler = &ZapciDispatcher::F1A; break;
    case 0x1B: handler = &ZapciDispatcher::F1B; break;
    case 0x1C: handler = &ZapciDispatcher::F1C; break;
    case 0x1E: handler = &ZapciDispatcher::F1E; break;
    case 0x1F: handler = &ZapciDispatcher::F1F; break;
    case 0x20: handler = &ZapciDispatcher::F20; break;
    case 0x21: handler = &ZapciDispatcher::F21; break;
    case 0x44: handler = &ZapciDispatcher::F44; break;
    case 0x46: handler = &ZapciDispatcher::F46; break;
    case 0x48: handler = &ZapciDispatcher::F48; break;
    case 0x49: handler = &ZapciDispatcher::F49; break;
    case 0x4C: handler = &ZapciDispatcher::F4C; break;
    case 0x45: handler = &ZapciDispatcher::F45; break;
    case 0x4D: handler = &ZapciDispatcher::F4D; break;
    case 0x54: handler = &ZapciDispatcher::F54; break;
    case 0x50: handler = &ZapciDispatcher::F50; break;
    case 0x51: handler = &ZapciDispatcher::F51; break;
    case 0x83: handler = &ZapciDispatcher::F83; break;
    case 0x32: handler = &ZapciDispatcher::F32; break;
    case 0x41: handler = &ZapciDispatcher::F41; break;
    case 0x42: handler = &ZapciDispatcher::F42; break;
    default: break;
  }
  // Cleared before the handler, so an action can come only from a completion call in this same
  // SMI.
  pending_action_ = 0;
  {
    // The caller's registers are readable through the register-access
    // protocol while this SMI is served (also when a slot resets the board).
    struct Serving {
      ZapciDispatcher* outer;
      // Saves the former value instead of assuming null, so a nested SMI of another dispatcher
      // hands the role back to the outer one.
      explicit Serving(ZapciDispatcher* self) : outer(serving_) { serving_ = self; }
      ~Serving() { serving_ = outer; }
    } serving(this);
    Run(call, r, handler, call.function);
  }
  WriteRegisters(r);
  call.out = r;
  calls_.push_back(std::move(call));
  // Must come last: it may power off or reset the board, and by then the answer is in the save
  // state and the call is in the log.
  FinalAction();
  return EFI_SUCCESS;
}

EFI_STATUS ZapciDispatcher::OnOemPassword() {
  ZapciCall call;
  call.in = ReadRegisters();
  // The upper half of EAX tells whose call it is; a mismatch leaves no log entry and no register
  // change.
  if ((call.in.eax >> 16) != zapci::kOemPasswordTag) return EFI_SUCCESS;  // someone else's SMI 40h
  call.oem_password = true;
  call.function = static_cast<uint8_t>(call.in.eax >> 8);
  ZapciRegisters r = call.in;
  Run(call, r, &ZapciDispatcher::OemPassword, static_cast<uint16_t>(0x100 | call.function));
  WriteRegisters(r);
  call.out = r;
  calls_.push_back(std::move(call));
  return EFI_SUCCESS;
}

// Runs one call: takes the next script entry for the key, if there is one, runs the handler unless
// that entry replaces it, then merges the status into EAX. A null handler counts as kNotSupported.
void ZapciDispatcher::Run(ZapciCall& call, ZapciRegisters& r, Handler handler, uint16_t key) {
  std::optional<ZapciAnswer> scripted;
  auto it = scripts_.find(key);
  if (it != scripts_.end() && !it->second.empty()) {
    scripted = it->second.front();
    it->second.pop_front();
  }
  uint8_t al = zapci::kNotSupported;
  // With perform set, the handler's side effects and other registers stay and just the scripted
  // values go over them; without it the handler never runs, so no flash is written and no transfer
  // state moves.
  if (!scripted || scripted->perform) {
    if (handler != nullptr) al = (this->*handler)(call, r);
  }
  if (scripted) {
    call.scripted = true;
    al = scripted->al;
    if (scripted->cl) r.ecx = (r.ecx & ~0xFFu) | *scripted->cl;
    if (scripted->esi) r.esi = *scripted->esi;
  }
  // The password handler sets all of EAX itself, so its own answer is left as it is and a script
  // entry replaces the low byte alone.
  if (call.oem_password) {
    if (scripted) r.eax = (r.eax & ~0xFFu) | al;
    return;
  }
  r.eax = (r.eax & ~0xFFu) | al;
}

// ---- platform access ----------------------------------------------------------------

EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* ZapciDispatcher::FwBlock() {
  void* p = nullptr;
  if (EFI_ERROR(smm_.Smst()->SmmLocateProtocol(&kFwBlockGuid, nullptr, &p))) return nullptr;
  return static_cast<EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*>(p);
}

SMM_CHIPSET_SERVICES_PROTOCOL* ZapciDispatcher::Chipset() {
  void* p = nullptr;
  if (EFI_ERROR(smm_.Smst()->SmmLocateProtocol(&kChipsetGuid, nullptr, &p))) return nullptr;
  return static_cast<SMM_CHIPSET_SERVICES_PROTOCOL*>(p);
}

// Fetches an optional function pointer from the chipset table, null when the table is absent, too
// short for the member, or holds null there. A slot at offset 40h with an 8-byte pointer needs a
// Size of at least 48h. Callers test the result before the call.
template <typename Slot>
Slot ZapciDispatcher::ChipsetSlot(Slot SMM_CHIPSET_SERVICES_PROTOCOL::*member) {
  auto* cs = Chipset();
  if (cs == nullptr) return nullptr;
  const auto offset = reinterpret_cast<uintptr_t>(&(static_cast<SMM_CHIPSET_SERVICES_PROTOCOL*>(nullptr)->*member));
  // The slot is called only when Size covers it completely.
  if (cs->Size < offset + sizeof(Slot)) return nullptr;
  return cs->*member;
}

// Sums are in 64 bits, so a range ending exactly at 4 GiB is still accepted when the flash ends
// there; a size of zero is refused.
bool ZapciDispatcher::InFlash(uint64_t address, uint64_t size) const {
  return size != 0 && address >= config_.flash_base &&
         address + size <= static_cast<uint64_t>(config_.flash_base) + config_.flash_size;
}

bool ZapciDispatcher::FlashRead(uint32_t address, uint32_t size, uint8_t* out) {
  auto* fb = FwBlock();
  if (fb == nullptr || fb->Read == nullptr) return false;
  UINTN n = size;
  return !EFI_ERROR(fb->Read(fb, address, 0, &n, out)) && n == size;
}

// Gives the rows before the end row, and an empty list when the service is missing or answers an
// error, as CopyRegionTable does for more than 16 rows.
std::vector<FW_BLOCK_REGION_ENTRY> ZapciDispatcher::Regions() {
  std::vector<FW_BLOCK_REGION_ENTRY> rows(16);
  auto* fb = FwBlock();
  UINTN count = rows.size();
  if (fb == nullptr || fb->GetRegionTable == nullptr || EFI_ERROR(fb->GetRegionTable(fb, rows.data(), &count))) {
    return {};
  }
  rows.resize(std::min<size_t>(count, 16));
  std::vector<FW_BLOCK_REGION_ENTRY> out;
  for (auto& row : rows) {
    if (row.Type == FW_BLOCK_REGION_END) break;
    out.push_back(row);
  }
  return out;
}

bool ZapciDispatcher::OverlapsMe(uint32_t address, uint32_t size) {
  for (auto& row : Regions()) {
    if (row.Type != FW_BLOCK_REGION_ME || row.Size == 0) continue;
    const uint64_t a = address, e = uint64_t{address} + size, b = row.Base, be = uint64_t{row.Base} + row.Size;
    // Half-open ranges: with a region of 1000h to 3000h, a block starting at 3000h shares no byte
    // with it and gives false.
    if (a < be && b < e) return true;
  }
  return false;
}

// Writes through the firmware-block service with the chipset hooks around
// it; blocks already holding the bytes are left alone. 29h when nothing
// needed writing.
uint8_t ZapciDispatcher::FlashWrite(uint32_t address, uint32_t size, const uint8_t* data) {
  auto* fb = FwBlock();
  if (fb == nullptr || fb->Write == nullptr || fb->EraseBlocks == nullptr) return zapci::kDeviceError;
  std::vector<uint8_t> current(size);
  if (!FlashRead(address, size, current.data())) return zapci::kDeviceError;
  // Compared before the hooks, so an unchanged range calls no chipset slot and erases nothing.
  if (std::memcmp(current.data(), data, size) == 0) return zapci::kSameData;

  // The slots nest around the write: access, access control, then write, and they are closed in
  // reverse order below. The closing calls are made on every path from here, also after a refusal
  // or a device error.
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::BeforeFlashAccess)) slot();
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::FlashWriteAccessCtrl)) slot(TRUE);
  uint8_t result = zapci::kSuccess;
  UINTN hook_size = size, hook_address = address;
  EFI_STATUS before = EFI_SUCCESS;
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::BeforeFlashWrite)) {
    before = slot(0, &hook_size, &hook_address);
  }
  EFI_STATUS write_status = EFI_SUCCESS;
  // This one answer stops the write and becomes the call's status; any other status from the slot
  // lets the write go on.
  if (before == SMM_CHIPSET_ME_WRITE_REFUSED) {
    result = SMM_CHIPSET_ME_WRITE_REFUSED;
    write_status = EFI_WRITE_PROTECTED;
  } else {
    const BOOLEAN was_open = fb->WriteAccess;
    if (!was_open && fb->SetWriteAccess != nullptr) fb->SetWriteAccess(fb, TRUE);
    const uint32_t first = address & ~(kBlock - 1);
    const uint64_t end = uint64_t{address} + size;
    std::vector<uint8_t> block(kBlock);
    // Works block by block, since an erase covers 4 KiB. With a 64-bit position, a write that ends
    // at 4 GiB leaves the loop instead of wrapping to 0.
    for (uint64_t at = first; at < end && result == zapci::kSuccess; at += kBlock) {
      const uint32_t base = static_cast<uint32_t>(at);
      if (!FlashRead(base, kBlock, block.data())) {
        result = zapci::kDeviceError;
        break;
      }
      std::vector<uint8_t> wanted = block;
      // Cuts the caller's range to this block: address FF001800h with size 1000h puts 800h bytes
      // at offset 800h of block FF001000h, then 800h bytes at offset 0 of block FF002000h; the
      // rest of each block keeps its old bytes.
      const uint64_t from = std::max<uint64_t>(at, address), to = std::min<uint64_t>(at + kBlock, end);
      std::memcpy(wanted.data() + (from - at), data + (from - address), to - from);
      if (wanted == block) continue;
      UINTN n = kBlock;
      // Erase comes first because programming can only clear bits. An error ends the loop with the
      // earlier blocks already written.
      if (EFI_ERROR(fb->EraseBlocks(fb, base, &n))) {
        result = zapci::kDeviceError;
        break;
      }
      n = kBlock;
      if (EFI_ERROR(fb->Write(fb, base, &n, wanted.data())) || n != kBlock) result = zapci::kDeviceError;
    }
    if (!was_open && fb->SetWriteAccess != nullptr) fb->SetWriteAccess(fb, FALSE);
    if (result != zapci::kSuccess) write_status = EFI_DEVICE_ERROR;
  }
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::AfterFlashWrite)) slot(write_status);
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::FlashWriteAccessCtrl)) slot(FALSE);
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::AfterFlashAccess)) slot();
  return result;
}

// Refills both lists from the chipset slot. False means no slot or a failed one; true can still
// come with empty lists, since each map pointer may be null.
bool ZapciDispatcher::RomMaps(std::vector<SMM_CS_ROM_MAP_ENTRY>& rom, std::vector<SMM_CS_PRIVATE_MAP_ENTRY>& priv) {
  rom.clear();
  priv.clear();
  auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::ZapciS12HookGetOemFlashMap);
  if (slot == nullptr) return false;
  VOID* rom_map = nullptr;
  VOID* private_map = nullptr;
  if (EFI_ERROR(slot(&rom_map, &private_map))) return false;
  // Both lists live in SMRAM (the chipset driver's own tables); bounded walk.
  if (rom_map != nullptr) {
    const auto* e = static_cast<const SMM_CS_ROM_MAP_ENTRY*>(rom_map);
    // Stops at the FFh end mark or after 255 entries; the mark is not copied, so callers that pass
    // the list on add their own.
    for (int i = 0; i < 255 && e[i].Type != 0xFF; ++i) rom.push_back(e[i]);
  }
  if (private_map != nullptr) {
    const auto* e = static_cast<const SMM_CS_PRIVATE_MAP_ENTRY*>(private_map);
    for (int i = 0; i < 255 && *reinterpret_cast<const uint8_t*>(&e[i]) != 0xFF; ++i) priv.push_back(e[i]);
  }
  return true;
}

// Reads the table afresh and widens each byte to a CHAR16. Ends at a zero byte, at length or at
// the table's end; a failed read or a missing signature gives an empty text.
std::u16string ZapciDispatcher::BvdtText(uint32_t offset, uint32_t length) {
  std::vector<uint8_t> table(BVDT_SIZE);
  if (!FlashRead(config_.bvdt_address, BVDT_SIZE, table.data())) return {};
  if (std::memcmp(table.data(), BVDT_SIGNATURE, BVDT_SIGNATURE_LENGTH) != 0) return {};
  std::u16string out;
  for (uint32_t i = 0; i < length && offset + i < BVDT_SIZE && table[offset + i] != 0; ++i) {
    out.push_back(static_cast<char16_t>(table[offset + i]));
  }
  return out;
}

// ---- functions ----------------------------------------------------------------------

uint8_t ZapciDispatcher::F10(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* page = Buffer(call, r.edi, kPage);
  if (page == nullptr) return zapci::kBadParameter;
  UINT16 permission = 0;
  // The slot is given the page as the caller filled it, so this has to come before the memset.
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::ZapciS10HookGetPermission)) slot(page, &permission);
  uint8_t ac = 1, life = 100;
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::ZapciS10HookGetACStatus)) ac = slot();
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::ZapciS10HookGetBatterylife)) life = slot();
  std::memset(page, 0, kPage);
  page[0] = ac;
  page[1] = life;
  page[2] = config_.battery_bound;
  Put32(page + 3, permission);
  Put32(page + 7, 0);
  Put16(page + 11, config_.vendor_id);
  // The length stored counts the 12 bytes of tag and length too: a 20-byte filter gives 32. A
  // filter over FB4h bytes would run past the page and is left out.
  if (!config_.command_filter.empty() && config_.command_filter.size() <= kPage - 0x40 - 12) {
    std::memcpy(page + 0x40, "$CMDFILT", 8);
    Put32(page + 0x48, static_cast<uint32_t>(config_.command_filter.size() + 12));
    std::memcpy(page + 0x4C, config_.command_filter.data(), config_.command_filter.size());
  }
  r.ecx = (r.ecx & 0xFFFF0000u) | (uint32_t{config_.version_major} << 8) | config_.version_minor;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F11(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* out = Buffer(call, r.edi, 0x100);
  if (out == nullptr) return zapci::kBadParameter;
  // The extension area is optional; when given, it must pass the same check.
  uint8_t* ext = r.esi != 0 ? Buffer(call, r.esi, 0x10C + 5 + 64) : nullptr;
  if (r.esi != 0 && ext == nullptr) return zapci::kBadParameter;
  PutText16(out, 0x40, BvdtText(BVDT_PRODUCT_NAME_OFFSET, BVDT_PRODUCT_NAME_LENGTH));
  PutText16(out + 0x40, 0xC0, BvdtText(BVDT_BIOS_VERSION_OFFSET, BVDT_BIOS_VERSION_LENGTH));
  if (ext != nullptr) {
    // Extension: the build date as entry type 2 when the caller offers room.
    if (std::memcmp(ext, "$BUFFER_", 8) == 0 && Get32(ext + 8) >= 5 + 64) {
      std::u16string date;
      std::vector<uint8_t> table(BVDT_SIZE);
      if (FlashRead(config_.bvdt_address, BVDT_SIZE, table.data()) &&
          std::memcmp(table.data(), BVDT_SIGNATURE, BVDT_SIGNATURE_LENGTH) == 0) {
        // Each nibble becomes one digit: 12h gives the characters 1 and 2. Byte 1, byte 2, then 20
        // and byte 0 make up the text.
        auto bcd = [&](int i) {
          const uint8_t v = table[BVDT_BUILD_DATE_OFFSET + i];
          return std::u16string{char16_t(u'0' + (v >> 4)), char16_t(u'0' + (v & 0xF))};
        };
        date = bcd(1) + u"/" + bcd(2) + u"/20" + bcd(0);
      }
      std::memcpy(ext, "$EXTINFO", 8);
      Put32(ext + 8, 1);
      ext[0x0C] = 2;
      Put32(ext + 0x0D, 64 + 3);
      PutText16(ext + 0x11, 64, date);
    }
  }
  uint8_t alp = 0;
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::ZapciS11HookDovoApCheck)) alp = slot();
  r.eax = (r.eax & 0xFFFF00FFu) | (uint32_t{config_.check_flags} << 8);
  r.ecx = (r.ecx & ~1u) | (alp & 1u);
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F12(ZapciCall& call, ZapciRegisters& r) {
  std::vector<SMM_CS_ROM_MAP_ENTRY> rom;
  std::vector<SMM_CS_PRIVATE_MAP_ENTRY> priv;
  // The result is not needed: on failure both lists are empty and the caller gets just the end
  // marks.
  RomMaps(rom, priv);
  uint8_t* map = Buffer(call, r.edi, (rom.size() + 1) * sizeof(SMM_CS_ROM_MAP_ENTRY));
  uint8_t* pmap = Buffer(call, r.esi, (priv.size() + 1) * sizeof(SMM_CS_PRIVATE_MAP_ENTRY));
  // Both buffers are checked before either is written, so a bad one leaves the other unchanged.
  if (map == nullptr || pmap == nullptr) return zapci::kBadParameter;
  SMM_CS_ROM_MAP_ENTRY end{0xFF, 0, 0};
  rom.push_back(end);
  std::memcpy(map, rom.data(), rom.size() * sizeof(end));
  SMM_CS_PRIVATE_MAP_ENTRY pend{0, 0};
  std::memset(&pend, 0, sizeof pend);
  *reinterpret_cast<uint8_t*>(&pend) = 0xFF;
  priv.push_back(pend);
  std::memcpy(pmap, priv.data(), priv.size() * sizeof(pend));
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F13(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* info = Buffer(call, r.edi, 0x100);
  uint8_t* blocks = Buffer(call, r.esi, 8);
  if (info == nullptr || blocks == nullptr) return zapci::kBadParameter;
  std::memset(info, 0, 0x100);
  uint8_t code = 0xFF;
  // The code is the shift of 64 KiB that gives the flash size: 16 MiB is 10000h << 8, so code 8. A
  // size that matches none of the twelve keeps FFh.
  for (uint8_t c = 0; c <= 11; ++c) {
    if ((uint64_t{0x10000} << c) == config_.flash_size) code = c;
  }
  info[0] = code;
  Put32(info + 0x44, config_.flash_size);
  // Block size in units of 256 bytes, here 16, then the number of blocks, 4096 for 16 MiB and held
  // at FFFFh so that it fits the word.
  Put16(blocks, static_cast<uint16_t>(kBlock / 256));
  Put16(blocks + 2, static_cast<uint16_t>(std::min<uint32_t>(config_.flash_size / kBlock, 0xFFFF)));
  Put16(blocks + 4, 0);
  Put16(blocks + 6, 0);
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F14(ZapciCall& call, ZapciRegisters& r) {
  // ECX is the length, EDI the flash address and ESI the caller's buffer. The ME test comes after
  // both range checks, so a bad range answers kBadParameter even in a locked region.
  if (!InFlash(r.edi, r.ecx)) return zapci::kBadParameter;
  uint8_t* out = Buffer(call, r.esi, r.ecx);
  if (out == nullptr) return zapci::kBadParameter;
  if (config_.me_locked && OverlapsMe(r.edi, r.ecx)) return zapci::kMeLocked;
  return FlashRead(r.edi, r.ecx, out) ? zapci::kSuccess : zapci::kDeviceError;
}

// Same registers as F14 with the data flowing the other way. The BeforeFlashWrite slot inside
// FlashWrite can refuse the write; an unchanged range answers kSameData.
uint8_t ZapciDispatcher::F15(ZapciCall& call, ZapciRegisters& r) {
  if (!InFlash(r.edi, r.ecx)) return zapci::kBadParameter;
  const uint8_t* data = Buffer(call, r.esi, r.ecx);
  if (data == nullptr) return zapci::kBadParameter;
  // Take the data out of the caller's memory before touching flash.
  std::vector<uint8_t> copy(data, data + r.ecx);
  return FlashWrite(r.edi, r.ecx, copy.data());
}

uint8_t ZapciDispatcher::F16(ZapciCall& call, ZapciRegisters& r) {
  const uint8_t cl = static_cast<uint8_t>(r.ecx), ch = static_cast<uint8_t>(r.ecx >> 8);
  uint8_t status = 0;
  // The block is optional. When given it must carry its tag and a length of 13; a bad one returns
  // here, before anything is recorded or the hook is called.
  if (r.esi != 0) {
    const uint8_t* block = Buffer(call, r.esi, 13);
    if (block == nullptr) return zapci::kBadParameter;
    if (std::memcmp(block, "$FINISHI", 8) != 0 || Get32(block + 8) != 13) return zapci::kBadParameter;
    status = block[12];
  }
  completion_ = {true, cl, ch, status};
  write_continue_ = 0;
  // The preset value makes a missing slot count as a hook that declined, so the action below can
  // still be queued.
  EFI_STATUS hook = EFI_UNSUPPORTED;
  if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::FlashCompleteHook)) hook = slot(cl);
  // A hook that handled the completion leaves no action to us.
  if (hook == EFI_UNSUPPORTED && config_.run_final_action) pending_action_ = cl;
  return zapci::kSuccess;
}

void ZapciDispatcher::FinalAction() {
  const uint8_t action = pending_action_;
  pending_action_ = 0;
  if (action == 1) {
    // The slot gets the first try; when it is absent or returns, the board is reset directly.
    if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::PowerOffSystem)) slot();
    board_.ResetNow(board::ResetKind::kPowerOff, "flash complete: power off");
  } else if (action == 2) {
    if (auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::RebootSystem)) slot();
    board_.ResetNow(board::ResetKind::kCold, "flash complete: reboot");
  }
}

// 32h: native ME update. ECX names the "$MEI" page (48-byte header), ESI
// the data right behind it. Function 0 writes the image into the ME region,
// function 1 asks for progress; the answer is "$MEO", code and percent in
// the same page.
uint8_t ZapciDispatcher::F32(ZapciCall& call, ZapciRegisters& r) {
  if (!config_.native_me) return zapci::kNotSupported;
  constexpr uint32_t kHeader = 0x30;
  uint8_t* page = Buffer(call, r.ecx, kHeader);
  if (page == nullptr) return zapci::kBadParameter;
  // Works on a copy of the header, so the values tested are the values used even if the caller's
  // page changes.
  uint8_t header[kHeader];
  std::memcpy(header, page, kHeader);
  if (std::memcmp(header, "$MEI", 4) != 0 || Get32(header + 4) != kHeader) return zapci::kBadParameter;
  const uint8_t function = header[8];
  const uint32_t size = Get32(header + 0x0C);
  uint32_t code = 0;
  uint8_t percent = 0;
  switch (function) {
    case 0: {
      if (config_.me_locked) return zapci::kMeLocked;
      // The data must follow the header directly: a page at 1000h needs ESI 1030h. The sum is in
      // 64 bits, so it cannot wrap.
      if (size == 0 || r.esi != uint64_t{r.ecx} + kHeader) return zapci::kBadParameter;
      const uint8_t* data = Buffer(call, r.esi, size);
      if (data == nullptr) return zapci::kBadParameter;
      std::vector<uint8_t> image(data, data + size);
      const FW_BLOCK_REGION_ENTRY* me = nullptr;
      // Keeps the rows alive in a local, because me points into them. Of several ME rows the last
      // non-empty one is taken.
      const auto rows = Regions();
      for (const auto& row : rows) {
        if (row.Type == FW_BLOCK_REGION_ME && row.Size != 0) me = &row;
      }
      if (me == nullptr) return zapci::kNotSupported;
      if (size > me->Size) return zapci::kBadParameter;
      const uint8_t written = FlashWrite(me->Base, size, image.data());
      // Equal data counts as done, so repeating an update that is already in flash succeeds.
      if (written != zapci::kSuccess && written != zapci::kSameData) return written;
      me_image_ = std::move(image);
      me_queries_ = 0;
      break;
    }
    case 1:
      if (!me_image_.empty() && !config_.me_progress.empty()) {
        // Each query moves one step and the last step repeats: with two steps, the first query
        // gets step 0, the second step 1 and the third step 1 again. Without an accepted image,
        // code and percent stay 0.
        const auto& step = config_.me_progress[std::min(me_queries_, config_.me_progress.size() - 1)];
        code = step.first;
        percent = step.second;
        ++me_queries_;
      }
      break;
    case 2:
    case 3:
      break;
    default:
      return zapci::kBadParameter;
  }
  std::memcpy(page, "$MEO", 4);
  Put32(page + 8, code);
  page[0x0C] = percent;
  return zapci::kSuccess;
}

// 41h: OEM extra-data record exchange through chipset slot 27. ECX names
// the caller's record; the slot works on an input and an output record in
// SMRAM and the answer goes back over the caller's record only on success.
uint8_t ZapciDispatcher::F41(ZapciCall& call, ZapciRegisters& r) {
  auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::OemExtraDataCommHook);
  if (slot == nullptr) return zapci::kNotSupported;
  constexpr UINTN kRecord = sizeof(SMM_CS_EXTRA_DATA_RECORD);
  uint8_t* record = Buffer(call, r.ecx, kRecord);
  if (record == nullptr) return zapci::kBadParameter;
  uint8_t* records = nullptr;
  // One allocation holds both records, the output right behind the input, so one free releases
  // them.
  if (EFI_ERROR(smm_.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 2 * kRecord, reinterpret_cast<void**>(&records))) ||
      records == nullptr) {
    return zapci::kDeviceError;
  }
  uint8_t* in = records;
  uint8_t* out = records + kRecord;
  std::memcpy(in, record, kRecord);
  std::memset(out, 0, kRecord);
  std::memcpy(out, "$EDO", 4);
  Put32(out + 4, static_cast<uint32_t>(kRecord));
  const EFI_STATUS status = slot(in, out);
  if (!EFI_ERROR(status)) std::memcpy(record, in, kRecord);
  smm_.Smst()->SmmFreePool(records);
  return EFI_ERROR(status) ? zapci::kNotSupported : zapci::kSuccess;
}

// 42h: OEM extra-data write through chipset slot 28. CL = type, RSI = the
// data, RDI = its size; the slot reads them again from the save state.
uint8_t ZapciDispatcher::F42(ZapciCall& call, ZapciRegisters& r) {
  auto slot = ChipsetSlot(&SMM_CHIPSET_SERVICES_PROTOCOL::OemExtraDataWriteHook);
  if (slot == nullptr) return zapci::kNotSupported;
  if (Buffer(call, r.esi, r.edi) == nullptr) return zapci::kBadParameter;
  // Run happens inside the serving_ scope, which is what lets the slot read RSI and RDI through
  // the register-access protocol.
  const EFI_STATUS status = slot(static_cast<UINT8>(r.ecx));
  if (status == EFI_UNSUPPORTED) return zapci::kNotSupported;
  if (status == EFI_INVALID_PARAMETER) return zapci::kBadParameter;
  return EFI_ERROR(status) ? zapci::kDeviceError : zapci::kSuccess;
}

uint8_t ZapciDispatcher::F17(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* out = Buffer(call, r.edi, 512);
  const uint32_t in_size = std::min<uint32_t>(r.ecx, 4096);
  const uint8_t* in = r.esi != 0 && in_size != 0 ? Buffer(call, r.esi, in_size) : nullptr;
  if (out == nullptr || (r.esi != 0 && in_size != 0 && in == nullptr)) return zapci::kBadParameter;
  // The input is copied before out is cleared, since the caller's two buffers may overlap.
  std::vector<uint8_t> input(in != nullptr ? in : nullptr, in != nullptr ? in + in_size : nullptr);
  std::memset(out, 0, 512);
  // One record is 10 bytes: type, offset, size, access. Twenty-four of them take 240 bytes, so the
  // end mark still falls inside the 256 bytes each map has.
  auto put = [](uint8_t* map, int index, uint8_t type, uint32_t offset, uint32_t size, uint8_t access) {
    uint8_t* e = map + index * 10;
    e[0] = type;
    Put32(e + 1, offset);
    Put32(e + 5, size);
    e[9] = access;
  };
  int n = 0;
  for (auto& row : Regions()) {
    if (n == 24) break;
    if (row.Size == 0) continue;
    const uint8_t access = row.Type < 5 ? config_.region_access[row.Type] : 0;
    put(out, n++, row.Type, row.Base - config_.flash_base, row.Size, access);
  }
  out[n * 10] = 0xFF;
  // The file map: the regions of the new image's flash descriptor.
  uint8_t* file = out + 256;
  n = 0;
  if (input.size() >= 0x20 && Get32(input.data() + 0x10) == 0x0FF0A55Au) {
    // Bits 16 to 23 hold the region table's address in units of 16 bytes: 00040000h gives 40h.
    const uint32_t frba = ((Get32(input.data() + 0x14) >> 16) & 0xFF) << 4;
    for (uint8_t type = 0; type < 5 && frba + 4 * type + 4 <= input.size(); ++type) {
      const uint32_t reg = Get32(input.data() + frba + 4 * type);
      // Base and limit are in 4 KiB units, the limit inclusive: 00FF0003h gives base 3000h, limit
      // FFFFFh and size FD000h.
      const uint32_t base = (reg & 0x7FFF) << 12;
      const uint32_t limit = (((reg >> 16) & 0x7FFF) << 12) | 0xFFF;
      if (base > limit) continue;  // region not in use
      put(file, n++, type, base, limit - base + 1, config_.region_access[type]);
    }
  }
  file[n * 10] = 0xFF;
  return zapci::kSuccess;
}

// OEM/ODM command words: NUL-terminated words, then one FFh byte.
uint8_t ZapciDispatcher::F19(ZapciCall& call, ZapciRegisters& r) {
  size_t size = 1;
  // Each word takes its length plus a zero byte: A and BC need 1 + 2 + 3 = 6 bytes. An empty list
  // is sent as one empty word, 00h FFh.
  for (const auto& w : config_.oem_words) size += w.size() + 1;
  if (config_.oem_words.empty()) size = 2;
  if (size > kPage) return zapci::kBadParameter;
  uint8_t* page = Buffer(call, r.edi, size);
  if (page == nullptr) return zapci::kBadParameter;
  size_t at = 0;
  if (config_.oem_words.empty()) page[at++] = 0;
  for (const auto& w : config_.oem_words) {
    std::memcpy(page + at, w.data(), w.size());
    at += w.size();
    page[at++] = 0;
  }
  page[at] = 0xFF;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F1A(ZapciCall&, ZapciRegisters& r) {
  oem_notifications_.push_back({static_cast<uint8_t>(r.ecx), static_cast<uint8_t>(r.ecx >> 8)});
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F1B(ZapciCall& call, ZapciRegisters& r) {
  if (config_.skip_model_marker.empty()) return zapci::kNotSupported;
  if (r.ecx == 0 || r.ecx > kPage) return zapci::kBadParameter;
  const uint8_t* page = Buffer(call, r.esi, r.ecx);
  if (page == nullptr) return zapci::kBadParameter;
  const std::string& m = config_.skip_model_marker;
  const auto* end = page + r.ecx;
  return std::search(page, end, m.begin(), m.end()) != end ? zapci::kSuccess : zapci::kNeedMoreData;
}

uint8_t ZapciDispatcher::F1C(ZapciCall&, ZapciRegisters& r) {
  r.ecx = (r.ecx & ~0xFFu) | config_.atp_bits;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F1E(ZapciCall& call, ZapciRegisters& r) {
  std::vector<SMM_CS_ROM_MAP_ENTRY> rom;
  std::vector<SMM_CS_PRIVATE_MAP_ENTRY> priv;
  if (!RomMaps(rom, priv) || rom.empty()) return zapci::kNotSupported;
  // 315 records of 13 bytes fit a page (4095 bytes) and one is kept for the end mark, so at most
  // 314 entries remain.
  rom.resize(std::min<size_t>(rom.size(), kPage / 13 - 1));
  uint8_t* out = Buffer(call, r.edi, (rom.size() + 1) * 13);
  if (out == nullptr) return zapci::kBadParameter;
  for (size_t i = 0; i < rom.size(); ++i) {
    out[i * 13] = rom[i].Type;
    Put32(out + i * 13 + 1, rom[i].Base);
    Put32(out + i * 13 + 5, rom[i].Size);
    Put32(out + i * 13 + 9, 0);
  }
  std::memset(out + rom.size() * 13, 0, 13);
  out[rom.size() * 13] = 0xFF;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F1F(ZapciCall&, ZapciRegisters& r) {
  hook_points_.push_back(static_cast<uint8_t>(r.ecx));
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F50(ZapciCall& call, ZapciRegisters& r) {
  // Taken before CL is cleared, since ECX is both the input length and the answer.
  const uint32_t size = r.ecx;
  r.ecx &= ~0xFFu;  // CL 0: go on
  if (r.edi == 0) {
    // Announcement: the number of 64 KiB pieces to come.
    if (size == 0 || size > config_.flash_size / 0x10000) return zapci::kBadParameter;
    // Starts over: an announcement drops whatever a former transfer gathered. For 16 MiB of flash
    // at most 256 pieces can be announced.
    handed_image_.clear();
    handed_pieces_ = size;
    handed_received_ = 0;
    handed_complete_ = false;
    return zapci::kSuccess;
  }
  // A piece needs an announcement and room in its count; after the last one, further pieces are
  // refused until the next announcement.
  if (handed_pieces_ == 0 || handed_received_ >= handed_pieces_ || size == 0 || size > 0x10000) {
    return zapci::kBadParameter;
  }
  const uint8_t* piece = Buffer(call, r.edi, size);
  if (piece == nullptr) return zapci::kBadParameter;
  handed_image_.insert(handed_image_.end(), piece, piece + size);
  if (++handed_received_ == handed_pieces_) handed_complete_ = true;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F51(ZapciCall& call, ZapciRegisters& r) {
  const uint32_t size = r.ecx;
  r.ecx &= ~0xFFu;  // CL 0: the block is done
  // ESI is an offset into flash here, where F15 takes an address, and EDI is the data. The 64-bit
  // sum lets InFlash see an offset that goes too far instead of a wrapped address.
  const uint64_t address = uint64_t{config_.flash_base} + r.esi;
  if (!InFlash(address, size)) return zapci::kBadParameter;
  const uint8_t* data = Buffer(call, r.edi, size);
  if (data == nullptr) return zapci::kBadParameter;
  std::vector<uint8_t> copy(data, data + size);
  return FlashWrite(static_cast<uint32_t>(address), size, copy.data());
}

// Update summary: a tag list (01h-07h, each value ended by FFh) in the
// first 1024 bytes, the switch words from byte 1024 (ended by FFh); the
// verdict goes over the switch list.
uint8_t ZapciDispatcher::F44(ZapciCall& call, ZapciRegisters& r) {
  const uint8_t* info = Buffer(call, r.esi, 1024);
  uint8_t* list = Buffer(call, r.edi, 3072);
  if (info == nullptr || list == nullptr) return zapci::kBadParameter;
  summary_.clear();
  switch_words_.clear();
  for (size_t i = 0; i < 1024 && info[i] >= 1 && info[i] <= 7;) {
    const uint8_t tag = info[i++];
    std::string value;
    while (i < 1024 && info[i] != 0xFF) value.push_back(static_cast<char>(info[i++]));
    if (i >= 1024) break;  // no end byte: stop at the block's end
    ++i;
    // Tags 1 to 3 hold a binary byte kept as decimal text: 01h 00h FFh stores "0" under tag 1,
    // which the battery test below looks for. An empty value stays empty.
    summary_[tag] = (tag <= 3 && !value.empty()) ? std::to_string(static_cast<uint8_t>(value[0])) : value;
  }
  std::string word;
  // A word counts only once its zero byte is seen, so text cut off by FFh or the end is dropped.
  for (size_t i = 0; i < 3072 && list[i] != 0xFF; ++i) {
    if (list[i] == 0) {
      switch_words_.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(list[i]));
    }
  }
  uint16_t allow = config_.flash_by_bios_allow, message = config_.flash_by_bios_message;
  const auto ac = summary_.find(1);
  if (config_.refuse_on_battery && ac != summary_.end() && ac->second == "0") {
    allow = 0;
    message = 1;
  }
  // Overwrites the first six bytes of the switch list, so the words have to be parsed by now.
  Put16(list, allow);
  Put16(list + 2, message);
  Put16(list + 4, config_.flash_by_bios_action);
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F45(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* page = Buffer(call, r.ecx, kPage);
  if (page == nullptr) return zapci::kBadParameter;
  std::memcpy(page, "$CHKCNDO", 8);
  Put32(page + 8, 13);
  page[12] = config_.condition_result;
  return zapci::kSuccess;
}

// BIOS-specific image check: the first exchange carries no slice; each
// answer 28h names the next slice (ECX size, EDI flash address) until all
// were received; the last answer carries the permission bits in ESI.
uint8_t ZapciDispatcher::F4D(ZapciCall& call, ZapciRegisters& r) {
  // An active exchange implies slice_next_ is at least 1, as the first call either asks for a
  // slice or ends the check; so the index minus 1 below is valid. ECX 0 restarts at any time.
  if (!slice_active_ || r.ecx == 0) {
    slice_active_ = true;
    slice_next_ = 0;
    slices_received_.clear();
  } else {
    // The last slice asked for is the one arriving now. A wrong size or a bad buffer ends the
    // exchange, and the next call begins again.
    const auto& wanted = config_.specific_slices[slice_next_ - 1];
    if (r.ecx != wanted.second) {
      slice_active_ = false;
      return zapci::kBadParameter;
    }
    const uint8_t* slice = Buffer(call, r.edi, r.ecx);
    if (slice == nullptr) {
      slice_active_ = false;
      return zapci::kBadParameter;
    }
    slices_received_.emplace_back(slice, slice + r.ecx);
  }
  // With two slices, call 1 asks for the first, call 2 stores it and asks for the second, call 3
  // stores that and gets the verdict. With none, call 1 gets it.
  if (slice_next_ < config_.specific_slices.size()) {
    const auto& next = config_.specific_slices[slice_next_++];
    r.ecx = next.second;
    r.edi = next.first;
    r.esi = 0;
    return zapci::kNeedMoreData;
  }
  slice_active_ = false;
  r.ecx = 0;
  r.edi = 0;
  r.esi = config_.specific_permission;
  return config_.specific_permission != 0 ? zapci::kPermissionDenied : zapci::kSuccess;
}

uint8_t ZapciDispatcher::F54(ZapciCall&, ZapciRegisters& r) {
  if ((r.ecx & 0x80) == 0) {
    // CL bit 7 clear asks, set selects. A count of 2 with number 1 current answers 21h; 81h
    // selects number 1.
    r.ecx = (uint32_t{config_.rom_count & 7u} << 4) | (config_.current_rom & 7u);
    return zapci::kSuccess;
  }
  const uint8_t index = r.ecx & 0x7F;
  if (index >= config_.rom_count) return zapci::kBadParameter;
  config_.current_rom = index;
  return zapci::kSuccess;
}

// The 64 KiB piece table of 48h and 4Ch: UINT32 Count, 4 zero bytes, then
// Count descriptors {UINT64 Length; UINT64 Address}. Pieces gather until the
// image size (RCX) is reached, in one call or over several.
uint8_t ZapciDispatcher::SecureTable(ZapciCall& call, ZapciRegisters& r, uint8_t function) {
  // The count is read first, since the size of the table to check depends on it; the limit of 512
  // descriptors bounds that to 8200 bytes.
  const uint8_t* head = Buffer(call, r.esi, 8);
  if (head == nullptr) return zapci::kBadParameter;
  const uint32_t count = Get32(head);
  if (count == 0) return zapci::kSuccess;  // probe, or the image waits elsewhere
  if (count > 512) return zapci::kBadParameter;
  const uint8_t* table = Buffer(call, r.esi, 8 + uint64_t{count} * 16);
  if (table == nullptr) return zapci::kBadParameter;
  const uint32_t size = r.ecx;
  if (size == 0 || size > config_.flash_size * 2) return zapci::kBadParameter;
  // Gathered pieces are kept just while function and size stay the same; a finished image or a
  // change of either starts a new one.
  if (secure_complete_ || secure_function_ != function || secure_size_ != size) {
    secure_image_.clear();
    secure_complete_ = false;
    secure_size_ = size;
    secure_function_ = function;
  }
  // Every piece is checked before any is taken.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint64_t total = secure_image_.size();
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t length, address;
    std::memcpy(&length, table + 8 + i * 16, 8);
    std::memcpy(&address, table + 16 + i * 16, 8);
    // total begins with what earlier calls gathered, so a sum over the image size is caught here.
    // For a size of 18000h, pieces of 10000h and 8000h fit, and one byte more is refused.
    if (length == 0 || length > 0x10000 || total + length > size) return zapci::kBadParameter;
    if (Buffer(call, address, length) == nullptr) return zapci::kBadParameter;
    pieces.push_back({address, length});
    total += length;
  }
  for (const auto& [address, length] : pieces) {
    const auto* p = static_cast<const uint8_t*>(board_.memory().PhysicalToPointer(address, length));
    secure_image_.insert(secure_image_.end(), p, p + length);
  }
  if (secure_image_.size() == size) {
    secure_complete_ = true;
    if (config_.secure_store != nullptr) {
      config_.secure_store->image = secure_image_;
      config_.secure_store->function = function;
      config_.secure_store->pending = true;
      config_.secure_store->stored++;
    }
  }
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F48(ZapciCall& call, ZapciRegisters& r) {
  if (!config_.secure_capsule) return zapci::kNotSupported;
  uint8_t mode = 0;
  if (r.edi != 0) {
    uint8_t* ext = Buffer(call, r.edi, 9);
    if (ext == nullptr) return zapci::kBadParameter;
    if (std::memcmp(ext, "$EXT", 4) == 0) {
      mode = ext[8];
      std::memcpy(ext, "$EXO", 4);
      ext[8] = config_.secure_mode_answer;
    }
  }
  // Needs ECX whole as the image size, so CL is cleared after this call and after the test below.
  const uint8_t status = SecureTable(call, r, 0x48);
  // The image on the EFI system partition: an image size with no pieces, in
  // the mode both sides agreed on.
  if (status == zapci::kSuccess && mode == 1 && config_.secure_mode_answer == 1 && r.ecx != 0 &&
      config_.secure_store != nullptr) {
    const uint8_t* head = Buffer(call, r.esi, 8);
    if (head != nullptr && Get32(head) == 0) {
      config_.secure_store->on_esp = true;
      config_.secure_store->function = 0x48;
      config_.secure_store->stored++;
    }
  }
  r.ecx &= ~0xFFu;  // CL 0: go on
  return status;
}

uint8_t ZapciDispatcher::F4C(ZapciCall& call, ZapciRegisters& r) {
  if (!config_.oem_secure) return zapci::kNotSupported;
  const uint32_t phase = r.edi;
  uint8_t status = zapci::kSuccess;
  if (phase != 1) status = SecureTable(call, r, 0x4C);  // phase 1 is the probe: nothing is read
  // CX is cleared after SecureTable has used ECX as the size. AH gets three flag bits, which Run
  // keeps when it sets AL.
  r.ecx &= ~0xFFFFu;
  r.eax = (r.eax & 0xFFFF00FFu) | (uint32_t{config_.oem_secure_flags & 7u} << 8);
  // The denial comes after the pieces were taken, and also answers the probe; a failure of
  // SecureTable goes first.
  if (status == zapci::kSuccess && config_.oem_secure_deny) return zapci::kPermissionDenied;
  return status;
}

uint8_t ZapciDispatcher::F49(ZapciCall& call, ZapciRegisters& r) {
  uint8_t* block = Buffer(call, r.ecx, 16);
  if (block == nullptr) return zapci::kBadParameter;
  if (std::memcmp(block, "$RDI", 4) != 0 || Get32(block + 4) != 16) return zapci::kBadParameter;
  if (!config_.factory_copy) return zapci::kNotSupported;
  const bool known = block[8] == 4 && block[9] == 0xFE;
  // The call itself succeeds either way; the word at 14 tells the result, 0 for the known command
  // and 8000h for others. The restore is just noted in a flag.
  Put16(block + 14, known ? 0 : 0x8000);
  if (known) factory_restore_ = true;
  return zapci::kSuccess;
}

// EC part size: CL = CH = the size code asked; the answer's CL is the part's.
// A part made of several sizes answers code FFh with Count at 8 and the
// sizes from 12 (at most ten fit in the 52 bytes).
uint8_t ZapciDispatcher::F21(ZapciCall& call, ZapciRegisters& r) {
  if (!EcPresent()) return zapci::kNotSupported;
  uint8_t* page = Buffer(call, r.esi, 52);
  if (page == nullptr) return zapci::kBadParameter;
  if (!config_.ec_part_sizes.empty()) {
    // Ten sizes of 4 bytes from 12 end at 52, the length checked above; further ones are dropped
    // and not counted.
    const size_t count = std::min<size_t>(config_.ec_part_sizes.size(), 10);
    Put32(page + 8, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) Put32(page + 12 + i * 4, config_.ec_part_sizes[i]);
    r.ecx = (r.ecx & ~0xFFu) | 0xFFu;
    return zapci::kSuccess;
  }
  r.ecx = (r.ecx & ~0xFFu) | config_.ec_size_code;
  return zapci::kSuccess;
}

// EC block: RSI the block, RDI its length, CH the block number, CL EFh for
// every block but the last, whose CL is the action after the EC flash.
uint8_t ZapciDispatcher::F20(ZapciCall& call, ZapciRegisters& r) {
  if (!EcPresent()) return zapci::kNotSupported;
  const uint8_t cl = static_cast<uint8_t>(r.ecx), ch = static_cast<uint8_t>(r.ecx >> 8);
  if (r.edi == 0 || r.edi > 0x200000) return zapci::kBadParameter;
  const uint8_t* block = Buffer(call, r.esi, r.edi);
  if (block == nullptr) return zapci::kBadParameter;
  // Below version 1808h the closing call carries CH = EFh. After blocks it
  // only closes the transfer (its buffer holds nothing of the image); alone
  // it carries the whole image.
  const bool old_form = ((uint32_t{config_.version_major} << 8) | config_.version_minor) < 0x1808;
  // Trace of the old form: CH 0 and 1 append and leave the transfer open, EFh then records the
  // action and adds nothing. With no transfer open, EFh falls through and its block replaces the
  // image.
  if (old_form && ch == 0xEF && ec_blocks_open_) {
    ec_blocks_open_ = false;
    ec_action_ = cl;
    return zapci::kSuccess;
  }
  if (ch == 0 || (old_form && ch == 0xEF)) {
    ec_image_.clear();
    ec_action_.reset();
  }
  // The 2 MiB limit holds for the sum of the blocks. They are appended in order of arrival; apart
  // from 0, and EFh in the old form, the block number has no effect.
  if (ec_image_.size() + r.edi > 0x200000) return zapci::kBadParameter;
  ec_image_.insert(ec_image_.end(), block, block + r.edi);
  ec_blocks_open_ = old_form && ch != 0xEF;
  if (cl != 0xEF) ec_action_ = cl;
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F46(ZapciCall& call, ZapciRegisters& r) {
  if (config_.oem_label.empty()) return zapci::kNotSupported;
  const size_t size = 8 + config_.oem_label.size() + 1;
  if (size > kPage) return zapci::kBadParameter;
  uint8_t* page = Buffer(call, r.esi, size);
  if (page == nullptr) return zapci::kBadParameter;
  std::memcpy(page, "$BBO", 4);
  Put32(page + 4, static_cast<uint32_t>(size));
  std::memcpy(page + 8, config_.oem_label.c_str(), config_.oem_label.size() + 1);
  return zapci::kSuccess;
}

uint8_t ZapciDispatcher::F83(ZapciCall&, ZapciRegisters& r) {
  if (config_.command_buffer == 0 || config_.command_buffer_size == 0) return zapci::kNotSupported;
  r.ecx = config_.command_buffer;
  r.edx = config_.command_buffer_size;
  r.esi = config_.command_buffer2;
  r.edi = config_.command_buffer2_size;
  return zapci::kSuccess;
}

// OEM password SMI: AH the function, EBX the argument, ESI/EDI the values;
// answers in EAX (bit 0 failure), ECX and ESI.
uint8_t ZapciDispatcher::OemPassword(ZapciCall& call, ZapciRegisters& r) {
  const uint8_t function = call.function, argument = static_cast<uint8_t>(r.ebx);
  // Preset to failure, so an unknown function or a refused buffer needs no branch of its own; ECX
  // and ESI are then answered as 0.
  uint32_t eax = 1, ecx = 0, esi = 0;
  if (function == 0 && argument == 0x80) {
    eax = 0;
    ecx = config_.admin_password.empty() ? 0 : 1;
  } else if (function == 1 && argument == 0) {
    eax = 0;
    ecx = config_.power_on_password_installed ? 1 : 0;
  } else if (function == 1 && (argument == 1 || argument == 5)) {
    const uint8_t* page = Buffer(call, r.esi, 64);
    if (page != nullptr && argument == 1) {
      eax = 0;
      // The token goes out in ESI and has to come back in EDI with the password. Zero means none
      // is outstanding, and a wrong token leaves the failure count as it is.
      esi = ++password_token_;
    } else if (page != nullptr && r.edi == password_token_ && password_token_ != 0) {
      if (password_failures_ >= 3) {
        eax = 3;  // locked out
      } else {
        uint8_t diff = 0;
        std::vector<uint8_t> want(64, 0);
        std::memcpy(want.data(), config_.admin_password.data(), std::min<size_t>(64, config_.admin_password.size()));
        // Collects the differences of all 64 bytes, so a mismatch does not end the loop early. The
        // wanted text is padded with zeros, so the caller's must be too.
        for (int i = 0; i < 64; ++i) diff |= static_cast<uint8_t>(page[i] ^ want[i]);
        if (diff == 0 && !config_.admin_password.empty()) {
          eax = 0;
          password_failures_ = 0;
        } else {
          // The first two failures answer 1, the third 3; from then on the test above answers 3
          // without comparing. A match before that resets the count.
          eax = ++password_failures_ >= 3 ? 3 : 1;
        }
      }
      // Each attempt uses the token up, whatever its result.
      password_token_ = 0;
    }
  }
  r.eax = eax;
  r.ecx = ecx;
  r.esi = esi;
  return static_cast<uint8_t>(eax);
}

}  // namespace standin
