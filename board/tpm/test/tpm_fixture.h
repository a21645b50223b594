// A board with a TPM attached, register helpers at locality 0, and short
// command builders for the register tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../src/front_end.h"
#include "board/board.h"
#include "board/tpm/driver.h"
#include "board/tpm/tpm.h"
#include "board/tpm/wire.h"

namespace board::tpm::testing_support {

class TpmBoardTest : public ::testing::Test {
 protected:
  void Attach(TpmConfig config) { tpm_ = AttachTpm(board_, std::move(config)); }
  void Attach(Family family, Interface interface = Interface::kFifo, Preset preset = Preset::kFactory) {
    TpmConfig config;
    config.family = family;
    config.interface = interface;
    config.preset = preset;
    Attach(std::move(config));
  }
  void TearDown() override { tpm_.reset(); }

  uint64_t Rd(uint32_t offset, unsigned width = 1) { return board_.MmioRead(kTpmBase + offset, width); }
  void Wr(uint32_t offset, uint64_t value, unsigned width = 1) { board_.MmioWrite(kTpmBase + offset, width, value); }
  void Advance(uint64_t ns) { board_.AdvanceTime(ns); }

  // A started TPM (host side channel) of the attached family.
  void StartUp() {
    if (tpm_->family() == Family::kTpm12) {
      ASSERT_EQ(wire::CodeOf(tpm_->HostCommand(wire::Tpm12Startup(wire::kStClear))), 0u);
    } else {
      ASSERT_EQ(wire::CodeOf(tpm_->HostCommand(wire::Tpm2Startup(wire::kSuClear))), 0u);
    }
  }
  // A command every family answers: the family's Startup(CLEAR).
  std::vector<uint8_t> StartupCommand() const {
    return tpm_->family() == Family::kTpm12 ? wire::Tpm12Startup(wire::kStClear) : wire::Tpm2Startup(wire::kSuClear);
  }
  // Extends PCR `index` with a SHA-1 digest of `fill` bytes (host channel).
  void Extend(uint32_t index, uint8_t fill) {
    std::vector<uint8_t> digest(20, fill);
    std::vector<uint8_t> command;
    if (tpm_->family() == Family::kTpm12) {
      command = wire::Writer(wire::kTagRquCommand, wire::kOrdExtend).U32(index).Bytes(digest).Finish();
    } else {
      wire::Writer w(wire::kStSessions, wire::kCcPcrExtend);
      w.U32(index);
      wire::Tpm2PasswordSession(w, {});
      w.U32(1).U16(wire::kAlgSha1).Bytes(digest);
      command = w.Finish();
    }
    ASSERT_EQ(wire::CodeOf(tpm_->HostCommand(command)), 0u);
  }
  std::vector<uint8_t> Zeros() const { return std::vector<uint8_t>(20, 0); }

  Board board_;
  std::unique_ptr<AttachedTpm> tpm_;
};

inline std::string FamilyTestName(Family family) { return family == Family::kTpm12 ? "Tpm12" : "Tpm20"; }

}  // namespace board::tpm::testing_support
