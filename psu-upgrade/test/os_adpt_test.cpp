// Runtime services: deadlines, semaphores with timed waits, shared locks, event groups,
// message queues, tasks and the small services.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_adpt.h"
#include "psu_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set. The cast cuts fractions, so 29.9 ms
// counts as 29; the lower bounds in the tests therefore sit 1 ms under the wait they asked for.
long elapsed_ms(Clock::time_point start)
{
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A start time, a time-out in milliseconds and the absolute deadline expected from them.
struct DeadlineCase {
  long sec;
  long nsec;
  unsigned long timeout;
  long want_sec;
  long want_nsec;
};

// GoogleTest finds this overload by the argument's type and uses it to name a failing case, for
// example 100.0+1000.
void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.sec << '.' << c.nsec << '+' << c.timeout; }

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, CarriesWholeSecondsOutOfNanoseconds)
{
  const DeadlineCase &c = GetParam();
  struct timespec now = {c.sec, c.nsec};
  // tv_nsec has to stay below 1000000000, because the POSIX timed waits reject a larger value with
  // EINVAL. Whole seconds must therefore move to tv_sec.
  struct timespec deadline = OS_ADPT_Deadline_From(now, c.timeout);
  EXPECT_EQ(deadline.tv_sec, c.want_sec);
  EXPECT_EQ(deadline.tv_nsec, c.want_nsec);
}

// First case: 1500 ms is 1 s and 500000000 ns; added to 800000000 ns that gives 1300000000 ns, so
// one more second is carried and the result is 102 s and 300000000 ns. The second case crosses the
// limit by a single millisecond, and the 1000 ms case must give a whole second with no
// nanoseconds.
INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTest,
                         ::testing::Values(DeadlineCase{100, 800000000, 1500, 102, 300000000},
                                           DeadlineCase{100, 999999999, 1, 101, 999999},
                                           DeadlineCase{100, 0, 0, 100, 0},
                                           DeadlineCase{100, 0, 1000, 101, 0},
                                           DeadlineCase{7, 500000000, 999, 8, 499000000},
                                           DeadlineCase{7, 0, 61000, 68, 0}));

// Semaphore calls answer a null handle with -1, which differs from the FALSE of an expired wait.
// The event group and queue calls tested further down give FALSE for null instead.
TEST(Semaphore, NullHandleAnswersMinusOne)
{
  EXPECT_EQ(OS_ADPT_Lock_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Unlock_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Delete_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Lock_Semaphore_Time_Limit(nullptr, 5), -1);
  EXPECT_EQ(OS_ADPT_Lock_Shared_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Unlock_Shared_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Delete_Shared_Semaphore(nullptr), -1);
  EXPECT_EQ(OS_ADPT_Lock_Shared_Semaphore_Time_Limit(nullptr, 0), -1);
}

TEST(Semaphore, AnyNonZeroInitialCountStartsAtOne)
{
  struct Case {
    unsigned initial;
    int takes;
  };
  // An initial count of 5 still allows one take only, so the semaphore is binary whatever number
  // it is created with.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{5, 1}}) {
    pthread_mutex_t *sem = OS_ADPT_Create_Semaphore("count", BINARY_SEMAPHORE, c.initial);
    ASSERT_NE(sem, nullptr);
    int taken = 0;
    // With limit 0 each try returns at once. Nothing is given back, so the loop counts the takes
    // available and ends at the first refusal.
    while (OS_ADPT_Lock_Semaphore_Time_Limit(sem, 0) == TRUE) {
      taken++;
    }
    EXPECT_EQ(taken, c.takes) << "initial count " << c.initial;
    EXPECT_EQ(OS_ADPT_Delete_Semaphore(sem), TRUE);
  }
}

TEST(Semaphore, TimedWaitEndsAtItsDeadline)
{
  // Created empty and never posted, so only the deadline can end the wait.
  pthread_mutex_t *sem = OS_ADPT_Create_Semaphore("timed", BINARY_SEMAPHORE, 0);
  auto start = Clock::now();
  EXPECT_EQ(OS_ADPT_Lock_Semaphore_Time_Limit(sem, 30), FALSE);
  long waited = elapsed_ms(start);
  EXPECT_GE(waited, 29);
  // The upper limit is wide, so that a busy machine does not fail the test.
  EXPECT_LT(waited, 2000);
  OS_ADPT_Delete_Semaphore(sem);
}

TEST(Semaphore, TimedWaitReturnsWhenPosted)
{
  pthread_mutex_t *sem = OS_ADPT_Create_Semaphore("posted", BINARY_SEMAPHORE, 0);
  // The result is TRUE whichever side comes first, since a post made before the wait starts is
  // kept. The 5000 ms limit only matters when the wake-up fails.
  std::thread poster([sem] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    OS_ADPT_Unlock_Semaphore(sem);
  });
  EXPECT_EQ(OS_ADPT_Lock_Semaphore_Time_Limit(sem, 5000), TRUE);
  // The poster must be done with sem before it is deleted.
  poster.join();
  OS_ADPT_Delete_Semaphore(sem);
}

// Gives each test its own empty lock directory, so lock files from other tests or from programs on
// the same machine cannot interfere.
class SharedLockTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/psu-shm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("VOLTREFLASH_SIM_SHM_DIR", dir_.c_str(), 1);
    // The reload comes after the variable is changed, here and in TearDown, so that the lock code
    // works with the new value.
    psu_env_reload();
  }
  void TearDown() override
  {
    unsetenv("VOLTREFLASH_SIM_SHM_DIR");
    psu_env_reload();
    std::string command = "rm -rf " + dir_;
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // Runs fn in a child process and returns its exit status.
  template <typename Fn>
  int in_child(Fn fn)
  {
    // The child has only a copy of the test's state, and a failed EXPECT in it would not reach the
    // parent. The functions passed in therefore report through their return value, with 0 for
    // success; a child killed by a signal gives -1.
    pid_t pid = fork();
    if (pid == 0) {
      _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
};

TEST_F(SharedLockTest, FileIsOwnerOnly)
{
  pthread_mutex_t *lock = OS_ADPT_Create_Shared_Semaphore("owner", 1);
  ASSERT_NE(lock, nullptr);
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/owner").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. 0600 means read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  OS_ADPT_Delete_Shared_Semaphore(lock);
}

TEST_F(SharedLockTest, NameNeverLeavesTheLockDirectory)
{
  // The slash is replaced by an underscore, so "../escape" becomes the plain file name ".._escape"
  // inside dir_ and cannot climb to the parent directory.
  pthread_mutex_t *lock = OS_ADPT_Create_Shared_Semaphore("../escape", 1);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(access((dir_ + "/.._escape").c_str(), F_OK), 0);
  OS_ADPT_Delete_Shared_Semaphore(lock);
}

TEST_F(SharedLockTest, OtherProcessWaitsBoundedWhileHeld)
{
  pthread_mutex_t *lock = OS_ADPT_Create_Shared_Semaphore("engine", 1);
  ASSERT_EQ(OS_ADPT_Lock_Shared_Semaphore(lock), TRUE);
  OS_ADPT_GLOBAL_LOCK_ASSERT(lock);  // the holder passes its own lock test
  int held = in_child([] {
    // The child opens the lock by name instead of using the inherited pointer, so it meets the
    // lock the way an unrelated process would.
    pthread_mutex_t *other = OS_ADPT_Create_Shared_Semaphore("engine", 1);
    auto start = Clock::now();
    // Limit 0 must refuse at once, and limit 30 must really wait. Both are timed from the same
    // start, so the sum has to be at least 29 ms.
    BOOLEAN_T now = OS_ADPT_Lock_Shared_Semaphore_Time_Limit(other, 0);
    BOOLEAN_T later = OS_ADPT_Lock_Shared_Semaphore_Time_Limit(other, 30);
    long waited = elapsed_ms(start);
    return (now == FALSE && later == FALSE && waited >= 29 && waited < 3000) ? 0 : 1;
  });
  EXPECT_EQ(held, 0);
  ASSERT_EQ(OS_ADPT_Unlock_Shared_Semaphore(lock), TRUE);
  // The same try succeeds after the unlock, which shows that the earlier refusal came from the
  // holder.
  int free_now = in_child([] {
    pthread_mutex_t *other = OS_ADPT_Create_Shared_Semaphore("engine", 1);
    return OS_ADPT_Lock_Shared_Semaphore_Time_Limit(other, 0) == TRUE ? 0 : 1;
  });
  EXPECT_EQ(free_now, 0);
  OS_ADPT_Delete_Shared_Semaphore(lock);
}

TEST_F(SharedLockTest, InitialCountZeroTakesTheLock)
{
  // Count 0 means the creator holds the lock from the start: no lock call is made here, yet the
  // child's try has to fail.
  pthread_mutex_t *lock = OS_ADPT_Create_Shared_Semaphore("taken", 0);
  ASSERT_NE(lock, nullptr);
  int other = in_child([] {
    pthread_mutex_t *mine = OS_ADPT_Create_Shared_Semaphore("taken", 1);
    return OS_ADPT_Lock_Shared_Semaphore_Time_Limit(mine, 0) == FALSE ? 0 : 1;
  });
  EXPECT_EQ(other, 0);
  OS_ADPT_Delete_Shared_Semaphore(lock);
}

// ---------------------------------------------------------------- event groups

struct EventCase {
  const char *name;
  // Bits set before the call under test; with 0 the setup step is skipped and the group stays as
  // created.
  unsigned initial;
  unsigned long requested;
  OS_ADPT_OP_T op;
  BOOLEAN_T result;
  // Compared only when result is TRUE; a failed call must leave the caller's variable alone.
  unsigned long retrieved;
  unsigned long remaining_mask;  // bits that must remain after the call
};

void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

class EventImmediateTest : public ::testing::TestWithParam<EventCase> {};

// Each case makes one call without waiting on a new group, then reads the whole group to see which
// bits the call took.
TEST_P(EventImmediateTest, TestsConsumesAndReports)
{
  const EventCase &c = GetParam();
  mqd_t *group = OS_ADPT_Create_Event_Group("evt");
  ASSERT_NE(group, nullptr);
  if (c.initial != 0) {
    ASSERT_EQ(OS_ADPT_Set_Events(group, c.initial, OS_ADPT_OP_OR), TRUE);
  }
  // A marker that a failed call must leave in place; a call that cleared or filled its output
  // before failing would be noticed.
  unsigned long retrieved = 0xDEAD;
  EXPECT_EQ(OS_ADPT_Retrieve_Events(group, c.requested, c.op, &retrieved, 0), c.result);
  if (c.result == TRUE) {
    EXPECT_EQ(retrieved, c.retrieved);
  } else {
    EXPECT_EQ(retrieved, 0xDEADu);
  }
  // What is left: everything in remaining_mask is still set, nothing else.
  unsigned long left = 0;
  if (c.remaining_mask != 0) {
    // OR without consume over 32 bits reports all that is set and removes nothing. For an empty
    // group the call fails and left keeps its 0, so the comparison below fits both branches.
    EXPECT_EQ(OS_ADPT_Retrieve_Events(group, 0xFFFFFFFFul, OS_ADPT_OP_OR, &left, 0), TRUE);
  } else {
    EXPECT_EQ(OS_ADPT_Retrieve_Events(group, 0xFFFFFFFFul, OS_ADPT_OP_OR, &left, 0), FALSE);
  }
  EXPECT_EQ(left, c.remaining_mask);
  EXPECT_EQ(OS_ADPT_Delete_Event_Group(group), TRUE);
}

// AND needs all requested bits, OR needs one; the CONSUME forms also clear what they return. From
// 0xF, OR_CONSUME of 0x6 returns 0x6 and leaves 0x9. From 0x2, AND_CONSUME of 0x6 fails because
// 0x4 is missing, and it must not take the 0x2 that was there.
INSTANTIATE_TEST_SUITE_P(
    Events, EventImmediateTest,
    ::testing::Values(EventCase{"AndConsumePartOfSet", 0x3, 0x1, OS_ADPT_OP_AND_CONSUME, TRUE, 0x1, 0x2},
                      EventCase{"AndMissingBitFails", 0x2, 0x6, OS_ADPT_OP_AND, FALSE, 0, 0x2},
                      EventCase{"AndConsumeMissingBitKeepsAll", 0x2, 0x6, OS_ADPT_OP_AND_CONSUME, FALSE, 0, 0x2},
                      EventCase{"OrAnyBit", 0x2, 0x6, OS_ADPT_OP_OR, TRUE, 0x2, 0x2},
                      EventCase{"OrConsumeClearsRequested", 0xF, 0x6, OS_ADPT_OP_OR_CONSUME, TRUE, 0x6, 0x9},
                      EventCase{"OrNothingSet", 0x0, 0x1, OS_ADPT_OP_OR, FALSE, 0, 0x0},
                      EventCase{"AndAllSet", 0x7, 0x5, OS_ADPT_OP_AND, TRUE, 0x5, 0x7}),
    [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST(EventGroup, RejectsNullAndUnknownOperation)
{
  unsigned long bits = 0;
  EXPECT_EQ(OS_ADPT_Set_Events(nullptr, 1, OS_ADPT_OP_OR), FALSE);
  EXPECT_EQ(OS_ADPT_Retrieve_Events(nullptr, 1, OS_ADPT_OP_OR, &bits, 0), FALSE);
  mqd_t *group = OS_ADPT_Create_Event_Group("ops");
  OS_ADPT_Set_Events(group, 1, OS_ADPT_OP_OR);
  // Bit 0x1 is set, so any valid operation would succeed here; the refusal can only come from the
  // operation value 4.
  EXPECT_EQ(OS_ADPT_Retrieve_Events(group, 1, static_cast<OS_ADPT_OP_T>(4), &bits, 0), FALSE);
  OS_ADPT_Delete_Event_Group(group);
}

TEST(EventGroup, ThreadThatIsNoTaskDoesNotWait)
{
  mqd_t *group = OS_ADPT_Create_Event_Group("notask");
  unsigned long bits = 0;
  auto start = Clock::now();
  // The limit of 5000 ms is not used: a thread not created through OS_ADPT_Create_Task gets its
  // answer at once, so the call has to be back within a second.
  EXPECT_EQ(OS_ADPT_Retrieve_Events(group, 1, OS_ADPT_OP_OR, &bits, 5000), FALSE);
  EXPECT_LT(elapsed_ms(start), 1000);
  OS_ADPT_Delete_Event_Group(group);
}

// What the waiting task needs and what it brings back. It lives on the test's stack, so the task
// has to end before the test returns.
struct WaitJob {
  mqd_t *group;
  unsigned long requested;
  OS_ADPT_OP_T op;
  unsigned long timeout;
  // -5 means the call has not returned; it is atomic because the test looks at it while the task
  // may still be running.
  std::atomic<int> result{-5};
  // A plain variable, so it may be read only after OS_ADPT_Wait_Task.
  unsigned long retrieved = 0;
  std::atomic<bool> waiting{false};
};

// result is stored after the call has written retrieved; a task cancelled inside the call never
// gets that far and leaves -5.
void *wait_task(void *arg)
{
  auto *job = static_cast<WaitJob *>(arg);
  job->waiting = true;
  job->result = OS_ADPT_Retrieve_Events(job->group, job->requested, job->op, &job->retrieved, job->timeout);
  return nullptr;
}

// Polls (bounded) until the task is on the group's waiting list.
void wait_until_waiting(mqd_t *group)
{
  // The mqd_t pointer given out for an event group really points to a LINUX_EVENT_INFO, which is
  // why the cast can reach the waiter count.
  auto *info = reinterpret_cast<LINUX_EVENT_INFO *>(group);
  auto start = Clock::now();
  // The count is changed by another thread, hence the atomic load. After five seconds the function
  // returns either way, and the caller's own checks decide.
  while (__atomic_load_n(&info->waiters, __ATOMIC_ACQUIRE) == 0 && elapsed_ms(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(EventGroup, AndWaiterWakesOnlyWhenAllBitsAreSet)
{
  mqd_t *group = OS_ADPT_Create_Event_Group("and");
  WaitJob job;
  job.group = group;
  job.requested = 0x3;
  job.op = OS_ADPT_OP_AND_CONSUME;
  job.timeout = 5000;
  pthread_t *task = OS_ADPT_Create_Task("waiter", wait_task, 0, &job, 0, 0, 0);
  ASSERT_NE(task, nullptr);
  // Without this the bits could be set before the task waits, and the test would pass without any
  // wake-up.
  wait_until_waiting(group);
  OS_ADPT_Set_Events(group, 0x1, OS_ADPT_OP_OR);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 0x1 alone does not satisfy a request for 0x3, so after a short pause the call must still be
  // open.
  EXPECT_EQ(job.result.load(), -5) << "woke with one of two bits";
  // The group now holds 0x1, 0x2 and 0x8. The waiter takes 0x3, and the bit 0x8 that it did not
  // ask for has to stay for others.
  OS_ADPT_Set_Events(group, 0x2 | 0x8, OS_ADPT_OP_OR);
  EXPECT_EQ(OS_ADPT_Wait_Task(task), TRUE);
  EXPECT_EQ(job.result.load(), TRUE);
  EXPECT_EQ(job.retrieved, 0x3u);
  unsigned long left = 0;
  EXPECT_EQ(OS_ADPT_Retrieve_Events(group, 0xFF, OS_ADPT_OP_OR, &left, 0), TRUE);
  EXPECT_EQ(left, 0x8u);
  OS_ADPT_Delete_Task(task);
  OS_ADPT_Delete_Event_Group(group);
}

TEST(EventGroup, TimedWaitEndsFalseAndLeavesTheWaitingList)
{
  mqd_t *group = OS_ADPT_Create_Event_Group("timeout");
  WaitJob job;
  job.group = group;
  job.requested = 0x4;
  job.op = OS_ADPT_OP_OR;
  job.timeout = 30;
  // Taken before the task is created, so the measured time cannot be shorter than the task's own
  // wait.
  auto start = Clock::now();
  pthread_t *task = OS_ADPT_Create_Task("waiter", wait_task, 0, &job, 0, 0, 0);
  OS_ADPT_Wait_Task(task);
  EXPECT_GE(elapsed_ms(start), 29);
  EXPECT_EQ(job.result.load(), FALSE);
  auto *info = reinterpret_cast<LINUX_EVENT_INFO *>(group);
  // The task has ended, so the fields can be read directly. An entry left in the list would point
  // to records that the delete below removes.
  EXPECT_EQ(info->pWaitingTask, nullptr);
  EXPECT_EQ(info->waiters, 0u);
  // The task's records are gone once deleted; setting events must not touch them.
  OS_ADPT_Delete_Task(task);
  EXPECT_EQ(OS_ADPT_Set_Events(group, 0x4, OS_ADPT_OP_OR), TRUE);
  OS_ADPT_Delete_Event_Group(group);
}

TEST(EventGroup, DeleteWhileATaskWaitsWakesItWithoutFreeingUnderIt)
{
  mqd_t *group = OS_ADPT_Create_Event_Group("deleted");
  WaitJob job;
  job.group = group;
  job.requested = 0x1;
  job.op = OS_ADPT_OP_OR;
  // With no time limit and no bit ever set, only the deletion of the group can end this wait.
  job.timeout = OS_ADPT_WAIT_FOREVER;
  pthread_t *task = OS_ADPT_Create_Task("waiter", wait_task, 0, &job, 0, 0, 0);
  wait_until_waiting(group);
  // From here on the group handle must not be used; the woken task reports FALSE, as it would
  // after a time-out.
  EXPECT_EQ(OS_ADPT_Delete_Event_Group(group), TRUE);
  EXPECT_EQ(OS_ADPT_Wait_Task(task), TRUE);
  EXPECT_EQ(job.result.load(), FALSE);
  OS_ADPT_Delete_Task(task);
}

TEST(EventGroup, CancelledWaiterLeavesTheGroupUsable)
{
  mqd_t *group = OS_ADPT_Create_Event_Group("cancel");
  WaitJob job;
  job.group = group;
  job.requested = 0x1;
  job.op = OS_ADPT_OP_OR;
  job.timeout = OS_ADPT_WAIT_FOREVER;
  pthread_t *task = OS_ADPT_Create_Task("waiter", wait_task, 0, &job, 0, 0, 0);
  wait_until_waiting(group);
  // The task is blocked without a limit, so the delete has to cancel it and wait for its end. TRUE
  // means that it has ended.
  EXPECT_EQ(OS_ADPT_Delete_Task(task), TRUE);
  auto *info = reinterpret_cast<LINUX_EVENT_INFO *>(group);
  EXPECT_EQ(info->pWaitingTask, nullptr);
  // Setting bits and deleting the group must still work, which would fail or hang if the cancelled
  // waiter had left the group locked or itself in the list.
  EXPECT_EQ(OS_ADPT_Set_Events(group, 0x1, OS_ADPT_OP_OR), TRUE);
  EXPECT_EQ(OS_ADPT_Delete_Event_Group(group), TRUE);
}

// ---------------------------------------------------------------- tasks

void *self_task(void *arg)
{
  *static_cast<OS_THREAD_INTR_CB_P *>(arg) = OS_ADPT_taskSelfGet();
  return nullptr;
}

TEST(Task, FindsItsOwnControlBlock)
{
  OS_THREAD_INTR_CB_P seen = nullptr;
  pthread_t *task = OS_ADPT_Create_Task("self", self_task, 0, &seen, 0, 0, 0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(OS_ADPT_Wait_Task(task), TRUE);
  // The handle from OS_ADPT_Create_Task and the control block the task finds for itself are the
  // same address.
  EXPECT_EQ(reinterpret_cast<pthread_t *>(seen), task);
  EXPECT_EQ(OS_ADPT_taskSelfGet(), nullptr);  // the test's thread is no task
  OS_ADPT_Delete_Task(task);
}

// Covers values past the upper end only; both must be refused.
TEST(Task, PriorityRange)
{
  EXPECT_EQ(OS_ADPT_Set_Task_Priority(100), FALSE);
  EXPECT_EQ(OS_ADPT_Set_Task_Priority(250), FALSE);
}

// A task that ignores cancellation until the test releases it (a bounded wait of its own).
struct StubbornJob {
  // Two signals in opposite directions: the task posts started once it can no longer be cancelled,
  // and the test posts release to let it finish.
  sem_t started;
  sem_t release;
  std::atomic<bool> cancel_off{false};
  std::atomic<bool> found_itself{false};
};

// Waits on sem for at most 30 s; true when it was posted.
bool wait_posted(sem_t *sem)
{
  struct timespec deadline;
  // sem_timedwait measures its absolute deadline on CLOCK_REALTIME, so the start must come from
  // that clock.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  int rc;
  // A signal handler can interrupt the wait. The deadline is absolute, so trying again does not
  // lengthen the 30 seconds.
  while ((rc = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void *stubborn_task(void *arg)
{
  auto *job = static_cast<StubbornJob *>(arg);
  int old_state = 0;
  // Cancellation goes off before started is posted; in the other order the test's delete could
  // still cancel the task, and the case would not be tested.
  job->cancel_off = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state) == 0;
  sem_post(&job->started);
  // This wait is a cancellation point, but with cancellation disabled a pending request has no
  // effect on it.
  wait_posted(&job->release);
  // The task's own records are still there while it runs on.
  job->found_itself = OS_ADPT_taskSelfGet() != nullptr;
  return nullptr;
}

TEST(Task, DeleteOfATaskThatIgnoresCancelIsBoundedReportedAndKeepsTheHandle)
{
  StubbornJob job;
  ASSERT_EQ(sem_init(&job.started, 0, 0), 0);
  ASSERT_EQ(sem_init(&job.release, 0, 0), 0);
  pthread_t *task = OS_ADPT_Create_Task("stubborn", stubborn_task, 0, &job, 0, 0, 0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(wait_posted(&job.started));
  ASSERT_TRUE(job.cancel_off);
  // Shortens the wait of the first delete to 50 ms. The task cannot end in that time, as release
  // has not been posted, and the message has to name the same 50.
  OS_ADPT_Set_Delete_Task_Bound(50);
  ::testing::internal::CaptureStderr();
  // FALSE tells the caller that the task still runs, so its handle and records must be kept.
  EXPECT_EQ(OS_ADPT_Delete_Task(task), FALSE);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Task did not end within 50 ms of its cancellation"), std::string::npos) << err;
  EXPECT_NE(err.find("it is left running"), std::string::npos) << err;

  // The handle is still good: once the task leaves its loop, a second delete ends it.
  OS_ADPT_Set_Delete_Task_Bound(OS_ADPT_DELETE_TASK_WAIT_MS);
  ASSERT_EQ(sem_post(&job.release), 0);
  // TRUE means that the task has ended. Only then may found_itself be read as final and the
  // semaphores on this stack be destroyed.
  EXPECT_EQ(OS_ADPT_Delete_Task(task), TRUE);
  EXPECT_TRUE(job.found_itself) << "the task ran on its own records after the first delete";
  sem_destroy(&job.release);
  sem_destroy(&job.started);
}

// ---------------------------------------------------------------- message queues

class QueueTest : public ::testing::Test {
 protected:
  // POSIX queue names are shared by the whole system; the process id keeps parallel test runs
  // apart.
  std::string unique(const char *stem)
  {
    return std::string(stem) + std::to_string(getpid());
  }
  void TearDown() override
  {
    // Removes names left by a test that stopped early. After a normal run the queue may already be
    // gone, so the result is not checked.
    for (const auto &name : created_) {
      mq_unlink(name.c_str());
    }
  }
  std::vector<std::string> created_;
};

TEST_F(QueueTest, NameIsCutToEighteenCharacters)
{
  std::string name = unique("q") + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  mqd_t *queue = OS_ADPT_Create_Queue(name.c_str(), 4, 16, OS_ADPT_FIFO);
  ASSERT_NE(queue, nullptr);
  // The slash is not counted in the 18. With process id 1234 the name becomes
  // "/q1234ABCDEFGHIJKLM".
  std::string expected = "/" + name.substr(0, 18);
  created_.push_back(expected);
  // Opened without O_CREAT, so this succeeds only when a queue with exactly the shortened name
  // exists.
  mqd_t probe = mq_open(expected.c_str(), O_RDONLY);
  EXPECT_NE(probe, static_cast<mqd_t>(-1));
  if (probe != static_cast<mqd_t>(-1)) {
    mq_close(probe);
  }
  EXPECT_EQ(OS_ADPT_Delete_Queue(queue), TRUE);
}

TEST_F(QueueTest, RefusesBadArguments)
{
  // One wrong argument per call: a null name, room for no messages, a message size of 0 and an
  // unknown queue type.
  EXPECT_EQ(OS_ADPT_Create_Queue(nullptr, 4, 16, OS_ADPT_FIFO), nullptr);
  EXPECT_EQ(OS_ADPT_Create_Queue("x", 0, 16, OS_ADPT_FIFO), nullptr);
  EXPECT_EQ(OS_ADPT_Create_Queue("x", 4, 0, OS_ADPT_FIFO), nullptr);
  EXPECT_EQ(OS_ADPT_Create_Queue("x", 4, 16, static_cast<OS_ADPT_QUEUE_TYPE_T>(3)), nullptr);
  EXPECT_EQ(OS_ADPT_Delete_Queue(nullptr), FALSE);
  char byte = 0;
  EXPECT_EQ(OS_ADPT_Send_To_Queue(nullptr, &byte, 1, 0), FALSE);
  EXPECT_EQ(OS_ADPT_Receive_From_Queue(nullptr, &byte, 1, 0), FALSE);
}

TEST_F(QueueTest, MessagesInOrderAndBoundedWaits)
{
  std::string name = unique("order");
  mqd_t *queue = OS_ADPT_Create_Queue(name.c_str(), 2, 8, OS_ADPT_PRIORITY);
  ASSERT_NE(queue, nullptr);
  created_.push_back("/" + name.substr(0, 18));
  char message[8];
  // The length 4 includes the terminating NUL, so the received buffer can be compared as a string.
  EXPECT_EQ(OS_ADPT_Send_To_Queue(queue, "one", 4, 10), TRUE);
  EXPECT_EQ(OS_ADPT_Send_To_Queue(queue, "two", 4, 10), TRUE);
  EXPECT_EQ(OS_ADPT_Send_To_Queue(queue, "x", 0, 10), FALSE);
  auto start = Clock::now();
  // "three" with its NUL is 6 bytes and fits the message size of 8, so it is the full queue that
  // makes this send wait 20 ms and fail.
  EXPECT_EQ(OS_ADPT_Send_To_Queue(queue, "three", 6, 20), FALSE) << "queue of two is full";
  EXPECT_GE(elapsed_ms(start), 19);
  // The buffer is as large as the queue's message size; mq_receive refuses a smaller one, even for
  // a short message.
  EXPECT_EQ(OS_ADPT_Receive_From_Queue(queue, message, sizeof(message), 10), TRUE);
  EXPECT_STREQ(message, "one");
  // Limit 0 still delivers a message that is already there; it only rules out waiting.
  EXPECT_EQ(OS_ADPT_Receive_From_Queue(queue, message, sizeof(message), 0), TRUE);
  EXPECT_STREQ(message, "two");
  start = Clock::now();
  EXPECT_EQ(OS_ADPT_Receive_From_Queue(queue, message, sizeof(message), 20), FALSE);
  EXPECT_GE(elapsed_ms(start), 19);
  EXPECT_EQ(OS_ADPT_Delete_Queue(queue), TRUE);
}

TEST_F(QueueTest, QueueIsOwnerOnly)
{
  std::string name = unique("mode");
  mqd_t *queue = OS_ADPT_Create_Queue(name.c_str(), 2, 8, OS_ADPT_FIFO);
  ASSERT_NE(queue, nullptr);
  created_.push_back("/" + name.substr(0, 18));
  struct stat info;
  ASSERT_EQ(fstat(*queue, &info), 0);  // a Linux queue descriptor is a file descriptor
  // Only the owner may open the queue, the same rule as for the shared lock files.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  OS_ADPT_Delete_Queue(queue);
}

// ---------------------------------------------------------------- small services

TEST(Services, MemoryStubs)
{
  EXPECT_EQ(OS_ADPT_Create_Partition_Pool(nullptr, 10), nullptr);
  void *pool = OS_ADPT_Create_Partition_Pool("p", 10);
  EXPECT_NE(pool, nullptr);
  void *block = OS_ADPT_Allocate_Partition(pool, 32);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(OS_ADPT_Deallocate_Partition(pool, nullptr), FALSE);
  EXPECT_EQ(OS_ADPT_Deallocate_Partition(pool, block), TRUE);
  EXPECT_EQ(OS_ADPT_Allocate_Partition(nullptr, 32), nullptr);
  EXPECT_EQ(OS_ADPT_Create_Memory_Pool("m", 10, 1), nullptr);
  EXPECT_EQ(OS_ADPT_Allocate_Memory(nullptr, 0), nullptr);
  // A null pool is accepted here, so the null result of the line before comes from the size 0.
  void *memory = OS_ADPT_Allocate_Memory(nullptr, 8);
  EXPECT_NE(memory, nullptr);
  EXPECT_EQ(OS_ADPT_Deallocate_Memory(memory), TRUE);
  EXPECT_EQ(OS_ADPT_Deallocate_Memory(nullptr), FALSE);
  EXPECT_EQ(OS_ADPT_Allocate_Noncached_Memory(nullptr, 8), nullptr);
}

TEST(Services, BusySetAndTimers)
{
  EXPECT_EQ(OS_ADPT_busySet(4, TRUE), FALSE);
  EXPECT_EQ(OS_ADPT_Init(nullptr), TRUE);
  // Indexes 0 and 3 are accepted after OS_ADPT_Init, while 4 was refused before it.
  EXPECT_EQ(OS_ADPT_busySet(0, TRUE), TRUE);
  EXPECT_EQ(OS_ADPT_busySet(3, FALSE), TRUE);
  // A time of 0 and a missing callback are refused separately, each with the other argument in
  // order.
  EXPECT_EQ(OS_ADPT_Timer(0, [](int) {}), FALSE);
  EXPECT_EQ(OS_ADPT_Timer(5, nullptr), FALSE);
  EXPECT_EQ(OS_ADPT_Lock_Interrupt(), 0);
  EXPECT_EQ(OS_ADPT_Get_Debug_Message_State(nullptr), 1);
}

TEST(Services, SystemTimeUnits)
{
  unsigned long seconds = OS_ADPT_Get_SystemTime(SEC_UNIT);
  unsigned long millis = OS_ADPT_Get_SystemTime(MSEC_UNIT);
  // The two readings are taken one after the other, so a second may pass between them: 41 s
  // followed by 42003 ms gives 42 against 41. The tolerance of 1 allows for that.
  EXPECT_NEAR(static_cast<double>(millis / 1000), static_cast<double>(seconds), 1.0);
  // An unknown unit gives -1 converted to unsigned long, the largest value of that type.
  EXPECT_EQ(OS_ADPT_Get_SystemTime(static_cast<OS_ADPT_TIME_UNIT_T>(2)), static_cast<unsigned long>(-1));
}

TEST(Services, SyscallReportsTheCommandStatus)
{
  // true and false are the standard commands that exit with 0 and 1, so the result reflects the
  // exit status and not merely that a command was started.
  EXPECT_EQ(OS_ADPT_Syscall("true"), TRUE);
  EXPECT_EQ(OS_ADPT_Syscall("false"), FALSE);
  EXPECT_EQ(OS_ADPT_Syscall(nullptr), FALSE);
}

}  // namespace
