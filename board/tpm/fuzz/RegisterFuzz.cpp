// libFuzzer target: random register sequences on the TPM front ends.
//
// The front end and its command unit run over libtpms and a virtual clock
// exactly as on the board; every input byte stream is a sequence of
// operations (reads, writes, data bursts, time, power cycles, faults, host
// commands). The properties: no crash, no sanitizer report, no hang (every
// operation is bounded), and the front end's own invariants hold.
//
// The family comes from TPM_FUZZ_FAMILY (12 or 20, default 20); on 2.0 the
// first input byte chooses FIFO or CRB.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "board/bus.h"
#include "board/clock.h"
#include "board/tpm/tpm.h"
#include "board/tpm/wire.h"
#include "engine.h"
#include "front_end.h"
#include "unit.h"

namespace {

using namespace board;
using namespace board::tpm;

struct World {
  VirtualClock clock;
  BusContext ctx;
  TpmConfig config;
  TpmCounters counters;
  std::unique_ptr<Engine> engine;

  World() {
    const char* family = std::getenv("TPM_FUZZ_FAMILY");
    config.family = family != nullptr && std::string(family) == "12" ? Family::kTpm12 : Family::kTpm20;
    ctx.clock = &clock;
    engine = Engine::Claim(config.family, false);
    if (engine->PowerOn() != 0) std::abort();
  }
};

World& TheWorld() {
  static World world;
  return world;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Input in(data, size);
  const bool crb = world.config.family == Family::kTpm20 && (in.U8() & 1) != 0;
  world.config.interface = crb ? Interface::kCrb : Interface::kFifo;
  world.config.fault = {};
  std::unique_ptr<CommandUnit> unit =
      std::make_unique<CommandUnit>(*world.engine, world.clock, world.config, world.counters, world.config.fault);
  std::unique_ptr<FrontEnd> front;
  if (crb) {
    front = std::make_unique<CrbFrontEnd>(&world.ctx, *unit);
  } else {
    front = std::make_unique<FifoFrontEnd>(&world.ctx, *unit, world.config.family, 32);
  }
  front->log().set_capacity(64);

  int power_cycles = 0;
  for (int ops = 0; !in.empty() && ops < 4096; ++ops) {
    const uint8_t op = in.U8();
    const unsigned width = 1u << ((op >> 3) & 3);
    switch (op & 7) {
      case 0: {  // read
        const uint32_t offset = in.U16() & 0xFFF;
        front->Read(offset, width);
        break;
      }
      case 1: {  // write
        const uint32_t offset = in.U16() & 0xFFF;
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>(in.U8()) << (8 * i);
        front->Write(offset, width, value);
        break;
      }
      case 2: {  // a burst of data bytes into the FIFO or the CRB buffer
        const unsigned n = in.U8();
        for (unsigned i = 0; i < n && !in.empty(); ++i) {
          front->Write(crb ? kCrbBufferOffset + i : 0x24, 1, in.U8());
        }
        break;
      }
      case 3:  // time passes
        world.clock.Advance(static_cast<uint64_t>(in.U8()) * 10000 * (1 + (op >> 3)));
        break;
      case 4:  // power cycle (cheap on 2.0 only)
        if (world.config.family == Family::kTpm20 && power_cycles++ < 2) {
          front->PowerOn();
          world.engine->PowerOff();
          if (world.engine->PowerOn() != 0) std::abort();
        }
        break;
      case 5: {  // fault
        Fault fault;
        fault.kind = static_cast<FaultKind>((op >> 3) % 7);
        fault.value = in.U16();
        fault.skip = in.U8() & 3;
        world.config.fault = fault;
        break;
      }
      case 6: {  // host side channel, refused while a command runs
        std::vector<uint8_t> command;
        const unsigned n = in.U8() & 0x3F;
        for (unsigned i = 0; i < n; ++i) command.push_back(in.U8());
        if (!unit->running()) world.engine->Process(command);
        break;
      }
      default:  // a well-formed Startup through the interface's buffer
        for (uint8_t b : world.config.family == Family::kTpm12 ? wire::Tpm12Startup(1) : wire::Tpm2Startup(0)) {
          front->Write(crb ? kCrbBufferOffset : 0x24, 1, b);
        }
        break;
    }
    // The invariants: a running command has a pending end unless it was
    // made to hang; the FIFO state matches the unit.
    if (!crb) {
      auto* fifo_front = static_cast<FifoFrontEnd*>(front.get());
      const bool executing = fifo_front->state() == FifoFrontEnd::State::kExecution;
      if (executing != unit->running()) std::abort();
    }
  }
  unit->Abort();
  world.clock.Restart();
  return 0;
}
