// Settings that let the tool run against simulators instead of hardware.
//
// Production never sets any of these: without them the tool maps /dev/mem, runs
// /usr/sbin/dmidecode and /usr/bin/lspci, keeps its lock files in /dev/shm and sleeps in
// real time. The settings are environment variables, read with secure_getenv so that
// they are ignored in a set-user-ID or set-group-ID process:
//
//   VOLTREFLASH_SIM_MEM        file mapped in place of /dev/mem
//   VOLTREFLASH_SIM_DMIDECODE  absolute path of the program run in place of dmidecode
//   VOLTREFLASH_SIM_LSPCI      absolute path of the program run in place of lspci
//   VOLTREFLASH_SIM_SHM_DIR    directory of the lock files in place of /dev/shm
//   VOLTREFLASH_SIM_CLOCK      clock page file (sim_clock.h): sleeps become simulated time
//
// Program paths must be absolute and made of letters, digits and "/._-" only; other
// values are ignored (the production path is used).
#pragma once

#include <string>

struct psu_env_settings {
  std::string mem_device;  // default /dev/mem
  std::string dmidecode;   // default /usr/sbin/dmidecode
  std::string lspci;       // default /usr/bin/lspci
  std::string shm_dir;     // default /dev/shm
  std::string sim_clock;   // empty: real sleeps
};

// Settings as read from the environment on first use.
const psu_env_settings &psu_env(void);
// Reads the environment again (tests change it between cases).
void psu_env_reload(void);
// True when path is an absolute path of safe characters only.
bool psu_env_path_is_safe(const std::string &path);

// Serves a sleep through the simulator clock page. Returns false when no clock page is
// configured (the caller then sleeps in real time).
bool psu_sim_clock_sleep(unsigned long mil);
