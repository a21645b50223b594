// Simulator side of the clock page (sim_clock.h): serves the tool's sleeps on a virtual
// clock and lets the devices act after every step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim_clock.h"

class SimClockServer {
 public:
  // Called after each served sleep with the clock before and after it.
  using StepFn = std::function<void(uint64_t before_ns, uint64_t now_ns)>;

  explicit SimClockServer(std::string path);
  ~SimClockServer();
  SimClockServer(const SimClockServer &) = delete;
  SimClockServer &operator=(const SimClockServer &) = delete;

  void set_step(StepFn step);
  void start();
  void stop();

  const std::string &path() const { return path_; }
  uint64_t now_ns() const { return now_ns_.load(); }
  uint64_t sleeps() const { return sleeps_.load(); }
  // Moves the clock without a sleep request (test set-up).
  void advance_ms(uint32_t ms);

 private:
  void loop();
  void serve(uint32_t ms);

  std::string path_;
  SIM_CLOCK_PAGE *page_ = nullptr;
  StepFn step_;
  std::mutex step_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> now_ns_{0};
  std::atomic<uint64_t> sleeps_{0};
  std::thread thread_;
};
