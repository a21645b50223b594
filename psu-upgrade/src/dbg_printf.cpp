/*
 * Filters debug messages through a global enable switch and flag mask, then formats them into one
 * shared 1024-byte buffer and flushes them to stdout.
 */
#include "dbg_printf.h"

#include <cstdarg>
#include <cstdio>

namespace {
UI32_T dbgPrfEnable = 1;
UI32_T dbgPrfFlag = 1;
I8_T dbg_buf[1024];
}  // namespace

int DBG_PRINTF(UI32_T flags, const char *format, ...)
{
  // Every bit in flags must be set in the mask: with mask 1, flags 3 gives 3 & 1 = 1, so the
  // message is dropped.
  if (dbgPrfEnable == 0 || (flags & dbgPrfFlag) != flags) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(reinterpret_cast<char *>(dbg_buf), sizeof(dbg_buf), format, args);
  va_end(args);
  int printed = printf("%s", reinterpret_cast<char *>(dbg_buf));
  fflush(stdout);
  return printed < 0 ? 0 : printed;
}

UI32_T DBG_PRINTF_Get_Flag(void) { return dbgPrfFlag; }

UI32_T DBG_PRINTF_Get_Enable(void) { return dbgPrfEnable; }

void DBG_PRINTF_Set_Flag(UI32_T enable, UI32_T flags)
{
  if (enable == TRUE) {
    dbgPrfEnable = 1;
    dbgPrfFlag = flags;
  } else if (enable == FALSE) {
    dbgPrfEnable = 0;
  } else {
    printf("\r\nInvalid status.");
    fflush(stdout);
  }
}
