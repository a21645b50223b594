/*
 * Runs I2C transfers through an FPGA engine whose registers are mapped from the device's BAR0. A
 * transfer is first built as a list of data and command pairs, then copied into the engine's
 * command list, started, and judged by the status the engine writes back into the operation entry.
 * Initialisation needs the PCIe configuration window to be mapped already, and it sets the shared
 * window pointer and the two locks that the transfers use. The builders touch no hardware, so they
 * can be called without any initialisation.
 */
#include "drv_pcie_chassisd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbg_printf.h"
#include "drv_pcie.h"
#include "os_adpt.h"
#include "psu_env.h"

namespace {

// Null means no mapping was attempted yet, and MAP_FAILED means the last attempt failed. Both
// values must be ruled out before the pointer is used.
volatile UI8_T *_fpga_chassisd_vir_addr = nullptr;
pthread_mutex_t *_fpga_chassisd_semaphore = nullptr;
// Lock file that every process using the engine takes around a transfer.
pthread_mutex_t *_fpga_chassisd_shared_lock = nullptr;
int _fpga_chassisd_fd = -1;

// Bounds of the waits for the engine locks.
constexpr unsigned long kLockTimeoutMs = 5000;

bool window_failed(void) { return _fpga_chassisd_vir_addr == static_cast<volatile UI8_T *>(MAP_FAILED); }
bool window_ready(void) { return _fpga_chassisd_vir_addr != nullptr && !window_failed(); }

// No bounds or mapping check happens here, so callers must have established that the window is
// ready and that the offset lies inside it.
UI32_T reg_read(UI32_T offset) { return *reinterpret_cast<volatile UI32_T *>(_fpga_chassisd_vir_addr + offset); }
void reg_write(UI32_T offset, UI32_T value)
{
  *reinterpret_cast<volatile UI32_T *>(_fpga_chassisd_vir_addr + offset) = value;
}
// An entry takes 8 bytes, the data word first and the command word 4 bytes later. Entry 3
// therefore has its data at CHASSISD_I2C_CMD_LIST + 24 and its command at + 28.
UI32_T entry_data_offset(unsigned index) { return CHASSISD_I2C_CMD_LIST + 8u * index; }

// Entry 0 selects the segment, so the operation normally lands in entry 1 and op_index starts
// there. Builders that put something in between must move op_index, because the polling code looks
// for completion in that entry.
void list_start(chassisd_list_t *list, UI32_T segment)
{
  list->count = 0;
  list->op_index = 1;
  list->entry[list->count++] = {segment & 0xFFu, CHASSISD_SEGMENT_COMMAND};
}

// Capacity rests on the length limits in the builders. The longest list is a delayed 255-byte
// block write: segment, delay, operation, 127 further data entries, stop and end, which makes 132
// entries.
void list_add(chassisd_list_t *list, UI32_T data, UI32_T command) { list->entry[list->count++] = {data, command}; }

void list_finish(chassisd_list_t *list)
{
  list_add(list, 0, I2C_OP_STOP);
  list_add(list, 0, I2C_OP_END);
}

// The address goes to bits 15-8 and the offset to bits 7-0, each cut to 8 bits so that it cannot
// spill into its neighbour. Address 0x50 with offset 0x10 adds 0x5010 to the operation code.
UI32_T command_word(UI32_T oper, UI32_T addr, UI32_T offset)
{
  return oper | ((addr & 0xFFu) << 8) | (offset & 0xFFu);
}

// Packs bytes two per data word, first byte in bits 7-0; an odd last byte alone.
void add_pairs(chassisd_list_t *list, const UI8_T *bytes, UI32_T count)
{
  for (UI32_T i = 0; i < count; i += 2) {
    UI32_T word = bytes[i];
    if (i + 1 < count) {
      word |= static_cast<UI32_T>(bytes[i + 1]) << 8;
    }
    // A zero command marks a plain data entry that continues the operation before it. Bytes 0x11,
    // 0x22, 0x33 become the words 0x2211 and 0x0033.
    list_add(list, word, 0);
  }
}

// Block write packing: command byte offset, write_length bytes.
void add_block(chassisd_list_t *list, UI32_T addr, UI32_T offset, UI32_T write_length, const UI8_T *buffer)
{
  // buffer[0] is read without a test, so callers must pass a write_length of at least 1. The first
  // two bytes travel in the operation entry itself and the rest follow as data entries: 5 bytes
  // give one operation entry and two data entries.
  UI32_T first = buffer[0];
  if (write_length >= 2) {
    first |= static_cast<UI32_T>(buffer[1]) << 8;
  }
  // Taken from the current count rather than fixed at 1, because a delay entry may already sit in
  // front of the operation.
  list->op_index = list->count;
  list_add(list, first, I2C_OP_BLOCK_WRITE | (write_length << 16) | command_word(0, addr, offset));
  if (write_length > 2) {
    add_pairs(list, buffer + 2, write_length - 2);
  }
  list_finish(list);
}

// Records which locks were really obtained, so that unlock_engine releases exactly those.
struct engine_lock {
  bool process = false;
  bool shared = false;
};

// Takes the process semaphore and the lock file shared with other processes.
bool lock_engine(engine_lock *held)
{
  // The process semaphore comes first and the shared lock second; unlock_engine releases them in
  // reverse. Keep this order wherever both are taken, or two threads could block each other. Each
  // wait is bounded by 5000 ms, so a caller may be held up for about twice that.
  if (OS_ADPT_Lock_Semaphore_Time_Limit(_fpga_chassisd_semaphore, kLockTimeoutMs) != TRUE) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! FPGA I2C engine is busy!");
    return false;
  }
  held->process = true;
  if (_fpga_chassisd_shared_lock != nullptr) {
    if (OS_ADPT_Lock_Shared_Semaphore_Time_Limit(_fpga_chassisd_shared_lock, kLockTimeoutMs) != TRUE) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! FPGA I2C engine is held by another process!");
      // The semaphore must be given back here, because callers return at once on false and do not
      // call unlock_engine.
      OS_ADPT_Unlock_Semaphore(_fpga_chassisd_semaphore);
      held->process = false;
      return false;
    }
    held->shared = true;
  }
  return true;
}

void unlock_engine(engine_lock *held)
{
  if (held->shared) {
    OS_ADPT_Unlock_Shared_Semaphore(_fpga_chassisd_shared_lock);
  }
  if (held->process) {
    OS_ADPT_Unlock_Semaphore(_fpga_chassisd_semaphore);
  }
}

// Engine reset before a transfer: a busy engine is reset and stopped.
void engine_reset(void)
{
  // A control register that reads zero counts as idle. Any other value takes the reset path, with
  // a pause between the reset and stop writes.
  if (reg_read(CHASSISD_I2C_CTRL) != 0) {
    reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_RESET);
    OS_ADPT_Sleep(5);
    reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_STOP);
    if (reg_read(CHASSISD_I2C_CTRL) != 0) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n rst err!");
    }
  } else {
    reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_STOP);
  }
}

void write_list(const chassisd_list_t *list)
{
  for (unsigned i = 0; i < list->count; ++i) {
    reg_write(entry_data_offset(i), list->entry[i].data);
    reg_write(entry_data_offset(i) + 4, list->entry[i].command);
  }
}

// Starts the engine and polls the operation entry; returns the last word read and the
// polls left.
UI32_T run_engine(unsigned op_index, unsigned polls, unsigned long interval_ms, unsigned *left)
{
  // The list must be complete in the registers before this write, since the engine starts working
  // through it now.
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_START);
  UI32_T word = 0;
  unsigned cnt = polls;
  while (cnt > 0) {
    OS_ADPT_Sleep(interval_ms);
    word = reg_read(entry_data_offset(op_index));
    // Counted before the done test, so a completion on the last poll also leaves 0. A remainder of
    // 0 is therefore no proof of a timeout, and callers judge the returned word instead.
    cnt--;
    if ((word & CHASSISD_DONE) != 0) {
      break;
    }
  }
  // Written after a timeout as well as after completion, so the engine is told to stop before the
  // caller releases the locks.
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_STOP);
  *left = cnt;
  return word;
}

// The status is the top byte of the word and the data sits in the low bits. After a timeout the
// last word read is judged by the same test.
bool completion_ok(UI32_T word) { return (word >> 24) == CHASSISD_STATUS_OK; }

bool is_read_op(UI32_T oper)
{
  return oper == I2C_OP_READ_BYTE || oper == I2C_OP_READ_WORD || oper == I2C_OP_RECEIVE_BYTE;
}

// Assembles the 32-bit BAR0 at configuration offset 0x10 from four byte reads, lowest byte first.
// If the configuration window is not mapped, each byte reads as 0xFF and the result is 0xFFFFFFFF,
// which the initialisation rejects.
UI32_T read_bar0(int bus, int slot, int fn)
{
  UI32_T base = 0;
  for (UI32_T i = 0; i < 4; ++i) {
    UI32_T offset = DRV_PCIE_Cfg_Offset(static_cast<UI32_T>(bus), static_cast<UI32_T>(slot),
                                        static_cast<UI32_T>(fn), 0x10 + i);
    base |= static_cast<UI32_T>(DRV_PCIE_Reg_Read(offset)) << (8 * i);
  }
  return base;
}

}  // namespace

// ---------------------------------------------------------------- list builders

UI32_T chassisd_delay_word(UI32_T dly)
{
  // Values up to 1000 pass unchanged; larger ones are divided by 1000 and flagged, with the
  // remainder dropped. So 1000 stays 1000, while 2500 becomes 2 with the flag set.
  if (dly > 1000) {
    return (dly / 1000) | CHASSISD_DELAY_MS_FLAG;
  }
  return dly;
}

// On FALSE the list still holds its segment entry, so it stays valid for write_list. The operation
// entry carries 0 as data because the engine puts the result there, and that same entry is polled
// later.
BOOLEAN_T chassisd_build_read(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                              UI32_T read_length)
{
  list_start(list, segment);
  if (!is_read_op(oper)) {
    return FALSE;
  }
  if ((oper == I2C_OP_RECEIVE_BYTE && read_length != 1) || (oper == I2C_OP_READ_WORD && read_length != 2)) {
    return FALSE;
  }
  list_add(list, 0, command_word(oper, addr, offset));
  list_finish(list);
  return TRUE;
}

BOOLEAN_T chassisd_build_write(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                               UI32_T write_length, const UI8_T *buffer)
{
  list_start(list, segment);
  if (buffer == nullptr) {
    return FALSE;
  }
  // A byte write takes buffer[0] whatever write_length says, while a word write insists on exactly
  // 2. Word data goes low byte first: 0x34, 0x12 is sent as 0x1234.
  if (oper == I2C_OP_WRITE_BYTE) {
    list_add(list, buffer[0], command_word(oper, addr, offset));
  } else if (oper == I2C_OP_WRITE_WORD && write_length == 2) {
    list_add(list, buffer[0] | (static_cast<UI32_T>(buffer[1]) << 8), command_word(oper, addr, offset));
  } else if (oper == I2C_OP_BLOCK_WRITE && write_length >= 1 && write_length <= 255) {
    // add_block closes the list itself, so this branch returns directly; falling through to
    // list_finish would append a second stop and end.
    add_block(list, addr, offset, write_length, buffer);
    return TRUE;
  } else {
    return FALSE;
  }
  list_finish(list);
  return TRUE;
}

BOOLEAN_T chassisd_build_write_delay(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                     UI32_T write_length, const UI8_T *buffer, UI32_T dly)
{
  list_start(list, segment);
  // A quick write carries no data, so it is the one operation that may come without a buffer.
  if (buffer == nullptr && oper != I2C_OP_WRITE_QUICK) {
    return FALSE;
  }
  list_add(list, chassisd_delay_word(dly), I2C_OP_DELAY);
  // The delay occupies entry 1, which moves the operation to entry 2. Polling entry 1 would look
  // at the delay instead of the write.
  list->op_index = 2;
  if (oper == I2C_OP_WRITE_QUICK) {
    list_add(list, 0, command_word(oper, addr, offset));
  } else if (oper == I2C_OP_WRITE_BYTE) {
    list_add(list, buffer[0], command_word(oper, addr, offset));
  } else if (oper == I2C_OP_WRITE_WORD && write_length == 2) {
    list_add(list, buffer[0] | (static_cast<UI32_T>(buffer[1]) << 8), command_word(oper, addr, offset));
  } else if (oper == I2C_OP_BLOCK_WRITE && write_length >= 1 && write_length <= 255) {
    add_block(list, addr, offset, write_length, buffer);
    return TRUE;
  } else {
    // Drops the delay entry again, leaving just the segment entry, the same state the other
    // builders leave on failure.
    list->count = 1;
    list->op_index = 1;
    return FALSE;
  }
  list_finish(list);
  return TRUE;
}

BOOLEAN_T chassisd_build_multi_read(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                    UI32_T read_length)
{
  list_start(list, segment);
  // Results arrive two bytes per entry, so an odd length is refused; together with the upper limit
  // this makes 510 the largest accepted length.
  if (read_length > 511 || (read_length % 2) != 0) {
    return FALSE;
  }
  // The length is split: its low six bits go to bits 21-16 and its upper three to bits 30-28. For
  // 100 bytes, 100 & 0x3F = 36 gives 0x00240000 and 100 >> 6 = 1 gives 0x10000000. The mask on
  // oper below clears bits 30-28 so that the upper part can be merged in.
  UI32_T length_field = ((read_length & 0x3Fu) << 16) | (((read_length >> 6) & 0x7u) << 28);
  list_add(list, 0, (oper & 0x8F000000u) | length_field | command_word(0, addr, offset));
  list_finish(list);
  return TRUE;
}

// The buffer starts with the device offset in buffer[0], followed by the data, and must hold
// write_length + 8 bytes because reads go up to index write_length + 7. With the limit of 247 the
// length field reaches 255, the most that fits in 8 bits.
BOOLEAN_T chassisd_build_eeprom_write(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T oper,
                                      UI32_T write_length, const UI8_T *buffer)
{
  list_start(list, segment);
  // The length field holds write_length + 8 in 8 bits.
  if (buffer == nullptr || oper != I2C_OP_BLOCK_WRITE || write_length == 0 || write_length > 247) {
    return FALSE;
  }
  list_add(list, buffer[1] | (static_cast<UI32_T>(buffer[2]) << 8),
           I2C_OP_BLOCK_WRITE | ((write_length + 8) << 16) | command_word(0, addr, buffer[0]));
  // Sends bytes 3 to 8 as three pairs. They are present for every accepted length, so the variable
  // part starts at buffer + 9.
  for (unsigned i = 3; i <= 7; i += 2) {
    list_add(list, buffer[i] | (static_cast<UI32_T>(buffer[i + 1]) << 8), 0);
  }
  add_pairs(list, buffer + 9, write_length - 1);
  // Stop and end close the list as for every other transfer, so that the engine never
  // runs on into entries left from an earlier list.
  list_finish(list);
  return TRUE;
}

BOOLEAN_T chassisd_parse_lspci_base(const char *line, UI32_T *base)
{
  if (line == nullptr || base == nullptr) {
    return FALSE;
  }
  unsigned value = 0;
  char extra = 0;
  // The second conversion catches the character right after the number. A line "cc040000\n" is
  // accepted, whereas "cc0400zz" stops at the first z and is refused. One field alone is fine: the
  // text ended with the number. On failure *base is left untouched.
  int fields = sscanf(line, "%x%c", &value, &extra);
  if (fields < 1 || (fields == 2 && extra != '\n' && extra != ' ' && extra != '\r')) {
    return FALSE;
  }
  *base = value;
  return TRUE;
}

// ---------------------------------------------------------------- initialisation

UI32_T DRV_PCIE_CHASSISD_FPGA_GET_base_addr(int bus, int slot, int fn)
{
  if (bus == 0) {
    bus = CHASSISD_DEFAULT_BUS;
    slot = 0;
    fn = 0;
  }
  // The raw register value is returned, type flags in the low bits included, so a caller must mask
  // them before using it as an address. On bus 8 a value with any of its low 16 bits set is
  // replaced by a fixed address.
  UI32_T base = read_bar0(bus, slot, fn);
  DBG_PRINTF(DBG_FLAG_CHASSISD_INIT, "\r\n (CHASSISD_INIT)chassisd_kernel_memory_addr : %x", base);
  if (bus == 8 && (base & 0xFFFFu) != 0) {
    base = 0xCC040000u;
  }
  return base;
}

BOOLEAN_T DRV_PCIE_CHASSISD_Init(int pciaddr, int pcisubaddr1, int pcisubaddr2, int lspci_override)
{
  int level = OS_ADPT_Lock_Interrupt();
  BOOLEAN_T result = FALSE;
  // The loop body runs once; break serves as the common error exit, so that every failure still
  // passes the interrupt unlock below.
  do {
    pthread_mutex_t *semaphore = OS_ADPT_Create_Semaphore("FPGA_CHASSISD", BINARY_SEMAPHORE, 1);
    if (semaphore == nullptr) {
      break;
    }
    if (_fpga_chassisd_semaphore != nullptr) {
      OS_ADPT_Delete_Semaphore(_fpga_chassisd_semaphore);
    }
    _fpga_chassisd_semaphore = semaphore;
    // Every initialisation opens the engine lock and the memory device anew (the
    // settings may name other ones than at the last call); what an earlier call
    // opened is closed once its replacement is open.
    pthread_mutex_t *shared_lock = OS_ADPT_Create_Shared_Semaphore("FPGA_CHASSISD", 1);
    if (shared_lock == nullptr) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, engine lock unavailable!!");
      break;
    }
    if (_fpga_chassisd_shared_lock != nullptr) {
      OS_ADPT_Delete_Shared_Semaphore(_fpga_chassisd_shared_lock);
    }
    _fpga_chassisd_shared_lock = shared_lock;
    int fd = open(psu_env().mem_device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA inti error, open device failed!!");
      break;
    }
    if (_fpga_chassisd_fd >= 0) {
      close(_fpga_chassisd_fd);
    }
    _fpga_chassisd_fd = fd;
    int bus = pciaddr;
    int slot = pcisubaddr1;
    int fn = pcisubaddr2;
    // The same default is applied here as in the base address function, because read_bar0, the
    // lspci command and the messages use these local values directly.
    if (bus == 0) {
      bus = CHASSISD_DEFAULT_BUS;
      slot = 0;
      fn = 0;
    }
    // DRV_PCIE_Init must have run before. Without its window BAR0 could not be read, and this test
    // reports that cause instead of a missing device.
    if (DRV_PCIE_Is_Mapped() != TRUE) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, PCIe configuration window not mapped!!");
      break;
    }
    UI32_T base = DRV_PCIE_CHASSISD_FPGA_GET_base_addr(bus, slot, fn);
    const UI32_T bar0 = read_bar0(bus, slot, fn);
    // A memory BAR: bit 0 clear; bits 3-0 are type flags, not address.
    const UI32_T bar0_base = bar0 & 0xFFFFFFF0u;
    // Bit 0 set means an I/O BAR, zero means no address was assigned, and all ones is what a
    // configuration read gives when no device answers.
    if ((bar0 & 1u) != 0 || bar0_base == 0 || bar0 == 0xFFFFFFFFu) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR,
                 "\r\n CHASSISD-FPGA init error, no memory BAR at %02x:%02x.%x (BAR0 0x%08x)!!", bus, slot, fn, bar0);
      break;
    }
    base &= 0xFFFFFFF0u;
    if (lspci_override != 0) {
      std::string lspci;
      std::string searched;
      if (!psu_find_lspci(&lspci, &searched)) {
        DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, no lspci in %s!!", searched.c_str());
        break;
      }
      // The found path is made of safe characters only before it goes into a shell command.
      if (!psu_env_path_is_safe(lspci)) {
        DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, lspci path %s is not usable!!", lspci.c_str());
        break;
      }
      char command[300];
      // The device numbers are masked to their PCI widths of 8, 5 and 3 bits, which also keeps the
      // printed text short. The pipeline picks the third space-separated field of the first line
      // that mentions memory.
      snprintf(command, sizeof(command), "%s -v -s 0000:%02x:%02x.%x|grep -m 1 -i Memory|cut -d \" \" -f3",
               lspci.c_str(), bus & 0xFF, slot & 0x1F, fn & 0x7);
      FILE *pipe = popen(command, "r");
      if (pipe == nullptr) {
        syslog(LOG_ERR, "Failed to get CFPGA Base Address. Errno %d\n", errno);
        break;
      }
      char line[100] = {0};
      UI32_T lspci_base = 0;
      // The line is read and parsed before pclose, and the verdict is kept in a flag so that the
      // pipe is closed on success and failure alike.
      bool parsed = fgets(line, sizeof(line), pipe) != nullptr && chassisd_parse_lspci_base(line, &lspci_base) == TRUE;
      pclose(pipe);
      if (!parsed) {
        DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, no memory base from lspci!!");
        break;
      }
      syslog(LOG_INFO, "ZHQ_FPGA Chasd Base - 0x%x\n", lspci_base);
      // The text of another program decides where the driver writes only when the
      // device's own BAR0 agrees with it.
      if (lspci_base != bar0_base) {
        DBG_PRINTF(DBG_FLAG_DRV_ERROR,
                   "\r\n CHASSISD-FPGA init error, lspci base 0x%x does not match BAR0 0x%08x of %02x:%02x.%x!!",
                   lspci_base, bar0, bus, slot, fn);
        break;
      }
      base = lspci_base;
    }
    // The old window is released this late so that a failure in the checks above leaves it mapped.
    // From here on a failed mmap leaves MAP_FAILED in the pointer, and the transfers then refuse
    // to run.
    if (_fpga_chassisd_vir_addr != nullptr && !window_failed()) {
      munmap(const_cast<UI8_T *>(_fpga_chassisd_vir_addr), CHASSISD_WINDOW_SIZE);
    }
    void *map = mmap(nullptr, CHASSISD_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, _fpga_chassisd_fd,
                     static_cast<off_t>(base));
    _fpga_chassisd_vir_addr = static_cast<volatile UI8_T *>(map);
    if (map == MAP_FAILED) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n CHASSISD-FPGA init error, memory map failed!!");
      break;
    }
    // The register read is an argument, so it takes place on each successful initialisation even
    // when this debug flag is off.
    DBG_PRINTF(DBG_FLAG_CHASSISD_INIT, "\r\n (DRV_CHASSISD)%04d-- Read BOARD_TYPE(0x224) = 0x%08x in CHASSISD-FPGA.",
               __LINE__, reg_read(BOARD_TYPE));
    result = TRUE;
  } while (false);
  OS_ADPT_Unlock_Interrupt(level);
  return result;
}

// ---------------------------------------------------------------- register access

UI32_T DRV_PCIE_CHASSISD_Reg_Read(UI32_T addr, UI32_T)
{
  if (!window_ready()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_Reg_Read, _fpga_chassisd_vir_addr=MAP_FAILED!");
    return 0xFFFFFFFFu;
  }
  // The highest address that still leaves room for a whole 32-bit word. Comparing with size - 4
  // avoids computing addr + 4, which could wrap. The error value 0xFFFFFFFF cannot be told apart
  // from a register that really holds all ones.
  if (addr > CHASSISD_WINDOW_SIZE - 4) {
    return 0xFFFFFFFFu;
  }
  return reg_read(addr);
}

void DRV_PCIE_CHASSISD_Reg_Write(UI32_T addr, UI32_T value, UI32_T)
{
  if (!window_ready()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_Reg_Write, MAP_FAILED!");
    return;
  }
  if (addr <= CHASSISD_WINDOW_SIZE - 4) {
    reg_write(addr, value);
  }
}

// ---------------------------------------------------------------- transfers

// Takes the engine for one transfer and brings it to a clean start: a stuck
// engine reset, the completion register cleared.
static bool start_transfer(engine_lock *held)
{
  // On false no lock is held. After true the caller owns the engine and must call unlock_engine on
  // every way out.
  if (!lock_engine(held)) {
    return false;
  }
  engine_reset();
  reg_write(CHASSISD_I2C_CLEAR, 0);
  return true;
}

BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T read_length,
                                     UI8_T *buffer, UI32_T)
{
  if (_fpga_chassisd_vir_addr == nullptr) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_Read!");
    return FALSE;
  }
  if (window_failed()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_Read, MAP_FAILED!");
    return FALSE;
  }
  if (buffer == nullptr) {
    return FALSE;
  }
  engine_lock held;
  if (!start_transfer(&held)) {
    return FALSE;
  }
  chassisd_list_t list;
  BOOLEAN_T ok = chassisd_build_read(&list, addr, segment, offset, oper, read_length);
  if (ok != TRUE) {
    // Only the segment entry is written; an operation that is no read never starts.
    write_list(&list);
    unlock_engine(&held);
    return FALSE;
  }
  write_list(&list);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Segment:%d, Operation: 0x%x", __LINE__,
             segment & 0xFF, list.entry[1].command);
  unsigned left = 0;
  // Up to 50 polls, 1 ms apart; the writes use 5 polls of 10 ms, which gives the same total wait
  // with coarser steps.
  UI32_T word = run_engine(list.op_index, 50, 1, &left);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Result: 0x%x, cnt:%d", __LINE__, word, left);
  BOOLEAN_T result = FALSE;
  if (completion_ok(word)) {
    // The buffer is touched only after a good status. It needs room for two bytes with a word read
    // and one byte otherwise.
    buffer[0] = static_cast<UI8_T>(word & 0xFF);
    if (oper == I2C_OP_READ_WORD) {
      buffer[1] = static_cast<UI8_T>((word >> 8) & 0xFF);
    }
    result = TRUE;
  }
  unlock_engine(&held);
  return result;
}

BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Write(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T write_length,
                                      const UI8_T *buffer, UI32_T fpga_inst)
{
  if (_fpga_chassisd_vir_addr == nullptr) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_Write!");
    return FALSE;
  }
  if (window_failed()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_Write, MAP_FAILED!");
    return FALSE;
  }
  if (buffer == nullptr) {
    return FALSE;
  }
  engine_lock held;
  if (!start_transfer(&held)) {
    return FALSE;
  }
  chassisd_list_t list;
  BOOLEAN_T ok = chassisd_build_write(&list, addr, segment, offset, oper, write_length, buffer);
  // Loaded before the result is tested: a rejected request puts just the segment entry into the
  // registers, and the engine is not started.
  write_list(&list);
  if (ok != TRUE) {
    unlock_engine(&held);
    return FALSE;
  }
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Segment:%d, Operation: 0x%x, Data:0x%x fpga_inst:0x%x ",
             __LINE__, segment & 0xFF, list.entry[list.op_index].command, list.entry[list.op_index].data,
             fpga_inst & 0xFF);
  unsigned left = 0;
  UI32_T word = run_engine(list.op_index, 5, 10, &left);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Result: 0x%x, cnt:%d", __LINE__, word, left);
  unlock_engine(&held);
  return completion_ok(word) ? TRUE : FALSE;
}

// Block write with its packing; part of the write-with-delay.
static BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Multibye_Write(chassisd_list_t *list, UI32_T addr, UI32_T segment,
                                                      UI32_T offset, UI32_T write_length, const UI8_T *buffer,
                                                      UI32_T dly)
{
  return chassisd_build_write_delay(list, addr, segment, offset, I2C_OP_BLOCK_WRITE, write_length, buffer, dly);
}

// Same course as the plain write, but with a delay entry ahead of the operation. A buffer is
// required here even for a quick write, although the builder would accept null for that operation.
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Write_delay(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T,
                                            UI32_T write_length, const UI8_T *buffer, UI32_T dly)
{
  if (_fpga_chassisd_vir_addr == nullptr || window_failed()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_Write, MAP_FAILED!");
    return FALSE;
  }
  if (buffer == nullptr) {
    return FALSE;
  }
  engine_lock held;
  if (!lock_engine(&held)) {
    return FALSE;
  }
  // Resets unconditionally instead of going through start_transfer, which resets an engine just
  // when its control register is not zero.
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_RESET);
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_STOP);
  reg_write(CHASSISD_I2C_CLEAR, 0);
  chassisd_list_t list;
  BOOLEAN_T ok = oper == I2C_OP_BLOCK_WRITE
                     ? DRV_PCIE_CHASSISD_I2C_Multibye_Write(&list, addr, segment, offset, write_length, buffer, dly)
                     : chassisd_build_write_delay(&list, addr, segment, offset, oper, write_length, buffer, dly);
  write_list(&list);
  if (ok != TRUE) {
    unlock_engine(&held);
    return FALSE;
  }
  if (oper != I2C_OP_BLOCK_WRITE) {
    DBG_PRINTF(DBG_FLAG_I2C_DELAY_TRACE, "\r\n Segment:%d, Operation: 0x%x, Data:0x%x", segment & 0xFF,
               list.entry[list.op_index].command, list.entry[list.op_index].data);
  }
  unsigned left = 0;
  // op_index is 2 for all operations here, since entry 1 holds the delay.
  UI32_T word = run_engine(list.op_index, 5, 10, &left);
  DBG_PRINTF(DBG_FLAG_I2C_DELAY_TRACE, "\r\n Result: 0x%x, cnt:%d", word, left);
  unlock_engine(&held);
  return completion_ok(word) ? TRUE : FALSE;
}

static BOOLEAN_T multi_read(const char *map_failed_line, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                            UI32_T read_length, UI8_T *buffer)
{
  if (!window_ready()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "%s", map_failed_line);
    return FALSE;
  }
  if (buffer == nullptr) {
    return FALSE;
  }
  chassisd_list_t list;
  // Built before the lock is taken, so a refused length returns without disturbing the engine or
  // making others wait.
  if (chassisd_build_multi_read(&list, addr, segment, offset, oper, read_length) != TRUE) {
    return FALSE;
  }
  engine_lock held;
  if (!start_transfer(&held)) {
    return FALSE;
  }
  write_list(&list);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Segment:%d, Operation: 0x%x", __LINE__,
             segment & 0xFF, list.entry[1].command);
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_START);
  BOOLEAN_T result = TRUE;
  UI32_T word = 0;
  // The engine returns one pair of bytes per entry, starting at entry 1, which is why run_engine
  // with its single polled entry does not fit. For 6 bytes, entries 1, 2 and 3 fill buffer[0] to
  // buffer[5]. The even length enforced by the builder keeps stored + 1 inside the request.
  for (UI32_T stored = 0, index = 1; stored < read_length; stored += 2, ++index) {
    OS_ADPT_Sleep(10);
    word = reg_read(entry_data_offset(index));
    // Each entry gets one look after its 10 ms pause, without a retry. When one fails, the pairs
    // stored earlier remain in the buffer, so its content counts only if the result is TRUE.
    if (!completion_ok(word)) {
      result = FALSE;
      break;
    }
    buffer[stored] = static_cast<UI8_T>(word & 0xFF);
    buffer[stored + 1] = static_cast<UI8_T>((word >> 8) & 0xFF);
  }
  reg_write(CHASSISD_I2C_CTRL, CHASSISD_CTRL_STOP);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Result: 0x%x", __LINE__, word);
  unlock_engine(&held);
  return result;
}

BOOLEAN_T DRV_PCIE_CHASSISD_I2C_UID_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                         UI32_T read_length, UI8_T *buffer)
{
  return multi_read("\r\n error! DRV_PCIE_CHASSISD_I2C_UID_Read, MAP_FAILED!", addr, segment, offset, oper,
                    read_length, buffer);
}

BOOLEAN_T DRV_PCIE_CHASSISD_I2C_EEPROM_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                            UI32_T read_length, UI8_T *buffer, UI32_T)
{
  return multi_read("\r\n error! DRV_PCIE_CHASSISD_I2C_EEPROM_Read, MAP_FAILED!", addr, segment, offset, oper,
                    read_length, buffer);
}

// The unnamed offset parameter is not used; the device offset comes from buffer[0], as the builder
// expects.
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_EEPROM_Write(UI32_T addr, UI32_T segment, UI32_T, UI32_T oper, UI32_T write_length,
                                             const UI8_T *buffer, UI32_T)
{
  if (!window_ready()) {
    DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n error! DRV_PCIE_CHASSISD_I2C_EEPROM_Write, MAP_FAILED!");
    return FALSE;
  }
  if (buffer == nullptr) {
    return FALSE;
  }
  chassisd_list_t list;
  if (chassisd_build_eeprom_write(&list, addr, segment, oper, write_length, buffer) != TRUE) {
    return FALSE;
  }
  engine_lock held;
  if (!start_transfer(&held)) {
    return FALSE;
  }
  // Entries 2 and 3 can be read here without a count check, because a successful build includes
  // three fixed data entries after the operation.
  DBG_PRINTF(DBG_FLAG_I2C_TRACE,
             "\r\n(CHASSISD_I2C)%04d -- \r\n Segment:%d, Operation: 0x%x, Data:0x%x, Data_len:0x%x, write_length:%d, "
             "write_offset:0x%x",
             __LINE__, segment & 0xFF, list.entry[1].command, list.entry[1].data, list.entry[3].data, write_length,
             list.entry[2].data);
  // Does the work of write_list, written out so that the data entries can be traced. The traced
  // index 2 * i - 1 is the buffer position of the entry's first byte: entry 2 starts at buffer[3]
  // and entry 5 at buffer[9].
  for (unsigned i = 0; i < list.count; ++i) {
    reg_write(entry_data_offset(i), list.entry[i].data);
    reg_write(entry_data_offset(i) + 4, list.entry[i].command);
    if (i >= 2 && list.entry[i].command == 0) {
      DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n [%d] data_idx[%d] Addr:0x%x, Write Data:0x%x",
                 __LINE__, i, 2 * i - 1, entry_data_offset(i), list.entry[i].data);
      DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n [%d] Addr:0x%x, Write Data:0x00000000", __LINE__,
                 i, entry_data_offset(i) + 4);
    }
  }
  unsigned left = 0;
  // The operation sits in entry 1, as the EEPROM builder adds no delay and leaves op_index at its
  // starting value.
  UI32_T word = run_engine(1, 5, 10, &left);
  DBG_PRINTF(DBG_FLAG_I2C_TRACE, "\r\n(CHASSISD_I2C)%04d -- \r\n Result: 0x%x ", __LINE__, word);
  unlock_engine(&held);
  // A block the device did not take is reported as a failure.
  return completion_ok(word) ? TRUE : FALSE;
}
