// Fuzz target: what the host writes into the HECI buffer, as the ME firmware
// model takes it. The input's first byte picks the ME client of a raw
// message; the rest is read both as one raw message and as a stream of
// dwords (fragment headers and data) the ME puts together and answers. The
// ME also reads the input as its flash region. Every answer must go back
// through the framing unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "board/me_firmware.h"

using namespace board::me;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Answer(MeFirmware& firmware, uint8_t me_address, uint8_t host_address, std::span<const uint8_t> message) {
  std::vector<uint8_t> reply;
  if (!firmware.HandleMessage(me_address, message, &reply)) return;
  Check(reply.size() >= 4 && reply.size() <= 64);
  FragmentAssembler back;
  FragmentAssembler::Result result = FragmentAssembler::Result::kMore;
  for (const auto& fragment : Fragment(me_address, host_address, reply, 128)) {
    Check(fragment.size() <= 128);
    for (uint32_t dword : fragment) result = back.Push(dword);
  }
  Check(result == FragmentAssembler::Result::kMessage && back.message() == reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data, size);
  MeFirmware firmware;
  firmware.Reset(ReadRegion(input), size);

  const uint8_t client = data[0] & 1 ? mkhi::kClient : data[0];
  Answer(firmware, client, 0, input.subspan(1));

  FragmentAssembler assembler(512);
  for (size_t at = 1; at + 4 <= size; at += 4) {
    uint32_t dword = 0;
    std::memcpy(&dword, data + at, 4);
    if (assembler.Push(dword) == FragmentAssembler::Result::kMessage) {
      Check(assembler.message().size() <= 512);
      Answer(firmware, assembler.me_address(), assembler.host_address(), assembler.message());
    }
  }
  // Whatever came, the override opens only through the nonce of a lock.
  if (firmware.override_open()) Check(firmware.nonce() != 0);
  return 0;
}
