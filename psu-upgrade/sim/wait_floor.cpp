/*
 * Adds up the least time an upgrade needs from its recorded transfers. Each transfer costs one
 * engine poll, and a status read also costs the wait set by the last enter, block or finish write.
 */
#include "wait_floor.h"

#include "drv_pcie_chassisd.h"
#include "voltreflash.h"

namespace {

constexpr uint64_t kIspEnterWaitMs = 3000;
constexpr uint64_t kBlockPollWaitMs = 100;
constexpr uint64_t kFinalPollWaitMs = 4000;
constexpr uint64_t kReadEnginePollMs = 1;
constexpr uint64_t kWriteEnginePollMs = 10;

bool is_read(const WireRecord &record)
{
  // The record keeps the opcode as a small number, while the constants carry it in the top byte.
  const uint32_t oper = static_cast<uint32_t>(record.opcode) << 24;
  return oper == I2C_OP_READ_BYTE || oper == I2C_OP_READ_WORD || oper == I2C_OP_RECEIVE_BYTE;
}

}  // namespace

WaitFloor wait_floor_of(const std::vector<WireRecord> &wire)
{
  enum class After { Nothing, Enter, Block, Finish };
  // Kept across status reads, so a repeated poll pays its wait again. Enter, status, block, status
  // gives 10 + 3001 + 10 + 101 = 3122 ms.
  After after = After::Nothing;
  WaitFloor floor;
  for (const WireRecord &record : wire) {
    if (record.stuck) {
      continue;
    }
    floor.transfers++;
    if (is_read(record)) {
      floor.ms += kReadEnginePollMs;
      if (record.command != PEM_ACBEL_MCU_UPDATE_STATUS_CMD) {
        continue;
      }
      floor.status_polls++;
      switch (after) {
        case After::Enter:
          floor.ms += kIspEnterWaitMs;
          break;
        case After::Block:
          floor.ms += kBlockPollWaitMs;
          break;
        case After::Finish:
          floor.ms += kFinalPollWaitMs;
          break;
        case After::Nothing:
          break;
      }
      continue;
    }
    floor.ms += kWriteEnginePollMs;
    if (record.command == PEM_ACBEL_MCU_IMAGE_DOWNLOAD_CMD) {
      after = After::Block;
    } else if (record.command == PEM_ACBEL_MCU_UPDATE_CMD) {
      // The enter frame carries the MCU's channel, the finish frame 0.
      after = (!record.data.empty() && record.data[0] != 0) ? After::Enter : After::Finish;
    }
  }
  return floor;
}
