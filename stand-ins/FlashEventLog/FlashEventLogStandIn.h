// The flash event-log service and its SMM twin on the simulated board
// (FLASH_EVENT_LOG_PROTOCOL in DXE, SMM_FLASH_EVENT_LOG_PROTOCOL in SMM).
//
// The log lies in the area that PCD tokens 26 and 27 give (read at the start
// of DXE, kept for the boot); it uses the 4 KiB blocks wholly inside the
// area, so that clearing it never erases the neighbours that share the
// area's first and last blocks. Layout: a 16-byte header ("FLOG", version),
// then entries {UINT8 State, FLASH_EVENT_RECORD}: a record is programmed
// with State 0xFF and becomes part of the log when State turns 0x3F, so a
// power cut during a write leaves the record out. Clear erases the blocks
// last to first and writes the header last: a cut leaves the old records
// (perhaps fewer) or an empty log, never records back from before a clear.
// Time stamps are the CMOS RTC registers 9, 8, 7, 4, 2, 0 as read (BCD).
// Writes run in SMM through the SPI controller (the runner given, e.g. the
// variable service's).
//
//   standin::FlashEventLogService log(board, [&](const auto& w) { return variables.RunInSmm(w); });
//   runner.AddComponent(&log);
#pragma once

#include <Uefi.h>
#include <Protocol/FlashEventLog.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VariableService/SpiFlashWriter.h"
#include "cores/BootRunner.h"

namespace standin {

class FlashEventLogService : public cores::BootComponent {
 public:
  using SmmRunner = std::function<EFI_STATUS(const std::function<EFI_STATUS()>&)>;
  explicit FlashEventLogService(board::Board& board, SmmRunner runInSmm = {});
  ~FlashEventLogService() override;

  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // The members' work.
  EFI_STATUS Write(UINT8 type, UINTN size, const UINT8* data);
  EFI_STATUS WriteRecord(const UINT8* record);
  EFI_STATUS Clear();
  EFI_STATUS ReadNext(UINT8** record) const;

  // The records of the log, oldest first (copies).
  std::vector<std::vector<uint8_t>> Records() const;
  // The blocks the log uses this boot (CPU addresses); 0 when the area given
  // by the settings is not usable.
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  struct Entry {
    uint32_t at;     // state byte
    bool valid;
  };
  std::vector<Entry> Walk(uint32_t* end, bool* torn) const;
  EFI_STATUS Append(const std::vector<uint8_t>& record);
  EFI_STATUS InSmm(const std::function<EFI_STATUS()>& work);
  bool HeaderValid() const;
  std::vector<uint8_t> Now() const;

  board::Board& board_;
  SmmRunner runInSmm_;
  varsvc::SpiFlashWriter flash_;
  uint32_t base_ = 0;
  uint32_t size_ = 0;
  bool up_ = false;
  std::vector<std::string> faults_;
};

}  // namespace standin
