// Starting states of the TPM, made with real commands.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "board/tpm/tpm.h"

namespace board::tpm {

using SendFn = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

// Runs the commands of `preset` on a freshly powered TPM through `send`;
// `power_cycle` powers the TPM off and on (deactivation takes effect at the
// next TPM_Init). Throws std::runtime_error naming the refused command, and
// std::invalid_argument for a preset of the other family.
void RunPreset(Family family, Preset preset, const TpmConfig& config, const SendFn& send,
               const std::function<void()>& power_cycle);

// A response's return code, or a std::runtime_error naming `what`.
void Expect(const std::vector<uint8_t>& response, const char* what, uint32_t ok_code = 0, uint32_t ok_code2 = 0);

}  // namespace board::tpm
