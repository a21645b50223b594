/*
 * Runs the console on standard input: a reader task puts raw bytes into a ring buffer and raises
 * IO_RX, and CMN_TTY_Console_GetChar takes them out. CMN_TTY_Init creates the task and sets the
 * terminal raw, but the task reads nothing until the first GetChar releases it.
 * CMN_TTY_Console_Exit and CMN_TTY_Console_ReInit pause and resume the reader, through a two-event
 * handshake and flags, so that the terminal can be handed back in between. The ring is guarded by
 * _io_sema, and the original terminal settings are kept for restoring, also from a signal handler.
 */
#include "cmn_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dbg_printf.h"
#include "os_adpt.h"

namespace {

// Head is the next byte to take and tail the next free slot. Equal indexes mean empty, so one slot
// stays unused and the ring holds CMN_TTY_IO_BUFFER_SIZE - 1 bytes.
char _io_buffer[CMN_TTY_IO_BUFFER_SIZE];
int _io_head = 0;
int _io_tail = 0;
pthread_mutex_t *_io_sema = nullptr;
mqd_t *_io_event_grp = nullptr;
pthread_t *_io_task = nullptr;
// Posted when reading may start, so that the blocked reader starts at once instead of at
// its next once-a-second check.
pthread_mutex_t *_io_start_sema = nullptr;
// Stopping the reader: the stop flag, a pipe whose write end wakes a reader that waits for
// input, and a semaphore the reader posts as it ends. An earlier reader is asked to end and
// only cancelled when it does not within the bound: cancelling a reader inside a blocked
// read unwinds it without its normal return.
volatile sig_atomic_t _io_stop = 0;
// Index 0 is polled by the reader and index 1 is written by stop_reader(); -1 means not open.
int _io_wake[2] = {-1, -1};
pthread_mutex_t *_io_end_sema = nullptr;
constexpr unsigned long kIoStopBoundMs = 3000;  // past the reader's longest sleep (1 s)
// TRUE until the first GetChar, which is the call that lets the reader start.
volatile BOOLEAN_T _first_getchar = TRUE;
// TRUE while input is flowing. The reader clears it when it agrees to pause and sets it again with
// the next byte it reads.
volatile BOOLEAN_T _start_io = FALSE;
// A pause has been requested: the next byte read starts the handshake instead of entering the
// ring.
volatile BOOLEAN_T _pause_io = FALSE;
// The handshake is complete, and the reader idles until ReInit clears this.
volatile BOOLEAN_T _pause_io_ready = FALSE;
struct termios _ori_term;
volatile sig_atomic_t _ori_term_saved = 0;
// Set while the raw settings are in force, so the signal path restores only when there is
// something to undo.
volatile sig_atomic_t _raw_active = 0;

void fill_ring(void)
{
  memset(_io_buffer, 0x01, sizeof(_io_buffer));
  _io_head = 0;
  _io_tail = 0;
}

// Saves the current settings and switches standard input to raw mode. It fails when standard input
// is not a terminal, since tcgetattr then fails.
BOOLEAN_T _set_termios(void)
{
  struct termios term;
  if (tcgetattr(STDIN_FILENO, &term) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in tcgetattr()!", __LINE__);
    return FALSE;
  }
  _ori_term = term;
  _ori_term_saved = 1;
  // Without ICRNL the Enter key arrives as a carriage return (13), and without IXON Ctrl-S and
  // Ctrl-Q arrive as ordinary bytes.
  term.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
  // With output processing off a newline no longer returns the cursor to the first column, which
  // is why messages here start with "\r\n".
  term.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  term.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  term.c_cflag |= CS8;
  // With ISIG off Ctrl-C raises no signal and arrives as byte 3. With ICANON off bytes come at
  // once instead of by line.
  term.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
  term.c_cc[VMIN] = 1;
  term.c_cc[VTIME] = 0;
  // TCSAFLUSH also throws away input that was typed but not yet read.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &term) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in tcsetattr()!", __LINE__);
    return FALSE;
  }
  _raw_active = 1;
  setvbuf(stdout, nullptr, _IONBF, 0);
  return TRUE;
}

// Succeeds without doing anything when no settings were saved. The failure text is used as a
// format string and has to take exactly one int, the line number.
BOOLEAN_T restore_termios(int line, const char *failure)
{
  if (_ori_term_saved == 0) {
    return TRUE;
  }
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &_ori_term) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, failure, line);
    return FALSE;
  }
  _raw_active = 0;
  return TRUE;
}

bool ring_empty(void) { return _io_head == _io_tail; }
bool ring_full(void) { return (_io_tail + 1) % CMN_TTY_IO_BUFFER_SIZE == _io_head; }

// The caller holds _io_sema and has checked that the ring is not empty. The unsigned cast returns
// byte 0xFF as 255 and not as a negative number.
int take_byte(void)
{
  int ch = static_cast<unsigned char>(_io_buffer[_io_head]);
  _io_head = (_io_head + 1) % CMN_TTY_IO_BUFFER_SIZE;
  return ch;
}

// Waits until the input has a byte or the reader is asked to stop; true when a byte is there
// (or the input ended or failed, which the read then reports).
bool wait_for_input(void)
{
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {_io_wake[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return true;  // the read reports the failure
    }
    // Checked before the input, so a stop request wins when both are ready and the pending byte
    // stays unread.
    if (_io_stop != 0 || fds[1].revents != 0) {
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

// The reader's body. It waits to be released, then reads one byte at a time until it is asked to
// stop or the input ends or fails.
void io_loop(void)
{
  while (_start_io != TRUE) {
    if (_io_stop != 0) {
      return;
    }
    DBG_PRINTF(DBG_FLAG_TTY_BLOCKED, "\r\n(CMN_TTY)%04d-- Blocking IO process!", __LINE__);
    // GetChar and stop_reader() post this semaphore, so either ends the wait early; the loop then
    // checks which one it was.
    OS_ADPT_Lock_Semaphore_Time_Limit(_io_start_sema, 1000);
  }
  for (;;) {
    // Only polled once a second, so after ReInit up to a second can pass before reading resumes.
    while (_pause_io_ready == TRUE && _io_stop == 0) {
      OS_ADPT_Sleep(1000);
      DBG_PRINTF(DBG_FLAG_TTY_BLOCKED, "\r\n(CMN_TTY)%04d-- Pausing IO process!", __LINE__);
    }
    if (_io_stop != 0 || !wait_for_input()) {
      return;
    }
    unsigned char ch = 0;
    ssize_t got = read(STDIN_FILENO, &ch, 1);
    if (got == 0) {
      // End of input: nothing more will come; the reader stops instead of spinning.
      return;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // After a pause this is what makes input count as running again, because ReInit does not set
    // the flag itself.
    _start_io = TRUE;
    // The byte just read is the key press that CMN_TTY_Console_Exit asked for, and it is dropped.
    // The reader reports IO_PRE_PAUSE and waits up to five seconds for IO_PAUSE; without it,
    // _start_io stays TRUE and reading goes on.
    if (_pause_io == TRUE) {
      DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Prepare to pause io process, and set event!", __LINE__);
      if (OS_ADPT_Set_Events(_io_event_grp, IO_PRE_PAUSE, OS_ADPT_OP_OR) != TRUE) {
        DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed to set IO_PRE_PAUSE event!", __LINE__);
      }
      unsigned long rx_event = 0;
      if (OS_ADPT_Retrieve_Events(_io_event_grp, IO_PAUSE, OS_ADPT_OP_OR_CONSUME, &rx_event, 5000) == TRUE) {
        DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Set _start_io flag as FALSE.", __LINE__);
        _start_io = FALSE;
      } else {
        DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get timeout for IO_PAUSE event, rx_event 0x%lx!",
                   __LINE__, rx_event);
      }
      continue;
    }
    DBG_PRINTF(DBG_FLAG_TTY_CHAR, "\r\n(CMN_TTY)%04d-- Get a charater:%c,head=%d, tail=%d.", __LINE__, ch, _io_head,
               _io_tail);
    if (OS_ADPT_Lock_Semaphore(_io_sema) != TRUE) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in _io_sema Lock!", __LINE__);
      continue;
    }
    // When the ring is full the new byte is lost and the older ones are kept.
    if (ring_full()) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- The IO buffer fulled, ch:%c, head=%d, tail=%d!", __LINE__,
                 ch, _io_head, _io_tail);
    } else {
      _io_buffer[_io_tail] = static_cast<char>(ch);
      _io_tail = (_io_tail + 1) % CMN_TTY_IO_BUFFER_SIZE;
      // Raised after the byte is stored and while the lock is held, so a GetChar woken by it
      // cannot look at the ring before the byte is there.
      if (OS_ADPT_Set_Events(_io_event_grp, IO_RX, OS_ADPT_OP_OR) != TRUE) {
        DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO_RX event set!", __LINE__);
      }
    }
    if (OS_ADPT_Unlock_Semaphore(_io_sema) != TRUE) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in _io_sema unlock!", __LINE__);
    }
  }
}

void *_io_process(void *)
{
  if (OS_ADPT_Async_Task_Cancel() != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- \r\nFail to set cancel_type as ASYNC for %s!", __LINE__,
               "_io_process");
  }
  io_loop();
  // Ended by itself (asked to stop, or the input ended): nothing may cut the return short.
  OS_ADPT_Disable_Task_Cancel();
  // Tells stop_reader() that the loop is over. The post stays pending when the reader ended on its
  // own, so a later stop does not have to wait.
  OS_ADPT_Unlock_Semaphore(_io_end_sema);
  return nullptr;
}

void close_wake_pipe(void)
{
  for (int &fd : _io_wake) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

// Asks the reader to end and waits a bounded time for it to say it has.
bool stop_reader(void)
{
  // Set before any wake-up, so a reader that wakes finds the request. The calls below cover the
  // places it can block: the poll, the hold before the start and the pause handshake. A paused
  // reader is not woken but looks again within a second.
  _io_stop = 1;
  if (_io_wake[1] >= 0) {
    const char byte = 0;
    (void)!write(_io_wake[1], &byte, 1);
  }
  if (_io_start_sema != nullptr) {
    OS_ADPT_Unlock_Semaphore(_io_start_sema);
  }
  if (_io_event_grp != nullptr) {
    OS_ADPT_Set_Events(_io_event_grp, IO_PAUSE, OS_ADPT_OP_OR);  // a reader waiting to pause
  }
  return OS_ADPT_Lock_Semaphore_Time_Limit(_io_end_sema, kIoStopBoundMs) == TRUE;
}

// Ends the reader task and frees the semaphores and the event group of an earlier Init, so
// that a second Init in one process neither leaks them nor leaves two readers on the input.
// The reader task goes first: it is the one using the others.
void release_io_resources(void)
{
  if (_io_task != nullptr) {
    if (!stop_reader()) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- The earlier IO task did not stop when asked; cancelling it.",
                 __LINE__);
    }
    // Needed after a clean stop too, since it disposes of the task that has ended.
    if (OS_ADPT_Delete_Task(_io_task) != TRUE) {
      // The reader did not end within the bound: its semaphores, events and wake pipe stay
      // allocated, since it may still use them; the new Init creates its own.
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- The earlier IO task did not end; its resources are kept!",
                 __LINE__);
      _io_task = nullptr;
      _io_sema = nullptr;
      _io_start_sema = nullptr;
      _io_end_sema = nullptr;
      _io_event_grp = nullptr;
      _io_wake[0] = _io_wake[1] = -1;
      return;
    }
    _io_task = nullptr;
  }
  if (_io_end_sema != nullptr) {
    OS_ADPT_Delete_Semaphore(_io_end_sema);
    _io_end_sema = nullptr;
  }
  close_wake_pipe();
  if (_io_start_sema != nullptr) {
    OS_ADPT_Delete_Semaphore(_io_start_sema);
    _io_start_sema = nullptr;
  }
  if (_io_sema != nullptr) {
    OS_ADPT_Delete_Semaphore(_io_sema);
    _io_sema = nullptr;
  }
  if (_io_event_grp != nullptr) {
    OS_ADPT_Delete_Event_Group(_io_event_grp);
    _io_event_grp = nullptr;
  }
}

}  // namespace

// Rebuilds everything from scratch, so it can be called again in the same process. If a resource
// cannot be created, all of them are released. If only the terminal setup fails, the reader and
// its resources stay until the next Init.
BOOLEAN_T CMN_TTY_Init(void)
{
  release_io_resources();
  fill_ring();
  // The new reader starts as the first one did: held until the first read asks for input.
  _first_getchar = TRUE;
  _start_io = FALSE;
  _pause_io = FALSE;
  _pause_io_ready = FALSE;
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Create IO resources.", __LINE__);
  bool ok = true;
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Create IO Event.", __LINE__);
  _io_event_grp = OS_ADPT_Create_Event_Group("IO_E");
  if (_io_event_grp == nullptr) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO event creation!", __LINE__);
    ok = false;
  }
  if (ok) {
    DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Create IO Semaphore.", __LINE__);
    _io_sema = OS_ADPT_Create_Semaphore("IO_buffer", MUTUAL_SEMAPHORE, 1);
    if (_io_sema == nullptr) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO semaphore creation!", __LINE__);
      ok = false;
    }
  }
  if (ok) {
    // stop_reader() leaves this set, and a new reader that found it set would end at once.
    _io_stop = 0;
    _io_end_sema = OS_ADPT_Create_Semaphore("IO_end", BINARY_SEMAPHORE, 0);
    if (_io_end_sema == nullptr || pipe2(_io_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO stop signal creation!", __LINE__);
      _io_wake[0] = _io_wake[1] = -1;
      ok = false;
    }
  }
  if (ok) {
    _io_start_sema = OS_ADPT_Create_Semaphore("IO_start", BINARY_SEMAPHORE, 0);
    DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Create IO Task.", __LINE__);
    // Created last, because the task uses the semaphores, the events and the pipe made above.
    _io_task = OS_ADPT_Create_Task("IO_Task", _io_process, 0, nullptr, 0, 0, 0);
    if (_io_task == nullptr) {
      DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO task creation!", __LINE__);
      ok = false;
    }
  }
  if (!ok) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in IO resource creation!", __LINE__);
    release_io_resources();
    return FALSE;
  }
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- IO related resource creation done.", __LINE__);
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Set termios.", __LINE__);
  if (_set_termios() != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in terminal attribute configuration!", __LINE__);
    return FALSE;
  }
  return TRUE;
}

// Returns a buffered byte at once, or waits for IO_RX for the given time. CMN_TTY_TIMEOUT also
// stands for a console that was not initialised, is paused or has an empty ring after the wake-up.
int CMN_TTY_Console_GetChar(unsigned timeout)
{
  if (_io_sema == nullptr || _io_event_grp == nullptr) {
    return CMN_TTY_TIMEOUT;
  }
  if (_first_getchar == TRUE) {
    _first_getchar = FALSE;
    // Set before the semaphore is posted, so the woken reader finds it TRUE and leaves its hold
    // loop.
    _start_io = TRUE;
    OS_ADPT_Unlock_Semaphore(_io_start_sema);
    DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- First time to call get char function.", __LINE__);
  }
  OS_ADPT_Lock_Semaphore(_io_sema);
  if (!ring_empty()) {
    int ch = take_byte();
    OS_ADPT_Unlock_Semaphore(_io_sema);
    return ch;
  }
  // The ring is empty here, so moving both indexes back to the start loses nothing.
  _io_head = 0;
  _io_tail = 0;
  // Released before the wait, because the reader needs the lock to store the byte this call is
  // waiting for.
  OS_ADPT_Unlock_Semaphore(_io_sema);

  unsigned long rx_event = 0;
  // A timeout of -1 cast to unsigned means wait without limit.
  unsigned long wait = timeout == static_cast<unsigned>(-1) ? OS_ADPT_WAIT_FOREVER : timeout;
  if (OS_ADPT_Retrieve_Events(_io_event_grp, IO_RX, OS_ADPT_OP_OR_CONSUME, &rx_event, wait) != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Getchar timeout, rx_event as 0x%lx, head=%d,tail=%d.",
               __LINE__, rx_event, _io_head, _io_tail);
    return CMN_TTY_TIMEOUT;
  }
  if (_start_io != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- IO process is not running now.", __LINE__);
    return CMN_TTY_TIMEOUT;
  }
  OS_ADPT_Lock_Semaphore(_io_sema);
  // IO_RX can be left over from a byte that an earlier call took straight from the ring, so an
  // event alone does not prove there is one.
  if (ring_empty()) {
    OS_ADPT_Unlock_Semaphore(_io_sema);
    DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- IO buffer empty now, return Timeout.", __LINE__);
    return CMN_TTY_TIMEOUT;
  }
  int ch = take_byte();
  OS_ADPT_Unlock_Semaphore(_io_sema);
  return ch;
}

BOOLEAN_T CMN_TTY_Console_Check_RxPkt(void)
{
  if (_io_sema == nullptr) {
    return FALSE;
  }
  OS_ADPT_Lock_Semaphore(_io_sema);
  // Looks at the next byte without taking it. A waiting byte of value 0 counts as nothing
  // received.
  BOOLEAN_T result = (!ring_empty() && _io_buffer[_io_head] != 0) ? TRUE : FALSE;
  OS_ADPT_Unlock_Semaphore(_io_sema);
  return result;
}

int CMN_TTY_Console_Pending(void)
{
  if (_io_sema == nullptr) {
    return 0;
  }
  OS_ADPT_Lock_Semaphore(_io_sema);
  // Adding the size keeps the difference positive after the tail has wrapped. With size N, head N
  // - 3 and tail 2 the sum is N + 5, so 5 bytes are pending.
  int pending = (_io_tail - _io_head + CMN_TTY_IO_BUFFER_SIZE) % CMN_TTY_IO_BUFFER_SIZE;
  OS_ADPT_Unlock_Semaphore(_io_sema);
  return pending;
}

void CMN_TTY_Console_Puts(const char *str)
{
  if (str != nullptr) {
    fputs(str, stdout);
  }
  fflush(stdout);
}

void CMN_TTY_Console_PutChar(char character)
{
  putchar(character);
  fflush(stdout);
}

// Pauses the reader and gives the terminal its original settings back. The reader may be blocked
// waiting for input, so a key press is needed to bring it to the handshake.
BOOLEAN_T CMN_TTY_Console_Exit(void)
{
  if (_pause_io == TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_NOTICE, "\r\n(CMN_TTY)%04d-- The CLI has already exited, skip console_exit!", __LINE__);
    return TRUE;
  }
  // Set before the prompt, so the key pressed in answer is taken as the pause signal and not as
  // input.
  _pause_io = TRUE;
  DBG_PRINTF(DBG_FLAG_TTY_NOTICE, "\r\n(CMN_TTY)%04d-- Prepare to pause IO process.", __LINE__);
  printf("\r\nPlease press any key in 60 seconds.\r\n");
  fflush(stdout);
  unsigned long rx_event = 0;
  if (OS_ADPT_Retrieve_Events(_io_event_grp, IO_PRE_PAUSE, OS_ADPT_OP_OR_CONSUME, &rx_event, 60000) != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get timeout for IO_PRE_PAUSE event, rx_event 0x%lx!",
               __LINE__, rx_event);
    // Withdraws the request, so later bytes are input again and a new Exit can try once more.
    _pause_io = FALSE;
    return FALSE;
  }
  if (OS_ADPT_Set_Events(_io_event_grp, IO_PAUSE, OS_ADPT_OP_OR) != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Set IO_PAUSE event failed!", __LINE__);
    _pause_io = FALSE;
    return FALSE;
  }
  _pause_io_ready = TRUE;
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Restore termios.", __LINE__);
  if (restore_termios(__LINE__, "\r\n(CMN_TTY!)%04d-- Get failed in tcsetattr()!") != TRUE) {
    return FALSE;
  }
  DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Console_Exit done.", __LINE__);
  return TRUE;
}

// Undoes CMN_TTY_Console_Exit. The ring is emptied even when the console was not paused, so unread
// input is discarded either way.
BOOLEAN_T CMN_TTY_Console_ReInit(void)
{
  if (_io_sema != nullptr) {
    OS_ADPT_Lock_Semaphore(_io_sema);
  }
  fill_ring();
  if (_io_sema != nullptr) {
    OS_ADPT_Unlock_Semaphore(_io_sema);
  }
  if (_pause_io != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_NOTICE, "\r\n(CMN_TTY)%04d-- The CLI has already existed, skip console_init!", __LINE__);
    return TRUE;
  }
  _pause_io = FALSE;
  _pause_io_ready = FALSE;
  DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Stopping pause IO process.", __LINE__);
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Set termios.", __LINE__);
  if (_set_termios() != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in terminal attribute configuration!", __LINE__);
    return FALSE;
  }
  DBG_PRINTF(DBG_FLAG_TTY_STATE, "\r\n(CMN_TTY)%04d-- Console_ReInit done.", __LINE__);
  return TRUE;
}

// Changes the terminal settings only; the reader is not paused and goes on taking input.
BOOLEAN_T CMN_TTY_Console_Original_Attr(void)
{
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Restore termios.", __LINE__);
  return restore_termios(__LINE__, "\r\n(CMN_TTY!)%04d-- Set failed in tcsetattr()!");
}

BOOLEAN_T CMN_TTY_Console_Runtime_Attr(void)
{
  DBG_PRINTF(DBG_FLAG_TTY_RESOURCE, "\r\n(CMN_TTY)%04d-- Set termios.", __LINE__);
  if (_set_termios() != TRUE) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in terminal attribute configuration!", __LINE__);
    return FALSE;
  }
  return TRUE;
}

// Returns the termios speed code, not the number of bauds. A rate not listed here becomes 9600.
unsigned CMN_TTY_Speed_For(int baud_rate)
{
  switch (baud_rate) {
    case CMN_TTY_BaudRate_19200:
      return B19200;
    case CMN_TTY_BaudRate_38400:
      return B38400;
    case CMN_TTY_BaudRate_57600:
      return B57600;
    case CMN_TTY_BaudRate_115200:
      return B115200;
    default:
      return B9600;
  }
}

// Only CMN_TTY_Dev_Serial0 is accepted, and it acts on standard input. The current settings are
// read first so that only the speeds change. Input not yet read is discarded.
BOOLEAN_T CMN_TTY_Set_Baud_Rate(int device, int baud_rate)
{
  if (device != CMN_TTY_Dev_Serial0) {
    return FALSE;
  }
  speed_t speed = CMN_TTY_Speed_For(baud_rate);
  struct termios term;
  if (tcgetattr(STDIN_FILENO, &term) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in tcgetattr() for tty_device %d!", __LINE__,
               device);
    return FALSE;
  }
  if (cfsetispeed(&term, speed) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in cfsetispeed() for tty_device %d!", __LINE__,
               device);
    return FALSE;
  }
  if (cfsetospeed(&term, speed) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in cfsetospeed() for tty_device %d!", __LINE__,
               device);
    return FALSE;
  }
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &term) != 0) {
    DBG_PRINTF(DBG_FLAG_TTY_ERROR, "\r\n(CMN_TTY!)%04d-- Get failed in tcsetattr() for tty_device %d!", __LINE__,
               device);
    return FALSE;
  }
  return TRUE;
}

void CMN_TTY_Serial1_PutChar(char) {}

int CMN_TTY_Serial1_GetChar(unsigned) { return CMN_TTY_TIMEOUT; }

BOOLEAN_T CMN_TTY_Is_Active(void) { return _raw_active != 0 ? TRUE : FALSE; }

// Meant for a signal handler, so it takes no lock, prints nothing and calls only tcsetattr, which
// POSIX allows there. TCSANOW applies the settings without waiting for pending output to drain.
void CMN_TTY_Restore_From_Signal(void)
{
  if (_ori_term_saved != 0 && _raw_active != 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &_ori_term);
  }
}
