// Stand-in for the BIOS's ZAPCI dispatcher: the software-SMI flash interface
// the flash engine calls. It places the "$ZAPCI" marker in the legacy
// segment, serves the functions on the board's SMM core (save-state
// registers in, answers out), checks every buffer it is handed, and reaches
// the flash through the SMM firmware-block service and the platform through
// SMM chipset services when they are installed.
//
// Tests and the board command script answers per function and read a log of
// every call.
#pragma once

#include <PiSmm.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmFwBlockService.h>
#include <Protocol/ZapciRegisterAccess.h>

namespace board {
class Board;
}
namespace cores {
class SmmCore;
}

namespace standin {

// ZAPCI function numbers (AH) and answers (AL).
namespace zapci {
constexpr uint32_t kSignature = 0x2456354Eu;  // "$V5N": '$' in bits 31-24
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kNotSupported = 0xEF;
constexpr uint8_t kPermissionDenied = 0x20;
constexpr uint8_t kNeedMoreData = 0x28;
constexpr uint8_t kSameData = 0x29;
constexpr uint8_t kMeLocked = 0x2A;
constexpr uint8_t kBadParameter = 0x01;   // our answer to a refused buffer or argument
constexpr uint8_t kDeviceError = 0x02;    // our answer to a failed flash access
constexpr uint8_t kOemPasswordSmi = 0x40;
constexpr uint16_t kOemPasswordTag = 0x534D;  // "SM" in the high word of EAX
constexpr uint8_t kDefaultSmiValue = 0xD0;
}  // namespace zapci

struct ZapciRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
};

// One handled SMI: registers as the caller left them, the answer, and the
// buffers the dispatcher accepted or refused.
struct ZapciCall {
  uint8_t function = 0;  // AH (the OEM password function for SMI 40h)
  bool oem_password = false;
  ZapciRegisters in;
  ZapciRegisters out;
  struct Buffer {
    uint64_t address;
    uint64_t size;
    bool accepted;
  };
  std::vector<Buffer> buffers;
  bool scripted = false;
};

// A scripted answer: the status (AL) and, when given, registers to return.
struct ZapciAnswer {
  uint8_t al = zapci::kSuccess;
  std::optional<uint8_t> cl;      // CL (51h/50h continue, 1Ch bits, ...)
  std::optional<uint32_t> esi;    // e.g. 4Dh permission bits
  bool perform = false;           // also do the real work (status then replaced)

  static ZapciAnswer Status(uint8_t al) {
    ZapciAnswer a;
    a.al = al;
    return a;
  }
  static ZapciAnswer WithCl(uint8_t al, uint8_t cl) {
    ZapciAnswer a = Status(al);
    a.cl = cl;
    return a;
  }
  // The real work is done; the status (AL) is then replaced.
  static ZapciAnswer Performed(uint8_t al) {
    ZapciAnswer a = Status(al);
    a.perform = true;
    return a;
  }
};

// What a secure hand-over (48h, or the image of 4Ch) leaves for the next
// boot. The BIOS keeps the signed image where a reset does not lose it; here
// the harness owns one store for all the boots of a run, hands it to each
// boot's dispatcher (ZapciConfig::secure_store), and on the next boot takes
// the image as the BIOS's capsule processing would.
struct SecureImageStore {
  std::vector<uint8_t> image;
  uint8_t function = 0;  // 48h or 4Ch
  bool pending = false;
  size_t stored = 0;     // hand-overs kept so far
  // A 48h hand-over in the EFI-system-partition form (mode 1, no pieces)
  // was accepted: the image waits there as a file, not in `image`.
  bool on_esp = false;

  // The kept image, once (empty when none is pending).
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> taken;
    if (pending) taken.swap(image);
    image.clear();
    pending = false;
    return taken;
  }
};

struct ZapciConfig {
  uint8_t smi_value = zapci::kDefaultSmiValue;
  uint32_t marker_address = 0xE0000;  // 16-byte aligned, E0000h-E1FF0h
  uint8_t version_major = 0x18;       // 10h: CH
  uint8_t version_minor = 0x04;       // 10h: CL
  uint16_t vendor_id = 0x1D0F;        // 10h: OEM PCI vendor id
  uint8_t battery_bound = 0;          // 10h
  std::vector<uint8_t> command_filter;  // 10h: "$CMDFILT" data when not empty
  uint8_t check_flags = 0x03;         // 11h AH: check model name and version
  uint8_t atp_bits = 0;               // 1Ch answer in CL
  std::vector<std::string> oem_words;  // 19h: OEM/ODM command words
  uint32_t flash_base = 0xFF000000;   // CPU address of the first flash byte
  uint32_t flash_size = 0x01000000;
  uint32_t bvdt_address = 0xFFDAB000;  // BIOS version data of the running image
  bool me_locked = false;             // 14h: reads of the ME region answer 2Ah
  // Access bytes of 17h per region type (0 descriptor ... 4 platform data).
  uint8_t region_access[5] = {0, 1, 1, 1, 1};
  // 83h: the BIOS command buffers offered to the engine (0: no buffer).
  uint32_t command_buffer = 0, command_buffer_size = 0;
  uint32_t command_buffer2 = 0, command_buffer2_size = 0;
  // Completion: run the final action (power off / reboot) inside the SMI.
  bool run_final_action = true;
  // 44h: the verdict on an update summary (Allow, MessageNumber, Action);
  // with refuse_on_battery a summary without AC power is refused (message 1).
  uint16_t flash_by_bios_allow = 1, flash_by_bios_message = 0, flash_by_bios_action = 0;
  bool refuse_on_battery = false;
  // 45h: the condition result written back.
  uint8_t condition_result = 1;
  // 4Dh: the slices of the new image the BIOS asks for (flash address,
  // size), then the permission bits it answers (non-zero: 20h).
  std::vector<std::pair<uint32_t, uint32_t>> specific_slices;
  uint32_t specific_permission = 0;
  // 54h: number of BIOS ROMs (1-7) and the current one.
  uint8_t rom_count = 1;
  uint8_t current_rom = 0;
  // 1Bh: the text that, found in a page of the new image, lets the model
  // check be skipped (empty: 1Bh not offered). Other pages answer 28h.
  std::string skip_model_marker;
  // 48h / 4Ch: the secure hand-overs offered (off: EFh), the mode the BIOS
  // answers in the "$EXT" block, the 4Ch AH flag bits, and a 4Ch refusal.
  bool secure_capsule = false;
  uint8_t secure_mode_answer = 0;
  bool oem_secure = false;
  uint8_t oem_secure_flags = 0;
  bool oem_secure_deny = false;
  // Where a complete secure image is kept for the next boot (none: only
  // this dispatcher's secure_image() holds it).
  SecureImageStore* secure_store = nullptr;
  // 49h: a factory copy exists to restore.
  bool factory_copy = false;
  // 20h/21h: EC part size code (FFh: no EC, both answer EFh).
  uint8_t ec_size_code = 0xFF;
  // 21h: a part made of several sizes (answered with code FFh and the sizes
  // in the page); when set, the EC is present whatever ec_size_code says.
  std::vector<uint32_t> ec_part_sizes;
  // 46h: the OEM label (empty: EFh).
  std::string oem_label;
  // 32h native ME update: offered when set. An image (function 0) goes into
  // the ME region through the flash path; progress queries (function 1)
  // answer these (code, percent) pairs in turn, the last one repeating.
  bool native_me = false;
  std::vector<std::pair<uint32_t, uint8_t>> me_progress = {{0x2001, 0}, {0, 50}, {0, 100}};
  // OEM password SMI: the administrator password it checks (a setting of the
  // board, empty: none set) and whether a power-on password is installed.
  std::string admin_password;
  bool power_on_password_installed = false;
};

class ZapciDispatcher {
 public:
  ZapciDispatcher(board::Board& board, cores::SmmCore& smm, ZapciConfig config = {});
  ~ZapciDispatcher();
  ZapciDispatcher(const ZapciDispatcher&) = delete;
  ZapciDispatcher& operator=(const ZapciDispatcher&) = delete;

  // Places the marker and registers the handlers (the driver's entry).
  EFI_STATUS Start();

  // Answers returned, in order, instead of the real ones for `function`
  // (for the OEM password SMI: 0x100 | its function).
  void Script(uint16_t function, std::vector<ZapciAnswer> answers);
  void ClearScripts() { scripts_.clear(); }
  const std::vector<ZapciCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  const ZapciConfig& config() const { return config_; }
  ZapciConfig& mutable_config() { return config_; }

  // What the last flash run left behind.
  struct Completion {
    bool done = false;
    uint8_t action = 0;     // CL of 16h: 0 none, 1 power off, 2 reboot
    uint8_t clear_cmos = 0; // CH
    uint8_t status = 0;     // status byte of the "$FINISHI" block
  };
  const Completion& completion() const { return completion_; }
  const std::vector<uint8_t>& hook_points() const { return hook_points_; }
  const std::vector<std::pair<uint8_t, uint8_t>>& oem_notifications() const { return oem_notifications_; }
  // The image handed over by 50h (and 48h/4Ch), kept for the next boot.
  const std::vector<uint8_t>& handed_image() const { return handed_image_; }
  bool handed_image_complete() const { return handed_complete_; }
  // 48h / 4Ch: the signed image handed over for the next boot.
  const std::vector<uint8_t>& secure_image() const { return secure_image_; }
  bool secure_image_complete() const { return secure_complete_; }
  uint8_t secure_function() const { return secure_function_; }
  bool factory_restore_requested() const { return factory_restore_; }
  // 20h: the EC image received and the action of its last block.
  const std::vector<uint8_t>& ec_image() const { return ec_image_; }
  std::optional<uint8_t> ec_action() const { return ec_action_; }
  // 44h: the tag values of the last summary and its switch words.
  const std::map<uint8_t, std::string>& update_summary() const { return summary_; }
  const std::vector<std::string>& switch_words() const { return switch_words_; }
  // 4Dh: the slices received, in order.
  const std::vector<std::vector<uint8_t>>& specific_slices_received() const { return slices_received_; }
  // 32h: the ME image written and the progress queries answered since.
  const std::vector<uint8_t>& me_image() const { return me_image_; }
  size_t me_queries() const { return me_queries_; }
  // 54h: the ROM selected for the next boot.
  uint8_t selected_rom() const { return config_.current_rom; }

 private:
  using Handler = uint8_t (ZapciDispatcher::*)(ZapciCall& call, ZapciRegisters& r);

  EFI_STATUS OnZapci();
  EFI_STATUS OnOemPassword();
  void FinalAction();
  void Run(ZapciCall& call, ZapciRegisters& r, Handler handler, uint16_t script_key);
  ZapciRegisters ReadRegisters() const;
  void WriteRegisters(const ZapciRegisters& r);

  // Buffer check: inside RAM, outside SMRAM, no wrap. Records it.
  uint8_t* Buffer(ZapciCall& call, uint64_t address, uint64_t size);

  // Flash through the firmware-block service.
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* FwBlock();
  SMM_CHIPSET_SERVICES_PROTOCOL* Chipset();
  template <typename Slot>
  Slot ChipsetSlot(Slot SMM_CHIPSET_SERVICES_PROTOCOL::*member);
  bool FlashRead(uint32_t address, uint32_t size, uint8_t* out);
  uint8_t FlashWrite(uint32_t address, uint32_t size, const uint8_t* data);
  bool InFlash(uint64_t address, uint64_t size) const;
  bool OverlapsMe(uint32_t address, uint32_t size);
  std::vector<FW_BLOCK_REGION_ENTRY> Regions();
  bool RomMaps(std::vector<SMM_CS_ROM_MAP_ENTRY>& rom, std::vector<SMM_CS_PRIVATE_MAP_ENTRY>& priv);
  std::u16string BvdtText(uint32_t offset, uint32_t length);

  uint8_t F10(ZapciCall&, ZapciRegisters&);
  uint8_t F11(ZapciCall&, ZapciRegisters&);
  uint8_t F12(ZapciCall&, ZapciRegisters&);
  uint8_t F13(ZapciCall&, ZapciRegisters&);
  uint8_t F14(ZapciCall&, ZapciRegisters&);
  uint8_t F15(ZapciCall&, ZapciRegisters&);
  uint8_t F16(ZapciCall&, ZapciRegisters&);
  uint8_t F17(ZapciCall&, ZapciRegisters&);
  uint8_t F19(ZapciCall&, ZapciRegisters&);
  uint8_t F1A(ZapciCall&, ZapciRegisters&);
  uint8_t F1C(ZapciCall&, ZapciRegisters&);
  uint8_t F1E(ZapciCall&, ZapciRegisters&);
  uint8_t F1F(ZapciCall&, ZapciRegisters&);
  uint8_t F1B(ZapciCall&, ZapciRegisters&);
  uint8_t F44(ZapciCall&, ZapciRegisters&);
  uint8_t F48(ZapciCall&, ZapciRegisters&);
  uint8_t F4C(ZapciCall&, ZapciRegisters&);
  uint8_t SecureTable(ZapciCall&, ZapciRegisters&, uint8_t function);
  uint8_t F49(ZapciCall&, ZapciRegisters&);
  uint8_t F20(ZapciCall&, ZapciRegisters&);
  uint8_t F21(ZapciCall&, ZapciRegisters&);
  uint8_t F46(ZapciCall&, ZapciRegisters&);
  bool EcPresent() const { return config_.ec_size_code != 0xFF || !config_.ec_part_sizes.empty(); }
  uint8_t F45(ZapciCall&, ZapciRegisters&);
  uint8_t F4D(ZapciCall&, ZapciRegisters&);
  uint8_t F54(ZapciCall&, ZapciRegisters&);
  uint8_t F50(ZapciCall&, ZapciRegisters&);
  uint8_t F51(ZapciCall&, ZapciRegisters&);
  uint8_t F83(ZapciCall&, ZapciRegisters&);
  uint8_t F32(ZapciCall&, ZapciRegisters&);
  uint8_t F41(ZapciCall&, ZapciRegisters&);
  uint8_t F42(ZapciCall&, ZapciRegisters&);

  // ZAPCI_REGISTER_ACCESS_PROTOCOL: the registers of the CPU whose ZAPCI SMI
  // is being served (nothing outside one).
  static UINTN EFIAPI CallerCpu();
  static EFI_STATUS EFIAPI ReadCallerRegister(UINTN reg, UINTN width, VOID* buffer);
  static EFI_STATUS EFIAPI WriteCallerRegister32(UINTN reg, UINT32 value);
  static UINT32 EFIAPI CallerRegister32(UINTN reg);
  static ZapciDispatcher* serving_;
  uint8_t OemPassword(ZapciCall&, ZapciRegisters&);

  board::Board& board_;
  cores::SmmCore& smm_;
  ZapciConfig config_;
  bool started_ = false;
  ZAPCI_REGISTER_ACCESS_PROTOCOL register_access_{};
  std::map<uint16_t, std::deque<ZapciAnswer>> scripts_;
  std::vector<ZapciCall> calls_;
  Completion completion_;
  std::vector<uint8_t> hook_points_;
  std::vector<std::pair<uint8_t, uint8_t>> oem_notifications_;
  std::vector<uint8_t> handed_image_;
  uint32_t handed_pieces_ = 0, handed_received_ = 0;
  bool handed_complete_ = false;
  uint8_t write_continue_ = 0;
  uint8_t pending_action_ = 0;
  std::map<uint8_t, std::string> summary_;
  std::vector<std::string> switch_words_;
  std::vector<std::vector<uint8_t>> slices_received_;
  size_t slice_next_ = 0;
  std::vector<uint8_t> secure_image_;
  uint32_t secure_size_ = 0;
  bool secure_complete_ = false;
  uint8_t secure_function_ = 0;
  bool factory_restore_ = false;
  std::vector<uint8_t> ec_image_;
  std::optional<uint8_t> ec_action_;
  bool ec_blocks_open_ = false;
  bool slice_active_ = false;
  std::vector<uint8_t> me_image_;
  size_t me_queries_ = 0;
  uint32_t password_token_ = 0;
  uint32_t password_failures_ = 0;
};

}  // namespace standin
