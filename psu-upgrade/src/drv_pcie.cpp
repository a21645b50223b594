/*
 * Maps the PCIe configuration region from the configured memory device and gives bounds-checked
 * register access to it. DRV_PCIE_Init must succeed first, because the accessors share the one
 * mapped pointer it sets. Until then reads return all ones and writes do nothing, so callers get
 * no separate error signal.
 */
#include "drv_pcie.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dbg_printf.h"
#include "os_adpt.h"
#include "psu_env.h"

namespace {
volatile UI8_T *_pcie_vir_addr = nullptr;
pthread_mutex_t *_pcie_semaphore = nullptr;

bool window_holds(UI32_T offset, UI32_T width)
{
  if (_pcie_vir_addr == nullptr || _pcie_vir_addr == static_cast<volatile UI8_T *>(MAP_FAILED)) {
    return false;
  }
  // Subtracting from the window size avoids the wraparound that offset + width could suffer near
  // the top of 32 bits. With width 4, the last accepted offset is DRV_PCIE_ECAM_SIZE - 4.
  return offset < DRV_PCIE_ECAM_SIZE && DRV_PCIE_ECAM_SIZE - offset >= width;
}
}  // namespace

BOOLEAN_T DRV_PCIE_Init(void)
{
  int level = OS_ADPT_Lock_Interrupt();
  BOOLEAN_T result = FALSE;
  do {
    // A later initialisation replaces what an earlier one opened (the settings
    // may name another memory device): the earlier lock and window are
    // released once the new ones are in place.
    pthread_mutex_t *semaphore = OS_ADPT_Create_Semaphore("PCIE", BINARY_SEMAPHORE, 1);
    if (semaphore == nullptr) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n PCIE inti error, create semaphore failed!!");
      break;
    }
    if (_pcie_semaphore != nullptr) {
      OS_ADPT_Delete_Semaphore(_pcie_semaphore);
    }
    _pcie_semaphore = semaphore;
    int fd = open(psu_env().mem_device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n PCIE inti error, open device failed!!");
      break;
    }
    void *map = mmap(nullptr, DRV_PCIE_ECAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(DRV_PCIE_ECAM_BASE));
    close(fd);  // the mapping stays valid without the descriptor
    if (window_holds(0, 1)) {
      munmap(const_cast<UI8_T *>(_pcie_vir_addr), DRV_PCIE_ECAM_SIZE);
    }
    // The result is stored even when mapping failed, since window_holds recognises MAP_FAILED and
    // makes the accessors refuse.
    _pcie_vir_addr = static_cast<volatile UI8_T *>(map);
    if (map == MAP_FAILED) {
      DBG_PRINTF(DBG_FLAG_DRV_ERROR, "\r\n PCIE inti error, memory map failed!!");
      break;
    }
    result = TRUE;
  } while (false);
  OS_ADPT_Unlock_Interrupt(level);
  return result;
}

BOOLEAN_T DRV_PCIE_Is_Mapped(void) { return window_holds(0, 1) ? TRUE : FALSE; }

UI8_T DRV_PCIE_Reg_Read(UI32_T offset)
{
  if (!window_holds(offset, 1)) {
    return 0xFF;
  }
  return _pcie_vir_addr[offset];
}

UI32_T DRV_PCIE_Reg_Read_Word(UI32_T offset)
{
  if (!window_holds(offset, 4)) {
    return 0xFFFFFFFFu;
  }
  return *reinterpret_cast<volatile UI32_T *>(_pcie_vir_addr + offset);
}

void DRV_PCIE_Reg_Write(UI32_T offset, UI8_T value)
{
  if (window_holds(offset, 1)) {
    _pcie_vir_addr[offset] = value;
  }
}

// Stores 16 bits, although DRV_PCIE_Reg_Read_Word loads 32; the 32-bit store is
// DRV_PCIE_Reg_Write_DWord.
void DRV_PCIE_Reg_Write_Word(UI32_T offset, UI16_T value)
{
  if (window_holds(offset, 2)) {
    *reinterpret_cast<volatile UI16_T *>(_pcie_vir_addr + offset) = value;
  }
}

void DRV_PCIE_Reg_Write_DWord(UI32_T offset, UI32_T value)
{
  if (window_holds(offset, 4)) {
    *reinterpret_cast<volatile UI32_T *>(_pcie_vir_addr + offset) = value;
  }
}
