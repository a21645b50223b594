/*
 * Writes a firmware image into one of the two MCUs of a power supply over SMBus, through the
 * chassis FPGA's I2C engine. voltreflash_main hands the arguments to run_tool, which checks them,
 * takes a run lock, then sets up the platform, loads the image and calls voltreflash, in that
 * order. voltreflash switches the MCU to ISP mode, sends the image block by block while polling a
 * status byte, then sends the finish command and waits for the done answer. Frames end in a PEC
 * from get_pec, and one isp_status keeps the last status byte for the error messages.
 */
#include "voltreflash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drv_pcie.h"
#include "drv_pcie_chassisd.h"
#include "os_adpt.h"
#include "psu_env.h"

// CRC-8 of SMBus: polynomial 0x07, initial value 0, no reflection, no final XOR.
const uint8_t crc8table[256] = {
    0x00, 0x07, 0x0E, 0x09, 0x1C, 0x1B, 0x12, 0x15, 0x38, 0x3F, 0x36, 0x31, 0x24, 0x23, 0x2A, 0x2D, 0x70, 0x77, 0x7E,
    0x79, 0x6C, 0x6B, 0x62, 0x65, 0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D, 0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB,
    0xF2, 0xF5, 0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD, 0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85, 0xA8,
    0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD, 0xC7, 0xC0, 0xC9, 0xCE, 0xDB, 0xDC, 0xD5, 0xD2, 0xFF, 0xF8, 0xF1, 0xF6,
    0xE3, 0xE4, 0xED, 0xEA, 0xB7, 0xB0, 0xB9, 0xBE, 0xAB, 0xAC, 0xA5, 0xA2, 0x8F, 0x88, 0x81, 0x86, 0x93, 0x94, 0x9D,
    0x9A, 0x27, 0x20, 0x29, 0x2E, 0x3B, 0x3C, 0x35, 0x32, 0x1F, 0x18, 0x11, 0x16, 0x03, 0x04, 0x0D, 0x0A, 0x57, 0x50,
    0x59, 0x5E, 0x4B, 0x4C, 0x45, 0x42, 0x6F, 0x68, 0x61, 0x66, 0x73, 0x74, 0x7D, 0x7A, 0x89, 0x8E, 0x87, 0x80, 0x95,
    0x92, 0x9B, 0x9C, 0xB1, 0xB6, 0xBF, 0xB8, 0xAD, 0xAA, 0xA3, 0xA4, 0xF9, 0xFE, 0xF7, 0xF0, 0xE5, 0xE2, 0xEB, 0xEC,
    0xC1, 0xC6, 0xCF, 0xC8, 0xDD, 0xDA, 0xD3, 0xD4, 0x69, 0x6E, 0x67, 0x60, 0x75, 0x72, 0x7B, 0x7C, 0x51, 0x56, 0x5F,
    0x58, 0x4D, 0x4A, 0x43, 0x44, 0x19, 0x1E, 0x17, 0x10, 0x05, 0x02, 0x0B, 0x0C, 0x21, 0x26, 0x2F, 0x28, 0x3D, 0x3A,
    0x33, 0x34, 0x4E, 0x49, 0x40, 0x47, 0x52, 0x55, 0x5C, 0x5B, 0x76, 0x71, 0x78, 0x7F, 0x6A, 0x6D, 0x64, 0x63, 0x3E,
    0x39, 0x30, 0x37, 0x22, 0x25, 0x2C, 0x2B, 0x06, 0x01, 0x08, 0x0F, 0x1A, 0x1D, 0x14, 0x13, 0xAE, 0xA9, 0xA0, 0xA7,
    0xB2, 0xB5, 0xBC, 0xBB, 0x96, 0x91, 0x98, 0x9F, 0x8A, 0x8D, 0x84, 0x83, 0xDE, 0xD9, 0xD0, 0xD7, 0xC2, 0xC5, 0xCC,
    0xCB, 0xE6, 0xE1, 0xE8, 0xEF, 0xFA, 0xFD, 0xF4, 0xF3,
};

// crc is the value so far, so a message can be fed in pieces: passing one call's result into the
// next gives the same CRC as a single call over the joined bytes. get_pec relies on this. With len
// 0 the value comes back unchanged.
uint8_t crc8(uint8_t crc, const uint8_t *data, int len)
{
  for (int i = 0; i < len; ++i) {
    crc = crc8table[crc ^ data[i]];
  }
  return crc;
}

// The PEC covers the address byte as it goes over the wire, shifted left with the write bit 0,
// followed by data, which must start with the command byte. For address 0x58 and data FA 21 the
// CRC is 0x19 after 0xB0, 0xA7 after 0xFA and ends at 0x9B.
uint8_t get_pec(uint8_t i2caddr, const uint8_t *data, int len)
{
  uint8_t address = static_cast<uint8_t>(i2caddr << 1);
  uint8_t crc = crc8(0, &address, 1);
  return crc8(crc, data, len);
}

// Takes a whole decimal number from min to max, both included, and writes *value only on success.
// Base 10 makes "0x10" stop at the x and be refused, while "010" is ten.
int parse_cli_number(const char *text, long min, long max, long *value)
{
  if (text == nullptr || value == nullptr || text[0] == '\0') {
    return 1;
  }
  // strtol reports overflow through errno but does not clear it, so an older error would make a
  // good number look bad.
  errno = 0;
  char *end = nullptr;
  long parsed = strtol(text, &end, 10);
  // end == text means no digit was found; a character left at *end means trailing text, as in
  // "3x".
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) {
    return 1;
  }
  *value = parsed;
  return 0;
}

// Only 0 and 1 name an MCU. Another number returns 1 and leaves *channel as it was.
int convert_mcu_to_channel(int mcu, int *channel)
{
  if (channel == nullptr) {
    printf("Invalid address of channel = %p\n", static_cast<void *>(channel));
    return 1;
  }
  if (mcu == 0) {
    *channel = PSU_MCU_PRIMARY_CHANNEL;
    return 0;
  }
  if (mcu == 1) {
    *channel = PSU_MCU_SECONDARY_CHANNEL;
    return 0;
  }
  return 1;
}

// Returns 0 when the driver is ready and -1 otherwise. The product name is checked before the PCIe
// driver is started, so on an unsupported machine no register is accessed.
int setup_platform_env(pci_params_t *pci_params, i2c_dev_info_t *dev_info, int segment)
{
  if (pci_params == nullptr || dev_info == nullptr) {
    puts("Invalid args");
    return -1;
  }
  // dmidecode can print lines starting with '#' ahead of the value; grep drops them so that fscanf
  // meets the name first.
  const std::string command = psu_env().dmidecode + " -s system-product-name | grep -v '#'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    puts("Failed to get platform name");
    return -1;
  }
  char name[64];
  memset(name, 0, sizeof(name));
  // The width 63 leaves one byte of name for the terminator. %s stops at white space, so only the
  // first word of the product name is compared.
  int words = fscanf(pipe, "%63s", name);
  pclose(pipe);
  if (words != 1) {
    puts("Failed to get platform name");
    return -1;
  }
  // This compares a prefix: a longer name that begins with the model code is accepted too.
  if (strncmp(name, PSU_PLATFORM_MODEL_CODE, strlen(PSU_PLATFORM_MODEL_CODE)) != 0) {
    puts("Unsupported platform");
    return -1;
  }
  pci_params->pciaddr = PSU_FPGA_BUS;
  pci_params->pcisubaddr1 = 0;
  pci_params->pcisubaddr2 = 0;
  pci_params->lspci_override = 1;
  if (DRV_PCIE_Init() != TRUE) {
    return -1;
  }
  if (DRV_PCIE_CHASSISD_Init(pci_params->pciaddr, pci_params->pcisubaddr1, pci_params->pcisubaddr2,
                             pci_params->lspci_override) != TRUE) {
    puts("Failed to initialize chassisd device");
    return -1;
  }
  dev_info->i2caddr = PSU_SMBUS_ADDRESS;
  // run_tool has already limited the segment to 0 to 255, so the mask drops nothing for it.
  dev_info->segment = static_cast<uint8_t>(segment & 0xFF);
  return 0;
}

// On success the caller owns *buffer and must release it with free. On failure *buffer is either
// left alone or set to null, so a caller that starts with null, as run_tool does, can call free in
// both cases.
int read_fw_file(const char *file_name, char **buffer, int *size)
{
  if (file_name == nullptr || buffer == nullptr || size == nullptr) {
    return 1;
  }
  int fd = open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printf("Cannot open FW file %s: %s\n", file_name, strerror(errno));
    return 1;
  }
  // Only a regular file is read, and only when the PSU can hold it: nothing
  // is read from a directory, a device (/dev/zero never ends) or a file too
  // large for the MCU.
  struct stat info;
  // fstat looks at the open descriptor, so the checks apply to the very file that is read below,
  // even if the name is moved to another file meanwhile.
  if (fstat(fd, &info) != 0) {
    printf("Cannot read FW file %s: %s\n", file_name, strerror(errno));
    close(fd);
    return 1;
  }
  if (!S_ISREG(info.st_mode)) {
    printf("FW file %s is not a regular file\n", file_name);
    close(fd);
    return 1;
  }
  const off_t end = info.st_size;
  // The image goes out in whole 16-byte blocks; a file that is not made of them is refused
  // rather than sent short.
  if (end == 0) {
    printf("FW file %s is empty\n", file_name);
    close(fd);
    return 1;
  }
  if (end > PSU_IMAGE_MAX_SIZE) {
    printf("FW file %s is %lld bytes: more than the %d bytes the PSU holds\n", file_name, static_cast<long long>(end),
           PSU_IMAGE_MAX_SIZE);
    close(fd);
    return 1;
  }
  // 48 bytes make three blocks and pass; 50 bytes leave a remainder of 2 and are refused. Zero
  // would pass this test, which is why it is refused separately above.
  if (end % PSU_IMAGE_BLOCK_SIZE != 0) {
    printf("FW file size %lld is not a multiple of %d bytes\n", static_cast<long long>(end), PSU_IMAGE_BLOCK_SIZE);
    close(fd);
    return 1;
  }
  // The size limit above is an int, so this cast loses nothing.
  const int file_size = static_cast<int>(end);
  char *data = static_cast<char *>(malloc(static_cast<size_t>(file_size)));
  if (data == nullptr) {
    puts("memory allocation for file reading is failed");
    close(fd);
    return 1;
  }
  memset(data, 0, static_cast<size_t>(file_size));
  int total = 0;
  // read may return fewer bytes than asked, so the loop goes on from total. A signal is retried;
  // an error or an early end of file leaves total below file_size, which is caught after the loop.
  while (total < file_size) {
    ssize_t got = read(fd, data + total, static_cast<size_t>(file_size - total));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    total += static_cast<int>(got);
  }
  close(fd);
  if (total != file_size) {
    puts("file reading is failed");
    free(data);
    *buffer = nullptr;
    return 1;
  }
  *buffer = data;
  *size = file_size;
  return 0;
}

// The frame is the block's byte offset, high byte first, then the image bytes, then the PEC. Block
// 1 starts at 16 and gives 00 00 00 10; block 300 starts at 4800 and gives 00 00 12 C0. The caller
// must make sure that image holds the whole block.
void build_block_frame(const uint8_t *image, int block, uint8_t frame[PSU_BLOCK_FRAME_SIZE])
{
  const uint32_t offset = static_cast<uint32_t>(block) * PSU_IMAGE_BLOCK_SIZE;
  frame[0] = static_cast<uint8_t>(offset >> 24);
  frame[1] = static_cast<uint8_t>(offset >> 16);
  frame[2] = static_cast<uint8_t>(offset >> 8);
  frame[3] = static_cast<uint8_t>(offset);
  memcpy(frame + 4, image + offset, PSU_IMAGE_BLOCK_SIZE);
  // The command is handed to the engine separately and is not in the frame, yet the PEC has to
  // cover it. The checksum therefore runs over a copy with the command in front and without the
  // PEC's own slot.
  uint8_t pec_data[1 + PSU_BLOCK_FRAME_SIZE - 1];
  pec_data[0] = PEM_ACBEL_MCU_IMAGE_DOWNLOAD_CMD;
  memcpy(pec_data + 1, frame, PSU_BLOCK_FRAME_SIZE - 1);
  frame[PSU_BLOCK_FRAME_SIZE - 1] = get_pec(PSU_SMBUS_ADDRESS, pec_data, sizeof(pec_data));
}

namespace {

// Status of the last successful status read (0 when none was read yet).
struct isp_status {
  uint8_t last = 0;
};

// One status read; true when the engine delivered a byte.
bool read_status(const i2c_dev_info_t *dev, isp_status *status, uint8_t *value)
{
  UI8_T byte[2] = {0, 0};
  // A failed read changes neither status->last nor *value, so callers must test the result before
  // they look at value.
  if (DRV_PCIE_CHASSISD_I2C_Read(dev->i2caddr, dev->segment, PEM_ACBEL_MCU_UPDATE_STATUS_CMD, I2C_OP_READ_BYTE, 1,
                                 byte, 0) != TRUE) {
    return false;
  }
  status->last = byte[0];
  *value = byte[0];
  return true;
}

// Sends command with its data bytes and their PEC.
bool write_frame(const i2c_dev_info_t *dev, uint8_t command, const uint8_t *data, int length)
{
  // length may be at most PSU_BLOCK_FRAME_SIZE: the one extra byte holds the PEC in frame and the
  // command in pec_data.
  uint8_t frame[PSU_BLOCK_FRAME_SIZE + 1];
  uint8_t pec_data[PSU_BLOCK_FRAME_SIZE + 1];
  pec_data[0] = command;
  memcpy(pec_data + 1, data, static_cast<size_t>(length));
  memcpy(frame, data, static_cast<size_t>(length));
  frame[length] = get_pec(dev->i2caddr, pec_data, length + 1);
  return DRV_PCIE_CHASSISD_I2C_Write_delay(dev->i2caddr, dev->segment, command, I2C_OP_BLOCK_WRITE, 0,
                                           static_cast<UI32_T>(length + 1), frame, 0) == TRUE;
}

// format must take exactly one unsigned value. A failed read prints "unknown" and does not stop
// the upgrade.
void print_version(const i2c_dev_info_t *dev, uint8_t command, const char *format)
{
  UI8_T version[2] = {0, 0};
  if (DRV_PCIE_CHASSISD_I2C_Read(dev->i2caddr, dev->segment, command, I2C_OP_READ_WORD, 2, version, 0) == TRUE) {
    // The low byte arrives first: bytes 34 12 print as V1234.
    printf(format, static_cast<unsigned>(version[0] | (version[1] << 8)));
  } else if (command == PSU_CMD_PRIMARY_FW_VERSION) {
    printf("\nPrimary mcu firmware version:   unknown (read failed)");
  } else {
    printf("\nSecondary mcu firmware version: unknown (read failed)");
  }
}

}  // namespace

// Returns 0 only when the blocks were all accepted and the done status followed. The driver must
// be initialised, and size must be a multiple of the block size, as read_fw_file ensures, because
// only whole blocks are counted.
int voltreflash(i2c_dev_info_t *dev_info, uint8_t *image, int size, uint8_t channel)
{
  if (image == nullptr || dev_info == nullptr || size < 0) {
    printf("\nInvalid params");
    return 1;
  }
  if (size > PSU_IMAGE_MAX_SIZE) {
    printf("\nImage of %d bytes is larger than the %d bytes the PSU holds", size, PSU_IMAGE_MAX_SIZE);
    return 1;
  }
  isp_status status;
  uint8_t value = 0;

  printf("Upgrading HV PSU for channel = 0x%x\n", channel);
  printf("\nFirmware version before upgrade : ");
  print_version(dev_info, PSU_CMD_PRIMARY_FW_VERSION, "\nPrimary mcu firmware version:   V%04x");
  print_version(dev_info, PSU_CMD_SECONDARY_FW_VERSION, "\nSecondary mcu firmware version: V%04x\n");

  // Enter ISP mode for the chosen MCU.
  const uint8_t enter[1] = {channel};
  bool ready = false;
  if (write_frame(dev_info, PEM_ACBEL_MCU_UPDATE_CMD, enter, 1)) {
    OS_ADPT_Sleep(PSU_ISP_ENTER_DELAY_MS);
    // read_status stands first so that value is compared only when it was just read.
    ready = read_status(dev_info, &status, &value) && value == PSU_ISP_STATUS_READY;
  }
  if (!ready) {
    printf("Got Error! HV PSU is not ready for FW upgrade status = 0x%x\n", status.last);
    return 1;
  }

  // Blocks strictly in order; the first block that is not accepted ends the download.
  puts("Upgrading...");
  bool block_failed = false;
  const int blocks = size / PSU_IMAGE_BLOCK_SIZE;
  for (int k = 0; k < blocks; ++k) {
    uint8_t frame[PSU_BLOCK_FRAME_SIZE];
    build_block_frame(image, k, frame);
    bool accepted = false;
    if (DRV_PCIE_CHASSISD_I2C_Write_delay(dev_info->i2caddr, dev_info->segment, PEM_ACBEL_MCU_IMAGE_DOWNLOAD_CMD,
                                          I2C_OP_BLOCK_WRITE, 0, PSU_BLOCK_FRAME_SIZE, frame, 0) == TRUE) {
      // Each poll sleeps before it reads, which gives the MCU time to take the block. A failed
      // status read costs one poll and is not fatal by itself.
      for (int poll = 0; poll < PSU_BLOCK_POLLS; ++poll) {
        OS_ADPT_Sleep(PSU_BLOCK_POLL_DELAY_MS);
        if (read_status(dev_info, &status, &value) && value == PSU_ISP_STATUS_READY) {
          accepted = true;
          break;
        }
      }
    }
    // Reached both when the engine refused the write and when the polls ran out without a ready
    // status.
    if (!accepted) {
      printf("\nISP cmd = 0x%x failed status = 0x%x at filecount = %d\n", PEM_ACBEL_MCU_IMAGE_DOWNLOAD_CMD,
             status.last, k);
      block_failed = true;
      break;
    }
  }

  // Finish, also after a failed block, so that the PSU leaves ISP mode. Only the done
  // answer counts as success: a ready status may be left over from the last block.
  const uint8_t finish[1] = {0x00};
  bool done = false;
  if (write_frame(dev_info, PEM_ACBEL_MCU_UPDATE_CMD, finish, 1)) {
    for (int poll = 0; poll < PSU_FINISH_POLLS; ++poll) {
      OS_ADPT_Sleep(PSU_FINISH_POLL_DELAY_MS);
      if (read_status(dev_info, &status, &value) && value == PSU_ISP_STATUS_DONE) {
        done = true;
        break;
      }
    }
  }
  if (!done) {
    printf("\nFinal ISP cmd failed status 0x%x after retry = %d ", status.last, PSU_FINISH_POLLS);
    return 1;
  }
  // A failed block is reported only here, after the finish command went out; the done answer does
  // not turn an incomplete image into a success.
  if (block_failed) {
    return 1;
  }

  printf("\nFirmware version after upgrade ");
  print_version(dev_info, PSU_CMD_PRIMARY_FW_VERSION, "\nPrimary mcu firmware version:   V%04x");
  print_version(dev_info, PSU_CMD_SECONDARY_FW_VERSION, "\nSecondary mcu firmware version: V%04x");
  printf("\nHV-PSU: %s FW_Upgrade successful", __func__);
  return 0;
}

namespace {

// Arguments are checked before the lock is taken, and the lock is held from platform setup to the
// last transfer.
int run_tool(int argc, char **argv)
{
  if (argc != 4) {
    printf("Usage: %s <fw_file> <i2c_segment> <mcu_number>\n", argc > 0 ? argv[0] : "voltreflash");
    return 1;
  }
  const char *fw_file = argv[1];
  long mcu = 0;
  // The limits of int make the casts below exact; convert_mcu_to_channel then narrows the number
  // to 0 or 1.
  if (parse_cli_number(argv[3], INT_MIN, INT_MAX, &mcu) != 0) {
    printf("Invalid MCU no. %s\n", argv[3]);
    return 1;
  }
  int channel = 0;
  if (convert_mcu_to_channel(static_cast<int>(mcu), &channel) != 0) {
    printf("Invalid MCU no. %d\n", static_cast<int>(mcu));
    return 1;
  }
  // A segment the engine cannot address is refused, never cut to another segment.
  long segment = 0;
  if (parse_cli_number(argv[2], 0, 255, &segment) != 0) {
    printf("Invalid segment %s (0 to 255)\n", argv[2]);
    return 1;
  }

  // One upgrade at a time on this machine.
  // Only a lock held by another process means another run; any other failure names
  // its reason.
  errno = 0;
  pthread_mutex_t *run_lock = OS_ADPT_Create_Shared_Semaphore("voltreflash", 1);
  if (run_lock == nullptr) {
    printf("Cannot create the run lock voltreflash in %s: %s\n", psu_env().shm_dir.c_str(), strerror(errno));
    return 1;
  }
  if (OS_ADPT_Lock_Shared_Semaphore_Time_Limit(run_lock, 0) != TRUE) {
    // errno is copied at once, because the output calls below may change it.
    const int reason = errno;
    if (reason == EACCES || reason == EAGAIN) {
      puts("Another voltreflash is running");
    } else {
      printf("Cannot take the run lock voltreflash in %s: %s\n", psu_env().shm_dir.c_str(), strerror(reason));
    }
    OS_ADPT_Delete_Shared_Semaphore(run_lock);
    return 1;
  }

  pci_params_t pci_params;
  i2c_dev_info_t i2c_dev_info;
  memset(&pci_params, 0, sizeof(pci_params));
  memset(&i2c_dev_info, 0, sizeof(i2c_dev_info));
  int result = 1;
  char *buffer = nullptr;
  int size = 0;
  if (setup_platform_env(&pci_params, &i2c_dev_info, static_cast<int>(segment)) != 0) {
    puts("Failed to setup the platform");
  } else {
    puts("Platform setup is Completed");
    if (read_fw_file(fw_file, &buffer, &size) != 0) {
      puts("Failed to read FW file");
    } else {
      printf("Ready to flash Channel = 0x%x on segment = %d with FW file size = %d\n", channel,
             static_cast<int>(segment), size);
      if (voltreflash(&i2c_dev_info, reinterpret_cast<uint8_t *>(buffer), size, static_cast<uint8_t>(channel)) !=
          0) {
        puts("Failed to upgrade FW on HV-PSU");
      } else {
        result = 0;
      }
    }
  }
  // buffer is still null when setup or reading failed, and free accepts null. The lock is released
  // before its object is deleted.
  free(buffer);
  OS_ADPT_Unlock_Shared_Semaphore(run_lock);
  OS_ADPT_Delete_Shared_Semaphore(run_lock);
  return result;
}

}  // namespace

// The flush pushes out the messages even if stdout is buffered and the caller ends without a
// normal exit.
int voltreflash_main(int argc, char **argv)
{
  int result = run_tool(argc, argv);
  fflush(stdout);
  return result;
}
