// The process's one libtpms instance and the non-volatile blobs it keeps.
//
// libtpms is a process-wide library: one TPM, one set of callbacks. An
// Engine is the holder of it; Claim refuses a second live holder. The
// library's NV callbacks store and load named blobs ("permall" for the
// permanent state, "savestate" for the state TPM_SaveState or
// TPM2_Shutdown(STATE) leaves) in the holder's memory; the volatile-state
// blob is never offered back, so nothing volatile survives a power cycle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/tpm/tpm.h"

namespace board::tpm {

class Engine {
 public:
  using Blobs = std::map<std::string, std::vector<uint8_t>>;

  // Takes the library for `family` (kTpm12 or kTpm20). Throws
  // std::logic_error while another Engine lives.
  static std::unique_ptr<Engine> Claim(Family family, bool crb_buffer);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Family family() const { return family_; }

  // Power on: TPMLIB_MainInit with the kept blobs. Returns its result
  // (0 = the TPM runs); a failed power-on leaves the TPM off.
  uint32_t PowerOn();
  // Power off: TPMLIB_Terminate (a no-op when off).
  void PowerOff();
  bool powered() const { return powered_; }

  // Runs one command. A TPM that is off answers with the family's failure
  // code in a header-only response.
  std::vector<uint8_t> Process(std::span<const uint8_t> command);

  Blobs& blobs() { return blobs_; }
  const Blobs& blobs() const { return blobs_; }

 private:
  explicit Engine(Family family);

  Family family_;
  bool powered_ = false;
  Blobs blobs_;
  unsigned char* response_ = nullptr;
  uint32_t response_capacity_ = 0;
};

}  // namespace board::tpm
