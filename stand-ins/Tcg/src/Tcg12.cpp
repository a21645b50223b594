// TPM 1.2 half of the TCG DXE stand-in: EFI_TCG_PROTOCOL over the FIFO
// registers, the TPM 1.2 physical-presence service and the presence lock.
#include <Guid/PhysicalPresenceData.h>

#include <cstring>

#include "TcgInternal.h"
#include "board/board.h"
#include "board/tpm/driver.h"
#include "board/tpm/wire.h"

namespace tcg_standin {

namespace wire = board::tpm::wire;

namespace {

// Link to a TPM 1.2, always through the FIFO interface, with no detection. Each command gets its
// own driver, and every driver failure collapses to false, which TpmLink::Run turns into
// UINT32_MAX.
class FifoLink : public TpmLink {
 public:
  bool Submit(std::span<const uint8_t> command, std::vector<uint8_t>* response) override {
    board::tpm::RegisterDriver driver(board::Board::Current(), board::tpm::Interface::kFifo);
    driver.set_step_ns(30000);
    return driver.Submit(command, response) == board::tpm::RegisterDriver::Result::kOk;
  }
};

// The permanent or the volatile (STCLEAR) flags; empty when refused.
std::vector<uint8_t> Flags(uint32_t which) {
  std::vector<uint8_t> response;
  // A refusal by the TPM and a failed transfer both give an empty vector, so callers compare the
  // size with the index they want before reading a flag.
  if (State().tpm->Run(wire::Tpm12GetCapability(wire::kCapFlag, which), &response) != 0) return {};
  return response;
}

// Every output is optional and is filled only when its pointer is given. A capability structure
// that is too small ends the call before features, location and last_entry are written.
EFI_STATUS EFIAPI StatusCheck(EFI_TCG_PROTOCOL* This, TCG_EFI_BOOT_SERVICE_CAPABILITY* capability, UINT32* features,
                              EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry) {
  (void)This;
  DxeState& state = State();
  if (capability != nullptr) {
    // Size works in both directions: the caller states how much room it has, and the call writes
    // back how much is used.
    if (capability->Size < sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY)) return EFI_BUFFER_TOO_SMALL;
    capability->Size = sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY);
    capability->StructureVersion = {1, 2, 0, 0};
    capability->ProtocolSpecVersion = {1, 2, 0, 0};
    capability->HashAlgorithmBitmap = TCG_EFI_HASH_ALGORITHM_SHA1;
    capability->TPMPresentFlag = TRUE;
    // A TPM that cannot even report its flags is of no use this boot.
    const std::vector<uint8_t> flags = Flags(wire::kCapFlagVolatile);
    // An empty or short flag array counts as deactivated, so a caller never sees a TPM reported as
    // active without the TPM having said so.
    capability->TPMDeactivatedFlag = flags.size() > wire::kVolDeactivated ? (flags[wire::kVolDeactivated] != 0) : TRUE;
  }
  if (features != nullptr) *features = 0;
  if (location != nullptr) *location = state.log->location();
  if (last_entry != nullptr) *last_entry = state.log->last_entry();
  return EFI_SUCCESS;
}

// The buffer rule depends on *result. If it is null, a pool buffer is allocated and passes to the
// caller, who has to free it. Otherwise *hashed_length gives the capacity: a caller that offers 16
// bytes gets EFI_BUFFER_TOO_SMALL and the needed 20 in *hashed_length.
EFI_STATUS EFIAPI HashAll(EFI_TCG_PROTOCOL* This, UINT8* data, UINT64 length, TCG_ALGORITHM_ID algorithm,
                          UINT64* hashed_length, UINT8** result) {
  (void)This;
  // Null data is accepted when the length is 0; the result is then the digest of an empty message.
  if (hashed_length == nullptr || result == nullptr || (data == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  if (algorithm != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  if (*result == nullptr) {
    VOID* buffer = nullptr;
    if (EFI_ERROR(State().bs->AllocatePool(EfiBootServicesData, SHA1_DIGEST_SIZE, &buffer))) return EFI_OUT_OF_RESOURCES;
    *result = static_cast<UINT8*>(buffer);
  } else if (*hashed_length < SHA1_DIGEST_SIZE) {
    *hashed_length = SHA1_DIGEST_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  const Sha1Digest digest = Sha1(std::span<const uint8_t>(data, static_cast<size_t>(length)));
  std::memcpy(*result, digest.data(), digest.size());
  *hashed_length = SHA1_DIGEST_SIZE;
  return EFI_SUCCESS;
}

// Records an event without touching a PCR. The digest in the record is stored as the caller
// supplied it, so the caller is responsible for the matching extend.
EFI_STATUS EFIAPI LogEvent(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* record, UINT32* number, UINT32 flags) {
  (void)This;
  (void)flags;
  if (record == nullptr || number == nullptr) return EFI_INVALID_PARAMETER;
  TCG_PCR_EVENT_HDR header;
  std::memcpy(&header, record, sizeof(header));
  // The event length comes from the record's own EventSize, so the caller must have that many
  // bytes behind the header. The number returned is zero-based and counts imported PEI records
  // too: with five of those in the log, the first event added here gets number 5.
  if (!State().log->Append(header, std::span<const uint8_t>(record->Event, header.EventSize))) return EFI_OUT_OF_RESOURCES;
  *number = State().log->count() - 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PassThroughToTpm(EFI_TCG_PROTOCOL* This, UINT32 in_size, UINT8* in, UINT32 out_size, UINT8* out) {
  (void)This;
  return PassThrough(in_size, in, out_size, out);
}

// Hashes the given physical range, extends the PCR and logs the event through HashLogExtend, which
// works on a local copy of the record header.
EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                     TCG_ALGORITHM_ID algorithm, TCG_PCR_EVENT* record, UINT32* number,
                                     EFI_PHYSICAL_ADDRESS* last_entry) {
  (void)This;
  if (record == nullptr || number == nullptr || last_entry == nullptr) return EFI_INVALID_PARAMETER;
  if (algorithm != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  TCG_PCR_EVENT_HDR header;
  std::memcpy(&header, record, sizeof(header));
  // The final argument asks for logging, so a full log makes the call fail before the PCR changes.
  const EFI_STATUS status = HashLogExtend(&header, PhysicalBytes(data, length),
                                          std::span<const uint8_t>(record->Event, header.EventSize), true);
  if (EFI_ERROR(status)) return status;
  // Only the digest goes back into the caller's record, and only after the extend succeeded. On
  // failure the record, the number and the last entry stay as they were.
  std::memcpy(&record->Digest, &header.Digest, sizeof(header.Digest));
  *number = State().log->count() - 1;
  *last_entry = State().log->last_entry();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExecutePhysicalPresence(EFI_TCG_PROTOCOL* tcg, UINT8 operation, UINT32* response) {
  (void)tcg;
  // Gives ExecuteTcg12 a place to write when the caller does not want the response, since that
  // function stores through the pointer unconditionally.
  UINT32 ignored = 0;
  return ExecuteTcg12(operation, response != nullptr ? response : &ignored);
}

}  // namespace

// FifoLink is local to this file, so the driver entry obtains one through this factory.
std::unique_ptr<TpmLink> MakeFifoLink() { return std::make_unique<FifoLink>(); }

EFI_STATUS InstallTcg12(DxeState& state) {
  VOID* tcg = nullptr;
  VOID* pp = nullptr;
  if (EFI_ERROR(state.bs->AllocatePool(EfiBootServicesData, sizeof(EFI_TCG_PROTOCOL), &tcg)) ||
      EFI_ERROR(state.bs->AllocatePool(EfiBootServicesData, sizeof(TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL), &pp))) {
    return EFI_OUT_OF_RESOURCES;
  }
  state.tcg = static_cast<EFI_TCG_PROTOCOL*>(tcg);
  state.tcg->StatusCheck = StatusCheck;
  state.tcg->HashAll = HashAll;
  state.tcg->LogEvent = LogEvent;
  state.tcg->PassThroughToTpm = PassThroughToTpm;
  state.tcg->HashLogExtendEvent = HashLogExtendEvent;
  state.tcg_pp = static_cast<TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL*>(pp);
  state.tcg_pp->ExecutePhysicalPresence = ExecutePhysicalPresence;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = state.bs->InstallProtocolInterface(&handle, &gEfiTcgProtocolGuid, EFI_NATIVE_INTERFACE, state.tcg);
  if (EFI_ERROR(status)) return status;
  // The handle created by the first call is reused, which puts both protocols on the same handle.
  return state.bs->InstallProtocolInterface(&handle, &gTcgPhysicalPresenceServiceProtocolGuid, EFI_NATIVE_INTERFACE,
                                            state.tcg_pp);
}

// Turns an operation into a list of TPM commands and lets RunSequence send them. Presence is not
// asserted here: RunPendingRequest does that beforehand, and without it the outcome depends on the
// presence state the TPM is already in.
EFI_STATUS ExecuteTcg12(UINT8 operation, UINT32* response) {
  std::vector<std::vector<uint8_t>> commands;
  const auto deactivated = [](uint8_t value) {
    return wire::Writer(wire::kTagRquCommand, wire::kOrdPhysicalSetDeactivated).U8(value).Finish();
  };
  switch (operation) {
    case PHYSICAL_PRESENCE_ENABLE_ACTIVATE:
      // Order counts, because RunSequence stops at the first refusal: if the enable is refused,
      // the activation is never sent.
      commands = {wire::Tpm12Simple(wire::kOrdPhysicalEnable), deactivated(0)};
      break;
    case PHYSICAL_PRESENCE_DEACTIVATE_DISABLE:
      // The reverse of enabling: deactivate first, then disable.
      commands = {deactivated(1), wire::Tpm12Simple(wire::kOrdPhysicalDisable)};
      break;
    case PHYSICAL_PRESENCE_SET_OWNER_INSTALL_TRUE:
      commands = {wire::Writer(wire::kTagRquCommand, wire::kOrdSetOwnerInstall).U8(1).Finish()};
      break;
    case PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR:
      // The clear leads, so a refused clear leaves the enable and activate commands unsent.
      commands = {wire::Tpm12Simple(wire::kOrdForceClear), wire::Tpm12Simple(wire::kOrdPhysicalEnable), deactivated(0)};
      break;
    // An unknown operation sends nothing to the TPM and reports a firmware failure, not a TPM
    // return code.
    default:
      *response = TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE;
      return EFI_UNSUPPORTED;
  }
  return RunSequence(commands, response);
}

void AssertPresenceForRequest() {
  // The request was confirmed for this boot, so the firmware proves
  // presence itself while presence is not locked.
  const std::vector<uint8_t> permanent = Flags(wire::kCapFlagPermanent);
  // Flags that could not be read, or an array too short to hold this one, end the attempt without
  // sending any presence command.
  if (permanent.size() <= wire::kPermCmdEnable) return;
  if (permanent[wire::kPermCmdEnable] == 0) {
    if (permanent[wire::kPermLifetimeLock] != 0) return;  // presence by command is off for good
    // Presence by command has to be enabled before the TPM accepts the assertion that follows, so
    // this goes first, and only when the flag is still clear.
    State().tpm->Run(wire::Tpm12PhysicalPresence(wire::kPpCmdEnable));
  }
  // The result is not examined. If presence was not established, the TPM refuses the request's own
  // commands and RunSequence passes that code on as the response.
  State().tpm->Run(wire::Tpm12PhysicalPresence(wire::kPpPresent));
}

void LockTcg12() {
  // Presence off and locked until the next TPM_Init.
  State().tpm->Run(wire::Tpm12PhysicalPresence(wire::kPpNotPresent | wire::kPpLock));
}

}  // namespace tcg_standin
