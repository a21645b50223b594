/*
 * Runs TPM commands through libtpms for whichever Engine holds the library. Claim registers the
 * callbacks, selects the family and only then publishes the new object in g_holder; PowerOn must
 * succeed before Process passes commands on. The callbacks get no object argument, so they reach
 * the blobs through g_holder. Blobs stay in the Engine across PowerOff, which is how a later
 * PowerOn finds the state stored earlier.
 */
#include "engine.h"

#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_memory.h>
#include <libtpms/tpm_nvfilename.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "board/tpm/wire.h"

namespace board::tpm {

namespace {

// Held while Claim tests and sets g_holder and while the destructor clears it.
std::mutex g_mutex;
Engine* g_holder = nullptr;

TPM_RESULT NvInit() { return TPM_SUCCESS; }

// TPM_RETRY tells libtpms that no such blob exists, which lets it start with fresh state, while
// TPM_FAIL is a real error. An empty blob counts as missing.
TPM_RESULT NvLoad(unsigned char** data, uint32_t* length, uint32_t tpm_number, const char* name) {
  (void)tpm_number;
  *data = nullptr;
  *length = 0;
  if (g_holder == nullptr || name == nullptr) return TPM_FAIL;
  // The volatile state is what a suspended virtual machine would carry;
  // a power cycle of this board keeps none.
  if (std::strcmp(name, TPM_VOLATILESTATE_NAME) == 0) return TPM_RETRY;
  const auto it = g_holder->blobs().find(name);
  if (it == g_holder->blobs().end() || it->second.empty()) return TPM_RETRY;
  // The library takes over this buffer and frees it with its own allocator, so it must come from
  // TPM_Malloc.
  if (TPM_Malloc(data, static_cast<uint32_t>(it->second.size())) != TPM_SUCCESS) return TPM_FAIL;
  std::memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return TPM_SUCCESS;
}

TPM_RESULT NvStore(const unsigned char* data, uint32_t length, uint32_t tpm_number, const char* name) {
  (void)tpm_number;
  if (g_holder == nullptr || name == nullptr) return TPM_FAIL;
  // Creates the entry or replaces its whole content; nothing of a longer earlier blob remains.
  g_holder->blobs()[name].assign(data, data + length);
  return TPM_SUCCESS;
}

TPM_RESULT NvDelete(uint32_t tpm_number, const char* name, TPM_BOOL must_exist) {
  (void)tpm_number;
  if (g_holder == nullptr || name == nullptr) return TPM_FAIL;
  const size_t erased = g_holder->blobs().erase(name);
  // Deleting a missing blob is an error only when the caller insists that it exists.
  return erased == 0 && must_exist ? TPM_RETRY : TPM_SUCCESS;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }

TPM_RESULT IoGetLocality(TPM_MODIFIER_INDICATOR* locality, uint32_t tpm_number) {
  (void)tpm_number;
  *locality = 0;  // the board decodes locality 0 only
  return TPM_SUCCESS;
}

TPM_RESULT IoGetPhysicalPresence(TPM_BOOL* present, uint32_t tpm_number) {
  (void)tpm_number;
  *present = FALSE;  // no hardware presence pin: presence is asserted by command
  return TPM_SUCCESS;
}

}  // namespace

Engine::Engine(Family family) : family_(family) {}

std::unique_ptr<Engine> Engine::Claim(Family family, bool crb_buffer) {
  if (family != Family::kTpm12 && family != Family::kTpm20) throw std::invalid_argument("no TPM family to claim");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holder != nullptr) {
    throw std::logic_error(
        "a TPM is already attached in this process: libtpms holds one TPM per process; destroy the other "
        "attachment first");
  }
  static libtpms_callbacks callbacks = [] {
    libtpms_callbacks cb{};
    cb.sizeOfStruct = sizeof(cb);
    cb.tpm_nvram_init = NvInit;
    cb.tpm_nvram_loaddata = NvLoad;
    cb.tpm_nvram_storedata = NvStore;
    cb.tpm_nvram_deletename = NvDelete;
    cb.tpm_io_init = IoInit;
    cb.tpm_io_getlocality = IoGetLocality;
    cb.tpm_io_getphysicalpresence = IoGetPhysicalPresence;
    return cb;
  }();
  if (TPMLIB_RegisterCallbacks(&callbacks) != TPM_SUCCESS) throw std::runtime_error("libtpms refused the callbacks");
  const TPMLIB_TPMVersion version = family == Family::kTpm12 ? TPMLIB_TPM_VERSION_1_2 : TPMLIB_TPM_VERSION_2;
  // The family has to be chosen before TPMLIB_MainInit, which PowerOn calls later.
  if (TPMLIB_ChooseTPMVersion(version) != TPM_SUCCESS) throw std::runtime_error("libtpms refused the TPM family");
  if (family == Family::kTpm20) {
    // The CRB data buffer holds 3968 bytes: the TPM must not make larger
    // responses (it reports the size through TPM_PT_MAX_*_SIZE).
    uint32_t min_size = 0, max_size = 0;
    TPMLIB_SetBufferSize(crb_buffer ? kCrbBufferSize : kFifoBufferSize, &min_size, &max_size);
  }
  std::unique_ptr<Engine> engine(new Engine(family));
  // Set last, so that a throw above leaves no holder behind and Claim can be tried again.
  g_holder = engine.get();
  return engine;
}

Engine::~Engine() {
  // The TPM is shut down while g_holder still points here, so a callback made during termination
  // still finds its blobs.
  PowerOff();
  if (response_ != nullptr) TPM_Free(response_);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holder == this) g_holder = nullptr;
}

uint32_t Engine::PowerOn() {
  // Calling this on a running TPM is therefore a power cycle: the library stops and starts again
  // from the kept blobs.
  PowerOff();
  const TPM_RESULT result = TPMLIB_MainInit();
  powered_ = result == TPM_SUCCESS;
  // Releases whatever a failed start had set up; PowerOff would skip it because powered_ is false.
  if (!powered_) TPMLIB_Terminate();
  return result;
}

void Engine::PowerOff() {
  if (!powered_) return;
  TPMLIB_Terminate();
  powered_ = false;
}

std::vector<uint8_t> Engine::Process(std::span<const uint8_t> command) {
  const uint16_t failure_tag = family_ == Family::kTpm12 ? wire::kTagRspCommand : wire::kStNoSessions;
  const uint32_t failure_code = family_ == Family::kTpm12 ? wire::kTpm12Fail : wire::kRcFailure;
  if (!powered_) return wire::HeaderOnly(failure_tag, failure_code);
  // TPM 2.0 parts answer a TPM 1.2 command with TPM_RC_BAD_TAG in a TPM 1.2
  // response header, so that a TPM 1.2 driver can tell the family.
  if (family_ == Family::kTpm20 && command.size() >= 2 && wire::IsTpm12Tag(wire::TagOf(command))) {
    return wire::HeaderOnly(wire::kTagRspCommand, wire::kRcBadTag);
  }
  // TPMLIB_Process takes a non-const command pointer, so it gets a private copy instead of the
  // caller's bytes.
  std::vector<uint8_t> copy(command.begin(), command.end());
  copy.reserve(1);  // a valid pointer even for an empty command
  uint32_t length = 0;
  // The library may grow the response buffer and update pointer and capacity. Both are members so
  // that the next command reuses the buffer; the destructor frees it.
  const TPM_RESULT result =
      TPMLIB_Process(&response_, &length, &response_capacity_, copy.data(), static_cast<uint32_t>(copy.size()));
  // Callers can rely on at least a full header: a library error or a shorter answer is replaced by
  // the family's failure response.
  if (result != TPM_SUCCESS || response_ == nullptr || length < wire::kHeaderSize) {
    return wire::HeaderOnly(failure_tag, failure_code);
  }
  return std::vector<uint8_t>(response_, response_ + length);
}

}  // namespace board::tpm
