/*
 * Serves sleep requests from a shared memory page by moving a virtual clock instead of waiting.
 * The loop thread sees a request when request_seq differs from done_seq, advances the time, runs
 * the step callback and only then publishes done_seq. A sleeper therefore wakes to devices that
 * have already acted.
 */
#include "sim_clock_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

SimClockServer::SimClockServer(std::string path) : path_(std::move(path))
{
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create clock page " + path_);
  }
  if (ftruncate(fd, sizeof(SIM_CLOCK_PAGE)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size clock page " + path_);
  }
  void *map = mmap(nullptr, sizeof(SIM_CLOCK_PAGE), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    throw std::runtime_error("cannot map clock page " + path_);
  }
  page_ = static_cast<SIM_CLOCK_PAGE *>(map);
  memset(page_, 0, sizeof(*page_));
  // Stored last with release order, so a client that sees the magic also sees the zeroed page.
  __atomic_store_n(&page_->magic, SIM_CLOCK_MAGIC, __ATOMIC_RELEASE);
}

SimClockServer::~SimClockServer()
{
  stop();
  munmap(page_, sizeof(SIM_CLOCK_PAGE));
}

void SimClockServer::set_step(StepFn step)
{
  std::lock_guard<std::mutex> lock(step_mutex_);
  step_ = std::move(step);
}

void SimClockServer::start()
{
  // The exchange lets one caller through; a second start leaves the running thread alone.
  if (running_.exchange(true)) {
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

void SimClockServer::stop()
{
  if (!running_.exchange(false)) {
    return;
  }
  thread_.join();
}

void SimClockServer::advance_ms(uint32_t ms) { serve(ms); }

void SimClockServer::serve(uint32_t ms)
{
  uint64_t before = now_ns_.load();
  uint64_t now = before + static_cast<uint64_t>(ms) * 1000000ull;
  now_ns_.store(now);
  page_->now_ns = now;
  // Held while the callback runs, so the callback must not call set_step() or advance_ms(), which
  // would deadlock on this mutex.
  std::lock_guard<std::mutex> lock(step_mutex_);
  if (step_) {
    step_(before, now);
  }
}

void SimClockServer::loop()
{
  unsigned idle = 0;
  while (running_.load()) {
    uint32_t request = __atomic_load_n(&page_->request_seq, __ATOMIC_ACQUIRE);
    uint32_t done = __atomic_load_n(&page_->done_seq, __ATOMIC_ACQUIRE);
    if (request != done) {
      serve(page_->sleep_ms);
      sleeps_++;
      // Copies the request number instead of counting up, so wraparound does no harm.
      __atomic_store_n(&page_->done_seq, request, __ATOMIC_RELEASE);
      idle = 0;
      continue;
    }
    if (++idle < 2000) {
      sched_yield();
    } else {
      struct timespec pause = {0, 20000};
      nanosleep(&pause, nullptr);
    }
  }
}
