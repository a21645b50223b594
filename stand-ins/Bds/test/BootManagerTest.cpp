// The boot manager on a booted board, per variant: the checkpoints come in
// order around the ready-to-boot and exit-boot-services groups, each with its
// data installed; the second variant's handler lists run priority by
// priority (16, 9, 8, 7, 6) in DXE and in SMM, a handler registered while
// its priority runs included; hot keys are offered only with their protocol
// and a key setting, and a scripted key calls the action; the boot attempt
// runs under the watchdog (an expiry resets the board, a failed attempt
// disarms it); boot options come from "BootOrder"/"BootNext" and the
// boot-order rules, malformed options are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <Guid/GlobalVariable.h>

#include <cstring>
#include <string>
#include <vector>

#include "BootManagerStandIn.h"
#include "PlatformPcds.h"
#include "cores/CoreGuids.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"

namespace {

using standin::BootManagerStandIn;
using standin::BootMedium;

// These GUIDs are writable globals because the UEFI calls take non-const EFI_GUID pointers, and
// RegisterNotifies passes their addresses on as event contexts that are read during the boot.
EFI_GUID kReadyToBootBefore = BDS_CP_READY_TO_BOOT_BEFORE_GUID;
EFI_GUID kExitBootServicesBefore = BDS_CP_EXIT_BOOT_SERVICES_BEFORE_GUID;
EFI_GUID kEndOfBdsBootSelection = BDS_CP_END_OF_BDS_BOOT_SELECTION_GUID;
EFI_GUID kBiosProtect = BIOS_PROTECT_CHECKPOINT_GUID;
EFI_GUID kCpHandlerList = CP_HANDLER_LIST_PROTOCOL_GUID;
EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;

// What the firmware's handlers saw, in order.
std::vector<std::string> g_seen;

// Compares the raw bytes of the GUID. An unknown checkpoint becomes "?", which then shows up in
// g_seen and fails the comparison with the expected list.
std::string Name(const EFI_GUID& g) {
  if (std::memcmp(&g, &kReadyToBootBefore, sizeof g) == 0) return "ReadyToBootBefore";
  if (std::memcmp(&g, &kExitBootServicesBefore, sizeof g) == 0) return "ExitBootServicesBefore";
  if (std::memcmp(&g, &kEndOfBdsBootSelection, sizeof g) == 0) return "EndOfBdsBootSelection";
  if (std::memcmp(&g, &kBiosProtect, sizeof g) == 0) return "BiosProtect";
  return "?";
}

// A handler reads the checkpoint's data as a protocol, as the firmware's do.
std::string DataNote(const EFI_GUID& checkpoint, bool smm) {
  // Looks in the handle database the handler runs against, SMM or DXE, because a checkpoint's data
  // is installed separately in each. It must be called while the checkpoint is running.
  void* iface = nullptr;
  EFI_STATUS s = smm ? cores::SmmCore::Active()->Handles().LocateProtocol(&checkpoint, nullptr, &iface)
                     : cores::DxeCore::Active()->BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&checkpoint), nullptr,
                                                                                &iface);
  // A checkpoint without data leaves a visible mark in the note, so the comparison of g_seen fails
  // instead of the gap going unnoticed.
  if (EFI_ERROR(s) || iface == nullptr) return " no data";
  const auto* data = static_cast<const BDS_CP_DATA*>(iface);
  // 0xFFFF stands for no boot option and adds nothing to the note. Option 0 is a real option and
  // gives " option 0", so the number must not be tested as a truth value.
  return data->BootOptionNumber == 0xFFFF ? "" : " option " + std::to_string(data->BootOptionNumber);
}

// ---- first variant: protocol-notify events on the checkpoint GUIDs ----
VOID EFIAPI NotifyCheckpoint(EFI_EVENT, VOID* context) {
  // The context is the checkpoint's own GUID, which is how a single function serves all four
  // events. It runs from a DXE event, so the data is looked up in the DXE database.
  const auto* g = static_cast<const EFI_GUID*>(context);
  g_seen.push_back("cp " + Name(*g) + DataNote(*g, false));
}
// The context is the text to record. The events are created with string literals, so it must only
// be read.
VOID EFIAPI NotifyGroup(EFI_EVENT, VOID* context) { g_seen.push_back(static_cast<const char*>(context)); }

// Gives each checkpoint GUID an event of its own, signaled when a protocol with that GUID is
// installed. The order of the array does not decide the order in g_seen; the order of the installs
// during the boot does.
void RegisterNotifies(cores::BootContext& ctx) {
  static EFI_GUID* checkpoints[] = {&kBiosProtect, &kEndOfBdsBootSelection, &kReadyToBootBefore, &kExitBootServicesBefore};
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  for (EFI_GUID* g : checkpoints) {
    EFI_EVENT e = nullptr;
    void* registration = nullptr;
    // An ASSERT in a helper returns from the helper only, so after a failure here the test goes on
    // and fails at the later comparison of g_seen.
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCheckpoint, g, &e), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(g, e, &registration), EFI_SUCCESS);
  }
}

// Records the event groups in the same g_seen list as the checkpoints, so one comparison proves
// how the two interleave.
void RegisterGroups(cores::BootContext& ctx) {
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  EFI_EVENT e = nullptr;
  static EFI_GUID readyToBoot = cores::kReadyToBootGroup;
  static EFI_GUID legacyBoot = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyGroup, const_cast<char*>("group ReadyToBoot"), &readyToBoot, &e);
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyGroup, const_cast<char*>("group LegacyBoot"), &legacyBoot, &e);
  // Exit of boot services is asked for by event type, while the two groups above are asked for by
  // GUID. All three end in NotifyGroup and differ only in their text.
  bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, NotifyGroup, const_cast<char*>("ExitBootServices"), &e);
}

// ---- second variant: "VPCH" records, as the registration library keeps them ----
struct PriorityLists {
  // Head of a circular list of checkpoint records. The records link back to this address, so the
  // object must not be copied or moved once something is linked.
  LIST_ENTRY head;
  // The vectors own the records and the lists only link them. Holding them by unique_ptr keeps
  // each record's address stable when a vector grows, which the links and the event contexts
  // depend on.
  std::vector<std::unique_ptr<BDS_CP_CHECKPOINT_RECORD>> checkpoints;
  std::vector<std::unique_ptr<BDS_CP_PRIORITY_HANDLER_RECORD>> handlers;
  bool smm = false;

  // A head that points at itself is the empty list; null links would break both Append and any
  // walk.
  PriorityLists() { head.ForwardLink = head.BackLink = &head; }
  // Inserts before the head, which in a circular list is the tail, so a walk meets entries in the
  // order they were added.
  static void Append(LIST_ENTRY* list, LIST_ENTRY* link) {
    link->ForwardLink = list;
    // The old tail must be read before the last line replaces list->BackLink, or the new entry
    // would link back to itself and the earlier entries would be cut off.
    link->BackLink = list->BackLink;
    list->BackLink->ForwardLink = link;
    list->BackLink = link;
  }
  // Turns a priority into its slot in the per-priority list arrays. A value that is not in
  // BDS_CP_PRIORITIES falls into slot 0, so callers pass only listed priorities.
  static size_t Index(UINT32 tpl) {
    const UINT32 p[] = BDS_CP_PRIORITIES;
    for (size_t i = 0; i < BDS_CP_PRIORITY_COUNT; ++i) {
      if (p[i] == tpl) return i;
    }
    return 0;
  }
  // Finds the record of a checkpoint or makes one, so each GUID has at most one record and all its
  // handlers hang on the same lists.
  BDS_CP_CHECKPOINT_RECORD* Checkpoint(const EFI_GUID& g) {
    for (auto& c : checkpoints) {
      if (std::memcmp(&c->Checkpoint, &g, sizeof g) == 0) return c.get();
    }
    auto c = std::make_unique<BDS_CP_CHECKPOINT_RECORD>();
    // Clears the whole record first, which puts CurrentTpl and TriggerCount at 0. It has to come
    // before the signature and the lists are set, since it would wipe them.
    std::memset(c.get(), 0, sizeof *c);
    c->Signature = BDS_CP_CHECKPOINT_SIGNATURE;
    // A zeroed LIST_ENTRY is not an empty list, so each handler and pending list is pointed at
    // itself before anything can be appended or walked.
    for (auto& l : c->HandlerList) l.ForwardLink = l.BackLink = &l;
    for (auto& l : c->PendingList) l.ForwardLink = l.BackLink = &l;
    c->Checkpoint = g;
    // The link may be made before the unique_ptr moves into the vector, because the move changes
    // the owner and not the record's address.
    Append(&head, &c->Link);
    checkpoints.push_back(std::move(c));
    return checkpoints.back().get();
  }
  // Adds a handler to its checkpoint's list for that priority. The returned pointer is borrowed:
  // the handlers vector keeps ownership.
  BDS_CP_PRIORITY_HANDLER_RECORD* Register(const EFI_GUID& g, UINT32 tpl, EFI_EVENT_NOTIFY fn, const char* name) {
    BDS_CP_CHECKPOINT_RECORD* c = Checkpoint(g);
    auto h = std::make_unique<BDS_CP_PRIORITY_HANDLER_RECORD>();
    std::memset(h.get(), 0, sizeof *h);
    h->Signature = BDS_CP_PRIORITY_SIGNATURE;
    h->Checkpoint = g;
    h->Tpl = tpl;
    h->Handler = fn;
    h->HandlerName = name;
    const size_t index = Index(tpl);
    Append(&c->HandlerList[index], &h->Link);
    // CurrentTpl is nonzero only while the checkpoint is being dispatched. As priorities run
    // downwards, a new handler is also queued as pending if its turn is now or still ahead: at 16,
    // registering at 7 passes 16 >= 7. While 7 runs, one for 16 fails 7 >= 16 and joins only the
    // regular list.
    if (c->CurrentTpl != 0 && c->CurrentTpl >= tpl) Append(&c->PendingList[index], &h->PendingLink);
    handlers.push_back(std::move(h));
    return handlers.back().get();
  }
};

// Borrowed pointers to lists that live in the running test's body. A handler uses the DXE one to
// register another handler in the middle of a dispatch.
PriorityLists* g_dxeLists = nullptr;
PriorityLists* g_smmLists = nullptr;

// Shared by all priority handlers of both databases; the record in the context tells them apart.
// DXE handlers arrive with an event and SMM handlers with a null one, and that is what selects the
// prefix and the database.
VOID EFIAPI PriorityHandler(EFI_EVENT event, VOID* context) {
  auto* rec = static_cast<BDS_CP_PRIORITY_HANDLER_RECORD*>(context);
  const bool smm = event == nullptr;
  g_seen.push_back(std::string(smm ? "smm " : "dxe ") + Name(rec->Checkpoint) + " " + std::to_string(rec->Tpl) + " " +
                   rec->HandlerName + DataNote(rec->Checkpoint, smm));
  if (!smm) {
    // The handler runs at its priority and owns its event.
    EXPECT_EQ(cores::DxeCore::Active()->CurrentTpl(), rec->Tpl);
    // Closing the event here, from inside its own notification, is part of what is tested: the
    // call has to succeed for the handler to count as its owner.
    EXPECT_EQ(cores::DxeCore::Active()->BootServices()->CloseEvent(event), EFI_SUCCESS);
  }
  // The first priority-16 handler of ReadyToBootBefore registers a late one
  // at 7: the running dispatch picks it up.
  if (!smm && rec->Tpl == 16 && Name(rec->Checkpoint) == "ReadyToBootBefore" && std::string(rec->HandlerName) == "a") {
    g_dxeLists->Register(rec->Checkpoint, 7, PriorityHandler, "late");
  }
}

// Publishes the list heads as protocols, one per database, and then fills the lists. Installing
// first is fine because the protocol is the head itself, so later additions are reachable through
// it. Both lists must outlive the boot.
void RegisterPriorityHandlers(cores::BootContext& ctx, PriorityLists& dxe, PriorityLists& smm) {
  g_dxeLists = &dxe;
  g_smmLists = &smm;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(ctx.dxe->Handles().Install(&h, &kCpHandlerList, &dxe.head), EFI_SUCCESS);
  EFI_HANDLE s = nullptr;
  ASSERT_EQ(ctx.smm->Handles().Install(&s, &kCpHandlerList, &smm.head), EFI_SUCCESS);
  // Registration order differs from walking order.
  for (UINT32 tpl : {6u, 7u, 8u, 9u, 16u}) dxe.Register(kReadyToBootBefore, tpl, PriorityHandler, "a");
  // A second handler at 16 shows that handlers of equal priority run in the order they were
  // registered, "a" before "b".
  dxe.Register(kReadyToBootBefore, 16, PriorityHandler, "b");
  dxe.Register(kExitBootServicesBefore, 7, PriorityHandler, "a");
  dxe.Register(kEndOfBdsBootSelection, 9, PriorityHandler, "a");
  // Registered low before high, so the expected "smm ... 16" ahead of "smm ... 8" can come only
  // from the walk by priority.
  smm.Register(kReadyToBootBefore, 8, PriorityHandler, "a");
  smm.Register(kReadyToBootBefore, 16, PriorityHandler, "a");
}

// One board with its boot manager, reused over several Boot calls, so variables written in one
// boot are found by the next. The members are initialized in declaration order, and runner needs
// board and loader to exist before it.
struct BdsBoard {
  explicit BdsBoard(int variant)
      : board({.variant = variant}), loader(cores::DefaultImageRoot(), board.host_bridge()), runner(board, loader) {
    runner.UseBootManager(&bds);
    // g_seen is shared by all tests of the program, so entries left by an earlier one are dropped
    // here.
    g_seen.clear();
  }
  // Runs up to maxBoots boots and returns their records. With the default of 1, a reset ends the
  // run instead of starting another boot; tests that follow a reset pass a higher limit.
  std::vector<cores::BootRecord> Boot(std::function<void(cores::BootContext&)> setup, int maxBoots = 1,
                                      std::vector<cores::PcdDefault> pcds = {}) {
    cores::BootPlan plan;
    plan.source = cores::ModuleSource::List;
    plan.pcds = std::move(pcds);
    // Runs in each boot after DXE, before the boot manager selects an option, so whatever setup
    // installs is there in time and is installed afresh after a reset. A null setup is allowed and
    // leaves only the group events.
    plan.afterDxe = [setup](cores::BootContext& ctx) {
      RegisterGroups(ctx);
      if (setup) setup(ctx);
    };
    return runner.Run(plan, maxBoots);
  }
  // Reads a global variable from outside a boot. Any error gives nullopt, which covers a missing
  // variable as well as one larger than the 4096-byte buffer.
  std::optional<std::vector<uint8_t>> Variable(const std::u16string& name) {
    std::vector<uint8_t> data(4096);
    UINTN size = data.size();
    UINT32 attributes = 0;
    if (EFI_ERROR(runner.VariableService().GetVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &kGlobal,
                                                       &attributes, &size, data.data()))) {
      return std::nullopt;
    }
    // GetVariable has put the real length into size; cutting the buffer to it lets tests compare
    // whole values.
    data.resize(size);
    return data;
  }
  board::Board board;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  BootManagerStandIn bds;
};

std::string VariantName(const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); }

// The parameter is the board variant, 1 or 2, which decides how the handlers of a checkpoint are
// reached.
class BootManager : public ::testing::TestWithParam<int> {};

TEST_P(BootManager, CheckpointsComeInOrderAroundTheGroupsWithTheirData) {
  BdsBoard b(GetParam());
  PriorityLists dxe, smm;
  const auto boots = b.Boot([&](cores::BootContext& ctx) {
    if (GetParam() == 1) {
      RegisterNotifies(ctx);
    } else {
      RegisterPriorityHandlers(ctx, dxe, smm);
    }
  });
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  EXPECT_TRUE(boots[0].faults.empty());
  std::vector<std::string> expected;
  if (GetParam() == 1) {
    // BiosProtect and EndOfBdsBootSelection come before an option is chosen, so their data carries
    // 0xFFFF and no option note. The later ones name option 0, the first in the boot order.
    expected = {"cp BiosProtect",
                "cp EndOfBdsBootSelection",
                "cp ReadyToBootBefore option 0",
                "group ReadyToBoot",
                "cp ExitBootServicesBefore option 0",
                "ExitBootServices"};
  } else {
    // No BiosProtect entry here, because no handler is registered for it on this variant; its
    // place is checked through the log below. All DXE handlers of ReadyToBootBefore come before
    // the SMM ones, and both before the group.
    expected = {"dxe EndOfBdsBootSelection 9 a",
                "dxe ReadyToBootBefore 16 a option 0",
                "dxe ReadyToBootBefore 16 b option 0",
                "dxe ReadyToBootBefore 9 a option 0",
                "dxe ReadyToBootBefore 8 a option 0",
                "dxe ReadyToBootBefore 7 a option 0",
                "dxe ReadyToBootBefore 7 late option 0",
                "dxe ReadyToBootBefore 6 a option 0",
                "smm ReadyToBootBefore 16 a option 0",
                "smm ReadyToBootBefore 8 a option 0",
                "group ReadyToBoot",
                "dxe ExitBootServicesBefore 7 a option 0",
                "ExitBootServices"};
    for (auto& c : dxe.checkpoints) {
      // Each checkpoint is dispatched once per boot, and CurrentTpl is back at 0 afterwards. A
      // leftover value would make a later Register queue its handler as pending with no dispatch
      // running.
      EXPECT_EQ(c->TriggerCount, 1u) << Name(c->Checkpoint);
      EXPECT_EQ(c->CurrentTpl, 0u) << Name(c->Checkpoint);
    }
    // Only ReadyToBootBefore has handlers in SMM, so the front record is the only one.
    EXPECT_EQ(smm.checkpoints.front()->TriggerCount, 1u);
  }
  EXPECT_EQ(g_seen, expected);
  const auto& log = b.bds.Runs().at(0).log;
  const std::vector<std::string> stages(log.begin(), log.end());
  // Gives the position of a stage's first entry. A stage that is not in the log gives the log's
  // length, which is greater than every real position.
  auto at = [&](const std::string& s) { return std::find(stages.begin(), stages.end(), s) - stages.begin(); };
  EXPECT_LT(at("end of DXE"), at("checkpoint BiosProtect"));
  EXPECT_LT(at("checkpoint EndOfBdsBootSelection"), at("watchdog 300"));
  EXPECT_LT(at("watchdog 300"), at("checkpoint ReadyToBootBefore"));
  EXPECT_LT(at("checkpoint ReadyToBootBefore"), at("group ReadyToBoot"));
  EXPECT_LT(at("group ReadyToBoot"), at("checkpoint ExitBootServicesBefore"));
  EXPECT_LT(at("checkpoint ExitBootServicesBefore"), at("ExitBootServices"));
  EXPECT_TRUE(b.bds.Runs().at(0).problems.empty());
}

TEST_P(BootManager, FirstBootMakesTheOptionsAndBootNextIsUsedOnce) {
  BdsBoard b(GetParam());
  b.Boot(nullptr);
  const auto order = b.Variable(u"BootOrder");
  ASSERT_TRUE(order.has_value());
  // The value is a list of little-endian 16-bit option numbers: 0, 0 is option 0 and 1, 0 is
  // option 1.
  EXPECT_EQ(*order, (std::vector<uint8_t>{0, 0, 1, 0}));
  const auto usb = b.Variable(u"Boot0001");
  ASSERT_TRUE(usb.has_value());
  const auto decoded = standin::DecodeLoadOption(usb->data(), usb->size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->description, u"UEFI USB Stick");
  EXPECT_EQ(decoded->devicePath, standin::BootMediumDevicePath(BootMedium::UsbStick));
  EXPECT_EQ(b.bds.Runs().at(0).booted, 0);

  // BootNext names the stick: it boots once, and the variable is gone.
  const uint16_t next = 1;
  // Written between two boots through the runner's variable service and marked non-volatile, so
  // the next boot finds it.
  b.runner.VariableService().SetVariable(u"BootNext", &kGlobal,
                                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS,
                                         sizeof next, const_cast<uint16_t*>(&next));
  b.Boot(nullptr);
  // Runs() grows by one entry with each boot, so index 1 is the second boot of this board and
  // index 2 the third.
  EXPECT_EQ(b.bds.Runs().at(1).booted, 1);
  EXPECT_FALSE(b.Variable(u"BootNext").has_value());
  b.Boot(nullptr);
  EXPECT_EQ(b.bds.Runs().at(2).booted, 0);
}

// ---- boot-order rules: reverse the list ----
EFI_STATUS EFIAPI ReverseOptions(LIST_ENTRY** list, UINTN* count) {
  LIST_ENTRY* head = *list;
  // The links are collected before anything is relinked, because Append overwrites the ForwardLink
  // that the loop above follows.
  std::vector<LIST_ENTRY*> links;
  for (LIST_ENTRY* l = head->ForwardLink; l != head; l = l->ForwardLink) links.push_back(l);
  // Only the head is reset. The stale links in the entries do not matter, since Append rewrites
  // both links of each. Options 0, 1 are appended from the back and end up as 1, 0.
  head->ForwardLink = head->BackLink = head;
  for (auto it = links.rbegin(); it != links.rend(); ++it) PriorityLists::Append(head, *it);
  *count = links.size();
  return EFI_SUCCESS;
}

TEST_P(BootManager, BootOrderRulesReorderTheRecordsAndTheVariable) {
  BdsBoard b(GetParam());
  // Static because it is installed by address and has to stay valid for as long as a handle
  // database refers to it.
  static BOOT_ORDER_RULE_PROTOCOL rules = {ReverseOptions, nullptr};
  b.Boot([](cores::BootContext& ctx) {
    EFI_GUID g = BOOT_ORDER_RULE_PROTOCOL_GUID;
    EFI_HANDLE h = nullptr;
    ctx.dxe->Handles().Install(&h, &g, &rules);
  });
  EXPECT_EQ(b.bds.Runs().at(0).bootOrder, (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(b.bds.Runs().at(0).booted, 1);
  // The new order 1, 0 as little-endian 16-bit numbers, which shows that the sorted list was
  // written back and not just used for this boot.
  EXPECT_EQ(*b.Variable(u"BootOrder"), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_P(BootManager, FailedAttemptDisarmsTheWatchdogAndTheNextOptionBoots) {
  BdsBoard b(GetParam());
  std::vector<uint16_t> tried;
  // Added after the two default options, so it becomes option 2 and is tried last.
  b.bds.Config().defaultOptions.push_back({u"Legacy disk", BootMedium::LegacyDisk});
  b.bds.Config().loader = [&](cores::BdsContext& ctx, uint16_t option, const standin::LoadOption&) {
    tried.push_back(option);
    // Each attempt takes 200 s: two under one watchdog would expire it.
    ctx.dxe->BootServices()->Stall(200ull * 1000 * 1000);
    // Options 0 and 1 fail after 200 s each and option 2 starts at 400 s. With the 300 s watchdog
    // still armed from an earlier attempt, the board would reset before this point.
    return option == 2;
  };
  const auto boots = b.Boot(nullptr);
  ASSERT_EQ(boots.size(), 1u);
  // A watchdog expiry would end the single allowed boot in a reset, so a completed outcome proves
  // that each failed attempt disarmed it.
  EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  EXPECT_EQ(tried, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(b.bds.Runs().at(0).booted, 2);
  // The legacy option signals its group.
  EXPECT_NE(std::find(g_seen.begin(), g_seen.end(), "group LegacyBoot"), g_seen.end());
}

// A host folder standing for a boot medium, removed at the end of the test.
struct MediumFolder {
  // The process id in the name keeps test programs that run side by side apart. Clearing the
  // folder first removes what an aborted run with the same id may have left.
  explicit MediumFolder(const std::string& name)
      : root(std::filesystem::temp_directory_path() /
             ("bds-medium-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "EFI" / "BOOT");
  }
  ~MediumFolder() { std::filesystem::remove_all(root); }
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before the boot reads it. Binary mode keeps the bytes exact, which matters because they
  // are compared with osLoaderImage.
  void Put(const std::vector<uint8_t>& bytes) const {
    std::ofstream(root / "EFI" / "BOOT" / "BOOTX64.EFI", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path root;
};

TEST_P(BootManager, AttemptLoadsTheOptionsFileFromItsMedium) {
  BdsBoard b(GetParam());
  const std::vector<uint8_t> osLoader = {'M', 'Z', 'O', 'S', ' ', 'l', 'o', 'a', 'd', 'e', 'r'};
  MediumFolder esp("esp"), usb("usb");
  esp.Put({'M', 'Z', 's', 't', 'r', 'a', 'y'});  // a file the board cannot run
  usb.Put(osLoader);
  b.bds.Config().media = {{BootMedium::EspSata, esp.root}, {BootMedium::UsbStick, usb.root}};
  // Only a file with these bytes counts as the OS loader, so the ESP's "MZstray" is refused
  // although it begins with MZ too.
  b.bds.Config().osLoaderImage = osLoader;
  std::vector<uint16_t> started;
  // With media configured this runs only when a loaded image is started, so started lists the
  // options that got past loading.
  b.bds.Config().loader = [&](cores::BdsContext&, uint16_t option, const standin::LoadOption&) {
    started.push_back(option);
    return true;
  };
  const auto boots = b.Boot(nullptr);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  // The stray file on the ESP does not load; the stick's loader runs.
  EXPECT_EQ(started, (std::vector<uint16_t>{1}));
  EXPECT_EQ(b.bds.Runs().at(0).booted, 1);
  const auto& log = b.bds.Runs().at(0).log;
  EXPECT_NE(std::find(log.begin(), log.end(), "loader not loaded: EFI_LOAD_ERROR"), log.end());
  // The load that failed on the ESP is also logged once as an attempt that did not start; the
  // stick adds no second entry.
  EXPECT_EQ(std::count(log.begin(), log.end(), "loader did not start"), 1);
}

TEST_P(BootManager, LoaderImageThatReturnsAnErrorIsAnAttemptThatDidNotStart) {
  BdsBoard b(GetParam());
  const std::vector<uint8_t> osLoader = {'M', 'Z', 'O', 'S'};
  MediumFolder esp("esp-fails"), usb("usb-missing");
  esp.Put(osLoader);
  // The usb folder exists with its EFI/BOOT directories but never gets a file, so its attempt
  // fails earlier than the ESP's, at loading and not at starting.
  b.bds.Config().media = {{BootMedium::EspSata, esp.root}, {BootMedium::UsbStick, usb.root}};
  b.bds.Config().osLoaderImage = osLoader;
  // Returning false makes the started image end with EFI_ABORTED, the status looked for in the
  // log.
  b.bds.Config().loader = [](cores::BdsContext&, uint16_t, const standin::LoadOption&) { return false; };
  const auto boots = b.Boot(nullptr);
  ASSERT_EQ(boots.size(), 1u);
  const auto& log = b.bds.Runs().at(0).log;
  // The ESP's loader starts and gives up; the stick holds no file.
  EXPECT_NE(std::find(log.begin(), log.end(), "loader returned EFI_ABORTED"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "loader not loaded: EFI_NOT_FOUND"), log.end());
  // With both options used up nothing has booted, and the boot does not count as completed.
  EXPECT_FALSE(b.bds.Runs().at(0).booted.has_value());
  EXPECT_FALSE(boots[0].outcome.completed());
}

struct WatchdogCase {
  const char* name;
  uint64_t loaderSeconds;
  bool resets;
};

class BootWatchdog : public ::testing::TestWithParam<std::tuple<int, WatchdogCase>> {};

// The platform driver's hook on the table entry, as the firmware installs it.
EFI_SET_WATCHDOG_TIMER g_savedWatchdog = nullptr;
// Every call that goes through the hooked table entry, as timeout and code. It is global because
// the hook is a plain function without a context, so each test clears it first.
std::vector<std::pair<UINTN, UINT64>> g_watchdogCalls;
// Records the call and passes it on. Without the forward the watchdog would never be armed and the
// 301 s case could not reset the board.
EFI_STATUS EFIAPI HookedWatchdog(UINTN timeout, UINT64 code, UINTN size, CHAR16* data) {
  g_watchdogCalls.push_back({timeout, code});
  return g_savedWatchdog(timeout, code, size, data);
}

TEST_P(BootWatchdog, TheBootAttemptRunsUnderTheWatchdog) {
  const auto& [variant, c] = GetParam();
  BdsBoard b(variant);
  g_watchdogCalls.clear();
  const uint64_t seconds = c.loaderSeconds;
  b.bds.Config().loader = [seconds](cores::BdsContext& ctx, uint16_t, const standin::LoadOption&) {
    ctx.dxe->BootServices()->Stall(seconds * 1000 * 1000);
    return true;
  };
  const auto boots = b.Boot(
      [](cores::BootContext& ctx) {
        // The original entry must be saved before it is replaced, or the hook would call itself
        // without end.
        g_savedWatchdog = ctx.dxe->BootServices()->SetWatchdogTimer;
        ctx.dxe->BootServices()->SetWatchdogTimer = HookedWatchdog;
      },
      2);
  ASSERT_FALSE(g_watchdogCalls.empty());
  // The first call seen arms the watchdog with 300 s and code 0, which also proves that the boot
  // manager calls through the table, where the hook sits.
  EXPECT_EQ(g_watchdogCalls.front(), (std::pair<UINTN, UINT64>{300, 0}));
  if (c.resets) {
    // The loader takes 301 s in every boot, so the second one would expire as well; the limit of 2
    // passed to Boot ends the run there.
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_TRUE(boots[0].outcome.is_reset());
    EXPECT_EQ(boots[0].outcome.reset, board::ResetKind::kCold);
    EXPECT_EQ(boots[0].lastPhase, "BDS");
    EXPECT_FALSE(b.bds.Runs().at(0).booted.has_value());
  } else {
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_TRUE(boots[0].outcome.completed()) << boots[0].outcome.message;
  }
}

// One second on either side of the 300 s limit. The loader's time comes from Stall in
// microseconds, so 299 is 299,000,000.
const WatchdogCase kWatchdogCases[] = {
    {"LoaderWithinTime", 299, false},
    {"LoaderPastTheTimeout", 301, true},
};

INSTANTIATE_TEST_SUITE_P(BothVariants, BootWatchdog,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kWatchdogCases)),
                         [](const auto& info) {
                           // Gives names such as Variant1_LoaderWithinTime, which must be unique
                           // and made only of letters, digits and underscores.
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---- hot keys ----
int g_actions = 0;
// Stands for a hot key's action; the count shows how often the key really fired, apart from what
// the log says.
EFI_STATUS EFIAPI CountAction(VOID*, VOID*, VOID*, VOID*) {
  ++g_actions;
  return EFI_SUCCESS;
}

struct HotKeyCase {
  const char* name;
  bool protocol;   // the action protocol is installed
  bool setting;    // the key setting is not blank
  UINT8 pressed;   // scan code pressed (0: none)
  // Offered depends on the protocol and the setting alone, while fires also needs the matching
  // key, so a key can be offered without firing.
  bool offered;
  bool fires;
};

class HotKeys : public ::testing::TestWithParam<std::tuple<int, HotKeyCase>> {};

TEST_P(HotKeys, OfferedWithProtocolAndSettingAndFiredByItsKey) {
  const auto& [variant, c] = GetParam();
  BdsBoard b(variant);
  // The counter is shared by all cases and has to start at 0 for the exact comparison below.
  g_actions = 0;
  static HOT_KEY_ACTION_PROTOCOL action = {HOT_KEY_ACTION_TAG, CountAction};
  // Zero means that no key is scripted at all, which differs from pressing a key that nobody
  // offered.
  if (c.pressed != 0) b.bds.Config().keys.push_back({c.pressed, 0, {0, 0}});
  const bool protocol = c.protocol, setting = c.setting;
  b.Boot([protocol, setting](cores::BootContext& ctx) {
    EFI_GUID g = SETUP_OPTION_ON_HOT_KEY_GUID;
    if (protocol) {
      EFI_HANDLE h = nullptr;
      ctx.dxe->Handles().Install(&h, &g, &action);
    }
    if (!setting) {
      UINTN size = 0;
      // A size of 0 blanks the key setting for this boot. It is done after DXE, before the boot
      // manager decides which keys to offer.
      ctx.runner.Pcds().SetPtr(kPlatformPcdSpaceGuids[PlatformPcdSpaceHotKey], PCD_SETUP_OPTION_ON_HOT_KEY, &size, nullptr);
    }
  });
  const auto& log = b.bds.Runs().at(0).log;
  // Exact counts, so a key that is offered or fired twice fails just like one that is missing.
  EXPECT_EQ(std::count(log.begin(), log.end(), "hot key offered SetupOptionOn"), c.offered ? 1 : 0);
  EXPECT_EQ(g_actions, c.fires ? 1 : 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "hot key SetupOptionOn"), c.fires ? 1 : 0);
}

const HotKeyCase kHotKeyCases[] = {
    {"OfferedAndPressed", true, true, kPcdSetupOptionOnHotKey[0], true, true},
    {"OfferedOtherKeyPressed", true, true, kPcdSetupOptionOffHotKey[0], true, false},
    {"OfferedNothingPressed", true, true, 0, true, false},
    {"BlankSettingNotOffered", true, false, kPcdSetupOptionOnHotKey[0], false, false},
    {"NoProtocolNotOffered", false, true, kPcdSetupOptionOnHotKey[0], false, false},
};

INSTANTIATE_TEST_SUITE_P(BothVariants, HotKeys,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kHotKeyCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A key whose action resets the board (as the secure-boot request does):
// the boot ends in that reset and the next boot goes on without the key.
EFI_STATUS EFIAPI ResettingAction(VOID*, VOID*, VOID*, VOID*) {
  // Counted before the reset, because the reset ends the boot.
  ++g_actions;
  cores::DxeCore::Active()->RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

TEST_P(BootManager, HotKeyActionThatResetsEndsTheBoot) {
  BdsBoard b(GetParam());
  g_actions = 0;
  static HOT_KEY_ACTION_PROTOCOL action = {HOT_KEY_ACTION_TAG, ResettingAction};
  b.bds.Config().keys.push_back({kPcdSecureBootHotKey[0], 0, {0, 0}});
  // Counts the boots seen by the setup. The scripted key stays in the configuration, so only
  // leaving the action protocol out of the second boot keeps the key from firing again.
  int boot = 0;
  const auto boots = b.Boot(
      [&](cores::BootContext& ctx) {
        if (boot++ == 0) {
          EFI_GUID g = SECURE_BOOT_HOT_KEY_GUID;
          EFI_HANDLE h = nullptr;
          ctx.dxe->Handles().Install(&h, &g, &action);
        }
      },
      3);
  // Up to three boots are allowed and two expected: the one ended by the warm reset and the one
  // that completes. A second reset would show as a third record.
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[0].outcome.is_reset());
  EXPECT_TRUE(boots[1].outcome.completed());
  EXPECT_EQ(g_actions, 1);
}

TEST_P(BootManager, MalformedOptionsAreSkippedWithAProblem) {
  BdsBoard b(GetParam());
  b.Boot(nullptr);
  // Boot0000 damaged: no terminator in its description.
  const std::vector<uint8_t> bad = {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0};
  // The value replaces the good Boot0000 made by the first boot. Its header is sound, with
  // attributes 1 and a path length of 4, and then come 'A' and 'B' in UTF-16 until the data ends.
  // BootOrder still lists the option, so it is met and passed over.
  b.runner.VariableService().SetVariable(u"Boot0000", &kGlobal,
                                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS,
                                         bad.size(), const_cast<uint8_t*>(bad.data()));
  b.Boot(nullptr);
  const auto& run = b.bds.Runs().at(1);
  // Option 0 is skipped and the boot goes on to option 1, so one damaged variable does not stop
  // the board from booting.
  EXPECT_EQ(run.booted, 1);
  ASSERT_FALSE(run.problems.empty());
  EXPECT_NE(run.problems.front().find("Boot0000: malformed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, BootManager, ::testing::Values(1, 2), VariantName);

// ---- the load-option reader ----
struct LoadOptionCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

// The well-formed base that the damaged variants start from. The two trailing bytes are the
// optional data, which the reader must return apart from the device path.
std::vector<uint8_t> Sound() {
  return standin::EncodeLoadOption(1, u"Disk", standin::BootMediumDevicePath(BootMedium::EspSata), {9, 9});
}
// Overwrites only the 16-bit path length that follows the four attribute bytes, low byte first:
// 0x4000 becomes 0x00 at offset 4 and 0x40 at offset 5. The rest stays sound, so the length alone
// must cause the rejection.
std::vector<uint8_t> WithPathLength(uint16_t length) {
  auto v = Sound();
  v[4] = static_cast<uint8_t>(length);
  v[5] = static_cast<uint8_t>(length >> 8);
  return v;
}
std::vector<uint8_t> WithoutEndNode() {
  // One complete 6-byte PCI node that fills the path exactly. Its own length is right, so the only
  // thing wrong is that no end node follows.
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x1F};
  return standin::EncodeLoadOption(1, u"X", path);
}
std::vector<uint8_t> ZeroLengthNode() {
  // The first node claims a length of 0. A reader that steps by node length would stay on it
  // forever, so it has to be refused although a proper end node follows.
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  return standin::EncodeLoadOption(1, u"X", path);
}

class LoadOptionReader : public ::testing::TestWithParam<LoadOptionCase> {};

TEST_P(LoadOptionReader, AcceptsOnlyWellFormedOptions) {
  const auto& c = GetParam();
  const auto o = standin::DecodeLoadOption(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(o.has_value(), c.valid);
  // Only the "Sound" case is accepted, which is why the expected values can be fixed here.
  if (o) {
    EXPECT_EQ(o->description, u"Disk");
    EXPECT_EQ(o->optional, (std::vector<uint8_t>{9, 9}));
  }
}

// The short cases sit at the limits: five bytes cannot hold the six of attributes and path length,
// and a path of 2 is less than the 4-byte header of a node.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadOptionReader,
    ::testing::Values(LoadOptionCase{"Sound", Sound(), true},
                      LoadOptionCase{"TooShort", {1, 0, 0, 0, 4}, false},
                      LoadOptionCase{"PathPastTheEnd", WithPathLength(0x4000), false},
                      LoadOptionCase{"PathShorterThanANode", WithPathLength(2), false},
                      LoadOptionCase{"PathWithoutEndNode", WithoutEndNode(), false},
                      LoadOptionCase{"ZeroLengthNode", ZeroLengthNode(), false},
                      LoadOptionCase{"DescriptionNotTerminated", {1, 0, 0, 0, 4, 0, 'A', 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
