// The second variant's variable channel: an "SSVS" record in the buffer of
// VARIABLE_SMI_BUFFER_PROTOCOL, software SMI 0xEC with AH 0x21. A good record
// writes the variable and gets the handler's status; hostile registers and
// records (buffers in, across and beside SMRAM, in MMIO, past RAM, outside
// the published buffer, sizes past it, bad signatures) leave the status the
// caller wrote (EFI_UNSUPPORTED), SMRAM and the flash as they were.
#include <Guid/GlobalVariable.h>
#include <Protocol/VariableSmiBuffer.h>

#include "ServiceFixture.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"

namespace varsvc::test {
namespace {

// Builds a record at `at` (host pointer) and returns its RecordSize.
UINT32 WriteRecord(uint8_t* at, const std::u16string& name, const std::vector<uint8_t>& data, UINT32 attributes = kNvBsRt,
                   UINT32 request = SSVS_REQUEST_SET_VARIABLE) {
  const UINT32 nameSize = static_cast<UINT32>((name.size() + 1) * 2);
  const UINT32 recordSize = SSVS_REQUEST_FIXED + nameSize + static_cast<UINT32>(data.size());
  SSVS_RECORD_HEADER h{};
  h.Signature = SSVS_SIGNATURE;
  h.RecordSize = recordSize;
  h.Status = EFI_UNSUPPORTED;
  h.Request = request;
  h.Version = SSVS_REQUEST_VERSION;
  h.Attributes = attributes;
  h.DataSize = static_cast<UINT32>(data.size());
  h.VendorGuid = kVendor;
  std::memcpy(at, &h, sizeof h);
  std::memcpy(at + sizeof h, name.c_str(), nameSize);
  if (!data.empty()) std::memcpy(at + sizeof h + nameSize, data.data(), data.size());
  return recordSize;
}

UINT64 Raise(board::Board& board, UINT64 rbx, UINT64 rsi) {
  HOST_SMI_REGISTERS regs{};
  regs.Rax = (SSVS_FUNCTION << 8) | SSVS_SW_SMI;
  regs.Rbx = rbx;
  regs.Rsi = rsi;
  board.SmiWithRegisters(0xB2, SSVS_SW_SMI, &regs);
  return regs.Rax;
}

TEST(SsvsChannel, AGoodRecordWritesTheVariableAndCarriesTheStatusBack) {
  ServiceBoard sb(2);
  UINT64 good = 0, appended = 0, badName = 0, otherRequest = 0;
  sb.Boot([&](cores::BootContext& ctx) {
    auto* buffer = static_cast<uint8_t*>(ctx.board.PhysicalToPointer(sb.service->smiBuffer(), 0x1000));
    const UINT64 at = sb.service->smiBuffer();
    UINT32 size = WriteRecord(buffer, u"ViaSsvs", Bytes("channel"));
    Raise(ctx.board, size, at);
    std::memcpy(&good, buffer + 8, 8);
    // A deletion with no data through the channel.
    size = WriteRecord(buffer, u"Gone", Bytes("x"));
    Raise(ctx.board, size, at);
    size = WriteRecord(buffer, u"Gone", {});
    Raise(ctx.board, size, at);
    // The handler applies the variable rules: an attribute the store refuses.
    size = WriteRecord(buffer, u"Auth", Bytes("a"), kNvBsRt | 0x20);
    Raise(ctx.board, size, at);
    std::memcpy(&appended, buffer + 8, 8);
    // A name that does not end at its terminator.
    size = WriteRecord(buffer, u"Bad", Bytes("b"));
    buffer[sizeof(SSVS_RECORD_HEADER) + 6] = 'x';  // overwrite the terminator
    Raise(ctx.board, size, at);
    std::memcpy(&badName, buffer + 8, 8);
    size = WriteRecord(buffer, u"Other", Bytes("o"), kNvBsRt, 5);
    Raise(ctx.board, size, at);
    std::memcpy(&otherRequest, buffer + 8, 8);
  });
  EXPECT_EQ(good, EFI_SUCCESS);
  EXPECT_EQ(sb.Read(u"ViaSsvs"), Bytes("channel"));
  EXPECT_EQ(sb.Read(u"Gone"), std::nullopt);
  EXPECT_EQ(appended, EFI_UNSUPPORTED);
  EXPECT_EQ(badName, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sb.Read(u"Bad"), std::nullopt);
  EXPECT_EQ(otherRequest, EFI_UNSUPPORTED);
}

// Where the hostile caller puts the record.
enum class Where { kSmramStart, kInsideSmram, kAcrossSmramStart, kAcrossSmramEnd, kBesideSmram, kMmio, kPastRam,
                   kWrapping, kOtherRam, kBufferEnd };

struct HostileCase {
  const char* name;
  Where where;
  int64_t sizeDelta;      // RBX = the right RecordSize + this
  bool badSignature;
  int64_t headerDelta;    // the header's RecordSize = RBX + this
};

std::string HostileName(const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

class SsvsHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SsvsHostile, RefusedWithTheStatusLeftAndNothingChanged) {
  const HostileCase c = GetParam();
  ServiceBoard sb(2);
  sb.Boot([&](cores::BootContext& ctx) {
    board::Board& b = ctx.board;
    const uint64_t smram = b.memory().smram_base(), smramEnd = smram + b.memory().smram_size();
    const uint64_t buffer = sb.service->smiBuffer();
    std::vector<uint8_t> record(256, 0);
    const UINT32 size = WriteRecord(record.data(), u"Hostile", Bytes("payload"));
    if (c.badSignature) record[0] = 'X';
    const UINT32 headerSize = static_cast<UINT32>(size + c.headerDelta);
    std::memcpy(record.data() + 4, &headerSize, 4);
    const uint64_t total = SSVS_HEADER_SIZE + size;
    uint64_t at = buffer;
    switch (c.where) {
      case Where::kSmramStart: at = smram; break;
      case Where::kInsideSmram: at = smram + 0x1000; break;
      case Where::kAcrossSmramStart: at = smram - 16; break;
      case Where::kAcrossSmramEnd: at = smramEnd - 16; break;
      case Where::kBesideSmram: at = smram - total; break;
      case Where::kMmio: at = 0xFED40000; break;
      case Where::kPastRam: at = b.memory().ram_size() + 0x1000; break;
      case Where::kWrapping: at = 0xFFFFFFFFFFFFFFF0ull; break;
      case Where::kOtherRam: at = 0x200000; break;
      case Where::kBufferEnd: at = buffer + sb.service->smiBufferSize() - total + 8; break;
    }
    // Place the record where plain memory allows it (SMRAM is open here,
    // as an attacker's copy would be before the lock; the handler must not
    // care).
    const bool placeable = c.where != Where::kMmio && c.where != Where::kPastRam && c.where != Where::kWrapping &&
                           c.where != Where::kBufferEnd;
    if (placeable) std::memcpy(b.PhysicalToPointer(at, record.size()), record.data(), record.size());
    const std::vector<uint8_t> smramBefore(static_cast<uint8_t*>(b.PhysicalToPointer(smram, 0x10000)),
                                           static_cast<uint8_t*>(b.PhysicalToPointer(smram, 0x10000)) + 0x10000);
    const auto flashBefore = sb.flash->selected().counters();
    Raise(b, static_cast<UINT64>(size + c.sizeDelta), at);
    if (placeable) {
      UINT64 status = 0;
      std::memcpy(&status, b.PhysicalToPointer(at + 8, 8), 8);
      EXPECT_EQ(status, EFI_UNSUPPORTED) << "the status the caller wrote is left";
    }
    EXPECT_EQ(std::memcmp(smramBefore.data(), b.PhysicalToPointer(smram, 0x10000), 0x10000), 0) << "SMRAM changed";
    const auto flashAfter = sb.flash->selected().counters();
    EXPECT_EQ(flashAfter.programs + flashAfter.sector_erases, flashBefore.programs + flashBefore.sector_erases);
  });
  EXPECT_EQ(sb.Read(u"Hostile"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SsvsHostile,
    ::testing::Values(HostileCase{"AtSmramStart", Where::kSmramStart, 0, false, 0},
                      HostileCase{"InsideSmram", Where::kInsideSmram, 0, false, 0},
                      HostileCase{"AcrossSmramStart", Where::kAcrossSmramStart, 0, false, 0},
                      HostileCase{"AcrossSmramEnd", Where::kAcrossSmramEnd, 0, false, 0},
                      HostileCase{"BesideSmramOutsideTheBuffer", Where::kBesideSmram, 0, false, 0},
                      HostileCase{"InMmio", Where::kMmio, 0, false, 0},
                      HostileCase{"PastRam", Where::kPastRam, 0, false, 0},
                      HostileCase{"Wrapping", Where::kWrapping, 0, false, 0},
                      HostileCase{"OtherRam", Where::kOtherRam, 0, false, 0},
                      HostileCase{"RecordSizePastTheBuffer", Where::kBufferEnd, 0, false, 0},
                      HostileCase{"RecordSizeHuge", Where::kOtherRam, 0x7FFFFFFF, false, 0},
                      HostileCase{"BadSignature", Where::kOtherRam, 0, true, 0},
                      HostileCase{"BadSignatureInSmram", Where::kSmramStart, 0, true, 0},
                      HostileCase{"HeaderSizeDiffersFromRbx", Where::kOtherRam, 0, false, 4}),
    HostileName);

// The same records inside the published buffer (the cases above that name
// a place outside it would be refused for that alone).
class SsvsHostileInBuffer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SsvsHostileInBuffer, RefusedWithTheStatusLeft) {
  const HostileCase c = GetParam();
  ServiceBoard sb(2);
  UINT64 status = 0;
  sb.Boot([&](cores::BootContext& ctx) {
    auto* buffer = static_cast<uint8_t*>(ctx.board.PhysicalToPointer(sb.service->smiBuffer(), 0x100));
    const UINT32 size = WriteRecord(buffer, u"Hostile", Bytes("payload"));
    if (c.badSignature) buffer[0] = 'X';
    const UINT32 headerSize = static_cast<UINT32>(size + c.headerDelta);
    std::memcpy(buffer + 4, &headerSize, 4);
    Raise(ctx.board, static_cast<UINT64>(size + c.sizeDelta), sb.service->smiBuffer());
    std::memcpy(&status, buffer + 8, 8);
  });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(sb.Read(u"Hostile"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, SsvsHostileInBuffer,
                         ::testing::Values(HostileCase{"BadSignature", Where::kOtherRam, 0, true, 0},
                                           HostileCase{"RecordSizePastTheBuffer", Where::kOtherRam, 0x10000, false, 0x10000},
                                           HostileCase{"HeaderSizeDiffersFromRbx", Where::kOtherRam, 0, false, -2}),
                         HostileName);

}  // namespace
}  // namespace varsvc::test
