// Raw-mode console: standard input in raw mode feeding a 1024-byte ring from a reader task.
#pragma once

#include "psu_types.h"

typedef enum { CMN_TTY_Dev_Serial0 = 0, CMN_TTY_Dev_Serial1 = 1, CMN_TTY_Dev_MAX = 2 } CMN_TTY_Dev_T;
typedef enum {
  CMN_TTY_BaudRate_9600 = 0,
  CMN_TTY_BaudRate_19200 = 1,
  CMN_TTY_BaudRate_38400 = 2,
  CMN_TTY_BaudRate_57600 = 3,
  CMN_TTY_BaudRate_115200 = 4
} CMN_TTY_BaudRate_T;

#define CMN_TTY_IO_BUFFER_SIZE 1024
#define CMN_TTY_TIMEOUT (-2)
#define IO_RX 1u
#define IO_PAUSE 2u
#define IO_PRE_PAUSE 4u

BOOLEAN_T CMN_TTY_Init(void);
// Next input byte (0 to 255), or CMN_TTY_TIMEOUT.
int CMN_TTY_Console_GetChar(unsigned timeout);
BOOLEAN_T CMN_TTY_Console_Check_RxPkt(void);
// Number of unread bytes in the ring.
int CMN_TTY_Console_Pending(void);
void CMN_TTY_Console_Puts(const char *str);
void CMN_TTY_Console_PutChar(char character);
BOOLEAN_T CMN_TTY_Console_Exit(void);
BOOLEAN_T CMN_TTY_Console_ReInit(void);
BOOLEAN_T CMN_TTY_Console_Original_Attr(void);
BOOLEAN_T CMN_TTY_Console_Runtime_Attr(void);
BOOLEAN_T CMN_TTY_Set_Baud_Rate(int device, int baud_rate);
void CMN_TTY_Serial1_PutChar(char character);
int CMN_TTY_Serial1_GetChar(unsigned timeout);

// TRUE while the console has put the terminal into raw mode and not handed it back.
BOOLEAN_T CMN_TTY_Is_Active(void);
// Async-signal-safe: hands the saved terminal attributes back (used by signal handlers).
void CMN_TTY_Restore_From_Signal(void);
// Speed set by CMN_TTY_Set_Baud_Rate for a baud_rate value (termios speed constant).
unsigned CMN_TTY_Speed_For(int baud_rate);
