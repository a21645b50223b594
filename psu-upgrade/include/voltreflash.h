// PSU firmware upgrade: platform set-up, image file, PEC and the ISP flow.
#pragma once

#include <cstdint>

#include "psu_types.h"

typedef struct pci_params {
  int pciaddr;
  int pcisubaddr1;
  int pcisubaddr2;
  int lspci_override;
} pci_params_t;

typedef enum { I2C_TYPE_UNKNOWN = 0 } i2cdev_type_t;

typedef struct _i2c_mc_info_s {
  int rentry[4];
  int num_entries;
} i2c_mc_info_t;

typedef struct _i2c_dev_info_s {
  char name[128];
  char syspath[128];
  char parent[128];
  char location[128];
  uint32_t id;
  uint32_t driver_id;
  i2cdev_type_t type;
  uint8_t i2caddr;
  uint8_t segment;
  uint8_t reg_offset;
  uint8_t muxaddr;
  uint8_t smbus;
  i2c_mc_info_t mc_mux_addr_list;
  i2c_mc_info_t mc_chan_set_list;
  i2c_mc_info_t presence_mux_addr_list;
  i2c_mc_info_t presence_chan_set_list;
  uint8_t presence_offset;
  uint8_t presence_smbus;
  uint8_t presence_cpld_addr;
  uint8_t muxaddr1;
  uint8_t muxaddr2;
} i2c_dev_info_t;

#define PSU_SMBUS_ADDRESS 0x58
enum acbel_upgrade_commands {
  PEM_ACBEL_MCU_UPDATE_CMD = 250,
  PEM_ACBEL_MCU_IMAGE_DOWNLOAD_CMD = 251,
  PEM_ACBEL_MCU_UPDATE_STATUS_CMD = 252,
};
#define PSU_CMD_PRIMARY_FW_VERSION 0xD1
#define PSU_CMD_SECONDARY_FW_VERSION 0x41
#define PSU_ISP_STATUS_READY '0'
#define PSU_ISP_STATUS_DONE 'Q'

#define PSU_PLATFORM_MODEL_CODE "Q0K7"
#define PSU_FPGA_BUS 0x0B
#define PSU_IMAGE_BLOCK_SIZE 16
// Program memory of one PSU MCU: the largest image the PSU holds. A larger
// file is refused before the PSU is touched.
#define PSU_IMAGE_MAX_SIZE (128 * 1024)
#define PSU_BLOCK_FRAME_SIZE 21
#define PSU_MCU_PRIMARY_CHANNEL 0x21
#define PSU_MCU_SECONDARY_CHANNEL 0x01

// Delays and limits of the ISP protocol (milliseconds, counts).
#define PSU_ISP_ENTER_DELAY_MS 3000
#define PSU_BLOCK_POLL_DELAY_MS 100
#define PSU_BLOCK_POLLS 4
#define PSU_FINISH_POLL_DELAY_MS 4000
#define PSU_FINISH_POLLS 6

extern const uint8_t crc8table[256];
uint8_t crc8(uint8_t crc, const uint8_t *data, int len);
uint8_t get_pec(uint8_t i2caddr, const uint8_t *data, int len);

int convert_mcu_to_channel(int mcu, int *channel);
int setup_platform_env(pci_params_t *pci_params, i2c_dev_info_t *dev_info, int segment);
int read_fw_file(const char *file_name, char **buffer, int *size);
int voltreflash(i2c_dev_info_t *dev_info, uint8_t *image, int size, uint8_t channel);

// Strict decimal parse of a command-line number: the whole text must be an integer in
// [min, max]. Returns 0 on success, 1 otherwise.
int parse_cli_number(const char *text, long min, long max, long *value);

// Builds the image-block frame for block k: offset (big-endian), 16 bytes, PEC.
void build_block_frame(const uint8_t *image, int block, uint8_t frame[PSU_BLOCK_FRAME_SIZE]);

// The program's main, callable from tests.
int voltreflash_main(int argc, char **argv);
