// The TCG stand-ins on a booted board with the TPM model: the event log
// built from seeded PEI measurements (read back by tpm2_eventlog, its
// replayed SHA-1 PCR 0 equal to the TPM's), the instance and hidden
// settings, the physical-presence operations with real commands (libtpms
// enforces presence), a request left for the next boot, and the lock at
// ready-to-boot following bit 0 of PcdTpmLockSkip.
#include <gtest/gtest.h>

#include <Guid/PhysicalPresenceData.h>
#include <Guid/TcgEventHob.h>
#include <Guid/TpmInstance.h>
#include <Ppi/LockPhysicalPresence.h>
#include <Protocol/TcgService.h>
#include <Protocol/TpmPhysicalPresenceService.h>
#include <Protocol/TrEEPlatformAuth.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "PlatformPcds.h"
#include "TcgStandIn/TcgStandIn.h"
#include "board/board.h"
#include "board/tpm/driver.h"
#include "board/tpm/tpm.h"
#include "board/tpm/wire.h"
#include "cores/BootRunner.h"

namespace {

namespace tpm = board::tpm;
namespace wire = board::tpm::wire;

// Both volumes are announced in HOBs, but only this one is extended and listed as measured. The
// log must end up with one record for each: this one from PEI, the other from DXE.
constexpr EFI_PHYSICAL_ADDRESS kMeasuredFv = 0xFFF00000;   // PEI measured it
constexpr UINT64 kMeasuredFvLength = 0x1000;
constexpr EFI_PHYSICAL_ADDRESS kLateFv = 0xFFF10000;       // PEI published it only
constexpr UINT64 kLateFvLength = 0x2000;
// Measured with its terminating null: nine characters and the null make 10 UTF-16 units, 20 bytes.
const char16_t kCrtmVersion[] = u"5.11.0007";
const char kAcpiTable[] = "SSDT-style table bytes that the ACPI driver measures";

// Settings of one Run. The defaults describe a factory-state TPM 2.0 on the FIFO interface,
// visible, with no stored request and the lock not skipped.
struct Boot {
  tpm::Family family = tpm::Family::kTpm20;
  tpm::Interface interface = tpm::Interface::kFifo;
  tpm::Preset preset = tpm::Preset::kFactory;
  const EFI_GUID* instance = nullptr;  // default: the attached family's
  bool hidden = false;
  uint32_t lock_skip = 0;
  bool assert_presence = true;         // what PEI does when the lock PPI answers TRUE (1.2)
  std::optional<EFI_PHYSICAL_PRESENCE> pending;  // "PhysicalPresence" before the boot
  // A negative value runs nothing; other values are cast to UINT8 before the call.
  int operation = -1;                  // run through the physical-presence service in DXE
};

// What the boot callbacks observed. They write into one object for all boots of a Run, so after a
// reset the values of the later boot replace the earlier ones, while records keeps an entry for
// each boot.
struct Seen {
  std::vector<cores::BootRecord> records;
  bool tcg = false, tree = false, tcg_pp = false, tree_pp = false;
  std::optional<bool> lock_answer;     // the lock PPI's answer in the last boot's PEI
  EFI_STATUS pp_status = EFI_NOT_STARTED;
  UINT32 pp_response = 0;
  EFI_STATUS measure_status = EFI_NOT_STARTED;
  std::vector<uint8_t> log;            // as the OS finds it
  std::vector<uint8_t> pcr0;           // the TPM's SHA-1 PCR 0 at OS time
  // The starting value 0xFFFF means the TrEE protocol was not found at ready-to-boot, which keeps
  // that case apart from 0, an empty authorization.
  uint16_t platform_auth_size = 0xFFFF;
  std::optional<EFI_PHYSICAL_PRESENCE> pp_after;
};

class TcgBoardTest : public ::testing::Test {
 protected:
  // boots is an upper limit, not a fixed count: with 3 allowed, a boot that completes leaves one
  // record, and one that resets first leaves two.
  Seen Run(const Boot& b, int boots = 3) {
    tpm::TpmConfig config;
    config.family = b.family;
    config.interface = b.interface;
    config.preset = b.preset;
    // Kept in a member rather than a local so that tests can still send commands to the TPM after
    // the boot is over.
    tpm_ = tpm::AttachTpm(board_, config);
    cores::ImageLoader loader(cores::DefaultImageRoot(), board_.host_bridge());
    cores::BootRunner runner(board_, loader);
    tcg_standin::RegisterTcgStandIns(loader);
    Seen seen;
    // The registered functions copy b but hold a reference to seen, so seen has to stay alive
    // until runner.Run has returned.
    RegisterSeedPeim(loader, b, seen);
    RegisterUserDxe(loader, b, seen);

    const EFI_GUID* instance = b.instance;
    // Without an explicit instance, the setting follows the attached family. Tests pass their own
    // GUID to make the setting and the hardware disagree.
    if (instance == nullptr) {
      instance = b.family == tpm::Family::kTpm12   ? &gEfiTpmDeviceInstanceTpm12Guid
                 : b.family == tpm::Family::kTpm20 ? &gEfiTpmDeviceInstanceTpm20DtpmGuid
                                                   : &gEfiTpmDeviceInstanceNoneGuid;
    }
    cores::BootPlan plan;
    std::vector<uint8_t> guid(16);
    std::memcpy(guid.data(), instance, 16);
    // The instance GUID is stored as a 16-byte pointer-type PCD. The lock setting lives in the
    // platform token space, unlike the other two.
    plan.pcds = {{cores::kDynamicTokenSpace, PCD_SELECTED_TPM_INSTANCE, cores::PcdType::Pointer, 0, guid, 16},
                 {cores::kDynamicTokenSpace, PCD_TPM_HIDDEN, cores::PcdType::Bool, b.hidden ? 1u : 0u},
                 {gPlatformSpace, PCD_TPM_LOCK_SKIP, cores::PcdType::Uint32, b.lock_skip}};
    // The presence PEIM is listed first because the seed PEIM looks up its lock PPI. The drivers
    // follow the same pattern: transport, then the protocols built on it, then their user.
    plan.peims = {{tcg_standin::kPhysicalPresencePei}, {"SeedMeasurementsPei"}};
    plan.drivers = {{tcg_standin::kTpmRegisterTransportDxe}, {tcg_standin::kTcgDxe}, {"TpmUserDxe"}};
    // Preloading puts the request into the variable store before the first boot, as if an earlier
    // boot had left it there.
    if (b.pending) {
      runner.Variables().Preload(u"PhysicalPresence", gEfiPhysicalPresenceGuid, PHYSICAL_PRESENCE_ATTRIBUTES,
                                 std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&*b.pending),
                                                      reinterpret_cast<const uint8_t*>(&*b.pending) + 8));
    }
    // LockTest expects 32 here for a locked TPM 2.0, which relies on the driver's own
    // ready-to-boot lock having run before this callback.
    plan.readyToBoot = [&](cores::BootContext& ctx) {
      VOID* iface = nullptr;
      if (!EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&gEfiTrEEProtocolGuid, nullptr, &iface))) {
        seen.platform_auth_size = static_cast<TREE_PROTOCOL_INSTANCE*>(iface)->PlatformAuth.size;
      }
    };
    plan.os = [&](cores::OsHarness& os) {
      seen.log = tcg_standin::PublishedLog(board_, *os.dxe);
      if (tpm_->family() != tpm::Family::kNone) {
        // An exception from the PCR read leaves pcr0 empty and lets the rest of the boot data be
        // collected; a test that compares pcr0 then fails on its own check.
        try {
          seen.pcr0 = tpm_->ReadPcr(0);
        } catch (const std::exception&) {
        }
      }
      EFI_PHYSICAL_PRESENCE pp{};
      UINTN size = sizeof(pp);
      CHAR16 name[] = u"PhysicalPresence";
      // pp_after stays empty when the variable cannot be read, so a test can tell a missing record
      // from one full of zeros.
      if (!EFI_ERROR(os.rt->GetVariable(name, &gEfiPhysicalPresenceGuid, nullptr, &size, &pp))) seen.pp_after = pp;
    };
    seen.records = runner.Run(plan, boots);
    return seen;
  }

  // A PEIM that does what the TPM measurement PEIMs do: start the TPM,
  // assert presence when the lock PPI allows it (1.2), measure the CRTM
  // version and a volume into PCR 0 and hand the events over in HOBs.
  void RegisterSeedPeim(cores::ImageLoader& loader, const Boot& b, Seen& seen) {
    // The steps follow a fixed order: ask the lock PPI, start the TPM, assert presence, measure,
    // and last publish the volume HOBs. The lock PPI is asked even when no TPM is attached.
    loader.Register("SeedMeasurementsPei", [this, b, &seen](void*, void* services_pointer) -> EFI_STATUS {
      auto** services = static_cast<CONST EFI_PEI_SERVICES**>(services_pointer);
      VOID* ppi = nullptr;
      if (!EFI_ERROR((*services)->LocatePpi(services, &gPeiLockPhysicalPresencePpiGuid, 0, nullptr, &ppi))) {
        // lock_answer keeps no value when the PPI is not found, which the presence step below
        // treats as permission.
        seen.lock_answer = static_cast<PEI_LOCK_PHYSICAL_PRESENCE_PPI*>(ppi)->LockPhysicalPresence(services) != FALSE;
      }
      if (b.family == tpm::Family::kNone) return EFI_SUCCESS;
      tpm::RegisterDriver driver(board_);
      std::vector<uint8_t> response;
      const bool v12 = b.family == tpm::Family::kTpm12;
      const auto run = [&](const std::vector<uint8_t>& command) {
        // All bits set stands for an exchange that did not finish, so comparing with 0 covers both
        // a dead link and a TPM error.
        return driver.Submit(command, &response) == tpm::RegisterDriver::Result::kOk ? wire::CodeOf(response) : ~0u;
      };
      // Startup has to be the first command after a reset; a TPM refuses the measurements below
      // until it has been started.
      if (run(v12 ? wire::Tpm12Startup(wire::kStClear) : wire::Tpm2Startup(wire::kSuClear)) != 0) return EFI_DEVICE_ERROR;
      if (v12 && b.assert_presence && seen.lock_answer.value_or(true)) {
        // The enable command must come first: a TPM 1.2 accepts software-asserted presence only
        // after the command form has been enabled. The results are ignored here; tests see the
        // effect in later operations.
        run(wire::Tpm12PhysicalPresence(wire::kPpCmdEnable));
        run(wire::Tpm12PhysicalPresence(wire::kPpPresent));
      }
      // Extends PCR 0 with the SHA-1 of data, then stores header and event in a HOB. Data is what
      // gets hashed, event is only what the log says about it, and the two may differ.
      const auto measure = [&](UINT32 type, std::span<const uint8_t> data, std::span<const uint8_t> event) {
        TCG_PCR_EVENT_HDR header{0, type, {}, static_cast<UINT32>(event.size())};
        SHA1Of(data, header.Digest.digest);
        std::vector<uint8_t> digest(header.Digest.digest, header.Digest.digest + 20);
        if (v12) {
          run(wire::Writer(wire::kTagRquCommand, wire::kOrdExtend).U32(0).Bytes(digest).Finish());
        } else {
          // TPM2_PCR_Extend needs an authorization even though the PCR's is empty, hence the
          // password session without bytes. The parameters are a count of one, the algorithm and
          // its digest, so only the SHA-1 bank changes.
          wire::Writer w(wire::kStSessions, wire::kCcPcrExtend);
          w.U32(0);
          wire::Tpm2PasswordSession(w, {});
          w.U32(1).U16(wire::kAlgSha1).Bytes(digest);
          run(w.Finish());
        }
        // The HOB length covers the GUID header, the event header and the event. For the version
        // string that is 24 + 32 + 20 = 76 bytes.
        VOID* hob = nullptr;
        (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                               static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + sizeof(header) + event.size()), &hob);
        auto* guid_hob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
        guid_hob->Name = gTcgEventEntryHobGuid;
        // The payload starts right behind the GUID header and has the layout of a log record: the
        // fixed header, then EventSize bytes.
        auto* data_out = reinterpret_cast<uint8_t*>(guid_hob + 1);
        std::memcpy(data_out, &header, sizeof(header));
        std::memcpy(data_out + sizeof(header), event.data(), event.size());
      };
      const auto* version = reinterpret_cast<const uint8_t*>(kCrtmVersion);
      measure(EV_S_CRTM_VERSION, {version, sizeof(kCrtmVersion)}, {version, sizeof(kCrtmVersion)});
      // For a volume the hash covers its contents, while the event merely records base and length.
      // CountBlobs later finds the record by that base.
      const EFI_PLATFORM_FIRMWARE_BLOB blob{kMeasuredFv, kMeasuredFvLength};
      measure(EV_EFI_PLATFORM_FIRMWARE_BLOB, Bytes(kMeasuredFv, kMeasuredFvLength),
              {reinterpret_cast<const uint8_t*>(&blob), sizeof(blob)});
      // Both volumes are published the same way, so these HOBs alone do not tell DXE which one was
      // already measured; the GUID HOB below does.
      for (auto [base, length] : {std::pair{kMeasuredFv, kMeasuredFvLength}, std::pair{kLateFv, kLateFvLength}}) {
        VOID* hob = nullptr;
        (*services)->CreateHob(services, EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME), &hob);
        static_cast<EFI_HOB_FIRMWARE_VOLUME*>(hob)->BaseAddress = base;
        static_cast<EFI_HOB_FIRMWARE_VOLUME*>(hob)->Length = length;
      }
      VOID* hob = nullptr;
      (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 4 + sizeof(blob), &hob);
      auto* guid_hob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
      guid_hob->Name = gMeasuredFvHobGuid;
      // The payload is a 32-bit count followed by that many blobs. The blob lands at offset 4, off
      // the alignment of its 64-bit fields, so it is copied as bytes.
      const UINT32 count = 1;
      std::memcpy(guid_hob + 1, &count, 4);
      std::memcpy(reinterpret_cast<uint8_t*>(guid_hob + 1) + 4, &blob, sizeof(blob));
      return EFI_SUCCESS;
    });
  }

  // A DXE driver that measures a table the way the ACPI driver does, runs
  // the requested physical-presence operation, and notes what it found.
  void RegisterUserDxe(cores::ImageLoader& loader, const Boot& b, Seen& seen) {
    // Looks up all four protocols first, measures through each one present, and runs the operation
    // last, so the measurement has been logged before a clear changes the TPM.
    loader.Register("TpmUserDxe", [this, b, &seen](void*, void* st_pointer) -> EFI_STATUS {
      EFI_BOOT_SERVICES* bs = static_cast<EFI_SYSTEM_TABLE*>(st_pointer)->BootServices;
      VOID* iface = nullptr;
      seen.tcg = !EFI_ERROR(bs->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &iface));
      // iface is shared by the four lookups and may still hold an earlier result, so each typed
      // pointer depends on its own success flag instead.
      auto* tcg = static_cast<EFI_TCG_PROTOCOL*>(seen.tcg ? iface : nullptr);
      seen.tree = !EFI_ERROR(bs->LocateProtocol(&gEfiTrEEProtocolGuid, nullptr, &iface));
      auto* tree = static_cast<TREE_PROTOCOL_INSTANCE*>(seen.tree ? iface : nullptr);
      seen.tcg_pp = !EFI_ERROR(bs->LocateProtocol(&gTcgPhysicalPresenceServiceProtocolGuid, nullptr, &iface));
      auto* tcg_pp = static_cast<TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL*>(seen.tcg_pp ? iface : nullptr);
      seen.tree_pp = !EFI_ERROR(bs->LocateProtocol(&gTrEEPhysicalPresenceServiceProtocolGuid, nullptr, &iface));
      auto* tree_pp = static_cast<TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL*>(seen.tree_pp ? iface : nullptr);

      VOID* table = nullptr;
      // The protocols take a physical address, so the table is copied into pool memory of the
      // board, for which PointerToPhysical can give one.
      bs->AllocatePool(EfiBootServicesData, sizeof(kAcpiTable), &table);
      std::memcpy(table, kAcpiTable, sizeof(kAcpiTable));
      const EFI_PHYSICAL_ADDRESS at = board_.PointerToPhysical(table);
      if (tcg != nullptr) {
        // The event is the nine letters of the text without a terminating null, so the record is
        // the 32-byte header plus 9.
        std::vector<uint8_t> record(sizeof(TCG_PCR_EVENT_HDR) + 9);
        auto* event = reinterpret_cast<TCG_PCR_EVENT*>(record.data());
        event->PCRIndex = 0;
        event->EventType = EV_POST_CODE;
        event->EventSize = 9;
        std::memcpy(event->Event, "ACPI DATA", 9);
        UINT32 number = 0;
        EFI_PHYSICAL_ADDRESS last = 0;
        seen.measure_status = tcg->HashLogExtendEvent(tcg, at, sizeof(kAcpiTable), TPM_ALG_SHA, event, &number, &last);
        TCG_EFI_BOOT_SERVICE_CAPABILITY capability{};
        capability.Size = sizeof(capability);
        UINT32 features = 0;
        EFI_PHYSICAL_ADDRESS location = 0;
        // Runs after the measurement and asks for all outputs at once. A failure is reported by
        // the test without stopping the boot.
        EXPECT_EQ(tcg->StatusCheck(tcg, &capability, &features, &location, &last), EFI_SUCCESS);
        EXPECT_TRUE(capability.TPMPresentFlag);
      }
      if (tree != nullptr) {
        std::vector<uint8_t> record(sizeof(UINT32) + sizeof(TrEE_EVENT_HEADER) + 9);
        auto* event = reinterpret_cast<TrEE_EVENT*>(record.data());
        // Size is the whole record, its own four bytes included, unlike EventSize above, which
        // counts the event data alone.
        event->Size = static_cast<UINT32>(record.size());
        event->Header = {sizeof(TrEE_EVENT_HEADER), TREE_EVENT_HEADER_VERSION, 0, EV_POST_CODE};
        std::memcpy(event->Event, "ACPI DATA", 9);
        seen.measure_status = tree->Protocol.HashLogExtendEvent(&tree->Protocol, 0, at, sizeof(kAcpiTable), event);
      }
      if (b.operation >= 0 && tcg_pp != nullptr) {
        seen.pp_status = tcg_pp->ExecutePhysicalPresence(tcg, static_cast<UINT8>(b.operation), &seen.pp_response);
      }
      if (b.operation >= 0 && tree_pp != nullptr) {
        seen.pp_status = tree_pp->ExecutePhysicalPresence(tree_pp, static_cast<UINT8>(b.operation), &seen.pp_response, 0);
      }
      return EFI_SUCCESS;
    });
  }

  static void SHA1Of(std::span<const uint8_t> data, UINT8* out) { SHA1(data.data(), data.size(), out); }
  // A view straight into board memory, not a copy; it shows whatever the board holds when it is
  // read.
  std::span<const uint8_t> Bytes(EFI_PHYSICAL_ADDRESS at, UINT64 length) {
    return {static_cast<const uint8_t*>(board_.PhysicalToPointer(at, length)), static_cast<size_t>(length)};
  }
  bool Owned() {
    if (tpm_->family() == tpm::Family::kTpm12) {
      const std::vector<uint8_t> r = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapProperty, wire::kCapPropOwner));
      // A TPM 1.2 answer has a 10-byte header and a 4-byte length, which puts the one-byte owner
      // flag at offset 14. The size check keeps a short answer from being indexed.
      return wire::CodeOf(r) == 0 && r.size() > 14 && r[14] != 0;
    }
    const std::vector<uint8_t> r = tpm_->HostCommand(wire::Writer(wire::kStNoSessions, wire::kCcGetCapability)
                                                         .U32(wire::kCapTpmProperties)
                                                         .U32(wire::kPtPermanent)
                                                         .U32(1)
                                                         .Finish());
    // Behind the header come a more-data byte, the capability, the property count and the property
    // tag: 1 + 4 + 4 + 4 = 13 bytes before the attribute value.
    return (wire::GetU32(r, wire::kHeaderSize + 13) & wire::kPermOwnerAuthSet) != 0;
  }

  static inline EFI_GUID gPlatformSpace = PLATFORM_DYNAMIC_EX_TOKEN_SPACE_GUID;
  // Declared before tpm_ so that it is destroyed after it; the TPM is attached to this board.
  board::Board board_;
  std::unique_ptr<tpm::AttachedTpm> tpm_;
};


// ---- the event log ----

struct Rec {
  UINT32 pcr, type;
  std::vector<uint8_t> digest, event;
};

// Splits the packed log into records by walking from header to header. A record with 9 bytes of
// event data moves the position by 32 + 9 = 41. A cut-off record at the end is dropped, not
// reported.
std::vector<Rec> Records(const std::vector<uint8_t>& log) {
  std::vector<Rec> out;
  size_t at = 0;
  while (at + sizeof(TCG_PCR_EVENT_HDR) <= log.size()) {
    TCG_PCR_EVENT_HDR h;
    std::memcpy(&h, log.data() + at, sizeof(h));
    at += sizeof(h);
    // at cannot exceed the log size here, since the loop condition left room for the header, so
    // the subtraction does not wrap. The comparison is also written so that a huge EventSize
    // cannot overflow.
    if (h.EventSize > log.size() - at) break;
    out.push_back({h.PCRIndex, h.EventType, {h.Digest.digest, h.Digest.digest + 20},
                   {log.begin() + static_cast<ptrdiff_t>(at), log.begin() + static_cast<ptrdiff_t>(at + h.EventSize)}});
    at += h.EventSize;
  }
  return out;
}

size_t CountBlobs(const std::vector<Rec>& records, EFI_PHYSICAL_ADDRESS base) {
  size_t n = 0;
  for (const Rec& r : records) {
    EFI_PLATFORM_FIRMWARE_BLOB blob{};
    // The exact size is required before the bytes are copied into the structure; a blob event of
    // another length is not counted.
    if (r.type == EV_EFI_PLATFORM_FIRMWARE_BLOB && r.event.size() == sizeof(blob)) {
      std::memcpy(&blob, r.event.data(), sizeof(blob));
      if (blob.BlobBase == base) ++n;
    }
  }
  return n;
}

// tpm2_eventlog's replay of SHA-1 PCR 0, as 40 hex digits ("" on failure).
std::string ReplayedPcr0(const std::vector<uint8_t>& log, std::string* output) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Names of parameterized tests contain a slash, as in SeededLogReplaysToTheTpmsPcr0/Tpm12Fifo,
  // which would be taken for a directory in the path below.
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string path = ::testing::TempDir() + "tcg_standin_eventlog_" + name + ".bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  // Error output is merged in because the test prints the collected text when the replay fails.
  FILE* pipe = popen(("tpm2_eventlog " + path + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output->append(buffer, n);
  const int status = pclose(pipe);
  // Removed before the status is looked at, so a failed replay does not leave the file behind.
  std::remove(path.c_str());
  if (status != 0) return "";
  // pcrs:\n  sha1:\n    0  : 0x<40 hex>
  std::smatch match;
  // Matches only when PCR 0 is the first entry listed under sha1, so a value from another bank or
  // register cannot be picked up.
  const std::regex sha1_pcr0(R"(sha1:\s*\n\s*0\s*:\s*0x([0-9a-fA-F]{40}))");
  if (!std::regex_search(*output, match, sha1_pcr0)) return "";
  std::string hex = match[1];
  // Lower case is needed for the text comparison with Hex, which prints lower-case digits.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two hex digits and the terminating null.
  char text[3];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof(text), "%02x", b);
    out += text;
  }
  return out;
}

struct LogCase {
  const char* name;
  tpm::Family family;
  tpm::Interface interface;
};

class EventLogTest : public TcgBoardTest, public ::testing::WithParamInterface<LogCase> {};

// Ties the published log to the TPM: replaying the logged digests must give the value the PCR
// really holds. A record logged but not extended, extended but not logged, or put in another order
// would make the two differ.
TEST_P(EventLogTest, SeededLogReplaysToTheTpmsPcr0) {
  Boot b;
  b.family = GetParam().family;
  b.interface = GetParam().interface;
  const Seen seen = Run(b);
  // Three boots are allowed but one record is expected, which shows that plain measuring causes no
  // reset.
  ASSERT_EQ(seen.records.size(), 1u);
  ASSERT_TRUE(seen.records[0].outcome.completed()) << seen.records[0].outcome.message;
  EXPECT_EQ(seen.tcg, b.family == tpm::Family::kTpm12);
  EXPECT_EQ(seen.tree, b.family == tpm::Family::kTpm20);
  EXPECT_EQ(seen.measure_status, EFI_SUCCESS);

  const std::vector<Rec> records = Records(seen.log);
  // At least the CRTM version, the two volumes and the table measured by TpmUserDxe.
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0].type, static_cast<UINT32>(EV_S_CRTM_VERSION)) << "PEI's events come first";
  EXPECT_EQ(CountBlobs(records, kMeasuredFv), 1u) << "a volume PEI measured is not measured again";
  EXPECT_EQ(CountBlobs(records, kLateFv), 1u) << "a volume PEI did not measure is measured in DXE";
  // The user driver measures after the TCG driver has set up its log, so its event is expected at
  // the end.
  const Rec& acpi = records.back();
  EXPECT_EQ(acpi.type, static_cast<UINT32>(EV_POST_CODE));
  EXPECT_EQ(std::string(acpi.event.begin(), acpi.event.end()), "ACPI DATA");

  std::string output;
  const std::string replayed = ReplayedPcr0(seen.log, &output);
  ASSERT_FALSE(replayed.empty()) << "tpm2_eventlog did not read the log:\n" << output;
  EXPECT_EQ(replayed, Hex(seen.pcr0)) << output;
}

INSTANTIATE_TEST_SUITE_P(Tpms, EventLogTest,
                         ::testing::Values(LogCase{"Tpm12Fifo", tpm::Family::kTpm12, tpm::Interface::kFifo},
                                           LogCase{"Tpm20Fifo", tpm::Family::kTpm20, tpm::Interface::kFifo},
                                           LogCase{"Tpm20Crb", tpm::Family::kTpm20, tpm::Interface::kCrb}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what gets installed ----

struct InstallCase {
  const char* name;
  tpm::Family family;
  const EFI_GUID* instance;
  bool hidden;
};

class InstallTest : public TcgBoardTest, public ::testing::WithParamInterface<InstallCase> {};

// Covers three reasons to stay away: a hidden TPM, no selected instance, and a selected TPM that
// is not there. In each the boot must still complete, with no protocol installed and no log
// published.
TEST_P(InstallTest, NothingIsInstalledWithoutASelectedVisibleTpm) {
  Boot b;
  b.family = GetParam().family;
  b.instance = GetParam().instance;
  b.hidden = GetParam().hidden;
  const Seen seen = Run(b);
  ASSERT_TRUE(seen.records.back().outcome.completed()) << seen.records.back().outcome.message;
  EXPECT_FALSE(seen.tcg || seen.tree || seen.tcg_pp || seen.tree_pp);
  EXPECT_TRUE(seen.log.empty()) << "a log was published";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, InstallTest,
    ::testing::Values(InstallCase{"Hidden12", tpm::Family::kTpm12, nullptr, true},
                      InstallCase{"Hidden20", tpm::Family::kTpm20, nullptr, true},
                      InstallCase{"NoInstance", tpm::Family::kTpm20, &gEfiTpmDeviceInstanceNoneGuid, false},
                      InstallCase{"Tpm12SelectedButAbsent", tpm::Family::kNone, &gEfiTpmDeviceInstanceTpm12Guid, false},
                      InstallCase{"Tpm20SelectedButAbsent", tpm::Family::kNone, &gEfiTpmDeviceInstanceTpm20DtpmGuid, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- physical-presence operations ----

struct PresenceCase {
  // One row per presence state: what the service must return, which response it must report, and
  // whether the owner must still be there.
  const char* name;
  bool presence;       // asserted in PEI
  EFI_STATUS status;
  UINT32 response;
  bool owned_after;
};

class Operation14Test : public TcgBoardTest, public ::testing::WithParamInterface<PresenceCase> {};

// The owner may be removed only if PEI asserted presence. Without it the TPM refuses, the service
// returns EFI_DEVICE_ERROR with the TPM's own code as response, and ownership survives.
TEST_P(Operation14Test, ClearsAnOwnedTpm12OnlyWithPresenceAsserted) {
  Boot b;
  b.family = tpm::Family::kTpm12;
  b.preset = tpm::Preset::kTpm12Owned;
  b.assert_presence = GetParam().presence;
  b.operation = PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR;
  const Seen seen = Run(b, 1);
  ASSERT_TRUE(seen.records.back().outcome.completed()) << seen.records.back().outcome.message;
  EXPECT_EQ(seen.pp_status, GetParam().status);
  EXPECT_EQ(seen.pp_response, GetParam().response);
  EXPECT_EQ(Owned(), GetParam().owned_after);
}

INSTANTIATE_TEST_SUITE_P(
    Presence, Operation14Test,
    ::testing::Values(PresenceCase{"Asserted", true, EFI_SUCCESS, TCG_PP_OPERATION_RESPONSE_SUCCESS, false},
                      PresenceCase{"NotAsserted", false, EFI_DEVICE_ERROR, wire::kTpm12BadPresence, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The clear succeeds because it runs during DXE, when the platform authorization is still the
// empty one; the lock replaces it only at ready-to-boot.
TEST_F(TcgBoardTest, Operation22ClearsATpm20) {
  Boot b;
  b.family = tpm::Family::kTpm20;
  b.interface = tpm::Interface::kCrb;
  b.preset = tpm::Preset::kTpm20OwnerAuth;
  b.operation = PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR_ENABLE_ACTIVATE;
  const Seen seen = Run(b, 1);
  ASSERT_TRUE(seen.records.back().outcome.completed()) << seen.records.back().outcome.message;
  EXPECT_EQ(seen.pp_status, EFI_SUCCESS);
  EXPECT_EQ(seen.pp_response, TCG_PP_OPERATION_RESPONSE_SUCCESS);
  EXPECT_FALSE(Owned());
}

// No operation is called through the service here; the request comes only from the preloaded
// variable, and the driver has to find it and carry it out.
TEST_F(TcgBoardTest, RequestLeftForTheNextBootRunsThere) {
  Boot b;
  b.family = tpm::Family::kTpm20;
  b.preset = tpm::Preset::kTpm20OwnerAuth;
  b.pending = EFI_PHYSICAL_PRESENCE{PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR_ENABLE_ACTIVATE, 0, {0, 0}, 0};
  const Seen seen = Run(b, 1);
  ASSERT_TRUE(seen.records.back().outcome.completed()) << seen.records.back().outcome.message;
  EXPECT_EQ(seen.lock_answer, std::optional<bool>(false)) << "PEI may not lock presence with a request pending";
  ASSERT_TRUE(seen.pp_after.has_value());
  // The request field must be back at zero, or the same clear would run again on the next boot.
  // The operation number moves to LastPPRequest.
  EXPECT_EQ(UINT8{seen.pp_after->PPRequest}, 0);
  EXPECT_EQ(UINT8{seen.pp_after->LastPPRequest}, PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR_ENABLE_ACTIVATE);
  EXPECT_EQ(UINT32{seen.pp_after->PPResponse}, TCG_PP_OPERATION_RESPONSE_SUCCESS);  // a copy: the record is packed
  EXPECT_FALSE(Owned());
}

// While the request is pending, the lock PPI answers false and the seed PEIM therefore asserts no
// presence. The operation can only succeed if the driver makes presence usable by itself.
TEST_F(TcgBoardTest, Tpm12ActivationRequestRunsWithPresenceAndResets) {
  Boot b;
  b.family = tpm::Family::kTpm12;
  b.preset = tpm::Preset::kTpm12Deactivated;
  b.pending = EFI_PHYSICAL_PRESENCE{PHYSICAL_PRESENCE_ENABLE_ACTIVATE, 0, {0, 0}, 0};
  const Seen seen = Run(b, 3);
  // One record for the boot that ran the request and reset, one for the boot that completed.
  ASSERT_EQ(seen.records.size(), 2u);
  EXPECT_TRUE(seen.records[0].outcome.is_reset()) << "activation takes effect at the next TPM_Init";
  ASSERT_TRUE(seen.records[1].outcome.completed()) << seen.records[1].outcome.message;
  // Seen holds the answer of the last boot, so this is the second boot's value; the first boot's
  // was overwritten.
  EXPECT_EQ(seen.lock_answer, std::optional<bool>(true)) << "the second boot has no request left";
  ASSERT_TRUE(seen.pp_after.has_value());
  EXPECT_EQ(UINT8{seen.pp_after->LastPPRequest}, PHYSICAL_PRESENCE_ENABLE_ACTIVATE);
  EXPECT_EQ(UINT32{seen.pp_after->PPResponse}, TCG_PP_OPERATION_RESPONSE_SUCCESS);  // a copy: the record is packed
  const std::vector<uint8_t> flags = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapFlag, wire::kCapFlagVolatile));
  EXPECT_EQ(flags[wire::kVolDeactivated], 0) << "the TPM is active after the reset";
}

// ---- the lock at ready-to-boot ----

struct LockCase {
  const char* name;
  tpm::Family family;
  uint32_t lock_skip;
  bool locked;
};

class LockTest : public TcgBoardTest, public ::testing::WithParamInterface<LockCase> {};

// Checks the lock from the TPM's side after the boot, by its volatile flags on 1.2 and by trying a
// platform command on 2.0.
TEST_P(LockTest, LockFollowsBitZeroOfTheSetting) {
  Boot b;
  b.family = GetParam().family;
  b.lock_skip = GetParam().lock_skip;
  const Seen seen = Run(b, 1);
  ASSERT_TRUE(seen.records.back().outcome.completed()) << seen.records.back().outcome.message;
  EXPECT_EQ(seen.lock_answer, std::optional<bool>(true)) << "no request stored: presence may be locked";
  if (b.family == tpm::Family::kTpm12) {
    const std::vector<uint8_t> flags = tpm_->HostCommand(wire::Tpm12GetCapability(wire::kCapFlag, wire::kCapFlagVolatile));
    ASSERT_EQ(wire::CodeOf(flags), 0u);
    EXPECT_EQ(flags[wire::kVolPhysicalPresenceLock] != 0, GetParam().locked);
    EXPECT_EQ(flags[wire::kVolPhysicalPresence] != 0, !GetParam().locked) << "presence is withdrawn with the lock";
  } else {
    // 32 is the length of the random authorization LockTrEE sets; 0 is the empty one left from
    // startup.
    EXPECT_EQ(seen.platform_auth_size, GetParam().locked ? 32 : 0);
    // The empty platform authorization works only on an unlocked TPM.
    wire::Writer w(wire::kStSessions, wire::kCcHierarchyControl);
    w.U32(wire::kRhPlatform);
    wire::Tpm2PasswordSession(w, {});
    // Asks to enable the endorsement hierarchy, which is already on after startup, so an accepted
    // command changes nothing. What counts is whether the empty password is accepted.
    w.U32(wire::kRhEndorsement).U8(1);
    EXPECT_EQ(wire::CodeOf(tpm_->HostCommand(w.Finish())) == 0, !GetParam().locked);
  }
}

// Only bit 0 decides: 0x80000000 has it clear and locks, 0x80000001 has it set and skips, although
// the top bit is set in both.
INSTANTIATE_TEST_SUITE_P(Settings, LockTest,
                         ::testing::Values(LockCase{"Tpm12Locked", tpm::Family::kTpm12, 0x80000000, true},
                                           LockCase{"Tpm12Skipped", tpm::Family::kTpm12, 0x80000001, false},
                                           LockCase{"Tpm20Locked", tpm::Family::kTpm20, 0, true},
                                           LockCase{"Tpm20Skipped", tpm::Family::kTpm20, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
