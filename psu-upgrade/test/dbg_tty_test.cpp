// Flag-filtered debug print and the raw console on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmn_tty.h"
#include "dbg_printf.h"
#include "os_adpt.h"

namespace {

// The mask and the enable switch outlive a test, so TearDown turns printing back on with mask 1
// whatever the test left behind, and the order of the tests does not matter.
class DbgPrintfTest : public ::testing::Test {
 protected:
  void TearDown() override { DBG_PRINTF_Set_Flag(TRUE, 1); }
};

struct FilterCase {
  UI32_T enable;
  UI32_T mask;
  UI32_T flags;
  bool prints;
};

TEST_F(DbgPrintfTest, PrintsOnlyWhenEveryFlagBitIsEnabled)
{
  // A line prints when printing is enabled and every bit of flags is also in mask. Mask 0x85
  // contains both bits of 0x84, so it prints; mask 0x4000000 shares the high bit with flags
  // 0x4000001 but lacks bit 0, so it does not.
  const FilterCase cases[] = {
      {TRUE, 1, 0x84, false},     {TRUE, 1, 1, true},          {TRUE, 0x85, 0x84, true},
      {TRUE, 0x85, 1, true},      {TRUE, 0x85, 0x8000000, false}, {FALSE, 0x85, 1, false},
      {TRUE, 0x4000000, 0x4000001, false}, {TRUE, 0xC000000, 0xC000000, true},
  };
  for (const FilterCase &c : cases) {
    // The mask goes in with an enabling call even for the disabled case, because a call with FALSE
    // leaves the mask alone. Mask 0x85 then covers flag 1, and only the switch can hold the text
    // back.
    DBG_PRINTF_Set_Flag(TRUE, c.mask);
    if (c.enable == FALSE) {
      DBG_PRINTF_Set_Flag(FALSE, 0);
    }
    ::testing::internal::CaptureStdout();
    int printed = DBG_PRINTF(c.flags, "\r\n(X)%04d-- hello", 12);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.prints) {
      // %04d pads 12 to 0012, which makes 17 characters; the return value must be that same count,
      // and 0 when the text is filtered out.
      EXPECT_EQ(out, "\r\n(X)0012-- hello") << "mask " << c.mask << " flags " << c.flags;
      EXPECT_EQ(printed, static_cast<int>(out.size()));
    } else {
      EXPECT_EQ(out, "") << "mask " << c.mask << " flags " << c.flags;
      EXPECT_EQ(printed, 0);
    }
  }
}

TEST_F(DbgPrintfTest, OffKeepsTheMaskAndBadStateChangesNothing)
{
  DBG_PRINTF_Set_Flag(TRUE, 0x85);
  // The mask given together with FALSE is ignored: 0x85 must still be there afterwards, not
  // 0x1234.
  DBG_PRINTF_Set_Flag(FALSE, 0x1234);
  EXPECT_EQ(DBG_PRINTF_Get_Flag(), 0x85u);
  EXPECT_EQ(DBG_PRINTF_Get_Enable(), 0u);
  ::testing::internal::CaptureStdout();
  // 7 is neither TRUE nor FALSE. The complaint appears although printing is off at this point, and
  // neither the mask nor the switch changes.
  DBG_PRINTF_Set_Flag(7, 0x1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r\nInvalid status.");
  EXPECT_EQ(DBG_PRINTF_Get_Flag(), 0x85u);
  EXPECT_EQ(DBG_PRINTF_Get_Enable(), 0u);
}

TEST_F(DbgPrintfTest, LongMessageIsCutTo1023Characters)
{
  std::string text(3000, 'x');
  ::testing::internal::CaptureStdout();
  // The return value is the number of characters really printed, 1023, not the 3000 that the whole
  // text would have needed.
  int printed = DBG_PRINTF(1, "%s", text.c_str());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_EQ(printed, 1023);
}

// ---------------------------------------------------------------- console

// Standard input of the test process becomes the slave of a fresh pseudo-terminal.
struct ReadJob {
  // Filled by the task and read by its creator only after OS_ADPT_Wait_Task, so it needs no lock.
  std::vector<int> got;
  int count = 0;
  unsigned timeout = 0;
};

// Stores every result, time-outs included, so got ends with exactly count entries and a missing
// byte shows up as a time-out value in its place.
void *read_task(void *arg)
{
  auto *job = static_cast<ReadJob *>(arg);
  for (int i = 0; i < job->count; ++i) {
    job->got.push_back(CMN_TTY_Console_GetChar(job->timeout));
  }
  return nullptr;
}

// The result is stored only once the pause call has returned, so a starting value that call never
// gives can mean "still waiting".
void *exit_task(void *arg)
{
  *static_cast<std::atomic<int> *>(arg) = CMN_TTY_Console_Exit();
  return nullptr;
}

// The test holds the master side and plays the keyboard, while the console code works on
// descriptor 0 as on a real terminal. Each test gets a new pair, so terminal settings do not carry
// over.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Keeps the real standard input open under another number, since dup2 on the next line closes
    // descriptor 0 before reusing it.
    saved_stdin_ = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
    close(slave);
  }
  void TearDown() override
  {
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    close(master_);
  }
  // Bytes written to the master arrive as input on the slave. A failed ASSERT here leaves only
  // this helper; the calling test runs on.
  void type(const std::string &bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Reads count characters through the console from a task (waits need one), each with the
  // given time-out.
  static std::vector<int> read_in_task(int count, unsigned timeout)
  {
    ReadJob job;
    job.count = count;
    job.timeout = timeout;
    pthread_t *task = OS_ADPT_Create_Task("reader", read_task, 0, &job, 0, 0, 0);
    if (task == nullptr) {
      ADD_FAILURE() << "no reader task";
      return {};
    }
    // job lives on this stack frame, so the task must have ended before the function reads got and
    // returns.
    OS_ADPT_Wait_Task(task);
    return job.got;
  }
  // Pauses the console from a task, pressing keys until the pause has taken one (bounded);
  // gives Console_Exit's result and what it printed.
  int pause_console(std::string *printed)
  {
    // -5 is a marker for "not returned yet"; it differs from both TRUE and FALSE.
    std::atomic<int> result{-5};
    ::testing::internal::CaptureStdout();
    pthread_t *task = OS_ADPT_Create_Task("exit", exit_task, 0, &result, 0, 0, 0);
    if (task == nullptr) {
      *printed = ::testing::internal::GetCapturedStdout();
      ADD_FAILURE() << "no exit task";
      return -5;
    }
    auto start = std::chrono::steady_clock::now();
    // The test cannot see when the pause starts to listen for its key, so it types one every 20 ms
    // until the result changes, for at most 10 seconds.
    while (result.load() == -5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      type("k");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only after the task has ended is all its output in the capture and its pointer to result out
    // of use.
    OS_ADPT_Wait_Task(task);
    *printed = ::testing::internal::GetCapturedStdout();
    OS_ADPT_Delete_Task(task);
    return result.load();
  }

  int master_ = -1;
  int saved_stdin_ = -1;
};

TEST_F(ConsoleTest, RawModeDeliversEveryByteAndHandsTheTerminalBack)
{
  struct termios before;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
  // The terminal must start in line mode, or the ICANON check at the end of the test would prove
  // nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_EQ(CMN_TTY_Init(), TRUE);
  struct termios raw;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &raw), 0);
  // With ISIG set, Ctrl-C would raise a signal instead of arriving as a byte; ICRNL would turn
  // '\r' into '\n', and IXON would take the flow control characters for itself.
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(CMN_TTY_Is_Active(), TRUE);

  // Empty ring, no wait: the time-out value at once (this thread is no task).
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), CMN_TTY_TIMEOUT);
  // The explicit length passes exactly three bytes. '\r' must come back unchanged, and 0xFF as
  // 255, not as the -1 that a signed char would give.
  type(std::string("a\r\xff", 3));
  // Bytes above 0x7F come back as 128..255, never as the time-out value.
  EXPECT_EQ(read_in_task(3, 3000), (std::vector<int>{'a', '\r', 0xFF}));

  EXPECT_EQ(CMN_TTY_Console_Original_Attr(), TRUE);
  struct termios after;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_EQ(CMN_TTY_Is_Active(), FALSE);
}

TEST_F(ConsoleTest, CheckRxPktIsFalseForANulByte)
{
  ASSERT_EQ(CMN_TTY_Init(), TRUE);
  EXPECT_EQ(CMN_TTY_Console_Check_RxPkt(), FALSE);         // empty
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), CMN_TTY_TIMEOUT);  // releases the reader
  // The length 2 is needed: built from the plain literal, the string would end at the NUL and be
  // empty.
  type(std::string("\0z", 2));
  auto start = std::chrono::steady_clock::now();
  // The typed bytes reach the ring with some delay, so the test polls until both are counted, for
  // at most 3 seconds.
  while (CMN_TTY_Console_Pending() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(CMN_TTY_Console_Pending(), 2);
  // The check looks at the next byte without taking it. With NUL in front it gives FALSE although
  // two bytes are pending; once that byte is read, 'z' makes it TRUE.
  EXPECT_EQ(CMN_TTY_Console_Check_RxPkt(), FALSE);
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), 0);
  EXPECT_EQ(CMN_TTY_Console_Check_RxPkt(), TRUE);
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), 'z');
}

TEST_F(ConsoleTest, PauseWaitsForAKeyHandsTheTerminalBackAndResumes)
{
  ASSERT_EQ(CMN_TTY_Init(), TRUE);
  EXPECT_EQ(CMN_TTY_Console_ReInit(), TRUE);  // nothing paused: nothing to resume
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), CMN_TTY_TIMEOUT);  // releases the reader
  std::string out;
  EXPECT_EQ(pause_console(&out), TRUE);
  EXPECT_NE(out.find("\r\nPlease press any key in 60 seconds.\r\n"), std::string::npos);
  struct termios paused;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &paused), 0);
  EXPECT_TRUE(paused.c_lflag & ICANON) << "paused console hands the terminal back";
  // No key is typed for this call, so it has to return without waiting for one.
  EXPECT_EQ(CMN_TTY_Console_Exit(), TRUE);  // already paused
  ASSERT_EQ(CMN_TTY_Console_ReInit(), TRUE);
  struct termios resumed;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &resumed), 0);
  EXPECT_FALSE(resumed.c_lflag & ICANON);
  // Keys typed during the pause must not turn up as input after the resume.
  EXPECT_EQ(CMN_TTY_Console_Pending(), 0);
}

// A second Init asks the earlier reader to end and waits for it; the earlier reader is
// cancelled only when it does not end when asked. Cancelling a reader blocked in a read
// unwinds it without its normal return, which AddressSanitizer reports as a stack fault
// once the thread exits.
enum class ReaderState { WaitingForInput, Paused };

class ConsoleReInitTest : public ConsoleTest, public ::testing::WithParamInterface<ReaderState> {};

TEST_P(ConsoleReInitTest, InitAgainEndsTheEarlierReaderWhenAskedAndTheNewOneReads)
{
  ASSERT_EQ(CMN_TTY_Init(), TRUE);
  EXPECT_EQ(CMN_TTY_Console_GetChar(0), CMN_TTY_TIMEOUT);  // releases the reader
  if (GetParam() == ReaderState::Paused) {
    std::string printed;
    ASSERT_EQ(pause_console(&printed), TRUE);
  }
  // Lets the console's error messages through the filter; with the flag masked out, the two
  // searches for missing text could pass merely because nothing was printed.
  DBG_PRINTF_Set_Flag(TRUE, DBG_FLAG_TTY_ERROR);
  ::testing::internal::CaptureStdout();
  const BOOLEAN_T again = CMN_TTY_Init();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the assertion, which may leave the test early; ConsoleTest's TearDown does not
  // reset the mask.
  DBG_PRINTF_Set_Flag(TRUE, 1);
  ASSERT_EQ(again, TRUE);
  EXPECT_EQ(out.find("did not stop when asked"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
  type("q");
  // The new reader delivers the byte once; an earlier reader left on the input would take it.
  EXPECT_EQ(read_in_task(2, 1000), (std::vector<int>{'q', CMN_TTY_TIMEOUT}));
}

INSTANTIATE_TEST_SUITE_P(Reader, ConsoleReInitTest,
                         ::testing::Values(ReaderState::WaitingForInput, ReaderState::Paused),
                         [](const ::testing::TestParamInfo<ReaderState> &info) {
                           // The returned text becomes the last part of the test name, where
                           // GoogleTest accepts only letters, digits and underscores.
                           return std::string(info.param == ReaderState::Paused ? "Paused" : "WaitingForInput");
                         });

TEST_F(ConsoleTest, FatalSignalHandsTheTerminalBackAndEndsTheProcess)
{
  // The child inherits the slave as standard input. Terminal settings belong to the terminal and
  // not to a process, so the parent can inspect after the child's death what the child left.
  pid_t pid = fork();
  if (pid == 0) {
    if (CMN_TTY_Init() != TRUE) {
      // Codes 3 and 4 tell a failed Init from a signal that did not kill; _exit keeps the child
      // from running the test program's own exit work.
      _exit(3);
    }
    OS_ADPT_Wait_Task(nullptr);  // installs the handler
    raise(SIGTERM);
    _exit(4);  // not reached: the signal keeps its default action
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  struct termios after;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON) << "terminal left in raw mode";
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST_F(ConsoleTest, BaudRateTable)
{
  struct Case {
    int rate;
    speed_t speed;
  };
  // The last case gives 7, which must succeed and select B9600. The pass before it left 115200, so
  // reading 9600 shows that the speed was really set.
  for (Case c : {Case{CMN_TTY_BaudRate_9600, B9600}, Case{CMN_TTY_BaudRate_19200, B19200},
                 Case{CMN_TTY_BaudRate_38400, B38400}, Case{CMN_TTY_BaudRate_57600, B57600},
                 Case{CMN_TTY_BaudRate_115200, B115200}, Case{7, B9600}}) {
    ASSERT_EQ(CMN_TTY_Set_Baud_Rate(CMN_TTY_Dev_Serial0, c.rate), TRUE) << c.rate;
    struct termios term;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &term), 0);
    EXPECT_EQ(cfgetispeed(&term), c.speed) << c.rate;
    EXPECT_EQ(cfgetospeed(&term), c.speed) << c.rate;
  }
  // The same rate that Serial0 accepts is refused for Serial1, and reading from Serial1 gives the
  // time-out value.
  EXPECT_EQ(CMN_TTY_Set_Baud_Rate(CMN_TTY_Dev_Serial1, CMN_TTY_BaudRate_9600), FALSE);
  EXPECT_EQ(CMN_TTY_Serial1_GetChar(10), CMN_TTY_TIMEOUT);
}

}  // namespace
