// DXE core: TPLs and events, groups and timers on virtual time, protocols and
// notifications, configuration tables, images, the memory map and the
// boot-to-runtime transition, console capture and runtime services.
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Security2.h>

#include <cstring>

#include "CoreTestSupport.h"
#include "cores/Console.h"
#include "cores/CoreGuids.h"
#include "cores/Crc32.h"
#include "cores/DxeCore.h"

namespace cores::test {
namespace {

// Holds the text of each LogNotify call in the order the calls happened, so one vector comparison
// checks which events fired, how often and in what sequence. The tests share it, which is why
// SetUp empties it.
std::vector<std::string> gLog;

// Reads the context as a C string. An event created with this function must therefore carry a
// null-terminated string that outlives it; a null context would be undefined behaviour once the
// event fires.
VOID EFIAPI LogNotify(EFI_EVENT, VOID* context) {
  gLog.push_back(static_cast<const char*>(context));
}

// GoogleTest builds a new fixture for each test, so each starts with its own core. Members
// initialise in declaration order: core has to stand before bs and rt, which are read from it. A
// test that replaces core must also fetch again whichever of the two pointers it goes on to use.
// SetUp runs after construction, so anything logged while the core was built is dropped as well.
struct DxeTest : BoardFixture {
  void SetUp() override { gLog.clear(); }
  std::unique_ptr<DxeCore> core = std::make_unique<DxeCore>(Dxe());
  EFI_BOOT_SERVICES* bs = core->BootServices();
  EFI_RUNTIME_SERVICES* rt = core->RuntimeServices();
};

TEST_F(DxeTest, TablesCarryValidHeadersAndCrcs) {
  // A UEFI table checksum is computed with its own CRC32 field set to zero, so the field is
  // cleared for the calculation and then put back to leave the live table unchanged. The length is
  // the caller's sizeof, not the header's own size field, so a checksum over only part of the
  // table would not match.
  auto check = [](EFI_TABLE_HEADER* h, size_t size) {
    UINT32 saved = h->CRC32;
    h->CRC32 = 0;
    UINT32 crc = Crc32(h, size);
    h->CRC32 = saved;
    return crc == saved;
  };
  EXPECT_TRUE(check(&core->SystemTable()->Hdr, sizeof(EFI_SYSTEM_TABLE)));
  EXPECT_TRUE(check(&bs->Hdr, sizeof(EFI_BOOT_SERVICES)));
  EXPECT_TRUE(check(&rt->Hdr, sizeof(EFI_RUNTIME_SERVICES)));
  EXPECT_EQ(core->SystemTable()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // Tables live in simulated memory, so firmware can hand them on by address.
  EXPECT_NO_THROW(board.memory().PointerToPhysical(core->SystemTable()));
  EXPECT_NO_THROW(board.memory().PointerToPhysical(bs));
}

TEST_F(DxeTest, NotificationsWaitForTheTplToDrop) {
  EFI_EVENT callback = nullptr, notify = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"callback", &callback), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, (VOID*)"notify", &notify), EFI_SUCCESS);
  // TPL_NOTIFY equals the level of one event and lies above the other. A notification runs only
  // while the current level is below its own, so both have to stay pending.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, static_cast<EFI_TPL>(TPL_APPLICATION));
  // The lower-level event is signalled first on purpose: the expected order below is then the
  // reverse of the signalling order and can only come from sorting by TPL.
  bs->SignalEvent(callback);
  bs->SignalEvent(notify);
  EXPECT_TRUE(gLog.empty());
  bs->RestoreTPL(old);
  // Higher TPL first once the level drops.
  EXPECT_EQ(gLog, (std::vector<std::string>{"notify", "callback"}));
  // Signalled at a lower level, a notification runs at once.
  gLog.clear();
  bs->SignalEvent(callback);
  EXPECT_EQ(gLog, (std::vector<std::string>{"callback"}));
}

TEST_F(DxeTest, CreateEventRefusesBadCombinations) {
  struct Case {
    const char* name;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY fn;
    bool group;
    EFI_STATUS status;
  };
  // The named levels are 4 (application), 8 (callback), 16 (notify) and 31 (high level). The
  // values 3 and 32 thus lie just outside the range, while 9 has no name but lies between two
  // permitted levels and is accepted. The plain timer passes with TPL 0 and no function because
  // neither notify bit is set, so there is no notification for them to describe.
  const Case cases[] = {
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, false, EFI_INVALID_PARAMETER},
      {"wait and signal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, LogNotify, false, EFI_INVALID_PARAMETER},
      {"application tpl", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, LogNotify, false, EFI_INVALID_PARAMETER},
      {"high level tpl", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, LogNotify, false, EFI_INVALID_PARAMETER},
      {"tpl below application", EVT_NOTIFY_SIGNAL, 3, LogNotify, false, EFI_INVALID_PARAMETER},
      {"tpl above high level", EVT_NOTIFY_SIGNAL, 32, LogNotify, false, EFI_INVALID_PARAMETER},
      {"tpl between callback and notify", EVT_NOTIFY_SIGNAL, 9, LogNotify, false, EFI_SUCCESS},
      {"unknown type bit", 0x00000001, TPL_CALLBACK, LogNotify, false, EFI_INVALID_PARAMETER},
      {"group on a wait event", EVT_NOTIFY_WAIT, TPL_CALLBACK, LogNotify, true, EFI_INVALID_PARAMETER},
      {"exit boot services with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LogNotify, true, EFI_INVALID_PARAMETER},
      {"plain timer", EVT_TIMER, 0, nullptr, false, EFI_SUCCESS},
      {"timer with signal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, false, EFI_SUCCESS},
      {"grouped signal", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, true, EFI_SUCCESS},
  };
  const EFI_GUID group = MakeGuid(40);
  for (const auto& c : cases) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.fn, (VOID*)"x", c.group ? &group : nullptr, &e), c.status) << c.name;
  }
  // The event is returned through the last argument, so a null there is refused even though the
  // type and TPL are the same as in the accepted plain timer case.
  EXPECT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The boot-services watchdog on the virtual clock: armed by a non-zero
// timeout, moved or disarmed by the next call and by ExitBootServices; an
// expiry resets the board (cold).
TEST_F(DxeTest, WatchdogResetsOnlyWhenItsTimeRunsOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<UINTN, uint64_t>> steps;  // SetWatchdogTimer(timeout), then stall (s)
    bool exitBootServices;                          // before the last stall
    bool resets;
  };
  // In the restart case 400 s pass in total, but only 200 s after the second call, so a count that
  // kept running from the first call would wrongly expire. The disarm case works alike: its 400 s
  // stall would exceed the first 300 s timeout if the zero had no effect.
  const Case cases[] = {
      {"stall past the timeout", {{300, 301}}, false, true},
      {"stall within the timeout", {{300, 299}}, false, false},
      {"zero timeout disarms", {{300, 100}, {0, 400}}, false, false},
      {"a new timeout restarts the count", {{300, 200}, {300, 200}}, false, false},
      {"firmware code 0 is taken and counts", {{5, 6}}, false, true},
      {"exit boot services disarms", {{300, 0}, {300, 0}}, true, false},
  };
  for (const auto& c : cases) {
    // Each case takes its own core, so that an armed or expired watchdog or a finished
    // ExitBootServices does not carry over to the next. The board and its virtual clock are shared
    // by the cases.
    auto dxe = std::make_unique<DxeCore>(Dxe());
    EFI_BOOT_SERVICES* b = dxe->BootServices();
    // RunPhase reports how the body ended. An expiry during a stall ends the phase as a reset, so
    // the steps behind it do not run. An ASSERT inside the lambda leaves only the lambda; the
    // expectations after the phase are still evaluated.
    const auto outcome = board.RunPhase([&]() {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        ASSERT_EQ(b->SetWatchdogTimer(c.steps[i].first, 0, 0, nullptr), EFI_SUCCESS) << c.name;
        // The last step has just armed 300 s again. After the exit the clock is moved directly by
        // 400 s, because Stall is itself a boot service and may no longer be called. The stall
        // value of this step is not used.
        if (c.exitBootServices && i + 1 == c.steps.size()) {
          ASSERT_EQ(dxe->ExitBootServicesNow(), EFI_SUCCESS) << c.name;
          board.clock().Advance(400ull * 1000000000ull);
          EXPECT_FALSE(dxe->WatchdogState().armed) << c.name;
          return;
        }
        // Steps are written in seconds and Stall takes microseconds: 301 becomes 301,000,000.
        b->Stall(c.steps[i].second * 1000000);
      }
    });
    EXPECT_EQ(outcome.is_reset(), c.resets) << c.name;
    if (c.resets) {
      EXPECT_EQ(outcome.reset, board::ResetKind::kCold) << c.name;
    }
    EXPECT_EQ(dxe->WatchdogState().expired, c.resets) << c.name;
  }
  EXPECT_EQ(bs->SetWatchdogTimer(10, 0x10000, 1, const_cast<CHAR16*>(u"x")), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, GroupSignalReachesEveryMemberOnceInCreationOrder) {
  const EFI_GUID group = MakeGuid(41);
  EFI_EVENT a = nullptr, b = nullptr, other = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"a", &group, &a);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"b", &group, &b);
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"other", &other);
  // Signalling one member signals the whole group. Going through b and still expecting a first
  // shows that the order comes from creation and not from the event that was passed in. The
  // ungrouped event must stay silent.
  bs->SignalEvent(b);
  EXPECT_EQ(gLog, (std::vector<std::string>{"a", "b"}));
  gLog.clear();
  ASSERT_EQ(bs->CloseEvent(a), EFI_SUCCESS);
  core->SignalGroup(group);
  EXPECT_EQ(gLog, (std::vector<std::string>{"b"}));
  // The handle is stale now. Both calls have to recognise it as no longer being an event and
  // refuse it.
  EXPECT_EQ(bs->CloseEvent(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(a), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, StandardGroupsFireAtTheirTransitions) {
  EFI_EVENT e1, e2, e3, e4;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"end of dxe", &kEndOfDxeGroup, &e1);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"ready to boot", &kReadyToBootGroup, &e2);
  // These two events name no group. Their event types alone tie them to the transitions, so they
  // go through plain CreateEvent while the two above need CreateEventEx and a GUID.
  bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, LogNotify, (VOID*)"exit boot services", &e3);
  bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, LogNotify, (VOID*)"virtual address change", &e4);
  core->SignalGroup(kEndOfDxeGroup);
  core->SignalGroup(kReadyToBootGroup);
  ASSERT_EQ(core->ExitBootServicesNow(), EFI_SUCCESS);
  // The address change comes after ExitBootServices, in the order UEFI prescribes. An offset of
  // zero still counts as the one permitted change, which is why the repeat below is refused.
  ASSERT_EQ(core->SetVirtualAddressMapWithOffset(0), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"end of dxe", "ready to boot", "exit boot services", "virtual address change"}));
  EXPECT_EQ(core->SetVirtualAddressMapWithOffset(0), EFI_UNSUPPORTED);  // only once
}

TEST_F(DxeTest, TimersRunOnVirtualTime) {
  EFI_EVENT once = nullptr, periodic = nullptr;
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"once", &once);
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"tick", &periodic);
  // Timer periods count units of 100 ns, so 50000 is 5 ms, while Stall below counts microseconds,
  // so 1000 is 1 ms. Mixing the two units shifts an expectation by a factor of ten.
  ASSERT_EQ(bs->SetTimer(once, TimerRelative, 50000), EFI_SUCCESS);    // 5 ms
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 20000), EFI_SUCCESS);  // 2 ms
  bs->Stall(1000);
  EXPECT_TRUE(gLog.empty());
  // The clock now stands at 6 ms. The periodic timer came due at 2, 4 and 6 ms but logs a single
  // tick. That tick is expected before "once", although "once" was created first: its first due
  // time of 2 ms lies before 5 ms.
  bs->Stall(5000);  // 6 ms: ticks missed while stalled fire once
  EXPECT_EQ(gLog, (std::vector<std::string>{"tick", "once"}));
  gLog.clear();
  bs->Stall(2000);
  EXPECT_EQ(gLog, (std::vector<std::string>{"tick"}));
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  gLog.clear();
  bs->Stall(10000);
  EXPECT_TRUE(gLog.empty());
  EFI_EVENT plain = nullptr;
  // Created without EVT_TIMER, so SetTimer has to refuse it even though it is a valid event.
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"x", &plain);
  EXPECT_EQ(bs->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, WaitForEventAdvancesVirtualTimeToTheTimer) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // 10,000,000 units of 100 ns make one second, or 1,000,000,000 ns on the board clock. The two
  // bounds below require the wait to last at least that long and allow it less than 100 ms of
  // overshoot.
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10000000), EFI_SUCCESS);  // one second
  const uint64_t start = board.now_ns();
  // Preset to a value the call cannot return for one event, so that reading 0 afterwards proves
  // the index was written.
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_GE(board.now_ns() - start, 1000000000u);
  EXPECT_LT(board.now_ns() - start, 1100000000u);
  // A signal event cannot be waited on; a raised TPL cannot wait.
  EFI_EVENT signal = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"s", &signal);
  EXPECT_EQ(bs->WaitForEvent(1, &signal, &index), EFI_INVALID_PARAMETER);
  // WaitForEvent is permitted only at TPL_APPLICATION, so even the lowest notify level above it is
  // enough for the refusal. The old level is restored so that the fixture is not left raised.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

TEST_F(DxeTest, WaitingForAnEventNothingCanSignalStopsTheRun) {
  EFI_EVENT key = core->SystemTable()->ConIn->WaitForKey;
  UINTN index = 0;
  // Cancel the board's own scheduled device events so nothing can happen.
  auto outcome = board.RunPhase([&] {
    // Each round moves the clock to 1 ns past the next scheduled event, so that event runs and
    // leaves the queue. The limit of 1000 rounds keeps the loop finite should events go on
    // scheduling new ones.
    for (int i = 0; i < 1000 && board.clock().pending_events() > 0; ++i) {
      board.AdvanceTime(board.clock().next_event_time() - board.now_ns() + 1);
    }
    // With nothing queued and no key pushed, no passage of time can signal the event. The wait is
    // expected not to return; the phase ends as a hang instead.
    bs->WaitForEvent(1, &key, &index);
  });
  EXPECT_EQ(outcome.kind, board::PhaseOutcome::Kind::kHang) << outcome.message;
}

TEST_F(DxeTest, ConsoleKeysAreHandedOutInOrderAndWakeTheWait) {
  auto* in = core->SystemTable()->ConIn;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  core->ConsoleDevice().PushText(u"y");
  core->ConsoleDevice().PushKey(0x17, 0);  // escape
  UINTN index = 9;
  // Two keys are queued but only one wait is made. Both are then read without waiting again, so
  // the wait itself must not consume a key. The preset index of 9 shows that 0 was really written.
  ASSERT_EQ(bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
}

TEST_F(DxeTest, ConsoleCapturesTextAttributesAndCursor) {
  auto* out = core->SystemTable()->ConOut;
  auto& con = core->ConsoleDevice();
  out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  out->OutputString(out, (CHAR16*)u"Flash \u00e9tape\r\n");
  out->SetAttribute(out, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  out->OutputString(out, (CHAR16*)u"ok");
  // The transcript keeps the text as UTF-8, with U+00E9 as the bytes C3 A9, and retains the
  // carriage return and line feed. Attributes are not part of it; they are recorded in the runs,
  // one for each of the two colour settings used here.
  EXPECT_EQ(con.Transcript(), "Flash \xc3\xa9tape\r\nok");
  ASSERT_EQ(con.Runs().size(), 2u);
  EXPECT_EQ(con.Runs()[0].first, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(con.Row(0), "Flash \xc3\xa9tape");
  EXPECT_EQ(con.Cell(0, 0).attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // The line break moved the cursor to row 1, and the two letters of "ok" then moved it to column
  // 2.
  EXPECT_EQ(con.CursorRow(), 1);
  EXPECT_EQ(con.CursorColumn(), 2);
  // Columns run from 0 to 79 in the 80 by 25 mode, so 80 is the first one out of range.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(out->SetCursorPosition(out, 78, 24), EFI_SUCCESS);
  // Starting at column 78 of the last row, "a" and "b" fill columns 78 and 79 and "c" needs a new
  // row. The screen moves up by one: "ab" ends in row 23, "c" stands at the start of row 24, and
  // the former row 1 with "ok" becomes row 0.
  out->OutputString(out, (CHAR16*)u"abc");  // wraps and scrolls
  EXPECT_EQ(con.Row(23).substr(78), "ab");
  EXPECT_EQ(con.Row(24), "c");
  EXPECT_EQ(con.Row(0), "ok");  // the first row scrolled away
  UINTN cols = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &cols, &rows), EFI_SUCCESS);
  EXPECT_EQ(cols, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(out->QueryMode(out, 9, &cols, &rows), EFI_UNSUPPORTED);
  // A lone surrogate is no character, so it cannot be shown. The status is a warning, for which
  // EFI_ERROR is false, and not a failure of the call.
  EXPECT_EQ(out->OutputString(out, (CHAR16*)u"\xd800"), EFI_WARN_UNKNOWN_GLYPH);
}

TEST_F(DxeTest, ProtocolNotifyHandsOutEachNewHandleOnce) {
  const EFI_GUID guid = MakeGuid(50);
  EFI_EVENT e = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, (VOID*)"installed", &e);
  VOID* reg = nullptr;
  // The registration is made before anything is installed, so each of the two installs below
  // signals the event once. The key it returns then works as a queue of new handles for
  // LocateProtocol and LocateHandle.
  ASSERT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID*>(&guid), e, &reg), EFI_SUCCESS);
  int one = 1, two = 2;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  bs->InstallProtocolInterface(&h1, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, &one);
  bs->InstallProtocolInterface(&h2, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, &two);
  EXPECT_EQ(gLog.size(), 2u);
  VOID* iface = nullptr;
  // Looking up by registration key takes the oldest handle not yet handed out, here h1.
  // LocateHandle below uses the same key and therefore continues with h2.
  ASSERT_EQ(bs->LocateProtocol(const_cast<EFI_GUID*>(&guid), reg, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &one);
  EFI_HANDLE found = nullptr;
  // A size of zero forces the too-small answer, which reports the space needed for one handle. The
  // second call reuses that size.
  UINTN size = 0;
  // A short buffer does not lose the handle: the retry gets it.
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &found), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof found);
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  // Both handles have been handed out, so the key yields nothing, although the protocol is still
  // installed on both.
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID*>(&guid), reg, &iface), EFI_NOT_FOUND);
  // After the event is closed, the registration is gone.
  bs->CloseEvent(e);
  EFI_HANDLE h3 = nullptr;
  bs->InstallProtocolInterface(&h3, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, &one);
  // The third install must not reach the closed event, so the count stays at the two entries from
  // before.
  EXPECT_EQ(gLog.size(), 2u);
}

TEST_F(DxeTest, InstallMultipleIsAllOrNothing) {
  EFI_GUID a = MakeGuid(60), b = MakeGuid(61);
  // Only the addresses matter: x and y stand for two different interfaces, so a call that names
  // the wrong one can be told apart.
  int x = 0, y = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &a, &x, nullptr), EFI_SUCCESS);
  // b is new but a is already there: nothing of the call stays.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &b, &y, &a, &y, nullptr), EFI_INVALID_PARAMETER);
  VOID* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, &b, &iface), EFI_UNSUPPORTED);
  // The GUID is present on the handle but with &x as its interface. Uninstalling has to match
  // both, so naming &y is refused and the protocol stays.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &a, &y, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(h, &a, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &a, &x, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(core->Handles().IsHandle(h));  // the last protocol took the handle with it
}

TEST_F(DxeTest, LocateHandleBufferAndProtocolsPerHandle) {
  EFI_GUID a = MakeGuid(62), b = MakeGuid(63);
  int x = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  bs->InstallMultipleProtocolInterfaces(&h1, &a, &x, &b, &x, nullptr);
  bs->InstallMultipleProtocolInterfaces(&h2, &a, &x, nullptr);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The service allocates the array from pool and hands it to the caller, who has to release it
  // with FreePool. The same holds for the list from ProtocolsPerHandle below.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &a, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  ASSERT_EQ(bs->ProtocolsPerHandle(h1, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // The GUIDs are expected in installation order, a and then b, so index 1 is b.
  EXPECT_TRUE(GuidEqual(*guids[1], b));
  bs->FreePool(guids);
  UINTN size = 0;
  // A null buffer is acceptable here because the size is zero. The call then only reports the
  // bytes needed for both handles.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &a, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_GUID none = MakeGuid(64);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &none, nullptr, &count, &handles), EFI_NOT_FOUND);
}

TEST_F(DxeTest, ConfigurationTablesAddReplaceAndRemove) {
  EFI_GUID g = MakeGuid(70);
  int t1 = 0, t2 = 0;
  // The core may have installed tables of its own, so later counts are relative to this value.
  const UINTN base = core->SystemTable()->NumberOfTableEntries;
  ASSERT_EQ(bs->InstallConfigurationTable(&g, &t1), EFI_SUCCESS);
  EXPECT_EQ(core->SystemTable()->NumberOfTableEntries, base + 1);
  // A GUID that is already listed has its pointer replaced in place, so the count must not grow.
  ASSERT_EQ(bs->InstallConfigurationTable(&g, &t2), EFI_SUCCESS);
  EXPECT_EQ(core->SystemTable()->NumberOfTableEntries, base + 1);
  EXPECT_EQ(core->FindConfigurationTable(g), &t2);
  // A null table pointer means removal. Doing it again finds no entry and reports EFI_NOT_FOUND,
  // and the count is back at base before the loop below adds its 40.
  ASSERT_EQ(bs->InstallConfigurationTable(&g, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core->FindConfigurationTable(g), nullptr);
  EXPECT_EQ(bs->InstallConfigurationTable(&g, nullptr), EFI_NOT_FOUND);
  // The GUIDs must all differ, or a later install would replace an earlier entry and the final
  // count would fall short of base + 40.
  for (UINT32 i = 0; i < 40; ++i) {  // grows past its first block
    EFI_GUID many = MakeGuid(100 + i);
    ASSERT_EQ(bs->InstallConfigurationTable(&many, &t1), EFI_SUCCESS);
  }
  EXPECT_EQ(core->SystemTable()->NumberOfTableEntries, base + 40);
}

TEST_F(DxeTest, PoolAndPagesFollowTheAllocationRules) {
  struct Case {
    const char* name;
    EFI_MEMORY_TYPE type;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"boot data", EfiBootServicesData, EFI_SUCCESS},
      {"runtime data", EfiRuntimeServicesData, EFI_SUCCESS},
      {"ACPI NVS", EfiACPIMemoryNVS, EFI_SUCCESS},
      {"conventional", EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {"persistent", EfiPersistentMemory, EFI_INVALID_PARAMETER},
  };
  // Pool and page allocation are expected to judge a memory type alike, so one status per case
  // serves both. What was allocated is freed again within the round.
  for (const auto& c : cases) {
    VOID* p = nullptr;
    EXPECT_EQ(bs->AllocatePool(c.type, 100, &p), c.status) << c.name;
    if (!EFI_ERROR(c.status)) {
      EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS) << c.name;
    }
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, c.type, 2, &a), c.status) << c.name;
    if (!EFI_ERROR(c.status)) {
      EXPECT_EQ(bs->FreePages(a, 2), EFI_SUCCESS) << c.name;
    }
  }
  // For AllocateMaxAddress the variable is input and output: it goes in as the highest address the
  // block may touch and comes back as its start. Four pages are 0x4000 bytes, so with a limit of
  // 0x1FFFFFF the start can be 0x1FFC000 at most, which ends exactly at 0x2000000.
  EFI_PHYSICAL_ADDRESS below = 0x1FFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &below), EFI_SUCCESS);
  EXPECT_LE(below + 4 * EFI_PAGE_SIZE, 0x2000000u);
  // An address that did not come from AllocatePool has to be recognised and refused.
  int onStack = 0;
  EXPECT_EQ(bs->FreePool(&onStack), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, ExitBootServicesWantsTheCurrentMapKey) {
  EFI_HANDLE image = nullptr;
  // ExitBootServices wants an image handle besides the map key. The module is loaded only to
  // obtain one and is not started.
  loader.Register("App", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  DxeCore::LoadOptions o;
  o.kind = ImageKind::BootDriver;
  ASSERT_EQ(core->LoadModule("App", o, &image), EFI_SUCCESS);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  // The call with size zero learns how large the buffer must be; the second call fills it and
  // returns the key that belongs to that state of the map.
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version), EFI_SUCCESS);
  EXPECT_EQ(descSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  VOID* p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 16, &p);  // the map changes
  EXPECT_EQ(bs->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
  // The allocation may have split a region and added descriptors, so the buffer gets room for
  // eight more before the map is read again. The new key is valid only as long as nothing else
  // changes the map, hence the exit follows directly.
  map.resize(map.size() + 8 * sizeof(EFI_MEMORY_DESCRIPTOR));
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version), EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(image, key), EFI_SUCCESS);
  // The boot-time pointers in the system table are cleared, so runtime code cannot find them
  // there. The fixture's bs still holds the old address, which is what lets the call further down
  // be attempted.
  EXPECT_EQ(core->SystemTable()->BootServices, nullptr);
  EXPECT_EQ(core->SystemTable()->ConOut, nullptr);
  EXPECT_TRUE(variables.AtRuntime());
  // A boot service called after the transition is a fault of the caller.
  auto outcome = board.RunPhase([&] { bs->AllocatePool(EfiBootServicesData, 16, &p); });
  EXPECT_EQ(outcome.kind, board::PhaseOutcome::Kind::kFault);
  EXPECT_NE(outcome.message.find("after ExitBootServices"), std::string::npos);
}

TEST_F(DxeTest, ConvertPointerOnlyDuringTheChangeAndOnlyForRuntimeMemory) {
  VOID* runtime = nullptr;
  VOID* boot = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 32, &runtime), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &boot), EFI_SUCCESS);
  // ConvertPointer rewrites the pointer it is given, so a copy is passed and the original stays
  // usable for the comparison at the end.
  VOID* copy = runtime;
  EXPECT_EQ(rt->ConvertPointer(0, &copy), EFI_UNSUPPORTED);  // not during boot
  std::vector<std::pair<EFI_STATUS, VOID*>> seen;
  // The notify function is a plain function pointer and cannot capture, so whatever it needs
  // travels through the event context. Both ctx and seen must stay alive until the address change
  // has been made.
  struct Ctx {
    EFI_RUNTIME_SERVICES* rt;
    VOID* runtime;
    VOID* boot;
    std::vector<std::pair<EFI_STATUS, VOID*>>* seen;
  } ctx{rt, runtime, boot, &seen};
  EFI_EVENT e = nullptr;
  bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                  [](EFI_EVENT, VOID* c) {
                    auto* x = static_cast<Ctx*>(c);
                    // Converts a local copy, so ctx keeps the address from before the change. The
                    // status and the resulting pointer are stored as a pair and checked only after
                    // the change is finished.
                    VOID* p = x->runtime;
                    EFI_STATUS s = x->rt->ConvertPointer(0, &p);
                    x->seen->push_back({s, p});
                    p = x->boot;
                    s = x->rt->ConvertPointer(0, &p);
                    x->seen->push_back({s, p});
                    p = nullptr;
                    // Elements of a braced list are evaluated from left to right, so
                    // ConvertPointer has finished with p before p is copied into the pair. The
                    // null pointer is tried twice: with EFI_OPTIONAL_PTR it is accepted, without
                    // the flag it is an invalid parameter.
                    x->seen->push_back({x->rt->ConvertPointer(EFI_OPTIONAL_PTR, &p), p});
                    x->seen->push_back({x->rt->ConvertPointer(0, &p), p});
                  },
                  &ctx, &e);
  ASSERT_EQ(core->ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(core->SetVirtualAddressMapWithOffset(0x10000000000ull), EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, EFI_SUCCESS);
  // The offset is added to the simulated physical address, not to the host pointer the test holds,
  // so the expected value has to go through PointerToPhysical first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[0].second), board.memory().PointerToPhysical(runtime) + 0x10000000000ull);
  // Boot services memory has no place in the runtime mapping, so its pointer cannot be converted.
  EXPECT_EQ(seen[1].first, EFI_NOT_FOUND);
  EXPECT_EQ(seen[2].first, EFI_SUCCESS);
  EXPECT_EQ(seen[3].first, EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, LoadImageRunsOnlyKnownImagesAndShowsTheirBytes) {
  int entries = 0;
  // The entry point checks from inside that the loaded image protocol shows the file's own six
  // bytes. Wrong size or contents give EFI_VOLUME_CORRUPTED, which differs from the EFI_ABORTED
  // passed to Exit, so the status of StartImage tells which path was taken.
  loader.Register("Tool", [&](void* handle, void* st) -> EFI_STATUS {
    ++entries;
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    EFI_GUID g = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    auto* sys = static_cast<EFI_SYSTEM_TABLE*>(st);
    EFI_STATUS s = sys->BootServices->HandleProtocol(handle, &g, reinterpret_cast<VOID**>(&li));
    if (EFI_ERROR(s)) return s;
    if (li->ImageSize != 6 || std::memcmp(li->ImageBase, "$BLOCK", 6) != 0) return EFI_VOLUME_CORRUPTED;
    return sys->BootServices->Exit(handle, EFI_ABORTED, 0, nullptr);
  });
  std::vector<uint8_t> bytes = {'$', 'B', 'L', 'O', 'C', 'K'};
  // Ties the byte sequence to the registered module. LoadImage receives only bytes and has to find
  // the code to run through this link.
  core->RegisterImageBytes("Tool", bytes, ImageKind::Application);
  EFI_HANDLE parent = nullptr;
  loader.Register("Shell", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  DxeCore::LoadOptions po;
  // The parent is loaded but not started. That is enough to serve as parent for LoadImage, and it
  // is why calling Exit on it at the end is refused.
  ASSERT_EQ(core->LoadModule("Shell", po, &parent), EFI_SUCCESS);

  // Differs from the known image in its last byte only, so a match on length or on the beginning
  // would not be enough.
  std::vector<uint8_t> unknown = {'$', 'B', 'L', 'O', 'C', 'X'};
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, unknown.data(), unknown.size(), &image), EFI_LOAD_ERROR);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, bytes.data(), bytes.size(), &image), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_ABORTED);  // through Exit()
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(core->IsImage(image));  // an application leaves after it ran
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->Exit(parent, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);  // not running
}

// LoadImage asks the security architecture protocol about every file before
// it loads anything of it; its refusal leaves no image behind.
struct SecurityCall {
  // A copy of the buffer, so the comparison can be made after LoadImage has returned and does not
  // depend on the buffer's lifetime.
  std::vector<uint8_t> bytes;
  bool hadPath = false;
};
std::vector<SecurityCall> gSecurityCalls;
// The protocol function has no context argument of the test's own, so the prepared answer and the
// recorded calls pass through globals. The test sets both again before each load.
EFI_STATUS gSecurityAnswer = EFI_SUCCESS;
EFI_STATUS EFIAPI RecordingFileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* file,
                                              VOID* buffer, UINTN size, BOOLEAN) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  gSecurityCalls.push_back({b != nullptr ? std::vector<uint8_t>(b, b + size) : std::vector<uint8_t>{}, file != nullptr});
  return gSecurityAnswer;
}

TEST_F(DxeTest, LoadImageAsksTheSecurityLayerFirst) {
  gSecurityCalls.clear();
  loader.Register("Tool", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  loader.Register("Shell", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  const std::vector<uint8_t> bytes = {'T', 'O', 'O', 'L'};
  core->RegisterImageBytes("Tool", bytes, ImageKind::Application);
  EFI_HANDLE parent = nullptr;
  ASSERT_EQ(core->LoadModule("Shell", DxeCore::LoadOptions{}, &parent), EFI_SUCCESS);
  // Static, so the interface stays valid even if an ASSERT leaves the test before the uninstall at
  // the end.
  static EFI_SECURITY2_ARCH_PROTOCOL security{RecordingFileAuthentication};
  EFI_GUID guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, &security), EFI_SUCCESS);
  struct Case {
    const char* name;
    EFI_STATUS answer;
    EFI_STATUS status;
  };
  // Two refusals are passed on unchanged. An answer that is neither of them, such as a device
  // error, must still block the image and is reported as a security violation.
  const Case cases[] = {
      {"accepted", EFI_SUCCESS, EFI_SUCCESS},
      {"security violation", EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {"access denied", EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"other refusal counts as a violation", EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSecurityAnswer = c.answer;
    gSecurityCalls.clear();
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, const_cast<uint8_t*>(bytes.data()), bytes.size(), &image), c.status);
    // Exactly one query per load is expected, with the complete file contents. No device path was
    // given to LoadImage, so none may reach the security layer.
    ASSERT_EQ(gSecurityCalls.size(), 1u);
    EXPECT_EQ(gSecurityCalls[0].bytes, bytes);
    EXPECT_FALSE(gSecurityCalls[0].hadPath);
    // UEFI allows an image handle to be returned along with a security violation; here a refusal
    // of either kind has to leave the handle null.
    EXPECT_EQ(image != nullptr, c.status == EFI_SUCCESS);
    if (image != nullptr) {
      EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
    }
  }
  // Unknown bytes are judged too (the layer sees every file), then refused
  // as no image of this board.
  gSecurityAnswer = EFI_SUCCESS;
  gSecurityCalls.clear();
  std::vector<uint8_t> unknown = {'?'};
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, unknown.data(), unknown.size(), &image), EFI_LOAD_ERROR);
  EXPECT_EQ(gSecurityCalls.size(), 1u);
  bs->UninstallProtocolInterface(h, &guid, &security);
}

TEST_F(DxeTest, DriversStayUntilTheirUnloadFunctionAgrees) {
  static int unloads = 0;
  // The entry and unload lambdas capture nothing, so the counter is static. It keeps its value if
  // the test runs again in the same process, hence the explicit reset.
  unloads = 0;
  loader.Register("Driver", [](void* handle, void* st) -> EFI_STATUS {
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    EFI_GUID g = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    static_cast<EFI_SYSTEM_TABLE*>(st)->BootServices->HandleProtocol(handle, &g, reinterpret_cast<VOID**>(&li));
    // The first request raises the counter to 1 and is refused, the second raises it to 2 and is
    // granted. One driver thus shows both outcomes.
    li->Unload = [](EFI_HANDLE) -> EFI_STATUS { return ++unloads == 1 ? EFI_ACCESS_DENIED : EFI_SUCCESS; };
    return EFI_SUCCESS;
  });
  loader.Register("Plain", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  EFI_HANDLE d = nullptr, p = nullptr;
  DxeCore::LoadOptions o;
  ASSERT_EQ(core->LoadModule("Driver", o, &d), EFI_SUCCESS);
  ASSERT_EQ(core->StartImage(d), EFI_SUCCESS);
  ASSERT_EQ(core->LoadModule("Plain", o, &p), EFI_SUCCESS);
  ASSERT_EQ(core->StartImage(p), EFI_SUCCESS);
  // This driver set no unload function, so once started it cannot be removed.
  EXPECT_EQ(bs->UnloadImage(p), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->UnloadImage(d), EFI_ACCESS_DENIED);
  EXPECT_TRUE(core->IsImage(d));
  EXPECT_EQ(bs->UnloadImage(d), EFI_SUCCESS);
  EXPECT_FALSE(core->IsImage(d));
}

TEST_F(DxeTest, CalculateCrc32MatchesTheStandardCheckValue) {
  UINT32 crc = 0;
  char text[] = "123456789";
  // The length 9 leaves out the terminating zero of the array. 0xCBF43926 is the well-known CRC-32
  // result for these nine digits.
  ASSERT_EQ(bs->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, TimeServicesUseTheRealTimeClock) {
  auto p = Dxe();
  // The clock callbacks must be in the parameters when the core is built, so the fixture's core is
  // given up and a new one made. The bs member still points into the old one and must not be used
  // in this test; rt is fetched again below.
  core.reset();
  p.getTime = [this](EFI_TIME* t) {
    auto now = board.cmos().Now();
    // Clears the fields that are not filled in, minutes and seconds among them. The comparison
    // below therefore looks only at the date.
    std::memset(t, 0, sizeof *t);
    t->Year = static_cast<UINT16>(now.year);
    t->Month = static_cast<UINT8>(now.month);
    t->Day = static_cast<UINT8>(now.day);
    t->Hour = static_cast<UINT8>(now.hour);
    return true;
  };
  p.setTime = [this](const EFI_TIME& t) {
    board.cmos().SetTime(board::RtcToEpoch({t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second}));
    return true;
  };
  core = std::make_unique<DxeCore>(p);
  rt = core->RuntimeServices();
  EFI_TIME t{};
  t.Year = 2030;
  t.Month = 2;
  t.Day = 28;
  t.Hour = 13;
  // This special value lies outside the ordinary range of -1440 to 1440 minutes but is valid,
  // while 1441 in the table below is not.
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  ASSERT_EQ(rt->SetTime(&t), EFI_SUCCESS);
  EFI_TIME read{};
  ASSERT_EQ(rt->GetTime(&read, nullptr), EFI_SUCCESS);
  EXPECT_EQ(read.Year, 2030);
  EXPECT_EQ(read.Month, 2);
  EXPECT_EQ(read.Day, 28);
  struct Bad {
    const char* name;
    void (*spoil)(EFI_TIME&);
  };
  // Each entry spoils a valid time just past a limit: 2031 is no leap year, hours end at 23, UEFI
  // years begin at 1900, and nanoseconds end at 999,999,999.
  const Bad bad[] = {
      {"February 29 of a common year", [](EFI_TIME& x) { x.Year = 2031; x.Month = 2; x.Day = 29; }},
      {"month 13", [](EFI_TIME& x) { x.Month = 13; }},
      {"hour 24", [](EFI_TIME& x) { x.Hour = 24; }},
      {"year 1899", [](EFI_TIME& x) { x.Year = 1899; }},
      {"time zone", [](EFI_TIME& x) { x.TimeZone = 1441; }},
      {"nanoseconds", [](EFI_TIME& x) { x.Nanosecond = 1000000000; }},
  };
  for (const auto& b : bad) {
    // A new copy for each case, so that only one fault is present at a time and the refusal can be
    // put down to it.
    EFI_TIME x = t;
    b.spoil(x);
    EXPECT_EQ(rt->SetTime(&x), EFI_INVALID_PARAMETER) << b.name;
  }
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DxeTest, VariablesThroughRuntimeServicesFollowTheRuntimeView) {
  EFI_GUID vendor = MakeGuid(80);
  UINT8 v = 5;
  // The two variables differ only in the runtime attribute, so the different answers after the
  // exit can come from nothing else.
  ASSERT_EQ(rt->SetVariable((CHAR16*)u"BootOnly", &vendor, kVarBootService | kVarNonVolatile, 1, &v), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable((CHAR16*)u"Both", &vendor, kVarBootService | kVarRuntime | kVarNonVolatile, 1, &v), EFI_SUCCESS);
  ASSERT_EQ(core->ExitBootServicesNow(), EFI_SUCCESS);
  UINTN size = 1;
  EXPECT_EQ(rt->GetVariable((CHAR16*)u"BootOnly", &vendor, nullptr, &size, &v), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable((CHAR16*)u"Both", &vendor, nullptr, &size, &v), EFI_SUCCESS);
  UINT64 max = 0, remaining = 0, maxVar = 0;
  EXPECT_EQ(rt->QueryVariableInfo(kVarBootService | kVarRuntime | kVarNonVolatile, &max, &remaining, &maxVar), EFI_SUCCESS);
  // Without the runtime attribute the query concerns storage that is not visible after the exit,
  // so it is refused and not answered with zeros.
  EXPECT_EQ(rt->QueryVariableInfo(kVarBootService | kVarNonVolatile, &max, &remaining, &maxVar), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace cores::test

namespace cores::test {
namespace {

// A bus driver: takes protocol A of a controller and makes one child with B.
struct BusDriver {
  // The binding functions receive no context of their own, so the driver's state is static. The
  // test has to set bs before the first connect and clear the log, which would otherwise keep
  // entries from an earlier run.
  static inline EFI_BOOT_SERVICES* bs = nullptr;
  static inline EFI_GUID a = MakeGuid(300), b = MakeGuid(301);
  static inline int childIface = 0;
  static inline EFI_HANDLE child = nullptr;
  static inline std::vector<std::string> log;
  // Probes by opening the protocol exactly as Start will. It must be closed again, or the driver's
  // own claim would still be in place when Start runs. If the controller is already managed, the
  // open fails here and the driver is not offered for it.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* iface = nullptr;
    EFI_STATUS s = bs->OpenProtocol(controller, &a, &iface, self->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    bs->CloseProtocol(controller, &a, self->DriverBindingHandle, controller);
    return EFI_SUCCESS;
  }
  // Leaves the protocol open BY_DRIVER, which marks the controller as managed until Stop closes
  // it.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* iface = nullptr;
    EFI_STATUS s = bs->OpenProtocol(controller, &a, &iface, self->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    child = nullptr;
    bs->InstallProtocolInterface(&child, &b, EFI_NATIVE_INTERFACE, &childIface);
    // Records the child as a user of the controller's protocol. The child must already exist,
    // since its handle is the argument. This entry is how a disconnect learns which children to
    // pass to Stop.
    bs->OpenProtocol(controller, &a, &iface, self->DriverBindingHandle, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    log.push_back("start");
    return EFI_SUCCESS;
  }
  // A bus driver is stopped in two calls: first with its children, which are taken down, then with
  // a count of zero, which releases the controller itself. The early return keeps the two stages
  // apart.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, UINTN n, EFI_HANDLE* kids) {
    if (n != 0) {
      for (UINTN i = 0; i < n; ++i) {
        // The child's entry on the controller is closed while the handle still exists; removing
        // its only protocol on the next line makes the handle disappear.
        bs->CloseProtocol(controller, &a, self->DriverBindingHandle, kids[i]);
        bs->UninstallProtocolInterface(kids[i], &b, &childIface);
      }
      log.push_back("stop children " + std::to_string(n));
      return EFI_SUCCESS;
    }
    bs->CloseProtocol(controller, &a, self->DriverBindingHandle, controller);
    log.push_back("stop");
    return EFI_SUCCESS;
  }
};

TEST_F(DxeTest, ConnectAndDisconnectFollowTheDriverBindings) {
  BusDriver::bs = bs;
  BusDriver::log.clear();
  EFI_DRIVER_BINDING_PROTOCOL binding{BusDriver::Supported, BusDriver::Start, BusDriver::Stop, 0x10, nullptr, nullptr};
  EFI_GUID bindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
  // The handle field starts as null and is passed by address, so the install creates a handle and
  // stores it in the binding. Supported and Start then use it as their agent handle, which is why
  // this comes before any connect.
  ASSERT_EQ(bs->InstallProtocolInterface(&binding.DriverBindingHandle, &bindingGuid, EFI_NATIVE_INTERFACE, &binding), EFI_SUCCESS);
  binding.ImageHandle = binding.DriverBindingHandle;
  int controllerIface = 0;
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&controller, &BusDriver::a, EFI_NATIVE_INTERFACE, &controllerIface), EFI_SUCCESS);
  // Recursion also offers the new child to the driver, but the child carries only protocol B, so
  // Supported refuses it and the log gets a single "start".
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);  // already managed
  ASSERT_TRUE(core->Handles().IsHandle(BusDriver::child));
  // Taking the protocol away stops the driver first, children before the bus.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &BusDriver::a, &controllerIface), EFI_SUCCESS);
  // The log proves the order: one child stopped first, then the controller. Only after the driver
  // has let go can the protocol be removed successfully.
  EXPECT_EQ(BusDriver::log, (std::vector<std::string>{"start", "stop children 1", "stop"}));
  // The static child member still holds the old value, so the handle database has to be asked
  // whether that handle exists.
  EXPECT_FALSE(core->Handles().IsHandle(BusDriver::child));
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace cores::test
