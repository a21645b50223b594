// OS adaptation layer: RTOS-style services on Linux (POSIX threads, semaphores,
// message queues, lockf file locks, signals).
#pragma once

#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>

#include "psu_types.h"

typedef enum { BINARY_SEMAPHORE = 0, MUTUAL_SEMAPHORE = 1 } OS_ADPT_SEM_TYPE_T;
typedef enum {
  OS_ADPT_OP_OR = 0,
  OS_ADPT_OP_OR_CONSUME = 1,
  OS_ADPT_OP_AND = 2,
  OS_ADPT_OP_AND_CONSUME = 3
} OS_ADPT_OP_T;
typedef enum { OS_ADPT_FIFO = 1, OS_ADPT_PRIORITY = 2 } OS_ADPT_QUEUE_TYPE_T;
typedef enum { MSEC_UNIT = 0, SEC_UNIT = 1 } OS_ADPT_TIME_UNIT_T;
typedef void *(*OS_ADPT_TASK_FUNC_T)(void *);

#define OS_ADPT_EVENT_SIGNATURE 0x10007627u
#define OS_ADPT_WAIT_FOREVER ((unsigned long)-1)

typedef struct {
  char name[33];
  int type;
  sem_t sem_id;
} LINUX_SEMAPHORE_INFO;

typedef struct {
  char name[33];
  unsigned sem_ptr;
} LINUX_SH_SEMAPHORE_INFO;

struct _linux_task_info_t_ {
  pthread_mutex_t *queueSema;
  struct _linux_task_info_t_ *pQueueNextTask;
  pthread_mutex_t *evtSema;
  int opMode;
  unsigned long waitBits;
  struct _linux_task_info_t_ *pEvtNextTask;
};
typedef struct _linux_task_info_t_ LINUX_TASK_INFO;

typedef struct {
  unsigned signature;
  char name[64];
  unsigned eventBits;
  pthread_mutex_t *semHandle;
  LINUX_TASK_INFO *pWaitingTask;
  // Tasks that are inside a wait on this group; the group is freed only when none is.
  unsigned waiters;
  // Set by the delete while tasks still wait; the last of them frees the group.
  unsigned deletePending;
} LINUX_EVENT_INFO;

struct _os_thread_intr_cb_t_ {
  struct _os_thread_intr_cb_t_ *next;
  pthread_t thread_id;
  pthread_attr_t thread_attr;
  LINUX_TASK_INFO *task_info;
  // Set once OS_ADPT_Wait_Task has joined the thread: its id may then name another thread.
  int joined;
};
typedef struct _os_thread_intr_cb_t_ OS_THREAD_INTR_CB_T;
typedef OS_THREAD_INTR_CB_T *OS_THREAD_INTR_CB_P;

// Tasks
pthread_t *OS_ADPT_Create_Task(const char *name, OS_ADPT_TASK_FUNC_T task_entry, int argc, void *argv,
                               unsigned stack_size, unsigned priority, unsigned preempt);
// Cancels the task and waits for its thread to end, at most the delete bound. A task that
// has not ended by then is reported on stderr, keeps its records and gives FALSE.
BOOLEAN_T OS_ADPT_Delete_Task(pthread_t *task);
// How long OS_ADPT_Delete_Task waits for a cancelled task (OS_ADPT_DELETE_TASK_WAIT_MS
// unless set; tests shorten it).
#define OS_ADPT_DELETE_TASK_WAIT_MS 2000UL
void OS_ADPT_Set_Delete_Task_Bound(unsigned long milliseconds);
void OS_ADPT_Exit_Task(void);
BOOLEAN_T OS_ADPT_Wait_Task(pthread_t *task);
OS_THREAD_INTR_CB_P OS_ADPT_taskSelfGet(void);
BOOLEAN_T OS_ADPT_Set_Task_Priority(unsigned priority);
BOOLEAN_T OS_ADPT_Async_Task_Cancel(void);
// A task that ends by itself turns cancellation off first, so that a cancel sent while it
// returns cannot cut it short.
BOOLEAN_T OS_ADPT_Disable_Task_Cancel(void);
void handler(int signo);

// Semaphores
pthread_mutex_t *OS_ADPT_Create_Semaphore(const char *name, OS_ADPT_SEM_TYPE_T sem_type, unsigned initial_count);
BOOLEAN_T OS_ADPT_Delete_Semaphore(pthread_mutex_t *sema_ctrl);
BOOLEAN_T OS_ADPT_Lock_Semaphore(pthread_mutex_t *sema_ctrl);
BOOLEAN_T OS_ADPT_Lock_Semaphore_Time_Limit(pthread_mutex_t *sema_ctrl, unsigned long timeout);
BOOLEAN_T OS_ADPT_Unlock_Semaphore(pthread_mutex_t *sema_ctrl);

// Shared semaphores (lock files in the shared-memory directory)
pthread_mutex_t *OS_ADPT_Create_Shared_Semaphore(const char *name, unsigned initial_count);
BOOLEAN_T OS_ADPT_Delete_Shared_Semaphore(pthread_mutex_t *sema_ctrl);
BOOLEAN_T OS_ADPT_Lock_Shared_Semaphore(pthread_mutex_t *sema_ctrl);
BOOLEAN_T OS_ADPT_Lock_Shared_Semaphore_Time_Limit(pthread_mutex_t *sema_ctrl, unsigned long timeout);
BOOLEAN_T OS_ADPT_Unlock_Shared_Semaphore(pthread_mutex_t *sema_ctrl);
void OS_ADPT_GLOBAL_LOCK_ASSERT(pthread_mutex_t *sema_ctrl);

// Event groups
mqd_t *OS_ADPT_Create_Event_Group(const char *name);
BOOLEAN_T OS_ADPT_Delete_Event_Group(mqd_t *group);
BOOLEAN_T OS_ADPT_Set_Events(mqd_t *group, unsigned long events, OS_ADPT_OP_T operation);
BOOLEAN_T OS_ADPT_Retrieve_Events(mqd_t *group, unsigned long requested_events, OS_ADPT_OP_T operation,
                                  unsigned long *retrieved_events, unsigned long timeout);

// Message queues
mqd_t *OS_ADPT_Create_Queue(const char *name, unsigned queue_size, unsigned message_size,
                            OS_ADPT_QUEUE_TYPE_T queue_type);
BOOLEAN_T OS_ADPT_Delete_Queue(mqd_t *queue);
BOOLEAN_T OS_ADPT_Send_To_Queue(mqd_t *queue, const void *message, unsigned size, unsigned long timeout);
BOOLEAN_T OS_ADPT_Receive_From_Queue(mqd_t *queue, void *message, unsigned size, unsigned long timeout);

// Memory
void *OS_ADPT_Create_Partition_Pool(const char *name, unsigned pool_size);
BOOLEAN_T OS_ADPT_Delete_Partition_Pool(void *pool);
void *OS_ADPT_Allocate_Partition(void *pool, unsigned bytes);
BOOLEAN_T OS_ADPT_Deallocate_Partition(void *pool, void *block);
void *OS_ADPT_Create_Memory_Pool(const char *name, unsigned pool_size, unsigned min_alloc);
BOOLEAN_T OS_ADPT_Delete_Memory_Pool(void *pool);
void *OS_ADPT_Allocate_Memory(void *pool, unsigned size);
BOOLEAN_T OS_ADPT_Deallocate_Memory(void *block);
void *OS_ADPT_Create_Noncached_Memory_Pool(const char *name, unsigned pool_size);
BOOLEAN_T OS_ADPT_Delete_Noncached_Memory_Pool(void *pool);
void *OS_ADPT_Allocate_Noncached_Memory(void *pool, unsigned size);
BOOLEAN_T OS_ADPT_Deallocate_Noncached_Memory(void *pool, void *block);

// Other services
BOOLEAN_T OS_ADPT_Init(void *arg);
BOOLEAN_T OS_ADPT_busySet(unsigned task, BOOLEAN_T going);
void OS_ADPT_Sleep(unsigned long mil);
void OS_ADPT_udelay(unsigned long usecs);
void OS_ADPT_Sync(void);
unsigned long OS_ADPT_Get_SystemTime(OS_ADPT_TIME_UNIT_T time_unit);
unsigned long OS_ADPT_Get_CPUTime(void);
BOOLEAN_T OS_ADPT_Timer(unsigned second, void (*_handler)(int));
BOOLEAN_T OS_ADPT_Syscall(const char *command);
void OS_ADPT_Fatal_Error_Handler(const char *string);
int OS_ADPT_Lock_Interrupt(void);
void OS_ADPT_Unlock_Interrupt(int lock_level);
void OS_ADPT_Register_ISR(void);
void OS_ADPT_Register_Debug_Message(void);
void OS_ADPT_Unregister_Debug_Message(void);
void OS_ADPT_Set_Debug_Message_State(void);
void OS_ADPT_Print_Debug_Message(void);
void OS_ADPT_Browse_Debug_Message_Handle(void);
int OS_ADPT_Get_Debug_Message_State(void *handle);

// Deadline of a timed wait: now (real-time clock) + timeout milliseconds.
struct timespec OS_ADPT_Deadline_From(struct timespec now, unsigned long timeout);
