// TPM 2.0 half of the TCG DXE stand-in: EFI_TREE_PROTOCOL with the platform
// authorization behind its members, over TPM_TRANSPORT_PROTOCOL; the TPM
// 2.0 physical-presence service and the platform-authorization lock.
#include <Guid/PhysicalPresenceData.h>

#include <openssl/rand.h>

#include <cstring>
#include <functional>

#include "TcgInternal.h"
#include "board/tpm/wire.h"

namespace tcg_standin {

namespace wire = board::tpm::wire;

namespace {

// Sizes the response buffer in Submit and is also the command and response limit that
// GetCapability reports, so callers are promised exactly what the link can receive.
constexpr UINT32 kMaxBuffer = 4096;

// Adapts the transport protocol to TpmLink. The pointer is borrowed, never released here, so the
// protocol instance must outlive the link.
class TransportLink : public TpmLink {
 public:
  explicit TransportLink(TPM_TRANSPORT_PROTOCOL* transport) : transport_(transport) {}
  // True means only that a response came back. A TPM error code travels inside that response and
  // still counts as a finished exchange.
  bool Submit(std::span<const uint8_t> command, std::vector<uint8_t>* response) override {
    std::vector<uint8_t> in(command.begin(), command.end());
    response->assign(kMaxBuffer, 0);
    // Goes in as the room available and is read afterwards as the length of the answer.
    UINT32 size = kMaxBuffer;
    const EFI_STATUS status =
        transport_->SubmitCommand(transport_, in.data(), static_cast<UINT32>(in.size()), response->data(), &size);
    // A length beyond the buffer is treated as a failed exchange, because the resize below would
    // otherwise pad the response with zeros the TPM never sent. Clearing keeps the zero-filled
    // buffer from being read as an answer.
    if (EFI_ERROR(status) || size > kMaxBuffer) {
      response->clear();
      return false;
    }
    response->resize(size);
    return true;
  }

 private:
  TPM_TRANSPORT_PROTOCOL* transport_;
};

std::span<const uint8_t> PlatformAuth() {
  const TREE_PLATFORM_AUTH& auth = State().tree->PlatformAuth;
  return std::span<const uint8_t>(auth.buffer, std::min<size_t>(auth.size, TREE_PLATFORM_AUTH_MAX));
}

// A command on the platform hierarchy with a password session.
std::vector<uint8_t> PlatformCommand(uint32_t code, const std::function<void(wire::Writer&)>& parameters) {
  // The order of writes is the wire layout of a command with sessions: handle, then authorization
  // area, then the command's own parameters.
  wire::Writer w(wire::kStSessions, code);
  w.U32(wire::kRhPlatform);
  wire::Tpm2PasswordSession(w, PlatformAuth());
  parameters(w);
  return w.Finish();
}

EFI_STATUS EFIAPI GetCapability(EFI_TREE_PROTOCOL* This, TREE_BOOT_SERVICE_CAPABILITY* capability) {
  (void)This;
  if (capability == nullptr) return EFI_INVALID_PARAMETER;
  // A caller with too small a structure gets only the needed size back, so it can allocate and
  // call again; no other field is written.
  if (capability->Size < sizeof(TREE_BOOT_SERVICE_CAPABILITY)) {
    capability->Size = sizeof(TREE_BOOT_SERVICE_CAPABILITY);
    return EFI_BUFFER_TOO_SMALL;
  }
  capability->Size = sizeof(TREE_BOOT_SERVICE_CAPABILITY);
  capability->StructureVersion = {1, 0};
  capability->ProtocolVersion = {1, 0};
  capability->HashAlgorithmBitmap = TREE_BOOT_HASH_ALG_SHA1 | TREE_BOOT_HASH_ALG_SHA256;
  capability->SupportedEventLogs = TREE_EVENT_LOG_FORMAT_TCG_1_2;
  capability->TrEEPresentFlag = TRUE;
  capability->MaxCommandSize = kMaxBuffer;
  capability->MaxResponseSize = kMaxBuffer;
  capability->ManufacturerID = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEventLog(EFI_TREE_PROTOCOL* This, TREE_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS* location,
                              EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
  (void)This;
  if (format != TREE_EVENT_LOG_FORMAT_TCG_1_2) return EFI_INVALID_PARAMETER;
  // The log is dereferenced unchecked, so it has to exist before anyone calls this member. Each
  // output pointer below is optional.
  const EventLog& log = *State().log;
  if (location != nullptr) *location = log.location();
  if (last_entry != nullptr) *last_entry = log.last_entry();
  if (truncated != nullptr) *truncated = log.truncated() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TREE_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                     TrEE_EVENT* event) {
  (void)This;
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Size counts itself and the header as well as the event data. With 9 bytes of data it is fixed
  // + 9, and EventSize below becomes 9.
  const UINT32 fixed = sizeof(UINT32) + sizeof(TrEE_EVENT_HEADER);
  // The test against fixed must come before the subtraction below, which would wrap around for a
  // smaller Size. PCR indexes run from 0 to 23.
  if (event->Size < fixed || event->Header.HeaderSize != sizeof(TrEE_EVENT_HEADER) || event->Header.PCRIndex > 23) {
    return EFI_INVALID_PARAMETER;
  }
  if ((flags & PE_COFF_IMAGE) != 0) return EFI_UNSUPPORTED;  // images are measured by hash of the data given
  // The digest starts as zeros; HashLogExtend fills it in from the data.
  TCG_PCR_EVENT_HDR header{};
  header.PCRIndex = event->Header.PCRIndex;
  header.EventType = event->Header.EventType;
  header.EventSize = event->Size - fixed;
  return HashLogExtend(&header, PhysicalBytes(data, length), std::span<const uint8_t>(event->Event, header.EventSize),
                       (flags & TREE_EXTEND_ONLY) == 0);
}

EFI_STATUS EFIAPI SubmitCommand(EFI_TREE_PROTOCOL* This, UINT32 in_size, UINT8* in, UINT32 out_size, UINT8* out) {
  (void)This;
  return PassThrough(in_size, in, out_size, out);
}

EFI_STATUS EFIAPI ExecutePhysicalPresence(TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL* This, UINT8 operation,
                                          UINT32* response, UINT32 parameter) {
  (void)This;
  (void)parameter;
  // ExecuteTrEE writes the response without checking the pointer, so a caller that passes null
  // gets this throwaway variable instead.
  UINT32 ignored = 0;
  return ExecuteTrEE(operation, response != nullptr ? response : &ignored);
}

}  // namespace

std::unique_ptr<TpmLink> MakeTransportLink(TPM_TRANSPORT_PROTOCOL* transport) {
  return std::make_unique<TransportLink>(transport);
}

EFI_STATUS InstallTrEE(DxeState& state) {
  VOID* tree = nullptr;
  VOID* pp = nullptr;
  // Both blocks are obtained before the state is touched, so a failed allocation leaves state.tree
  // and state.tree_pp as they were.
  if (EFI_ERROR(state.bs->AllocatePool(EfiBootServicesData, sizeof(TREE_PROTOCOL_INSTANCE), &tree)) ||
      EFI_ERROR(state.bs->AllocatePool(EfiBootServicesData, sizeof(TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL), &pp))) {
    return EFI_OUT_OF_RESOURCES;
  }
  state.tree = static_cast<TREE_PROTOCOL_INSTANCE*>(tree);
  // AllocatePool does not clear memory, hence the explicit zeroing of the whole instance,
  // authorization buffer included.
  std::memset(state.tree, 0, sizeof(TREE_PROTOCOL_INSTANCE));
  state.tree->Protocol.GetCapability = GetCapability;
  state.tree->Protocol.GetEventLog = GetEventLog;
  state.tree->Protocol.HashLogExtendEvent = HashLogExtendEvent;
  state.tree->Protocol.SubmitCommand = SubmitCommand;
  // TPM2_Startup(CLEAR) leaves the platform authorization empty.
  state.tree->PlatformAuth.size = 0;
  state.tree_pp = static_cast<TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL*>(pp);
  state.tree_pp->ExecutePhysicalPresence = ExecutePhysicalPresence;
  // A null handle makes the first install create a new one; the second install then adds the
  // presence service to that same handle. Members are filled in before this point because others
  // can call the protocol as soon as it is installed.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      state.bs->InstallProtocolInterface(&handle, &gEfiTrEEProtocolGuid, EFI_NATIVE_INTERFACE, &state.tree->Protocol);
  if (EFI_ERROR(status)) return status;
  return state.bs->InstallProtocolInterface(&handle, &gTrEEPhysicalPresenceServiceProtocolGuid, EFI_NATIVE_INTERFACE,
                                            state.tree_pp);
}

EFI_STATUS ExecuteTrEE(UINT8 operation, UINT32* response) {
  switch (operation) {
    case 5:    // clear
    case 14:   // enable, activate, clear
    case 21:   // enable, activate, clear
    case PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR_ENABLE_ACTIVATE:
      break;
    default:
      *response = TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE;
      return EFI_UNSUPPORTED;
  }
  // A TPM 2.0 has one meaning for all of them: TPM2_Clear, allowed first.
  const std::vector<std::vector<uint8_t>> commands = {
      PlatformCommand(wire::kCcClearControl, [](wire::Writer& w) { w.U8(0); }),
      PlatformCommand(wire::kCcClear, [](wire::Writer&) {})};
  // Order matters: TPM2_ClearControl with 0 lifts a possible ban on clearing, and only then can
  // TPM2_Clear be accepted. Both commands were built beforehand with the platform authorization
  // held at that moment.
  return RunSequence(commands, response);
}

void LockTrEE() {
  // A random platform authorization nobody after the firmware knows.
  TREE_PLATFORM_AUTH fresh{};
  fresh.size = 32;
  if (RAND_bytes(fresh.buffer, fresh.size) != 1) return;
  // The session still carries the current authorization, read from State(); the new one travels as
  // a parameter with a 16-bit length in front.
  const std::vector<uint8_t> command = PlatformCommand(
      wire::kCcHierarchyChangeAuth, [&](wire::Writer& w) { w.Sized16(std::span<const uint8_t>(fresh.buffer, fresh.size)); });
  // The stored copy changes only after the TPM has accepted the new value. Replacing it earlier
  // would make later platform commands fail if the change were refused.
  if (State().tpm->Run(command) == 0) State().tree->PlatformAuth = fresh;
}

}  // namespace tcg_standin
