// The HECI-1 interface between the host and the ME model: the memory window
// at the BAR, both reset handshakes, messages in fragments (a 509-byte
// message as 508 + 1 bytes at depth 128), the ME's faults, and the MKHI
// client (firmware versions, the HMRFPO nonce, enable and status) over it.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/devices/heci_host.h"

namespace board {
namespace {

constexpr uint64_t kBar = heci::kDefaultHeci1Bar;
constexpr uint8_t kEcho = 0x20;  // a test client that answers with what it got
constexpr uint8_t kHost = 0x01;

// The step of 7 is odd, so the pattern repeats only after 256 bytes. Fragments start 508 bytes
// apart, which is no multiple of 256, so a swapped or repeated fragment shows up in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Lays the dwords out in the machine's own byte order; Get32 and Get64 read them back the same
// way.
std::vector<uint8_t> Dwords(std::initializer_list<uint32_t> dwords) {
  std::vector<uint8_t> bytes(dwords.size() * 4);
  size_t at = 0;
  for (uint32_t d : dwords) {
    std::memcpy(bytes.data() + at, &d, 4);
    at += 4;
  }
  return bytes;
}

// Copies instead of casting, so the offset need not be aligned; the nonce, for one, is eight bytes
// at offset 4. The caller makes sure that the whole value lies within the vector.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
uint64_t Get64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// A board whose ME runs, with the BAR assigned and the host interface up.
class HeciTest : public ::testing::Test {
 protected:
  // host is built on b, so b must stay declared before it. The order in the body matters too:
  // without the BAR no register decodes, and the ME gets its start-up time before the host begins
  // the handshake.
  HeciTest() : host(b, kBar) {
    b.me().AssignBar(heci::kFnHeci1, kBar);
    b.me().firmware().SetClient(kEcho, [](std::span<const uint8_t> in, std::vector<uint8_t>* out) {
      out->assign(in.begin(), in.end());
      return true;
    });
    b.AdvanceTime(b.me().config().init_ns);
    // A check that only records the failure, because the ASSERT macros return from the function
    // and cannot be used in a constructor.
    EXPECT_EQ(host.Initialize(), HeciStatus::kOk);
  }
  uint32_t HostCsr() { return static_cast<uint32_t>(b.MmioRead(kBar + heci::kHostCsr, 4)); }
  uint32_t MeCsr() { return static_cast<uint32_t>(b.MmioRead(kBar + heci::kMeCsr, 4)); }
  // Sends one request to the MKHI client and returns its answer. A failed exchange is recorded but
  // does not stop the test.
  std::vector<uint8_t> Mkhi(std::initializer_list<uint32_t> request) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(host.Exchange(me::mkhi::kClient, 0, Dwords(request), &reply), HeciStatus::kOk);
    return reply;
  }

  Board b;
  HeciHost host;
};

TEST_F(HeciTest, WindowDecodesOnlyWhileVisibleEnabledAndProgrammed) {
  // The top byte of the register is the buffer depth in dwords, so a correct value also shows that
  // the window decodes.
  EXPECT_EQ(HostCsr() >> 24, heci::kDepth);
  EXPECT_EQ(MeCsr() & heci::kCsrReady, heci::kCsrReady);
  struct Case {
    const char* what;
    uint32_t fd2;
    uint16_t command;
    bool decodes;
  };
  const Case cases[] = {{"hidden", lpc::kFd2Heci1Disable, 0x6, false},
                        {"memory space off", 0, 0x4, false},
                        {"visible and on", 0, 0x6, true}};
  for (const Case& c : cases) {
    b.MmioWrite(lpc::kDefaultRcba + lpc::kRcbaFd2, 4, c.fd2);
    // Not done for the hidden row, so the 0x6 there is never written. In the other rows bit 1 is
    // the memory enable: 0x4 lacks it, 0x6 has it.
    if (c.fd2 == 0) b.PciWrite(0, heci::kDev, 0, heci::kCommand, 2, c.command);
    EXPECT_EQ(HostCsr() == 0xFFFFFFFFu, !c.decodes) << c.what;
  }
  // Host resets clear the BAR: nothing decodes until it is programmed again.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(HostCsr(), 0xFFFFFFFFu);
  b.PciWrite(0, heci::kDev, 0, heci::kBar, 4, kBar);
  b.PciWrite(0, heci::kDev, 0, heci::kCommand, 2, heci::kCommandMemory);
  EXPECT_EQ(HostCsr() & heci::kCsrReady, 0u) << "host ready is the host's to set again";
  EXPECT_EQ(MeCsr() & heci::kCsrReady, heci::kCsrReady) << "the ME kept running";
}

// ---------------------------------------------------------------- handshakes

struct HandshakeCase {
  const char* name;
  void (*before)(Board& b);  // what happens to the interface first
  bool host_side;            // the host starts a reset; otherwise Initialize answers what it finds
  HeciStatus status;
};

class Handshake : public HeciTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, EndsWithBothSidesReadyOrTimesOut) {
  const HandshakeCase& c = GetParam();
  // The fixture has already brought the interface up, so each case disturbs a working link. A
  // global reset also takes the BAR away, which is why that case assigns it again.
  c.before(b);
  const HeciStatus status = c.host_side ? host.Reset() : host.Initialize();
  EXPECT_EQ(status, c.status) << HeciStatusName(status);
  if (c.status != HeciStatus::kOk) {
    EXPECT_EQ(MeCsr() & heci::kCsrReady, 0u);
    return;
  }
  EXPECT_EQ(MeCsr() & (heci::kCsrReady | heci::kCsrReset), heci::kCsrReady);
  EXPECT_EQ(HostCsr() & (heci::kCsrReady | heci::kCsrReset), heci::kCsrReady);
  std::vector<uint8_t> reply;
  // Ready bits alone do not prove that messages pass, so one goes through the echo client.
  EXPECT_EQ(host.Exchange(kEcho, kHost, Bytes(12), &reply), HeciStatus::kOk);
  EXPECT_EQ(reply, Bytes(12));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    ::testing::Values(
        HandshakeCase{"HostReset", [](Board&) {}, true, HeciStatus::kOk},
        HandshakeCase{"MeResetRequest", [](Board& b) { b.me().RequestInterfaceReset(); }, false, HeciStatus::kOk},
        HandshakeCase{"MeStillInitialising", [](Board& b) { b.Reset(ResetKind::kGlobal); b.me().AssignBar(0, kBar); },
                      false, HeciStatus::kOk},
        HandshakeCase{"NeverReadyHostReset", [](Board& b) { b.me().InjectFault(MeFault::kNeverReady); }, true,
                      HeciStatus::kTimeout},
        HandshakeCase{"NeverReadyInitialise", [](Board& b) { b.me().InjectFault(MeFault::kNeverReady); }, false,
                      HeciStatus::kTimeout}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST_F(HeciTest, HostResetDropsBothReadyBitsUntilTheMeHasResetItsSide) {
  // The value written still carries the ready bit just read, yet ready must read 0 afterwards: the
  // reset wins.
  b.MmioWrite(kBar + heci::kHostCsr, 4, HostCsr() | heci::kCsrReset | heci::kCsrIg);
  EXPECT_EQ(HostCsr() & (heci::kCsrReady | heci::kCsrReset), heci::kCsrReset);
  EXPECT_EQ(MeCsr() & heci::kCsrReady, 0u);
  // The status bit is cleared by writing 1. The reset bit is written along with it, since leaving
  // it out would end the reset.
  b.MmioWrite(kBar + heci::kHostCsr, 4, heci::kCsrReset | heci::kCsrIs);  // clear the status to see it come
  b.AdvanceTime(b.me().config().handshake_ns);
  EXPECT_EQ(MeCsr() & heci::kCsrReady, heci::kCsrReady);
  EXPECT_EQ(HostCsr() & heci::kCsrIs, heci::kCsrIs);
  // Leaves reset by writing the register without the reset bit, and in the same write sets host
  // ready and clears the status.
  b.MmioWrite(kBar + heci::kHostCsr, 4, heci::kCsrReady | heci::kCsrIg | heci::kCsrIs);
  EXPECT_EQ(HostCsr() & (heci::kCsrReady | heci::kCsrReset | heci::kCsrIs), heci::kCsrReady);
}

// ---------------------------------------------------------------- messages

struct SplitCase {
  const char* name;
  size_t length;
  // A depth of 128 dwords less one for the header leaves 127 * 4 = 508 bytes per fragment, so 1100
  // splits into 508 + 508 + 84. An empty message still takes one fragment, a header of length 0.
  std::vector<uint16_t> fragments;  // lengths; the last one carries the complete bit
};

class Fragments : public HeciTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Fragments, SplitAtDepthAndJoinedAgainBothWays) {
  const SplitCase& c = GetParam();
  const std::vector<uint8_t> message = Bytes(c.length, 3);
  std::vector<uint8_t> reply;
  ASSERT_EQ(host.Exchange(kEcho, kHost, message, &reply), HeciStatus::kOk);
  ASSERT_EQ(b.me().received().size(), 1u);
  EXPECT_EQ(b.me().received()[0].bytes, message);
  EXPECT_EQ(b.me().received()[0].me_address, kEcho);
  EXPECT_EQ(b.me().received()[0].host_address, kHost);
  EXPECT_EQ(reply, message);
  // The echo is as long as the request, so the same split is expected in both directions.
  for (const std::vector<uint32_t>* headers : {&host.sent_headers(), &host.received_headers()}) {
    ASSERT_EQ(headers->size(), c.fragments.size());
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      const me::FragmentHeader h = me::FragmentHeader::Decode((*headers)[i]);
      EXPECT_EQ(h.length, c.fragments[i]) << "fragment " << i;
      EXPECT_EQ(h.complete, i + 1 == c.fragments.size()) << "fragment " << i;
      EXPECT_EQ(h.me_address, kEcho);
      EXPECT_EQ(h.host_address, kHost);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fragments,
                         ::testing::Values(SplitCase{"Empty", 0, {0}}, SplitCase{"OneByte", 1, {1}},
                                           SplitCase{"Fits508", 508, {508}}, SplitCase{"Over509", 509, {508, 1}},
                                           SplitCase{"Over512", 512, {508, 4}},
                                           SplitCase{"ThreeFragments", 1100, {508, 508, 84}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST_F(HeciTest, NonBlockingReadOfAnEmptyBufferFindsNothing) {
  // Filled beforehand, so that the empty vector below proves Receive cleared it.
  std::vector<uint8_t> reply = {1, 2, 3};
  EXPECT_EQ(host.Receive(false, &reply), HeciStatus::kNoResponse);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(b.MmioRead(kBar + heci::kMeWindow, 4), 0u);
  // Counts only the direct read above: Receive saw that the buffer was empty and did not touch the
  // window.
  EXPECT_EQ(b.me().empty_reads(), 1u);
  EXPECT_EQ(MeCsr() & 0xFFFF00u, 0u) << "pointers untouched";
}

TEST_F(HeciTest, WritesBeyondTheDepthAreDropped) {
  for (unsigned i = 0; i < heci::kDepth + 3; ++i) b.MmioWrite(kBar + heci::kHostWindow, 4, i);
  EXPECT_EQ(b.me().dropped_host_writes(), 3u);
  const uint32_t csr = HostCsr();
  // The write pointer is in bits 16 to 23 and the read pointer in bits 8 to 15. Cutting the
  // difference to eight bits drops the depth field and stays right when the write pointer has
  // wrapped: 0x10 - 0x90 gives 0x80, or 128.
  EXPECT_EQ(static_cast<uint8_t>((csr >> 16) - (csr >> 8)), heci::kDepth);
}

TEST_F(HeciTest, ResetRequestMidMessageDropsItAndTheHandshakeRecovers) {
  b.me().InjectFault(MeFault::kResetRequestMidMessage);
  // 509 bytes need two fragments, which gives the reset request a middle to fall into.
  EXPECT_EQ(host.Send(kEcho, kHost, Bytes(509)), HeciStatus::kDeviceError);
  EXPECT_EQ(MeCsr() & (heci::kCsrReady | heci::kCsrReset), heci::kCsrReset);
  EXPECT_EQ(HostCsr() & heci::kCsrReady, 0u);
  EXPECT_TRUE(b.me().received().empty());
  // The same call that brings the link up at the start also answers a reset the ME asked for. The
  // fault is spent by then, so the same message now passes.
  ASSERT_EQ(host.Initialize(), HeciStatus::kOk);
  std::vector<uint8_t> reply;
  EXPECT_EQ(host.Exchange(kEcho, kHost, Bytes(509), &reply), HeciStatus::kOk);
  EXPECT_EQ(reply, Bytes(509));
}

TEST_F(HeciTest, ResetRequestInTheMiddleOfAnAnswer) {
  ASSERT_EQ(host.Send(kEcho, kHost, Bytes(509)), HeciStatus::kOk);
  // Injected only after the request has gone out, so that it hits the answer instead.
  b.me().InjectFault(MeFault::kResetRequestMidMessage);
  std::vector<uint8_t> reply;
  EXPECT_EQ(host.Receive(true, &reply), HeciStatus::kDeviceError);
  // The bytes already received stay in the vector despite the error, so a caller has to go by the
  // status, not by the size.
  EXPECT_EQ(reply.size(), 508u) << "the first fragment arrived";
  EXPECT_EQ(MeCsr() & heci::kCsrReset, heci::kCsrReset);
}

struct FaultCase {
  const char* name;
  MeFault fault;
  HeciStatus exchange;
  size_t reply_length;  // of a Get Firmware Version exchange that succeeds
};

class Faults : public HeciTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, HitTheNextExchangeThenGo) {
  const FaultCase& c = GetParam();
  b.me().InjectFault(c.fault);
  std::vector<uint8_t> reply;
  const uint32_t request = me::mkhi::Header(me::mkhi::kGroupGen, me::mkhi::kCmdGetFirmwareVersion);
  EXPECT_EQ(host.Exchange(me::mkhi::kClient, 0, Dwords({request}), &reply), c.exchange);
  // A reply that is four bytes short still counts as a successful exchange; the transport does not
  // know how long an answer should be, so that check is the caller's.
  if (c.exchange == HeciStatus::kOk) {
    EXPECT_EQ(reply.size(), c.reply_length);
  }
  b.me().ClearFaults();
  // Only the device error needs a host reset; after a timeout the link can be used again at once.
  if (c.exchange == HeciStatus::kDeviceError) {
    ASSERT_EQ(host.Reset(), HeciStatus::kOk);
  }
  EXPECT_EQ(host.Exchange(me::mkhi::kClient, 0, Dwords({request}), &reply), HeciStatus::kOk);
  EXPECT_EQ(reply.size(), me::mkhi::kGetFirmwareVersionReply);
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults,
                         ::testing::Values(FaultCase{"NoReply", MeFault::kNoReply, HeciStatus::kTimeout, 0},
                                           FaultCase{"WrongReplyLength", MeFault::kWrongReplyLength, HeciStatus::kOk,
                                                     me::mkhi::kGetFirmwareVersionReply - 4},
                                           FaultCase{"BrokenBufferCounts", MeFault::kBrokenBufferCounts,
                                                     HeciStatus::kDeviceError, 0}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- MKHI over HECI

TEST_F(HeciTest, HmrfpoOverTheInterfaceAndAcrossResets) {
  using namespace me::mkhi;
  const uint32_t lock = Header(kGroupHmrfpo, kCmdHmrfpoLock);
  const uint32_t status = Header(kGroupHmrfpo, kCmdHmrfpoGetStatus);
  const uint32_t enable = Header(kGroupHmrfpo, kCmdHmrfpoEnable);
  std::vector<uint8_t> reply = Mkhi({lock});
  ASSERT_EQ(reply.size(), kHmrfpoLockReply);
  EXPECT_EQ(Get32(reply, 0), lock | kResponse);
  const uint64_t nonce = Get64(reply, 4);
  EXPECT_NE(nonce, 0u);
  EXPECT_EQ(reply[20], kResultSuccess);
  EXPECT_FALSE(b.me().host_region_writes_open());
  // The nonce goes out low dword first, the order in which Get64 read it. The result byte follows
  // the fields before it, so it is at offset 12 here and at 20 in the lock reply.
  reply = Mkhi({enable, static_cast<uint32_t>(nonce), static_cast<uint32_t>(nonce >> 32)});
  EXPECT_EQ(reply[12], kResultSuccess);
  EXPECT_TRUE(b.me().host_region_writes_open());
  // A host reset leaves the ME as it is: still open, the nonce already given.
  b.Reset(ResetKind::kCold);
  // The reset cleared the BAR, so it is assigned again before the host can reach the interface.
  b.me().AssignBar(0, kBar);
  ASSERT_EQ(host.Initialize(), HeciStatus::kOk);
  EXPECT_EQ(Mkhi({status})[4], static_cast<uint8_t>(me::HmrfpoStatus::kEnabled));
  // A second lock in the same ME run succeeds in closing the region but hands out 0 in place of a
  // nonce, so the region cannot be opened again with a fresh one before the ME restarts.
  EXPECT_EQ(Get64(Mkhi({lock}), 4), 0u);
  EXPECT_FALSE(b.me().host_region_writes_open());
  // A global reset starts the ME afresh: a new nonce, the old one refused.
  b.Reset(ResetKind::kGlobal);
  b.me().AssignBar(0, kBar);
  ASSERT_EQ(host.Initialize(), HeciStatus::kOk);
  EXPECT_EQ(Mkhi({status})[4], static_cast<uint8_t>(me::HmrfpoStatus::kDisabled));
  const uint64_t second = Get64(Mkhi({lock}), 4);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, nonce);
  // Sent after the new lock, so a valid nonce exists and the refusal is down to the old value.
  EXPECT_EQ(Mkhi({enable, static_cast<uint32_t>(nonce), static_cast<uint32_t>(nonce >> 32)})[12], kResultInvalidNonce);
  EXPECT_FALSE(b.me().host_region_writes_open());
}

}  // namespace
}  // namespace board
