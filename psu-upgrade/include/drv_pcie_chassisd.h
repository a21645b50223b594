// Chassis FPGA driver: the FPGA's memory BAR mapped from the memory device, and SMBus
// transfers through the FPGA's I2C command-list engine.
#pragma once

#include "psu_types.h"

// Registers (byte offsets in the 128 KB window; every access is 32 bits).
#define CHASSISD_WINDOW_SIZE 0x20000u
#define BOARD_TYPE 0x224u
#define CHASSISD_I2C_CTRL 0x7000u
#define CHASSISD_I2C_CLEAR 0x7010u
#define CHASSISD_I2C_CMD_LIST 0x10000u

#define CHASSISD_CTRL_RESET 0x80000000u
#define CHASSISD_CTRL_STOP 0u
#define CHASSISD_CTRL_START 1u

// Completion word: bit 31 done; bits 31-24 == 0x80 success.
#define CHASSISD_DONE 0x80000000u
#define CHASSISD_STATUS_OK 0x80u

// Opcodes, as the oper argument (opcode in bits 31-24).
#define I2C_OP_WRITE_QUICK 0x80000000u
#define I2C_OP_WRITE_BYTE 0x81000000u
#define I2C_OP_WRITE_WORD 0x82000000u
#define I2C_OP_SELECT_SEGMENT 0x84000000u
#define I2C_OP_BLOCK_WRITE 0x85000000u
#define I2C_OP_DELAY 0x86000000u
#define I2C_OP_READ_BYTE 0x88000000u
#define I2C_OP_READ_WORD 0x89000000u
#define I2C_OP_RECEIVE_BYTE 0x8A000000u
#define I2C_OP_STOP 0x8E000000u
#define I2C_OP_END 0x8F000000u

#define CHASSISD_SEGMENT_COMMAND 0x84400000u
#define CHASSISD_DELAY_MS_FLAG 0x10000u

// Default function of the FPGA when the caller passes bus 0.
#define CHASSISD_DEFAULT_BUS 7u

// One entry of the command list: 8 bytes, data word at +0, command word at +4.
typedef struct {
  UI32_T data;
  UI32_T command;
} chassisd_entry_t;

#define CHASSISD_MAX_ENTRIES 160u

// A command list as the driver writes it; op_index is the entry whose data word carries
// the completion word.
typedef struct {
  chassisd_entry_t entry[CHASSISD_MAX_ENTRIES];
  unsigned count;
  unsigned op_index;
} chassisd_list_t;

// List builders (pure; the driver writes their result into the FPGA). Each starts with
// the segment entry; FALSE means the transfer is refused (the list then holds only the
// segment entry, or nothing when even that was not written).
BOOLEAN_T chassisd_build_read(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                              UI32_T read_length);
BOOLEAN_T chassisd_build_write(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                               UI32_T write_length, const UI8_T *buffer);
BOOLEAN_T chassisd_build_write_delay(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                     UI32_T write_length, const UI8_T *buffer, UI32_T dly);
BOOLEAN_T chassisd_build_multi_read(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                    UI32_T read_length);
BOOLEAN_T chassisd_build_eeprom_write(chassisd_list_t *list, UI32_T addr, UI32_T segment, UI32_T oper,
                                      UI32_T write_length, const UI8_T *buffer);
// Data word of the delay entry for dly microseconds.
UI32_T chassisd_delay_word(UI32_T dly);
// The memory base taken from an lspci answer line ("fb800000\n"); FALSE when none.
BOOLEAN_T chassisd_parse_lspci_base(const char *line, UI32_T *base);

BOOLEAN_T DRV_PCIE_CHASSISD_Init(int pciaddr, int pcisubaddr1, int pcisubaddr2, int lspci_override);
UI32_T DRV_PCIE_CHASSISD_FPGA_GET_base_addr(int bus, int slot, int fn);
UI32_T DRV_PCIE_CHASSISD_Reg_Read(UI32_T addr, UI32_T fpga_inst);
void DRV_PCIE_CHASSISD_Reg_Write(UI32_T addr, UI32_T value, UI32_T fpga_inst);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T read_length,
                                     UI8_T *buffer, UI32_T fpga_inst);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Write(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T write_length,
                                      const UI8_T *buffer, UI32_T fpga_inst);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_Write_delay(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper, UI32_T fpga_id,
                                            UI32_T write_length, const UI8_T *buffer, UI32_T dly);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_UID_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                         UI32_T read_length, UI8_T *buffer);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_EEPROM_Read(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                            UI32_T read_length, UI8_T *buffer, UI32_T fpga_inst);
BOOLEAN_T DRV_PCIE_CHASSISD_I2C_EEPROM_Write(UI32_T addr, UI32_T segment, UI32_T offset, UI32_T oper,
                                             UI32_T write_length, const UI8_T *buffer, UI32_T fpga_inst);
