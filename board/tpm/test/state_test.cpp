// The kept non-volatile blobs: saved, loaded from a file, refused when
// damaged or of the other family, and what a new attachment starts from.
#include <cstdio>
#include <fstream>

#include <zlib.h>

#include "tpm_fixture.h"

namespace board::tpm {
namespace {

using testing_support::TpmBoardTest;

// Moves TPM state between attachments as a byte vector or a file, and checks that bad input is
// refused without disturbing a running TPM. Permanent reads the 2.0 permanent attributes, which
// serve as the visible mark that a state was carried over; it needs a started TPM, so StartUp
// comes first after every attach or load. The last test works on SerializeState and ParseState
// directly, with no board.
uint32_t Permanent(AttachedTpm& tpm) {
  const std::vector<uint8_t> r = tpm.HostCommand(
      wire::Writer(wire::kStNoSessions, wire::kCcGetCapability).U32(wire::kCapTpmProperties).U32(wire::kPtPermanent).U32(1).Finish());
  return wire::GetU32(r, wire::kHeaderSize + 13);
}

TEST_F(TpmBoardTest, SavedStateCarriesTheOwnerToANewAttachment) {
  Attach(Family::kTpm20, Interface::kFifo, Preset::kTpm20OwnerAuth);
  const std::vector<uint8_t> state = tpm_->SaveState();
  EXPECT_TRUE(tpm_->blobs().count("permall"));
  // Released first because Attach builds the new TPM before the assignment to tpm_ would destroy
  // the old one, and both would share board_.
  tpm_.reset();
  TpmConfig config;
  config.family = Family::kTpm20;
  // The state was saved under FIFO and is loaded under CRB, so it must not depend on the
  // interface.
  config.interface = Interface::kCrb;
  config.state = state;
  Attach(config);
  StartUp();
  EXPECT_TRUE(Permanent(*tpm_) & wire::kPermOwnerAuthSet);
}

TEST_F(TpmBoardTest, StateFileRoundTripAndRefusals) {
  Attach(Family::kTpm20, Interface::kFifo, Preset::kTpm20LockoutAuth);
  const std::string path = ::testing::TempDir() + "tpm_state_round_trip.bin";
  tpm_->SaveStateFile(path);
  tpm_.reset();
  Attach(Family::kTpm20);
  StartUp();
  // The factory TPM lacks the flag, so finding it after the load proves that it came from the
  // file.
  EXPECT_EQ(Permanent(*tpm_) & wire::kPermLockoutAuthSet, 0u);
  tpm_->LoadStateFile(path);
  EXPECT_THROW(tpm_->ReadPcr(0), std::runtime_error) << "loading powers the TPM on afresh";
  StartUp();
  EXPECT_TRUE(Permanent(*tpm_) & wire::kPermLockoutAuthSet);

  // A damaged file changes nothing.
  std::vector<uint8_t> bytes = tpm_->SaveState();
  bytes[bytes.size() / 2] ^= 0x01;
  EXPECT_THROW(tpm_->LoadState(bytes), std::invalid_argument);
  // A TPM that is already started answers Startup with kRcInitialize; success here would mean the
  // refused load had power cycled it.
  EXPECT_EQ(wire::CodeOf(tpm_->HostCommand(wire::Tpm2Startup(wire::kSuClear))), wire::kRcInitialize) << "still running";
  EXPECT_THROW(tpm_->LoadStateFile(::testing::TempDir() + "no_such_tpm_state.bin"), std::runtime_error);
  std::remove(path.c_str());
}

TEST_F(TpmBoardTest, StateOfTheOtherFamilyIsRefused) {
  Attach(Family::kTpm12);
  const std::vector<uint8_t> state12 = tpm_->SaveState();
  tpm_.reset();
  TpmConfig config;
  config.family = Family::kTpm20;
  config.state = state12;
  // AttachTpm throws before tpm_ is assigned, so tpm_ stays null, and the next Attach shows the
  // board can still take a TPM.
  EXPECT_THROW(Attach(config), std::invalid_argument);
  Attach(Family::kTpm20);
  EXPECT_THROW(tpm_->LoadState(state12), std::invalid_argument);
}

TEST(TpmStateForm, MalformedFormsAreRefused) {
  // The names differ only in the last letter, so a one-byte patch can make them equal. The empty
  // blob covers a zero length in the round trip.
  std::map<std::string, std::vector<uint8_t>> blobs = {{"permall", {1, 2, 3}}, {"permalx", {}}};
  const std::vector<uint8_t> good = SerializeState(Family::kTpm20, blobs);
  Family family = Family::kNone;
  std::map<std::string, std::vector<uint8_t>> parsed;
  ASSERT_TRUE(ParseState(good, &family, &parsed));
  EXPECT_EQ(family, Family::kTpm20);
  EXPECT_EQ(parsed, blobs);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto flip = [&](size_t at) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0x40;
    return b;
  };
  cases.push_back({"magic", flip(0)});
  cases.push_back({"checksum", flip(good.size() - 1)});
  cases.push_back({"blob byte", flip(good.size() - 6)});
  // Bad fields under a correct checksum.
  auto patched = [&](size_t at, std::vector<uint8_t> value) {
    std::vector<uint8_t> b(good.begin(), good.end() - 4);
    b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + value.size()));
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), value.begin(), value.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
  };
  // Offsets follow from the two blobs above: version 8, family 12, padding 13, count 16, first
  // name length 20, name 22 to 28, blob size 29, blob 33 to 35, second name length 36, name 38 to
  // 44. Patching byte 44 therefore turns permalx into permall. Changing the names or blobs in the
  // map moves these offsets.
  cases.push_back({"version", patched(8, {2, 0, 0, 0})});
  cases.push_back({"family", patched(12, {3})});
  cases.push_back({"padding", patched(13, {1})});
  cases.push_back({"count", patched(16, {17, 0, 0, 0})});
  cases.push_back({"count past the end", patched(16, {3, 0, 0, 0})});
  cases.push_back({"empty name", patched(20, {0, 0})});
  cases.push_back({"name with a space", patched(22, {' '})});
  cases.push_back({"blob past the end", patched(29, {0xFF, 0xFF, 0, 0})});
  cases.push_back({"duplicate name", patched(44, {'l'})});
  for (const Case& c : cases) EXPECT_FALSE(ParseState(c.bytes, &family, &parsed)) << c.what;
  EXPECT_EQ(parsed, blobs) << "a refused parse leaves the outputs alone";
}

}  // namespace
}  // namespace board::tpm
