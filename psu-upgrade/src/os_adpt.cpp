/*
 * Implements tasks, semaphores, cross-process locks, event groups, message queues, memory and
 * timing on POSIX calls. Task, semaphore and event group handles are private records cast to
 * pthread or mqd_t pointers, so they go back to the functions here and not to the pthread or mq
 * calls. Created tasks sit in one list under g_task_semaHandle, where an event wait looks up the
 * calling task to find the semaphore it sleeps on. Setting events posts that semaphore, and the
 * woken task rechecks the group under the group's guard. Where both locks are needed, the guard is
 * taken before the list lock.
 */
#include "os_adpt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn_tty.h"
#include "psu_env.h"

namespace {

// Guards g_active_thread and g_act_thread_num. It is made through g_task_once, so threads arriving
// together still create one; if that single attempt fails it stays null and task creation returns
// null.
pthread_mutex_t *g_task_semaHandle = nullptr;
pthread_mutex_t *g_event_semaHandle = nullptr;
OS_THREAD_INTR_CB_P g_active_thread = nullptr;
unsigned g_act_thread_num = 0;
mqd_t *_busy_event_grp[4] = {nullptr, nullptr, nullptr, nullptr};
pthread_once_t g_task_once = PTHREAD_ONCE_INIT;
// Atomic because one thread may change the bound while another is inside OS_ADPT_Delete_Task.
std::atomic<unsigned long> g_delete_task_bound_ms{OS_ADPT_DELETE_TASK_WAIT_MS};

LINUX_SEMAPHORE_INFO *sem_info(pthread_mutex_t *handle) { return reinterpret_cast<LINUX_SEMAPHORE_INFO *>(handle); }
LINUX_SH_SEMAPHORE_INFO *sh_info(pthread_mutex_t *handle)
{
  return reinterpret_cast<LINUX_SH_SEMAPHORE_INFO *>(handle);
}
LINUX_EVENT_INFO *event_info(mqd_t *handle) { return reinterpret_cast<LINUX_EVENT_INFO *>(handle); }

void create_task_sema(void) { g_task_semaHandle = OS_ADPT_Create_Semaphore("g_task", MUTUAL_SEMAPHORE, 1); }

// Needs a size of at least 1. A longer name is cut to size - 1 characters; strncpy writes no
// terminator in that case, hence the explicit one.
void copy_name(char *dst, size_t size, const char *src)
{
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

// With bits 0x6 and requested 0x3 the hit is 0x2: the OR modes are satisfied, the AND modes are
// not because 0x2 differs from 0x3. A request of 0 never satisfies OR and always satisfies AND.
bool event_condition(unsigned bits, unsigned long requested, int op)
{
  unsigned long hit = bits & requested;
  if (op == OS_ADPT_OP_OR || op == OS_ADPT_OP_OR_CONSUME) {
    return hit != 0;
  }
  return hit == requested;
}

// Walks by the address of each link, so the head and the inner entries are removed the same way.
// The caller holds the group's guard; a task that is not listed changes nothing.
void unlink_waiter(LINUX_EVENT_INFO *group, LINUX_TASK_INFO *task)
{
  LINUX_TASK_INFO **link = &group->pWaitingTask;
  while (*link != nullptr) {
    if (*link == task) {
      *link = task->pEvtNextTask;
      task->pEvtNextTask = nullptr;
      return;
    }
    link = &(*link)->pEvtNextTask;
  }
}

void free_event_group(LINUX_EVENT_INFO *group)
{
  OS_ADPT_Delete_Semaphore(group->semHandle);
  free(group);
}

// Leaves a wait on a group (also run when the waiting task is cancelled). Frees a group
// whose delete came while this task still waited on it. Called with the guard held;
// releases it.
void leave_wait_and_unlock(LINUX_EVENT_INFO *group, LINUX_TASK_INFO *task)
{
  unlink_waiter(group, task);
  group->waiters--;
  // Decided before the unlock, because afterwards another task may change the group. On a deleted
  // group only the task that brings waiters to 0 frees it, so that happens once.
  bool free_now = group->deletePending != 0 && group->waiters == 0;
  OS_ADPT_Unlock_Semaphore(group->semHandle);
  if (free_now) {
    free_event_group(group);
  }
}

// Argument of the cancellation handler. It lives on the waiting task's stack, which is still there
// while cleanup handlers run.
struct wait_cleanup {
  LINUX_EVENT_INFO *group;
  LINUX_TASK_INFO *task;
};

// Does for a cancelled task what the end of OS_ADPT_Retrieve_Events does for one that wakes
// normally. Without it the group would keep a pointer to a task record that OS_ADPT_Delete_Task
// frees, and waiters would not return to 0.
void wait_cancelled(void *arg)
{
  auto *cleanup = static_cast<wait_cleanup *>(arg);
  OS_ADPT_Lock_Semaphore(cleanup->group->semHandle);
  leave_wait_and_unlock(cleanup->group, cleanup->task);
}

void *_busy_process(void *) { return nullptr; }
void *_dbg_process(void *) { return nullptr; }

// Maps a lock name to a file in shm_dir: "a/b" becomes "a_b", ".." becomes "_..", and a null or
// empty name becomes "_". Names that map to the same file, such as "a/b" and "a_b", share one
// lock.
std::string shared_lock_path(const char *name)
{
  std::string base(name == nullptr ? "" : name);
  // The name is a file in the lock directory, never a path of its own.
  for (char &c : base) {
    if (c == '/') {
      c = '_';
    }
  }
  if (base.empty() || base == "." || base == "..") {
    base = "_" + base;
  }
  return psu_env().shm_dir + "/" + base;
}

}  // namespace

// Adds milliseconds and carries whole seconds so that tv_nsec stays below one second, as the timed
// calls demand. With now at 10 s 600000000 ns and a timeout of 1500, the sum is 11 s 1100000000
// ns, which becomes 12 s 100000000 ns.
struct timespec OS_ADPT_Deadline_From(struct timespec now, unsigned long timeout)
{
  struct timespec deadline = now;
  deadline.tv_sec += static_cast<time_t>(timeout / 1000);
  deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
  }
  return deadline;
}

// Uses CLOCK_REALTIME because sem_timedwait, pthread_timedjoin_np and the timed mq calls measure
// their absolute deadlines against that clock.
static struct timespec deadline_after(unsigned long timeout)
{
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return OS_ADPT_Deadline_From(now, timeout);
}

// ---------------------------------------------------------------- tasks

pthread_t *OS_ADPT_Create_Task(const char *, OS_ADPT_TASK_FUNC_T task_entry, int, void *argv, unsigned, unsigned,
                               unsigned)
{
  pthread_once(&g_task_once, create_task_sema);
  if (task_entry == nullptr || g_task_semaHandle == nullptr) {
    return nullptr;
  }
  auto *block = static_cast<OS_THREAD_INTR_CB_T *>(calloc(1, sizeof(OS_THREAD_INTR_CB_T)));
  auto *info = static_cast<LINUX_TASK_INFO *>(calloc(1, sizeof(LINUX_TASK_INFO)));
  if (block == nullptr || info == nullptr) {
    perror("Allcoate memory for task fail!");
    free(block);
    free(info);
    return nullptr;
  }
  // Starts at 0 so that a wait blocks until an event is posted. A null result is tolerated, since
  // OS_ADPT_Retrieve_Events creates the semaphore when it is missing.
  info->evtSema = OS_ADPT_Create_Semaphore("11", BINARY_SEMAPHORE, 0);
  block->task_info = info;
  pthread_attr_init(&block->thread_attr);
  // The list lock is held across the creation so that the new task finds its own block.
  OS_ADPT_Lock_Semaphore(g_task_semaHandle);
  int rc = pthread_create(&block->thread_id, nullptr, task_entry, argv);
  if (rc != 0) {
    OS_ADPT_Unlock_Semaphore(g_task_semaHandle);
    // pthread_create returns its error code and does not set errno, so the code is copied there
    // for perror.
    if (rc == EAGAIN) {
      errno = rc;
      perror("Not enough system resources to create a process for the new thread!");
    }
    OS_ADPT_Delete_Semaphore(info->evtSema);
    pthread_attr_destroy(&block->thread_attr);
    free(info);
    free(block);
    return nullptr;
  }
  OS_THREAD_INTR_CB_P *link = &g_active_thread;
  while (*link != nullptr) {
    link = &(*link)->next;
  }
  *link = block;
  g_act_thread_num++;
  OS_ADPT_Unlock_Semaphore(g_task_semaHandle);
  return reinterpret_cast<pthread_t *>(block);
}

void OS_ADPT_Set_Delete_Task_Bound(unsigned long milliseconds) { g_delete_task_bound_ms.store(milliseconds); }

// Cancels the thread, waits for its end within the bound, then unlinks and frees its records. A
// task already joined by OS_ADPT_Wait_Task goes straight to the clean-up, so waiting first and
// deleting afterwards is a valid order; after TRUE the handle must not be used.
BOOLEAN_T OS_ADPT_Delete_Task(pthread_t *task)
{
  if (task == nullptr) {
    return FALSE;
  }
  auto *block = reinterpret_cast<OS_THREAD_INTR_CB_T *>(task);
  // A joined thread has ended; its id must not be used again.
  if (block->joined == 0) {
    int rc = pthread_cancel(block->thread_id);
    if (rc == ESRCH) {
      errno = rc;
      perror("No thread could be found corresponding to that specified by the thread ID.");
      return FALSE;
    }
    // The task's records are freed only once its thread has ended, so that a task
    // cancelled inside a wait never runs on freed records. A task that does not end
    // within the bound (it ignores cancellation or never reaches a cancellation point)
    // keeps its records and its place in the active-task list: the handle stays valid,
    // so the caller may delete it again or wait for it.
    if (pthread_equal(block->thread_id, pthread_self())) {
      // A thread cannot join itself; a detached one is reclaimed by the system when it ends.
      pthread_detach(block->thread_id);
    } else {
      // Read once, so that the deadline and the message agree even if the bound is changed
      // meanwhile.
      const unsigned long bound = g_delete_task_bound_ms.load();
      struct timespec deadline = deadline_after(bound);
      rc = pthread_timedjoin_np(block->thread_id, nullptr, &deadline);
      if (rc != 0) {
        fprintf(stderr, "Task did not end within %lu ms of its cancellation (%s); it is left running.\n", bound,
                strerror(rc));
        return FALSE;
      }
    }
  }
  OS_ADPT_Lock_Semaphore(g_task_semaHandle);
  OS_THREAD_INTR_CB_P *link = &g_active_thread;
  while (*link != nullptr) {
    if (*link == block) {
      *link = block->next;
      g_act_thread_num--;
      break;
    }
    link = &(*link)->next;
  }
  OS_ADPT_Unlock_Semaphore(g_task_semaHandle);
  OS_ADPT_Delete_Semaphore(block->task_info->evtSema);
  pthread_attr_destroy(&block->thread_attr);
  free(block->task_info);
  free(block);
  return TRUE;
}

void OS_ADPT_Exit_Task(void) { pthread_exit(nullptr); }

// Runs in signal context: only async-signal-safe calls. The terminal is handed back and
// the signal then takes its default action.
void handler(int signo)
{
  CMN_TTY_Restore_From_Signal();
  // The signal is blocked while its handler runs, so the raised copy is delivered on return from
  // here. By then the default action is back in place, and the parent process sees the real signal
  // as the cause of death.
  signal(signo, SIG_DFL);
  raise(signo);
}

// The signal handlers are installed before the task is looked at, so a call with null still
// changes signal handling for the whole process and then returns FALSE. With a task to join, the
// wait has no time limit.
BOOLEAN_T OS_ADPT_Wait_Task(pthread_t *task)
{
  static const int signals[] = {SIGINT, SIGHUP, SIGTERM, SIGABRT, SIGILL, SIGKILL, SIGQUIT, SIGSEGV, SIGSTOP};
  for (int signo : signals) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);  // SIGKILL and SIGSTOP stay as they are
  }
  if (task == nullptr) {
    return FALSE;
  }
  auto *block = reinterpret_cast<OS_THREAD_INTR_CB_T *>(task);
  // Joining a thread twice is undefined and joining oneself cannot complete, so both are refused.
  if (block->joined != 0 || pthread_equal(block->thread_id, pthread_self())) {
    return FALSE;
  }
  pthread_join(block->thread_id, nullptr);
  // The records stay allocated and listed. The flag lets OS_ADPT_Delete_Task release them without
  // using the spent thread id.
  block->joined = 1;
  return TRUE;
}

// Finds the caller's block by thread id. A new task that arrives before OS_ADPT_Create_Task has
// linked its block waits on the list lock until that is done. A thread started in another way,
// such as the main thread, gets null.
OS_THREAD_INTR_CB_P OS_ADPT_taskSelfGet(void)
{
  pthread_once(&g_task_once, create_task_sema);
  if (g_task_semaHandle == nullptr) {
    return nullptr;
  }
  OS_ADPT_Lock_Semaphore(g_task_semaHandle);
  OS_THREAD_INTR_CB_P found = nullptr;
  for (OS_THREAD_INTR_CB_P block = g_active_thread; block != nullptr; block = block->next) {
    if (pthread_equal(block->thread_id, pthread_self())) {
      found = block;
      break;
    }
  }
  OS_ADPT_Unlock_Semaphore(g_task_semaHandle);
  return found;
}

// Moves the calling thread to round-robin scheduling. A priority of 0 passes the check, but
// SCHED_RR on Linux runs from 1 to 99, so the system call refuses it and the result is FALSE.
BOOLEAN_T OS_ADPT_Set_Task_Priority(unsigned priority)
{
  if (priority >= 100) {
    return FALSE;
  }
  struct sched_param param;
  memset(&param, 0, sizeof(param));
  param.sched_priority = static_cast<int>(priority);
  return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0 ? TRUE : FALSE;
}

BOOLEAN_T OS_ADPT_Async_Task_Cancel(void)
{
  int rc = pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  if (rc != 0) {
    errno = rc;
    perror("Fail to set the cancel type!");
    return FALSE;
  }
  return TRUE;
}

// Affects the calling thread. While cancellation is off, a cancel from OS_ADPT_Delete_Task stays
// pending, and the delete returns FALSE unless the task ends by itself within the bound.
BOOLEAN_T OS_ADPT_Disable_Task_Cancel(void)
{
  int rc = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  if (rc != 0) {
    errno = rc;
    perror("Fail to disable cancellation!");
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------- semaphores

pthread_mutex_t *OS_ADPT_Create_Semaphore(const char *name, OS_ADPT_SEM_TYPE_T sem_type, unsigned initial_count)
{
  auto *info = static_cast<LINUX_SEMAPHORE_INFO *>(calloc(1, sizeof(LINUX_SEMAPHORE_INFO)));
  if (info == nullptr) {
    return nullptr;
  }
  copy_name(info->name, sizeof(info->name), name);
  // The type is recorded but does not alter locking here: even a MUTUAL_SEMAPHORE is not
  // recursive, and a second lock by its holder blocks. The initial count is reduced to 0 or 1, so
  // 5 starts as 1.
  info->type = sem_type;
  if (sem_init(&info->sem_id, 0, initial_count != 0 ? 1 : 0) != 0) {
    free(info);
    return nullptr;
  }
  return reinterpret_cast<pthread_mutex_t *>(info);
}

BOOLEAN_T OS_ADPT_Delete_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  // Destroying a semaphore that a thread is still blocked on is undefined, so the waiters must
  // have left first.
  sem_destroy(&sem_info(sema_ctrl)->sem_id);
  free(sem_info(sema_ctrl));
  return TRUE;
}

BOOLEAN_T OS_ADPT_Lock_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  // EINTR means that a signal handler ran, not that the semaphore was obtained, so the wait
  // resumes. sem_wait is also a cancellation point, which is what lets a blocked task be
  // cancelled.
  while (sem_wait(&sem_info(sema_ctrl)->sem_id) != 0) {
    if (errno != EINTR) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN_T OS_ADPT_Lock_Semaphore_Time_Limit(pthread_mutex_t *sema_ctrl, unsigned long timeout)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  sem_t *sem = &sem_info(sema_ctrl)->sem_id;
  // Zero means one attempt without blocking.
  if (timeout == 0) {
    return sem_trywait(sem) == 0 ? TRUE : FALSE;
  }
  // The deadline is absolute, so resuming after a signal does not lengthen the total wait.
  struct timespec deadline = deadline_after(timeout);
  while (sem_timedwait(sem, &deadline) != 0) {
    if (errno != EINTR) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN_T OS_ADPT_Unlock_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  return sem_post(&sem_info(sema_ctrl)->sem_id) == 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------- shared semaphores

pthread_mutex_t *OS_ADPT_Create_Shared_Semaphore(const char *name, unsigned initial_count)
{
  // The lock is a record lock on a file that processes reach by using the same name. It belongs to
  // the process, so threads of one process do not exclude each other through it.
  std::string path = shared_lock_path(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int reason = errno;   // the caller reports why
    perror("open() failed");
    errno = reason;
    return nullptr;
  }
  auto *info = static_cast<LINUX_SH_SEMAPHORE_INFO *>(calloc(1, sizeof(LINUX_SH_SEMAPHORE_INFO)));
  if (info == nullptr) {
    close(fd);
    return nullptr;
  }
  copy_name(info->name, sizeof(info->name), name);
  info->sem_ptr = static_cast<unsigned>(fd);
  // A count of 0 asks for a semaphore that starts out taken, so this call blocks while another
  // process holds the lock.
  if (initial_count == 0) {
    lockf(fd, F_LOCK, 0);
  }
  return reinterpret_cast<pthread_mutex_t *>(info);
}

BOOLEAN_T OS_ADPT_Delete_Shared_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  // Closing the descriptor also gives up a lock still held, because record locks end when their
  // process closes the file.
  close(static_cast<int>(sh_info(sema_ctrl)->sem_ptr));
  free(sh_info(sema_ctrl));
  return TRUE;
}

BOOLEAN_T OS_ADPT_Lock_Shared_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  int fd = static_cast<int>(sh_info(sema_ctrl)->sem_ptr);
  // lockf counts from the current offset, and length 0 means to the end of the file however far it
  // grows. Rewinding makes locking, testing and unlocking cover the same range.
  lseek(fd, 0, SEEK_SET);
  while (lockf(fd, F_LOCK, 0) != 0) {
    if (errno != EINTR) {
      return FALSE;
    }
  }
  return TRUE;
}

// The wait is bounded by the timeout: the lock is tried every millisecond until the
// deadline.
BOOLEAN_T OS_ADPT_Lock_Shared_Semaphore_Time_Limit(pthread_mutex_t *sema_ctrl, unsigned long timeout)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  int fd = static_cast<int>(sh_info(sema_ctrl)->sem_ptr);
  lseek(fd, 0, SEEK_SET);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (lockf(fd, F_TLOCK, 0) == 0) {
      return TRUE;
    }
    // These codes mean that another process holds the lock or a signal arrived, so another try can
    // succeed. Other errors would not go away by waiting.
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
      return FALSE;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s gives 1000 - 800 =
    // 200 ms. A timeout of 0 ends after the first failed try, since 0 >= 0.
    long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (elapsed_ms >= static_cast<long long>(timeout)) {
      return FALSE;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

BOOLEAN_T OS_ADPT_Unlock_Shared_Semaphore(pthread_mutex_t *sema_ctrl)
{
  if (sema_ctrl == nullptr) {
    return -1;
  }
  int fd = static_cast<int>(sh_info(sema_ctrl)->sem_ptr);
  lseek(fd, 0, SEEK_SET);
  return lockf(fd, F_ULOCK, 0) == 0 ? TRUE : FALSE;
}

// F_TEST succeeds when the file is unlocked or locked by this very process, so a lock held by
// another process leads to the abort. The handle must not be null.
void OS_ADPT_GLOBAL_LOCK_ASSERT(pthread_mutex_t *sema_ctrl)
{
  LINUX_SH_SEMAPHORE_INFO *pSemaphore = sh_info(sema_ctrl);
  lseek(static_cast<int>(pSemaphore->sem_ptr), 0, SEEK_SET);
  if (lockf(static_cast<int>(pSemaphore->sem_ptr), F_TEST, 0) != 0) {
    fprintf(stderr, "%s: Assertion `lockf (pSemaphore->sem_ptr, 3, 0) == 0' failed.\n",
            "OS_ADPT_GLOBAL_LOCK_ASSERT");
    abort();
  }
}

// ---------------------------------------------------------------- event groups

mqd_t *OS_ADPT_Create_Event_Group(const char *name)
{
  auto *group = static_cast<LINUX_EVENT_INFO *>(calloc(1, sizeof(LINUX_EVENT_INFO)));
  if (group == nullptr) {
    return nullptr;
  }
  copy_name(group->name, sizeof(group->name), name);
  char guard_name[96];
  snprintf(guard_name, sizeof(guard_name), "%s-evtSame", group->name);
  group->semHandle = OS_ADPT_Create_Semaphore(guard_name, BINARY_SEMAPHORE, 1);
  if (group->semHandle == nullptr) {
    free(group);
    return nullptr;
  }
  // Set last, so a matching signature implies that the guard exists. The other event functions
  // test it before they use the guard.
  group->signature = OS_ADPT_EVENT_SIGNATURE;
  return reinterpret_cast<mqd_t *>(group);
}

BOOLEAN_T OS_ADPT_Delete_Event_Group(mqd_t *handle)
{
  LINUX_EVENT_INFO *group = event_info(handle);
  if (group == nullptr || group->signature != OS_ADPT_EVENT_SIGNATURE) {
    return FALSE;
  }
  OS_ADPT_Lock_Semaphore(group->semHandle);
  // Cleared under the guard, so a woken task sees it in its recheck and returns FALSE instead of
  // taking events.
  group->signature = 0;
  for (LINUX_TASK_INFO *task = group->pWaitingTask; task != nullptr; task = task->pEvtNextTask) {
    OS_ADPT_Unlock_Semaphore(task->evtSema);
  }
  // A task still inside a wait touches the group when it wakes; the last such task frees it.
  bool free_now = group->waiters == 0;
  // When waiters remain, the group must not be touched after the unlock below, because the last of
  // them may free it at once.
  group->deletePending = 1;
  OS_ADPT_Unlock_Semaphore(group->semHandle);
  if (free_now) {
    free_event_group(group);
  }
  return TRUE;
}

BOOLEAN_T OS_ADPT_Set_Events(mqd_t *handle, unsigned long events, OS_ADPT_OP_T)
{
  LINUX_EVENT_INFO *group = event_info(handle);
  if (group == nullptr || group->signature != OS_ADPT_EVENT_SIGNATURE) {
    return FALSE;
  }
  OS_ADPT_Lock_Semaphore(group->semHandle);
  // Bits stay set until a consuming retrieve clears them, so an event set before anyone waits is
  // not lost. Every waiter whose condition holds is posted; who gets the bits is settled when they
  // recheck under the guard.
  group->eventBits |= static_cast<unsigned>(events);
  for (LINUX_TASK_INFO *task = group->pWaitingTask; task != nullptr; task = task->pEvtNextTask) {
    if (event_condition(group->eventBits, task->waitBits, task->opMode)) {
      OS_ADPT_Unlock_Semaphore(task->evtSema);
    }
  }
  OS_ADPT_Unlock_Semaphore(group->semHandle);
  return TRUE;
}

// Tests the condition first and returns at once if it holds. Otherwise the calling task queues
// itself on the group, sleeps on its own semaphore with the guard released, and tests once more
// after waking or timing out.
BOOLEAN_T OS_ADPT_Retrieve_Events(mqd_t *handle, unsigned long requested, OS_ADPT_OP_T operation,
                                  unsigned long *retrieved, unsigned long timeout)
{
  LINUX_EVENT_INFO *group = event_info(handle);
  if (group == nullptr || group->signature != OS_ADPT_EVENT_SIGNATURE) {
    return FALSE;
  }
  // The cast turns a negative value into a large one, so one comparison rejects both ends of the
  // range.
  if (static_cast<unsigned>(operation) > OS_ADPT_OP_AND_CONSUME) {
    return FALSE;
  }
  const bool consume = operation == OS_ADPT_OP_OR_CONSUME || operation == OS_ADPT_OP_AND_CONSUME;
  // Runs with the guard held. With eventBits 0x6, requested 0x3 and OR_CONSUME, the caller gets
  // 0x2 and eventBits becomes 0x4: bits outside the request survive. The non-consuming modes leave
  // eventBits alone.
  auto take = [&]() {
    unsigned long hit = group->eventBits & requested;
    if (consume) {
      group->eventBits &= ~static_cast<unsigned>(requested);
    }
    if (retrieved != nullptr) {
      *retrieved = hit;
    }
  };

  OS_ADPT_Lock_Semaphore(group->semHandle);
  if (event_condition(group->eventBits, requested, operation)) {
    take();
    OS_ADPT_Unlock_Semaphore(group->semHandle);
    return TRUE;
  }
  // A timeout of 0 is a poll and needs no task record. A thread that is not in the task list has
  // no semaphore to sleep on, so it gets FALSE without waiting.
  OS_THREAD_INTR_CB_P self = timeout == 0 ? nullptr : OS_ADPT_taskSelfGet();
  if (self == nullptr) {
    OS_ADPT_Unlock_Semaphore(group->semHandle);
    return FALSE;
  }
  LINUX_TASK_INFO *task = self->task_info;
  task->opMode = operation;
  task->waitBits = requested;
  task->pEvtNextTask = nullptr;
  // Appends at the tail, so waiters are posted in order of arrival. A task record has one link and
  // one semaphore, enough because a task blocks in one wait at a time.
  LINUX_TASK_INFO **link = &group->pWaitingTask;
  while (*link != nullptr) {
    link = &(*link)->pEvtNextTask;
  }
  *link = task;
  if (task->evtSema == nullptr) {
    char wait_name[32];
    snprintf(wait_name, sizeof(wait_name), "%s-evtWait", "1");
    task->evtSema = OS_ADPT_Create_Semaphore(wait_name, BINARY_SEMAPHORE, 0);
  }
  // Drains posts left from an earlier wait, for example when events were set twice before the task
  // woke; a leftover would end this wait at once. Setters need the guard, so no post meant for
  // this wait can be drained.
  while (OS_ADPT_Lock_Semaphore_Time_Limit(task->evtSema, 0) == TRUE) {
  }
  // Counted before the guard is released, so a delete that comes during the sleep leaves the group
  // allocated.
  group->waiters++;
  OS_ADPT_Unlock_Semaphore(group->semHandle);

  wait_cleanup cleanup = {group, task};
  // Both waits below are cancellation points. A cancel there runs wait_cancelled, which takes the
  // task off the group before its thread ends.
  pthread_cleanup_push(wait_cancelled, &cleanup);
  if (timeout == OS_ADPT_WAIT_FOREVER) {
    OS_ADPT_Lock_Semaphore(task->evtSema);
  } else {
    OS_ADPT_Lock_Semaphore_Time_Limit(task->evtSema, timeout);
  }
  // Removes the handler without running it, since the normal path leaves the wait itself further
  // down.
  pthread_cleanup_pop(0);

  OS_ADPT_Lock_Semaphore(group->semHandle);
  BOOLEAN_T result = FALSE;
  // Waking proves nothing by itself: the timeout may have passed, another task may have consumed
  // the bits, or the group may have been deleted. Events that arrive just as the time runs out are
  // still taken.
  if (group->signature == OS_ADPT_EVENT_SIGNATURE && event_condition(group->eventBits, requested, operation)) {
    take();
    result = TRUE;
  }
  // May free the group, so nothing after this line may use it.
  leave_wait_and_unlock(group, task);
  return result;
}

// ---------------------------------------------------------------- message queues

mqd_t *OS_ADPT_Create_Queue(const char *name, unsigned queue_size, unsigned message_size,
                            OS_ADPT_QUEUE_TYPE_T queue_type)
{
  if (name == nullptr || queue_size == 0 || message_size == 0 ||
      (queue_type != OS_ADPT_FIFO && queue_type != OS_ADPT_PRIORITY)) {
    return nullptr;
  }
  auto *queue = static_cast<mqd_t *>(malloc(sizeof(mqd_t)));
  if (queue == nullptr) {
    perror("malloc qid fail!");
    return nullptr;
  }
  char qname[20];
  // The slash, up to 18 characters and the terminator fill the 20 bytes exactly. Names that agree
  // in their first 18 characters therefore open the same queue.
  snprintf(qname, sizeof(qname), "/%.18s", name);
  struct mq_attr attr;
  memset(&attr, 0, sizeof(attr));
  // The attributes take effect when the queue is created; opening one that already exists keeps
  // its own limits.
  attr.mq_maxmsg = queue_size;
  attr.mq_msgsize = message_size;
  // Owner-only: messages of the runtime are not for other users.
  *queue = mq_open(qname, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, &attr);
  if (*queue == static_cast<mqd_t>(-1)) {
    perror("open qid fail!");
    free(queue);
    return nullptr;
  }
  return queue;
}

BOOLEAN_T OS_ADPT_Delete_Queue(mqd_t *queue)
{
  if (queue == nullptr) {
    return FALSE;
  }
  // Closes this descriptor without unlinking the name, so the queue and its unread messages remain
  // for a later open.
  if (mq_close(*queue) != 0) {
    perror("close mq fail!");
    return FALSE;
  }
  free(queue);
  return TRUE;
}

BOOLEAN_T OS_ADPT_Send_To_Queue(mqd_t *queue, const void *message, unsigned size, unsigned long timeout)
{
  if (queue == nullptr || message == nullptr || size == 0) {
    return FALSE;
  }
  // Unlike the semaphore calls, 0 here means to block until there is room. Messages go out with
  // priority 0, so among themselves they keep their sending order.
  if (timeout == 0) {
    if (mq_send(*queue, static_cast<const char *>(message), size, 0) != 0) {
      perror("send to mq fail!");
      return FALSE;
    }
    return TRUE;
  }
  struct timespec deadline = deadline_after(timeout);
  if (mq_timedsend(*queue, static_cast<const char *>(message), size, 0, &deadline) != 0) {
    perror("send to mq(time) fail!");
    return FALSE;
  }
  return TRUE;
}

BOOLEAN_T OS_ADPT_Receive_From_Queue(mqd_t *queue, void *message, unsigned size, unsigned long timeout)
{
  if (queue == nullptr || message == nullptr || size == 0) {
    return FALSE;
  }
  ssize_t got;
  // Zero again blocks without limit. The buffer must be at least as large as the queue's message
  // size or the receive fails, and the length received is not passed on to the caller.
  if (timeout == 0) {
    got = mq_receive(*queue, static_cast<char *>(message), size, nullptr);
  } else {
    struct timespec deadline = deadline_after(timeout);
    got = mq_timedreceive(*queue, static_cast<char *>(message), size, nullptr, &deadline);
  }
  return got >= 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------- memory

void *OS_ADPT_Create_Partition_Pool(const char *name, unsigned pool_size)
{
  // The pool is a mere token: the value 1 is non-null for the checks below and must not be
  // dereferenced. Blocks come from malloc, and pool_size sets no limit on them.
  return (name != nullptr && pool_size != 0) ? reinterpret_cast<void *>(1) : nullptr;
}
BOOLEAN_T OS_ADPT_Delete_Partition_Pool(void *pool) { return pool != nullptr ? TRUE : FALSE; }
void *OS_ADPT_Allocate_Partition(void *pool, unsigned bytes) { return pool != nullptr ? malloc(bytes) : nullptr; }
BOOLEAN_T OS_ADPT_Deallocate_Partition(void *pool, void *block)
{
  if (pool == nullptr || block == nullptr) {
    return FALSE;
  }
  free(block);
  return TRUE;
}
// Null is the normal result here, not an error, because OS_ADPT_Allocate_Memory ignores its pool
// argument and uses malloc.
void *OS_ADPT_Create_Memory_Pool(const char *, unsigned, unsigned) { return nullptr; }
BOOLEAN_T OS_ADPT_Delete_Memory_Pool(void *) { return TRUE; }
void *OS_ADPT_Allocate_Memory(void *, unsigned size) { return size != 0 ? malloc(size) : nullptr; }
BOOLEAN_T OS_ADPT_Deallocate_Memory(void *block)
{
  if (block == nullptr) {
    return FALSE;
  }
  free(block);
  return TRUE;
}
void *OS_ADPT_Create_Noncached_Memory_Pool(const char *, unsigned) { return nullptr; }
BOOLEAN_T OS_ADPT_Delete_Noncached_Memory_Pool(void *) { return TRUE; }
// Yields no memory whatever the size, so callers must cope with null.
void *OS_ADPT_Allocate_Noncached_Memory(void *, unsigned) { return nullptr; }
BOOLEAN_T OS_ADPT_Deallocate_Noncached_Memory(void *, void *) { return TRUE; }

// ---------------------------------------------------------------- other services

BOOLEAN_T OS_ADPT_Init(void *)
{
  pthread_once(&g_task_once, create_task_sema);
  if (g_event_semaHandle == nullptr) {
    g_event_semaHandle = OS_ADPT_Create_Semaphore("g_evt", MUTUAL_SEMAPHORE, 1);
  }
  // Fills empty slots and keeps existing groups on a repeated call. Until this has run, the slots
  // are null and OS_ADPT_busySet returns FALSE.
  for (auto &group : _busy_event_grp) {
    if (group == nullptr) {
      group = OS_ADPT_Create_Event_Group("B_E");
      OS_ADPT_Create_Task("B_T", _busy_process, 0, nullptr, 0, 0, 0);
    }
  }
  OS_ADPT_Create_Task("D_T", _dbg_process, 0, nullptr, 0, 0, 0);
  return TRUE;
}

BOOLEAN_T OS_ADPT_busySet(unsigned task, BOOLEAN_T going)
{
  if (task > 3) {
    return FALSE;
  }
  // TRUE sets bit 1 (value 2) and any other value sets bit 2 (value 4) in the group of that task,
  // numbered 0 to 3.
  return OS_ADPT_Set_Events(_busy_event_grp[task], going == TRUE ? (1u << 1) : (1u << 2), OS_ADPT_OP_OR);
}

// A simulated clock, when one is usable, takes over the whole sleep. Otherwise 2500 becomes 2 s
// and 500000000 ns, and nanosleep writes back the remainder so that a signal does not shorten the
// sleep.
void OS_ADPT_Sleep(unsigned long mil)
{
  if (psu_sim_clock_sleep(mil)) {
    return;
  }
  struct timespec left;
  left.tv_sec = static_cast<time_t>(mil / 1000);
  left.tv_nsec = static_cast<long>(mil % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Spins on the monotonic clock, which keeps the CPU busy but avoids the scheduling delay of a
// sleep. Requests of a second or more are cut to 999999 microseconds, and the simulated clock is
// not consulted.
void OS_ADPT_udelay(unsigned long usecs)
{
  if (usecs >= 1000000) {
    usecs = 999999;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed = (now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000;
    if (elapsed >= static_cast<long long>(usecs)) {
      return;
    }
  }
}

// The system call, not a shell command found on the search path.
void OS_ADPT_Sync(void) { sync(); }

// Counts on the monotonic clock, so values suit measuring intervals and are not dates. An unknown
// unit or a clock failure gives the largest unsigned long.
unsigned long OS_ADPT_Get_SystemTime(OS_ADPT_TIME_UNIT_T time_unit)
{
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return static_cast<unsigned long>(-1);
  }
  if (time_unit == MSEC_UNIT) {
    return static_cast<unsigned long>(now.tv_sec) * 1000UL + static_cast<unsigned long>(now.tv_nsec / 1000000L);
  }
  if (time_unit == SEC_UNIT) {
    return static_cast<unsigned long>(now.tv_sec);
  }
  return static_cast<unsigned long>(-1);
}

// Returns whole seconds of the monotonic clock, not processor time used by the process; 0 stands
// for failure.
unsigned long OS_ADPT_Get_CPUTime(void)
{
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return static_cast<unsigned long>(now.tv_sec);
}

BOOLEAN_T OS_ADPT_Timer(unsigned second, void (*_handler)(int))
{
  if (second == 0 || _handler == nullptr) {
    return FALSE;
  }
  if (signal(SIGALRM, _handler) == SIG_ERR) {
    printf("\r\nGet SIG_ERR from signal() in OS_ADPT_Timer!");
  }
  // A process has one alarm, so a new call replaces a pending one. It fires once, and the handler
  // runs in signal context.
  alarm(second);
  return TRUE;
}

BOOLEAN_T OS_ADPT_Syscall(const char *command)
{
  if (command == nullptr) {
    return FALSE;
  }
  // The terminal attributes are handed back only while the console holds the terminal.
  const bool console = CMN_TTY_Is_Active() == TRUE;
  // If the terminal cannot be handed back, the runtime attributes are reapplied and the command is
  // not run.
  if (console && CMN_TTY_Console_Original_Attr() != TRUE) {
    CMN_TTY_Console_Runtime_Attr();
    return FALSE;
  }
  int status = system(command);
  BOOLEAN_T reapplied = console ? CMN_TTY_Console_Runtime_Attr() : TRUE;
  // system returns a wait status, so a command that exits with 1 gives a non-zero value and FALSE.
  // A failure to take the terminal back is reported the same way, even though the command has run.
  return (status == 0 && reapplied == TRUE) ? TRUE : FALSE;
}

// Ends the calling thread, not the process, and does not return. The flush makes the message
// visible before the pause.
void OS_ADPT_Fatal_Error_Handler(const char *string)
{
  if (string != nullptr) {
    printf("%s", string);
  }
  fflush(stdout);
  sleep(1);
  pthread_exit(nullptr);
}

// Gives no mutual exclusion; code that shares data between tasks needs a semaphore.
int OS_ADPT_Lock_Interrupt(void) { return 0; }
void OS_ADPT_Unlock_Interrupt(int) {}
void OS_ADPT_Register_ISR(void) {}
void OS_ADPT_Register_Debug_Message(void) {}
void OS_ADPT_Unregister_Debug_Message(void) {}
void OS_ADPT_Set_Debug_Message_State(void) {}
void OS_ADPT_Print_Debug_Message(void) {}
void OS_ADPT_Browse_Debug_Message_Handle(void) {}
int OS_ADPT_Get_Debug_Message_State(void *) { return 1; }
