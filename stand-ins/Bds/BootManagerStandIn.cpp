/*
 * Plays the boot manager on the simulated board: each RunBds call makes one Session that carries a
 * boot from the end of DXE to a started loader or a fault. The session delivers capsules, offers
 * hot keys and publishes the boot media, then turns the boot variables into option records and
 * tries the active ones in order. Along the way it triggers checkpoints, which reach platform code
 * as installed protocols and, on board variant 2, also through priority lists in the boot-service
 * and SMM databases. What happened is kept in the run's log and problem list. The functions at the
 * end convert load options and build the device paths and option data of the simulated media.
 */
#include "BootManagerStandIn.h"

#include <Guid/GlobalVariable.h>
#include <Guid/SecureFlash.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SmmCommunication.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "PlatformPcds.h"
#include "cores/Capsule.h"
#include "cores/DispatchLog.h"
#include "cores/DxeCore.h"
#include "cores/HostFileSystem.h"
#include "cores/SmmCore.h"

namespace standin {
namespace {

EFI_GUID kSecureFlashResult = SECURE_FLASH_RESULT_PROTOCOL_GUID;

EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
// Trigger remembers installed checkpoint data by the address of these objects, not by GUID value.
// Pass these very objects to it; a copy would count as another checkpoint and be installed a
// second time.
EFI_GUID kReadyToBootBefore = BDS_CP_READY_TO_BOOT_BEFORE_GUID;
EFI_GUID kExitBootServicesBefore = BDS_CP_EXIT_BOOT_SERVICES_BEFORE_GUID;
EFI_GUID kEndOfBdsBootSelection = BDS_CP_END_OF_BDS_BOOT_SELECTION_GUID;
EFI_GUID kBiosProtect = BIOS_PROTECT_CHECKPOINT_GUID;
EFI_GUID kCpHandlerList = CP_HANDLER_LIST_PROTOCOL_GUID;
EFI_GUID kBdsServices = BDS_SERVICES_PROTOCOL_GUID;
EFI_GUID kBootOrderRule = BOOT_ORDER_RULE_PROTOCOL_GUID;
EFI_GUID kSmmCommunication = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID kLegacyBootGroup = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
// The SMM side of the checkpoint walk, reached over SMM communication.
EFI_GUID kSmmCheckpointWalk = {0x6B0C3A51, 0x7E2D, 0x4C1F, {0x9A, 0x44, 0x1D, 0x8E, 0x25, 0x60, 0xB7, 0x13}};

constexpr uint32_t kLoadOptionActive = 0x00000001;
// The position in this array is also the index into a checkpoint record's HandlerList and
// PendingList.
constexpr UINT32 kPriorities[BDS_CP_PRIORITY_COUNT] = BDS_CP_PRIORITIES;

// Ties the protocol that carries out a hot key to the PCD token that holds its key code; the name
// is for the log.
struct HotKey {
  const char* name;
  EFI_GUID protocol;
  UINTN token;
};
const HotKey kHotKeys[] = {
    {"SecureBoot", SECURE_BOOT_HOT_KEY_GUID, PCD_SECURE_BOOT_HOT_KEY},
    {"SetupOptionOn", SETUP_OPTION_ON_HOT_KEY_GUID, PCD_SETUP_OPTION_ON_HOT_KEY},
    {"SetupOptionOff", SETUP_OPTION_OFF_HOT_KEY_GUID, PCD_SETUP_OPTION_OFF_HOT_KEY},
};

// Four upper-case hex digits, as UEFI names these variables: option 10 is "Boot000A".
std::string OptionName(uint16_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "Boot%04X", n);
  return b;
}
// Widens character by character, which is right for ASCII text such as the option names.
std::u16string Wide(const std::string& s) { return {s.begin(), s.end()}; }
// Characters outside ASCII become '?', so this is for log text and cannot be turned back.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Appends one device-path node. The 16-bit length, low byte first, includes the 4-byte header: a
// PCI body of 2 bytes gives length 6.
void Node(std::vector<uint8_t>& path, uint8_t type, uint8_t subType, std::initializer_list<uint8_t> body) {
  const size_t length = 4 + body.size();
  path.push_back(type);
  path.push_back(subType);
  path.push_back(static_cast<uint8_t>(length));
  path.push_back(static_cast<uint8_t>(length >> 8));
  path.insert(path.end(), body);
}
void PciRootAndDevice(std::vector<uint8_t>& path, uint8_t device, uint8_t function) {
  // PciRoot(0): ACPI HID PNP0A03, UID 0.
  Node(path, ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  // The PCI node stores the function before the device, the reverse of the parameter order.
  Node(path, HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}
// The body is 20 + 16 + 2 = 38 bytes, so the node is 42 bytes long and its length fits in one
// byte. In the body, 0x00 0x08 is start block 2048 and 0x00 0x20 0x03 is 204800 blocks, both low
// byte first.
void Partition(std::vector<uint8_t>& path) {
  // HD(1, GPT, <signature>, 2048, 204800)
  std::vector<uint8_t> body = {1, 0, 0, 0, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0x03, 0, 0, 0, 0, 0};
  const uint8_t signature[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  body.insert(body.end(), signature, signature + 16);
  body.push_back(0x02);  // GPT
  body.push_back(0x02);  // GUID signature
  path.push_back(MEDIA_DEVICE_PATH);
  path.push_back(MEDIA_HARDDRIVE_DP);
  path.push_back(static_cast<uint8_t>(4 + body.size()));
  path.push_back(0);
  path.insert(path.end(), body.begin(), body.end());
}
// The name is stored as UTF-16 with its terminator, which the length counts: a name of 21
// characters gives 4 + 22 * 2 = 48.
void FilePath(std::vector<uint8_t>& path, const std::u16string& name) {
  const size_t length = 4 + (name.size() + 1) * 2;
  path.push_back(MEDIA_DEVICE_PATH);
  path.push_back(MEDIA_FILEPATH_DP);
  path.push_back(static_cast<uint8_t>(length));
  path.push_back(static_cast<uint8_t>(length >> 8));
  for (char16_t c : name + u'\0') {
    path.push_back(static_cast<uint8_t>(c));
    path.push_back(static_cast<uint8_t>(c >> 8));
  }
}
// Subtype 0xFF ends the whole path. Readers stop here, so it must be the last node added.
void End(std::vector<uint8_t>& path) { Node(path, END_DEVICE_PATH_TYPE, 0xFF, {}); }

// One boot: the session's working state over the DXE tables.
}  // namespace

// The working state of one boot. It refers to the boot manager, context and run record by
// reference and so must not outlive them. The option records, their list head and the checkpoint
// data lie in boot-services pool, where platform code can reach them.
struct BootManagerStandIn::Session {
  BootManagerStandIn& self;
  cores::BdsContext& ctx;
  BdsRun& run;
  EFI_BOOT_SERVICES* bs;
  EFI_RUNTIME_SERVICES* rt;
  LIST_ENTRY* options = nullptr;
  std::vector<std::pair<const EFI_GUID*, EFI_HANDLE>> installed;  // checkpoint data handles
  // Trigger counts indexed by checkpoint stage; Trigger grows the vector as needed.
  std::vector<uint8_t> triggers;
  std::vector<std::unique_ptr<cores::HostVolume>> volumes;  // the boot media
  EFI_HANDLE image = nullptr;                               // the boot manager's own image
  uint16_t current = 0;                                     // the option being attempted
  // Set only while StartImage runs; the OS loader's entry point reads it to learn which option it
  // was started for.
  const LoadOption* currentOption = nullptr;

  // The boot media's file systems at their devices' paths, the boot
  // manager's image (parent of what it loads) and the OS loader's bytes.
  void PublishMedia() {
    // Without media there are no files to load, and Attempt asks the loader callback directly.
    if (self.config_.media.empty()) return;
    // The entry point captures the boot manager, not this session, and looks the session up when
    // called. After the session has ended it finds null and returns EFI_NOT_STARTED.
    BootManagerStandIn* owner = &self;
    ctx.runner.Loader().Register("BootManager", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
    ctx.runner.Loader().Register("OsLoader", [owner](void*, void*) -> EFI_STATUS {
      Session* s = owner->session_;
      if (s == nullptr || s->currentOption == nullptr) return EFI_NOT_STARTED;
      if (!owner->config_.loader) return EFI_SUCCESS;
      // The callback's verdict becomes the image's status, which Attempt sees as the result of
      // StartImage.
      return owner->config_.loader(s->ctx, s->current, *s->currentOption) ? EFI_SUCCESS : EFI_ABORTED;
    });
    // The loaded handle is the parent image that Attempt passes to LoadImage.
    if (EFI_ERROR(ctx.dxe->LoadModule("BootManager", {}, &image))) {
      run.problems.push_back("the boot manager's image does not load: no file is loaded");
      image = nullptr;
    }
    if (!self.config_.osLoaderImage.empty()) {
      // The name has to match the entry point registered above.
      ctx.dxe->RegisterImageBytes("OsLoader", self.config_.osLoaderImage, cores::ImageKind::Application);
    }
    for (const auto& [medium, folder] : self.config_.media) {
      const auto path = BootMediumVolumePath(medium);
      // A legacy disk has no volume path and so gets no file system.
      if (path.empty()) continue;
      const std::u16string label = medium == BootMedium::EspSata ? u"ESP" : u"USB";
      volumes.push_back(std::make_unique<cores::HostVolume>(*ctx.dxe, folder, label, true, path));
    }
  }

  // One boot attempt: false when the loader did not start.
  bool Attempt(uint16_t n, const LoadOption& o, bool legacy) {
    // Without media, or for a legacy option, no image is loaded: the callback alone decides, and
    // having no callback counts as a start.
    if (self.config_.media.empty() || legacy) return !self.config_.loader || self.config_.loader(ctx, n, o);
    // LoadImage takes a path it could write to, so it gets a copy and the decoded option stays as
    // it was.
    std::vector<uint8_t> path = o.devicePath;
    EFI_HANDLE loaded = nullptr;
    // No source buffer is given, so the file is found through the device path.
    EFI_STATUS s = bs->LoadImage(TRUE, image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0,
                                 &loaded);
    if (EFI_ERROR(s)) {
      run.log.push_back("loader not loaded: " + cores::StatusText(s));
      return false;
    }
    // Both must be set before StartImage, because the loader's entry point reads them during the
    // call.
    current = n;
    currentOption = &o;
    s = bs->StartImage(loaded, nullptr, nullptr);
    currentOption = nullptr;
    if (EFI_ERROR(s)) {
      run.log.push_back("loader returned " + cores::StatusText(s));
      return false;
    }
    return true;
  }

  // Returns zeroed boot-services memory, or null when the pool is exhausted. The zeroing lets
  // callers leave fields and pointers unset.
  void* Pool(size_t size) {
    void* p = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, size, &p))) return nullptr;
    std::memset(p, 0, size);
    return p;
  }

  // Reads a global variable in two calls: the first, with size 0, must answer EFI_BUFFER_TOO_SMALL
  // and so tells the size; the second fetches the data. A missing variable gives another status
  // and ends as nullopt.
  std::optional<std::vector<uint8_t>> GetVariable(const std::u16string& name) {
    UINTN size = 0;
    UINT32 attributes = 0;
    EFI_STATUS s = rt->GetVariable(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name.c_str())), &kGlobalVariable,
                                   &attributes, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL) return std::nullopt;
    std::vector<uint8_t> data(size);
    s = rt->GetVariable(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name.c_str())), &kGlobalVariable, &attributes,
                        &size, data.data());
    if (EFI_ERROR(s)) return std::nullopt;
    data.resize(size);
    return data;
  }
  // A size of 0 deletes the variable; BootNext is removed this way.
  EFI_STATUS SetVariable(const std::u16string& name, UINT32 attributes, const void* data, size_t size) {
    return rt->SetVariable(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name.c_str())), &kGlobalVariable, attributes,
                           size, const_cast<void*>(data));
  }

  // ---- hot keys ----
  void HotKeys() {
    cores::PcdDatabase& pcd = ctx.runner.Pcds();
    const EFI_GUID& space = kPlatformPcdSpaceGuids[PlatformPcdSpaceHotKey];
    struct Offered {
      const HotKey* key;
      HOT_KEY_ACTION_PROTOCOL* action;
      HOT_KEY_CODE code;
    };
    std::vector<Offered> offered;
    // A key is offered only if its action protocol is installed and its PCD holds a key code;
    // otherwise it is passed over.
    for (const auto& key : kHotKeys) {
      void* iface = nullptr;
      EFI_GUID g = key.protocol;
      if (EFI_ERROR(bs->LocateProtocol(&g, nullptr, &iface)) || iface == nullptr) continue;
      auto* action = static_cast<HOT_KEY_ACTION_PROTOCOL*>(iface);
      // Existence is asked first, so size and pointer are read only for a token the database has.
      const UINTN size = pcd.Exists(space, key.token) ? pcd.GetSize(space, key.token) : 0;
      const auto* bytes = static_cast<const uint8_t*>(size != 0 ? pcd.GetPtr(space, key.token) : nullptr);
      if (bytes == nullptr || size < 2) continue;  // blank: not offered
      // The tag is checked before the function pointer behind it can be called.
      if (action->Tag != HOT_KEY_ACTION_TAG || action->Action == nullptr) {
        run.problems.push_back(std::string("hot key ") + key.name + ": action protocol with tag " +
                               std::to_string(action->Tag) + ": not offered");
        continue;
      }
      HOT_KEY_CODE code{};
      code.ScanCode = bytes[0];
      code.ShiftState = bytes[1];
      offered.push_back({&key, action, code});
      run.log.push_back(std::string("hot key offered ") + key.name);
    }
    // Each configured key press is compared with each offered key, on scan code and shift state
    // both. If two keys share a code, both actions run, in table order.
    for (const HOT_KEY_CODE& pressed : self.config_.keys) {
      for (const auto& o : offered) {
        if (o.code.ScanCode != pressed.ScanCode || o.code.ShiftState != pressed.ShiftState) continue;
        run.log.push_back(std::string("hot key ") + o.key->name);
        HOT_KEY_CODE code = o.code;
        o.action->Action(o.action, &code, nullptr, nullptr);
      }
    }
  }

  // ---- checkpoints ----
  static std::string CheckpointName(const EFI_GUID& g) {
    // Compares by value, so a GUID that arrived in a copied message gets its name too.
    if (std::memcmp(&g, &kReadyToBootBefore, sizeof g) == 0) return "ReadyToBootBefore";
    if (std::memcmp(&g, &kExitBootServicesBefore, sizeof g) == 0) return "ExitBootServicesBefore";
    if (std::memcmp(&g, &kEndOfBdsBootSelection, sizeof g) == 0) return "EndOfBdsBootSelection";
    if (std::memcmp(&g, &kBiosProtect, sizeof g) == 0) return "BiosProtect";
    return "checkpoint";
  }

  // Walks the "VPCH" records of one database's list for `checkpoint`;
  // `call` runs one handler record at its priority.
  static void WalkPriorityLists(LIST_ENTRY* head, const EFI_GUID& checkpoint,
                                const std::function<void(BDS_CP_PRIORITY_HANDLER_RECORD*)>& call,
                                std::vector<std::string>& problems) {
    // A database without a handler list has nothing to run.
    if (head == nullptr) return;
    // A bounded walk: a list that does not come back to its head is damaged.
    size_t steps = 0;
    for (LIST_ENTRY* l = head->ForwardLink; l != head; l = l->ForwardLink) {
      if (l == nullptr || ++steps > 4096) {
        problems.push_back("checkpoint list: broken link: walk stopped");
        return;
      }
      // Link is a member of the record, so stepping back by its offset gives the record's start.
      // The signature is checked before the other fields are used.
      auto* cp = reinterpret_cast<BDS_CP_CHECKPOINT_RECORD*>(reinterpret_cast<uint8_t*>(l) - offsetof(BDS_CP_CHECKPOINT_RECORD, Link));
      if (cp->Signature != BDS_CP_CHECKPOINT_SIGNATURE) {
        problems.push_back("checkpoint list: a record without the \"VPCH\" signature: walk stopped");
        return;
      }
      // The walk goes on after a match, so several records for one checkpoint would each run.
      if (std::memcmp(&cp->Checkpoint, &checkpoint, sizeof checkpoint) != 0) continue;
      cp->TriggerCount++;
      for (size_t index = 0; index < BDS_CP_PRIORITY_COUNT; ++index) {
        // Holds the running priority while its handlers run and goes back to 0 after the last one.
        cp->CurrentTpl = kPriorities[index];
        LIST_ENTRY* pending = &cp->PendingList[index];
        // Starts each priority with an empty pending list, dropping links left from an earlier
        // walk.
        pending->ForwardLink = pending->BackLink = pending;
        size_t handlers = 0;
        // Queues the handlers through PendingLink, which leaves the lasting list, chained by Link,
        // unchanged for the next trigger. Adding at the tail keeps registration order.
        for (LIST_ENTRY* h = cp->HandlerList[index].ForwardLink; h != &cp->HandlerList[index]; h = h->ForwardLink) {
          if (h == nullptr || ++handlers > 4096) break;
          auto* rec = reinterpret_cast<BDS_CP_PRIORITY_HANDLER_RECORD*>(reinterpret_cast<uint8_t*>(h) -
                                                                        offsetof(BDS_CP_PRIORITY_HANDLER_RECORD, Link));
          LIST_ENTRY* link = &rec->PendingLink;
          link->ForwardLink = pending;
          link->BackLink = pending->BackLink;
          pending->BackLink->ForwardLink = link;
          pending->BackLink = link;
        }
        // Handlers registered while this priority runs join the pending list.
        size_t ran = 0;
        // The queue is read again after each handler, so late additions still run. The count stops
        // a handler that keeps queuing itself after 4096 calls.
        while (pending->ForwardLink != pending && ++ran <= 4096) {
          // The record is taken out before its handler is called, and is not touched after the
          // call. The handler may therefore queue it again.
          LIST_ENTRY* link = pending->ForwardLink;
          link->BackLink->ForwardLink = link->ForwardLink;
          link->ForwardLink->BackLink = link->BackLink;
          link->ForwardLink = link->BackLink = link;
          auto* rec = reinterpret_cast<BDS_CP_PRIORITY_HANDLER_RECORD*>(reinterpret_cast<uint8_t*>(link) -
                                                                        offsetof(BDS_CP_PRIORITY_HANDLER_RECORD, PendingLink));
          // A bad record is skipped and the rest of the queue still runs.
          if (rec->Signature != BDS_CP_PRIORITY_SIGNATURE || rec->Handler == nullptr) {
            problems.push_back("checkpoint list: a handler record without the \"VPCP\" signature: skipped");
            continue;
          }
          call(rec);
        }
      }
      cp->CurrentTpl = 0;
    }
  }

  // Publishes one checkpoint: fills fresh data, installs it as the protocol named by the
  // checkpoint's GUID, then on variant 2 runs the priority lists of the boot-service database and
  // of SMM. `option` is null for checkpoints that concern no single option.
  void Trigger(const EFI_GUID& checkpoint, UINT32 stage, BDS_BOOT_OPTION* option) {
    const std::string name = CheckpointName(checkpoint);
    run.log.push_back("checkpoint " + name);
    auto* data = static_cast<BDS_CP_DATA*>(Pool(sizeof(BDS_CP_DATA)));
    if (data == nullptr) {
      run.problems.push_back("checkpoint " + name + ": no pool for its data");
      return;
    }
    data->Checkpoint = stage;
    // Stages index the vector directly, so it grows to stage + 1. The count starts at 1: with two
    // options attempted, the ready-to-boot data carries 1, then 2.
    if (triggers.size() <= stage) triggers.resize(stage + 1, 0);
    data->Trigger = ++triggers[stage];
    // 0xFFFF stands for "no option".
    data->BootOptionNumber = option != nullptr ? option->OptionNumber : 0xFFFF;
    data->BootOption = option;
    data->BootOptionList = options;
    // The data goes in as the checkpoint's protocol; a repeated trigger
    // replaces the earlier data, which signals the registered notifies again.
    EFI_GUID* guid = const_cast<EFI_GUID*>(&checkpoint);
    EFI_HANDLE handle = nullptr;
    for (auto& [g, h] : installed) {
      if (g == &checkpoint) handle = h;
    }
    if (handle != nullptr) {
      // Reinstalling has to name the interface it replaces, so the old pointer is fetched first.
      void* old = nullptr;
      bs->HandleProtocol(handle, guid, &old);
      bs->ReinstallProtocolInterface(handle, guid, old, data);
    } else {
      bs->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, data);
      installed.push_back({&checkpoint, handle});
    }
    // Only variant 2 has priority lists; on other boards the installed protocol is the whole
    // checkpoint.
    if (ctx.board.variant() != 2) return;
    // The second variant's priority lists: boot-service database, then SMM.
    void* head = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&kCpHandlerList, nullptr, &head))) {
      WalkPriorityLists(static_cast<LIST_ENTRY*>(head), checkpoint, [this](BDS_CP_PRIORITY_HANDLER_RECORD* rec) {
        EFI_EVENT event = nullptr;
        // The handler runs as the notify function of its own event, at its
        // priority; it may close the event.
        if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, rec->Tpl, rec->Handler, rec, &event))) {
          run.problems.push_back("checkpoint handler at priority " + std::to_string(rec->Tpl) + ": no event");
          return;
        }
        // The event is not touched after this, as the handler may have closed it. The record
        // itself is the handler's context.
        bs->SignalEvent(event);
      }, run.problems);
    }
    // SMM handlers run after those of the boot-service list, with a copy of the same data.
    SmmWalk(checkpoint, data);
  }

  // Sends the checkpoint's GUID and data to the handler that InstallSmmWalker registered. Without
  // SMM, the communication protocol or pool memory it returns quietly, leaving the SMM part of the
  // checkpoint out.
  void SmmWalk(const EFI_GUID& checkpoint, BDS_CP_DATA* data) {
    if (ctx.smm == nullptr) return;
    void* comm = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&kSmmCommunication, nullptr, &comm)) || comm == nullptr) return;
    struct Message {
      EFI_GUID checkpoint;
      BDS_CP_DATA data;
    };
    // Measured from the offset of Data, because the header type ends in a placeholder array that
    // sizeof would count as well.
    const size_t size = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(Message);
    auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(Pool(size));
    if (header == nullptr) return;
    // This GUID selects the handler on the SMM side, so both sides must use the same one.
    header->HeaderGuid = kSmmCheckpointWalk;
    header->MessageLength = sizeof(Message);
    Message m{checkpoint, *data};
    // Copied as bytes, so the message does not depend on how Data is aligned.
    std::memcpy(header->Data, &m, sizeof m);
    UINTN commSize = size;
    auto* protocol = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(comm);
    protocol->Communicate(protocol, header, &commSize);
    bs->FreePool(header);
  }

  // The SMM side: installs the data in the SMM database and walks its list.
  void InstallSmmWalker() {
    if (ctx.smm == nullptr || ctx.board.variant() != 2) return;
    cores::SmmCore* smm = ctx.smm;
    std::vector<std::string>* problems = &run.problems;
    // Remembers the SMM copy of each checkpoint's data. The handler shares ownership, so the table
    // lives as long as the handler does.
    auto smmData = std::make_shared<std::vector<std::pair<EFI_GUID, std::pair<EFI_HANDLE, BDS_CP_DATA*>>>>();
    smm->RegisterHostHandler(&kSmmCheckpointWalk, [smm, problems, smmData](EFI_HANDLE, const void*, void* buffer,
                                                                          UINTN* size) -> EFI_STATUS {
      // Must keep the same fields in the same order as the Message in SmmWalk, since the bytes are
      // copied across.
      struct Message {
        EFI_GUID checkpoint;
        BDS_CP_DATA data;
      };
      // The size is checked before the message is read from the caller's buffer.
      if (buffer == nullptr || size == nullptr || *size < sizeof(Message)) return EFI_INVALID_PARAMETER;
      Message m;
      // Works on a local copy from here on, so later changes to the buffer have no effect.
      std::memcpy(&m, buffer, sizeof m);
      // The data lives in SMRAM for SMM handlers (no pointers into the
      // caller's memory beyond the copy).
      BDS_CP_DATA* data = nullptr;
      for (auto& [g, hd] : *smmData) {
        if (std::memcmp(&g, &m.checkpoint, sizeof g) == 0) data = hd.second;
      }
      // Allocated and installed at a checkpoint's first trigger only; later triggers refresh the
      // same block in place.
      if (data == nullptr) {
        data = static_cast<BDS_CP_DATA*>(smm->AllocateCore(sizeof(BDS_CP_DATA)));
        if (data == nullptr) return EFI_OUT_OF_RESOURCES;
        EFI_HANDLE handle = nullptr;
        smmData->push_back({m.checkpoint, {nullptr, data}});
        smm->Handles().Install(&handle, &smmData->back().first, data);
        smmData->back().second.first = handle;
      }
      *data = m.data;
      data->BootOption = nullptr;  // boot-service pointers are not handed into SMM
      data->BootOptionList = nullptr;
      void* head = nullptr;
      // No handler list in SMM is a normal case: the data is installed and there is nothing to
      // walk.
      if (EFI_ERROR(smm->Handles().LocateProtocol(&kCpHandlerList, nullptr, &head))) return EFI_SUCCESS;
      WalkPriorityLists(static_cast<LIST_ENTRY*>(head), m.checkpoint,
                        [](BDS_CP_PRIORITY_HANDLER_RECORD* rec) { rec->Handler(nullptr, rec); }, *problems);
      return EFI_SUCCESS;
    });
  }

  // ---- boot options ----
  std::vector<uint16_t> ReadBootOrder() {
    // A missing BootOrder gives an empty list, which OptionList takes as the sign to create the
    // defaults.
    std::vector<uint16_t> order;
    auto v = GetVariable(u"BootOrder");
    if (!v) return order;
    if (v->size() % 2 != 0) run.problems.push_back("BootOrder: odd size: last byte ignored");
    // Each number is two bytes, low byte first: 01 00 00 00 reads as options 1 and 0.
    for (size_t i = 0; i + 1 < v->size(); i += 2) order.push_back(static_cast<uint16_t>((*v)[i] | (*v)[i + 1] << 8));
    return order;
  }
  // Writes the numbers low byte first, the form ReadBootOrder expects.
  void WriteBootOrder(const std::vector<uint16_t>& order) {
    std::vector<uint8_t> bytes;
    for (uint16_t n : order) {
      bytes.push_back(static_cast<uint8_t>(n));
      bytes.push_back(static_cast<uint8_t>(n >> 8));
    }
    SetVariable(u"BootOrder", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                bytes.data(), bytes.size());
  }

  // Writes the configured options as Boot0000, Boot0001 and so on. BootOrder comes last, so it
  // names options that have already been written.
  void MakeDefaultOptions() {
    std::vector<uint16_t> order;
    uint16_t number = 0;
    for (const auto& spec : self.config_.defaultOptions) {
      // An inactive option is still stored and listed, but with attributes 0, so Run passes over
      // it.
      const auto bytes = EncodeLoadOption(spec.active ? kLoadOptionActive : 0, spec.description,
                                          BootMediumDevicePath(spec.medium), BootMediumOptionalData(spec.medium));
      SetVariable(Wide(OptionName(number)),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, bytes.data(),
                  bytes.size());
      order.push_back(number++);
    }
    WriteBootOrder(order);
  }

  // Makes the pool record that platform code sees for one option. It returns null only when the
  // record itself cannot be allocated; a failed text or path allocation leaves that pointer null.
  // The record is not linked into the list here; OptionList does that.
  BDS_BOOT_OPTION* MakeRecord(uint16_t number, const LoadOption& o) {
    auto* rec = static_cast<BDS_BOOT_OPTION*>(Pool(sizeof(BDS_BOOT_OPTION)));
    if (rec == nullptr) return nullptr;
    rec->Signature = BDS_BOOT_OPTION_SIGNATURE;
    rec->OptionNumber = number;
    rec->Attributes = o.attributes;
    // Counts the terminator, so the copied text ends properly.
    const size_t textBytes = (o.description.size() + 1) * sizeof(CHAR16);
    auto* text = static_cast<CHAR16*>(Pool(textBytes));
    if (text != nullptr) std::memcpy(text, o.description.c_str(), textBytes);
    // Both fields point at the same buffer, so a change through one shows in the other.
    rec->Description = text;
    rec->Text = text;
    auto* path = static_cast<uint8_t*>(Pool(o.devicePath.size()));
    if (path != nullptr) std::memcpy(path, o.devicePath.data(), o.devicePath.size());
    rec->DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    if (!o.optional.empty()) {
      auto* opt = static_cast<uint8_t*>(Pool(o.optional.size()));
      if (opt != nullptr) std::memcpy(opt, o.optional.data(), o.optional.size());
      rec->LoadOptions = opt;
      rec->LoadOptionsSize = static_cast<UINT32>(o.optional.size());
    }
    return rec;
  }

  // Builds the option records in "BootOrder" order behind the boot-manager
  // services protocol and lets the boot-order rules sort them.
  std::vector<uint16_t> OptionList(std::map<uint16_t, LoadOption>& decoded, std::map<uint16_t, BDS_BOOT_OPTION*>& records) {
    // The list head lies in pool because checkpoint data and the services protocol hand its
    // address to platform code. Linked to itself, it is an empty list.
    options = static_cast<LIST_ENTRY*>(Pool(sizeof(LIST_ENTRY)));
    if (options == nullptr) return {};
    options->ForwardLink = options->BackLink = options;
    std::vector<uint16_t> order = ReadBootOrder();
    // A missing or empty BootOrder means no setup yet: the defaults are stored, then read back
    // through the same path as stored options.
    if (order.empty()) {
      MakeDefaultOptions();
      order = ReadBootOrder();
    }
    std::vector<uint16_t> listed;
    for (uint16_t n : order) {
      if (records.count(n) != 0) continue;  // listed twice
      auto v = GetVariable(Wide(OptionName(n)));
      if (!v) {
        run.problems.push_back(OptionName(n) + ": listed in BootOrder but missing");
        continue;
      }
      auto o = DecodeLoadOption(v->data(), v->size());
      if (!o) {
        run.problems.push_back(OptionName(n) + ": malformed load option: skipped");
        continue;
      }
      BDS_BOOT_OPTION* rec = MakeRecord(n, *o);
      if (rec == nullptr) continue;
      // Both maps get the number at the same place, so Run can look up the decoded option and its
      // record together.
      decoded[n] = *o;
      records[n] = rec;
      // Links the record in at the tail, so the list follows BootOrder.
      LIST_ENTRY* link = &rec->Link;
      link->ForwardLink = options;
      link->BackLink = options->BackLink;
      options->BackLink->ForwardLink = link;
      options->BackLink = link;
      listed.push_back(n);
    }
    // The interface holds a plain function pointer, so the lambda can capture nothing and finds
    // the list through the static current_list. The structure is static because the installed
    // protocol must outlive this call.
    static BDS_SERVICES_PROTOCOL services = {[](BDS_SERVICES_PROTOCOL*, LIST_ENTRY** list) -> EFI_STATUS {
      if (list == nullptr) return EFI_INVALID_PARAMETER;
      *list = current_list;
      return current_list != nullptr ? EFI_SUCCESS : EFI_NOT_READY;
    }};
    // Set before the protocol is installed, so whoever finds the protocol also finds the list.
    current_list = options;
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, &kBdsServices, EFI_NATIVE_INTERFACE, &services);
    void* rule = nullptr;
    // The rule protocol is optional; without it the order of BootOrder stands.
    if (!EFI_ERROR(bs->LocateProtocol(&kBootOrderRule, nullptr, &rule)) && rule != nullptr) {
      auto* sorter = static_cast<BOOT_ORDER_RULE_PROTOCOL*>(rule);
      LIST_ENTRY* list = options;
      UINTN count = 0;
      if (sorter->SortBootOptions != nullptr) sorter->SortBootOptions(&list, &count);
      run.log.push_back("boot options sorted");
      std::vector<uint16_t> sorted;
      size_t steps = 0;
      // Reads the order back from the links, since sorting moves records within the list. A null
      // link, a wrong signature or 4096 steps end the walk.
      for (LIST_ENTRY* l = options->ForwardLink; l != options && l != nullptr && ++steps <= 4096; l = l->ForwardLink) {
        auto* rec = reinterpret_cast<BDS_BOOT_OPTION*>(reinterpret_cast<uint8_t*>(l) - offsetof(BDS_BOOT_OPTION, Link));
        if (rec->Signature != BDS_BOOT_OPTION_SIGNATURE) break;
        sorted.push_back(rec->OptionNumber);
      }
      // The new order is taken only if the count still matches: {0, 1, 2} sorted to {2, 0, 1} is
      // used, while {2, 0} is reported and dropped. An unchanged order is not written again.
      if (sorted.size() == listed.size() && sorted != listed) {
        listed = sorted;
        // Options BootOrder names that could not be read stay at its end.
        std::vector<uint16_t> newOrder = sorted;
        // With BootOrder {3, 0, 1}, Boot0003 unreadable and a sorted list {1, 0}, this writes {1,
        // 0, 3}.
        for (uint16_t n : order) {
          if (std::find(newOrder.begin(), newOrder.end(), n) == newOrder.end()) newOrder.push_back(n);
        }
        WriteBootOrder(newOrder);
      } else if (sorted.size() != listed.size()) {
        run.problems.push_back("the boot-order rules lost options: their order is not used");
      }
    }
    return listed;
  }
  // Shared by the sessions: each OptionList call points it at its own list.
  static inline LIST_ENTRY* current_list = nullptr;

  // Capsules PEI gathered after a warm reset (capsule HOBs) go to the
  // firmware management protocol that takes their GUID; the block list they
  // came from is dropped first, so a reset during an update does not repeat it.
  void Capsules() {
    UINT64 list = 0;
    UINTN size = sizeof list;
    UINT32 attributes = 0;
    auto* name = const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(cores::capsule::kBlockListVariable));
    auto* guid = const_cast<EFI_GUID*>(&cores::capsule::kBlockListVariableGuid);
    // Any answer except "not found" deletes the variable, including one that reports a size other
    // than 8 bytes.
    if (rt->GetVariable(name, guid, &attributes, &size, &list) != EFI_NOT_FOUND) rt->SetVariable(name, guid, 0, 0, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> capsules;
    const auto* h = static_cast<const uint8_t*>(ctx.dxe->HobList());
    // Walks the HOBs by their own lengths. The count limits the walk, and a length below the
    // header size ends it, since a length of 0 would never move on.
    for (size_t n = 0; h != nullptr && n < 100000; ++n) {
      const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
      // Only places and sizes are collected here; the capsules themselves are looked at after the
      // walk.
      if (header->HobType == EFI_HOB_TYPE_UEFI_CAPSULE && header->HobLength >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
        const auto* c = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE*>(h);
        capsules.push_back({c->BaseAddress, c->Length});
      }
      h += header->HobLength;
    }
    int delivered = 0;
    // Set also when the update failed, so that a failure can be shown. `delivered` counts
    // successes only and decides on the reset.
    std::optional<EFI_STATUS> result;  // of the last update a protocol took
    // Capsules for the operating system: one capsule table per GUID.
    std::vector<std::pair<EFI_GUID, std::vector<void*>>> tables;
    for (const auto& [base, length] : capsules) {
      // The whole range must be RAM before a pointer to it is made, as the address comes from the
      // HOB.
      if (!ctx.board.memory().IsRam(base, length)) {
        run.problems.push_back("capsule HOB outside RAM: skipped");
        continue;
      }
      const auto* bytes = static_cast<const uint8_t*>(ctx.board.memory().PhysicalToPointer(base, length));
      cores::capsule::Header header;
      // An empty text from CheckHeader means the header is good. A capsule with the system-table
      // flag is kept for the operating system; the others, including those with a bad header, go
      // on to delivery, which logs its reason.
      if (cores::capsule::CheckHeader({bytes, static_cast<size_t>(length)}, &header, true).empty() &&
          (header.flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0) {
        auto it = std::find_if(tables.begin(), tables.end(),
                               [&](const auto& t) { return std::memcmp(&t.first, &header.guid, sizeof header.guid) == 0; });
        if (it == tables.end()) it = tables.insert(tables.end(), {header.guid, {}});
        // The table will point at the capsule where it lies in memory, not at a copy.
        it->second.push_back(const_cast<uint8_t*>(bytes));
        continue;
      }
      std::string why;
      bool handedOver = false;
      const EFI_STATUS s =
          cores::capsule::DeliverToFirmwareManagement(bs, {bytes, static_cast<size_t>(length)}, &why, &handedOver);
      run.log.push_back("capsule " + std::string(EFI_ERROR(s) ? "not delivered: " : "") + why);
      if (!EFI_ERROR(s)) ++delivered;
      if (handedOver) result = s;
    }
    for (auto& [guid, pointers] : tables) {
      // The type declares a placeholder pointer array, so the size is counted from its offset:
      // with 8-byte pointers, two capsules take 8 + 16 = 24 bytes.
      const size_t size = offsetof(EFI_CAPSULE_TABLE, CapsulePtr) + pointers.size() * sizeof(void*);
      void* table = nullptr;
      // Runtime memory, because the operating system reads the table after boot services, and
      // their memory, are gone.
      if (EFI_ERROR(bs->AllocatePool(EfiRuntimeServicesData, size, &table)) || table == nullptr) continue;
      auto* t = static_cast<EFI_CAPSULE_TABLE*>(table);
      t->CapsuleArrayNumber = static_cast<UINT32>(pointers.size());
      std::memcpy(t->CapsulePtr, pointers.data(), pointers.size() * sizeof(void*));
      bs->InstallConfigurationTable(&guid, table);
      run.log.push_back("capsule table of " + std::to_string(pointers.size()) + " capsule(s)");
    }
    // The outcome of the update for whoever shows it: the secure-flash
    // result protocol, its interface pointing at the status (installed once).
    if (result) {
      // The status needs its own pool block, because the installed protocol points at it after
      // this function returns.
      auto* status = static_cast<EFI_STATUS*>(Pool(sizeof(EFI_STATUS)));
      if (status != nullptr) {
        *status = *result;
        EFI_HANDLE h = nullptr;
        run.log.push_back("secure-flash result " + cores::StatusText(*result));
        bs->InstallProtocolInterface(&h, &kSecureFlashResult, EFI_NATIVE_INTERFACE, status);
      }
    }
    // The updated firmware starts from a cold reset.
    if (delivered != 0 && self.config_.resetAfterCapsules) rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }

  // The boot from start to end. The order matters: capsules come before any option is read, so a
  // reset after an update happens before a boot is attempted, and the media must be published
  // before the first attempt loads a file.
  void Run() {
    cores::SignalEndOfDxe(ctx);
    run.log.push_back("end of DXE");
    // Has to come before the first Trigger, whose SMM message would otherwise find no handler.
    InstallSmmWalker();
    Trigger(kBiosProtect, BDS_CP_STAGE_BIOS_PROTECT, nullptr);
    Capsules();
    HotKeys();
    PublishMedia();

    std::map<uint16_t, LoadOption> decoded;
    std::map<uint16_t, BDS_BOOT_OPTION*> records;
    std::vector<uint16_t> order = OptionList(decoded, records);
    // "BootNext" is used once: deleted before the attempt.
    if (auto next = GetVariable(u"BootNext")) {
      // Deleted even if its content turns out to be unusable, so a bad value cannot return on the
      // next boot.
      SetVariable(u"BootNext", 0, nullptr, 0);
      if (next->size() == 2) {
        const uint16_t n = static_cast<uint16_t>((*next)[0] | (*next)[1] << 8);
        // BootNext may name an option that BootOrder does not list. It is then read here and gets
        // a record, but does not join the option list.
        if (records.count(n) == 0) {
          if (auto v = GetVariable(Wide(OptionName(n)))) {
            if (auto o = DecodeLoadOption(v->data(), v->size())) {
              if (BDS_BOOT_OPTION* rec = MakeRecord(n, *o)) {
                decoded[n] = *o;
                records[n] = rec;
              }
            }
          }
        }
        if (records.count(n) != 0) {
          // Moved to the front for this boot only: {0, 1, 2} with BootNext 2 is tried as {2, 0,
          // 1}. The BootOrder variable stays as it is.
          order.erase(std::remove(order.begin(), order.end(), n), order.end());
          order.insert(order.begin(), n);
          run.log.push_back("BootNext " + OptionName(n));
        } else {
          run.problems.push_back("BootNext names " + OptionName(n) + ", which cannot be read");
        }
      } else {
        run.problems.push_back("BootNext: not two bytes: ignored");
      }
    }
    // Records the order that will be tried, with BootNext applied and inactive options still in
    // it.
    run.bootOrder = order;
    Trigger(kEndOfBdsBootSelection, BDS_CP_STAGE_END_OF_BDS_BOOT_SELECTION, nullptr);

    for (uint16_t n : order) {
      // OptionList and the BootNext step fill both maps for the numbers they list, so these
      // lookups find existing entries.
      const LoadOption& o = decoded[n];
      // Inactive options are passed over, even one that BootNext named.
      if ((o.attributes & kLoadOptionActive) == 0) continue;
      BDS_BOOT_OPTION* rec = records[n];
      run.log.push_back("boot option " + OptionName(n) + " " + Narrow(o.description));
      const uint16_t current = n;
      // Written without the non-volatile attribute, so it describes this boot only, yet can be
      // read at runtime. A later attempt overwrites it.
      SetVariable(u"BootCurrent", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &current, sizeof current);
      // The watchdog runs from here until the loader exits boot services.
      bs->SetWatchdogTimer(self.config_.watchdogSeconds, 0, 0, nullptr);
      run.log.push_back("watchdog " + std::to_string(self.config_.watchdogSeconds));
      // The checkpoint comes before the ReadyToBoot group, so its handlers run ahead of the
      // group's. Both are repeated for each option attempted.
      Trigger(kReadyToBootBefore, BDS_CP_STAGE_READY_TO_BOOT_BEFORE, rec);
      cores::SignalReadyToBoot(ctx);
      run.log.push_back("group ReadyToBoot");
      // The first node decides: a BBS path marks a legacy option, which also gets the LegacyBoot
      // group and is not loaded as a file.
      const bool legacy = !o.devicePath.empty() && o.devicePath[0] == BBS_DEVICE_PATH;
      if (legacy) {
        ctx.dxe->SignalGroup(kLegacyBootGroup);
        run.log.push_back("group LegacyBoot");
      }
      const bool started = Attempt(n, o, legacy);
      if (!started) {
        // A timeout of 0 turns the watchdog off; the next option arms it again.
        bs->SetWatchdogTimer(0, 0, 0, nullptr);
        run.log.push_back("loader did not start");
        continue;
      }
      // Must come before ExitBootServices, because Trigger needs pool memory and the protocol
      // services.
      Trigger(kExitBootServicesBefore, BDS_CP_STAGE_EXIT_BOOT_SERVICES_BEFORE, rec);
      EFI_STATUS s = ctx.dxe->ExitBootServicesNow();
      if (EFI_ERROR(s)) {
        ctx.dxe->Fault("ExitBootServices failed");
        return;
      }
      run.log.push_back("ExitBootServices");
      // Set only after boot services have ended, so a boot that failed on the way does not count
      // as booted.
      run.booted = n;
      return;
    }
    run.log.push_back("no boot option started");
    ctx.dxe->Fault("the boot manager found no boot option that starts");
    ctx.board.Fault("no bootable option");
  }
};

void BootManagerStandIn::RunBds(cores::BdsContext& ctx) {
  // Each boot gets its own record, and the session writes into the newest one.
  runs_.emplace_back();
  Session s{*this, ctx, runs_.back(), ctx.dxe->BootServices(), ctx.dxe->RuntimeServices(), nullptr, {}, {}, {}};
  // The session is reachable from the OS loader image while it runs (also
  // when the boot ends in a reset thrown through it).
  struct Current {
    // Declared after the session and so destroyed before it: the shared pointer is null again
    // before the session goes away, on a normal return and on an exception alike.
    Session*& slot;
    ~Current() { slot = nullptr; }
  } current{session_};
  session_ = &s;
  s.Run();
}

// Lays out a load option: 4 bytes of attributes, 2 bytes of path length, the UTF-16 description
// with its terminator, the path, then the optional data. The optional data has no length of its
// own; it is whatever follows the path. DecodeLoadOption reads the same layout.
std::vector<uint8_t> EncodeLoadOption(uint32_t attributes, const std::u16string& description,
                                      const std::vector<uint8_t>& devicePath, const std::vector<uint8_t>& optional) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  out.push_back(static_cast<uint8_t>(devicePath.size()));
  out.push_back(static_cast<uint8_t>(devicePath.size() >> 8));
  for (char16_t c : description + u'\0') {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.insert(out.end(), devicePath.begin(), devicePath.end());
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

// Reads a Boot#### variable and returns nullopt if its parts do not fit its size. The data may
// come from anywhere that can write variables, so each length is compared with the bytes left
// before it is used. The first 6 bytes are the fixed fields.
std::optional<LoadOption> DecodeLoadOption(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 6) return std::nullopt;
  LoadOption o;
  o.attributes = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
  const size_t pathLength = static_cast<size_t>(data[4] | data[5] << 8);
  size_t at = 6;
  for (;;) {
    // Needs two whole bytes for the next character, so an odd byte at the end counts as a missing
    // terminator.
    if (at + 2 > size) return std::nullopt;  // no terminator
    const char16_t c = static_cast<char16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (c == 0) break;
    o.description.push_back(c);
  }
  // The shortest valid path is a single 4-byte end node. `at` is never above size here, so the
  // subtraction cannot wrap.
  if (pathLength < 4 || pathLength > size - at) return std::nullopt;
  // The nodes must tile the list and end with an end-of-path node.
  size_t node = at;
  bool ended = false;
  while (node < at + pathLength) {
    if (node + 4 > at + pathLength) return std::nullopt;
    const size_t length = static_cast<size_t>(data[node + 2] | data[node + 3] << 8);
    // A length below 4 would not even cover the node's header, and 0 would keep the loop in place
    // for ever.
    if (length < 4 || length > at + pathLength - node) return std::nullopt;
    // An end node is accepted only as the last bytes of the path; one with nodes behind it makes
    // the option malformed.
    if (data[node] == END_DEVICE_PATH_TYPE && data[node + 1] == 0xFF) {
      ended = node + length == at + pathLength;
      if (!ended) return std::nullopt;
    }
    node += length;
  }
  if (!ended) return std::nullopt;
  o.devicePath.assign(data + at, data + at + pathLength);
  // Whatever follows the path, possibly nothing.
  o.optional.assign(data + at + pathLength, data + size);
  return o;
}

// Builds the full path of a medium's boot target. The disk and the stick run from PCI device
// through bus, partition and file; the legacy disk is a single BBS node. The end node is common to
// all.
std::vector<uint8_t> BootMediumDevicePath(BootMedium medium) {
  std::vector<uint8_t> path;
  switch (medium) {
    case BootMedium::EspSata:
      PciRootAndDevice(path, 0x1F, 2);
      // Port 0 and LUN 0; the 0xFFFF between them means that no port multiplier is used.
      Node(path, MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0});
      Partition(path);
      FilePath(path, u"\\EFI\\BOOT\\BOOTX64.EFI");
      break;
    case BootMedium::UsbStick:
      PciRootAndDevice(path, 0x1D, 0);
      // Port 1 of the controller, interface 0.
      Node(path, MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0});
      Partition(path);
      FilePath(path, u"\\EFI\\BOOT\\BOOTX64.EFI");
      break;
    case BootMedium::LegacyDisk: {
      // BBS(HardDisk, "SATA disk")
      path.push_back(BBS_DEVICE_PATH);
      path.push_back(BBS_BBS_DP);
      const std::string name = "SATA disk";
      // 4 bytes of header, 2 of device type, 2 of status flags and the name with its terminator: 8
      // + 9 + 1 = 18.
      const size_t length = 8 + name.size() + 1;
      path.push_back(static_cast<uint8_t>(length));
      path.push_back(0);
      path.push_back(2);  // hard disk
      path.push_back(0);
      path.push_back(0);  // status flags
      path.push_back(0);
      path.insert(path.end(), name.begin(), name.end());
      path.push_back(0);
      break;
    }
  }
  End(path);
  return path;
}

// Gives the path of the volume that holds the boot file. It is cut from the full path rather than
// built again, so it stays a prefix of the option's path, which lets a loader match the two and
// keep the file-path node as the rest.
std::vector<uint8_t> BootMediumVolumePath(BootMedium medium) {
  // Empty tells PublishMedia that there is no file system to publish.
  if (medium == BootMedium::LegacyDisk) return {};
  const std::vector<uint8_t> full = BootMediumDevicePath(medium);
  // Every node up to the file-path node, then the end node.
  std::vector<uint8_t> path;
  for (size_t at = 0; at + 4 <= full.size();) {
    const size_t length = static_cast<size_t>(full[at + 2] | full[at + 3] << 8);
    if (full[at] == MEDIA_DEVICE_PATH && full[at + 1] == MEDIA_FILEPATH_DP) break;
    if (full[at] == END_DEVICE_PATH_TYPE) break;
    path.insert(path.end(), full.begin() + static_cast<std::ptrdiff_t>(at),
                full.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  // The copy stopped before the end node, so the shortened path needs one of its own.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// Only the legacy disk carries optional data; for the other media the empty result adds nothing to
// the load option.
std::vector<uint8_t> BootMediumOptionalData(BootMedium medium) {
  if (medium != BootMedium::LegacyDisk) return {};
  // The BBS entry (69 bytes) then its index in the legacy BIOS's table.
  std::vector<uint8_t> data(69 + 2, 0);
  data[6] = 0x1F;  // bus 0 (offset 2), device 31
  data[10] = 2;    // function
  data[14] = 1;    // class: mass storage
  data[15] = 6;    // subclass: SATA
  data[20] = 2;    // device type: hard disk
  data[69] = 1;    // index 1
  return data;
}

}  // namespace standin
