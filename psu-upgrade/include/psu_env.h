// Settings that let the tool run against simulators instead of hardware.
//
// Production never sets any of these: without them the tool maps /dev/mem, runs
// /usr/sbin/dmidecode and the first lspci of /usr/bin, /usr/sbin, /sbin and /bin, keeps its
// lock files in /dev/shm and sleeps in real time. The settings are environment variables, read with secure_getenv so that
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
  std::string lspci;       // empty: looked up in the system folders (psu_find_lspci)
  std::string shm_dir;     // default /dev/shm
  std::string sim_clock;   // empty: real sleeps
};

// Settings as read from the environment on first use.
const psu_env_settings &psu_env(void);
// Reads the environment again (tests change it between cases).
void psu_env_reload(void);
// True when path is an absolute path of safe characters only.
bool psu_env_path_is_safe(const std::string &path);

// The folders searched for lspci, in this order. The search path (PATH) is never used: a
// program run with the tool's rights comes only from folders of the system.
inline constexpr const char *kPsuProgramFolders[] = {"/usr/bin", "/usr/sbin", "/sbin", "/bin"};

// Finds the program `name` in the system folders under `root` ("" in production): the
// first folder holding an executable regular file of that name wins. Returns false when
// none has it; *searched then lists the folders looked in ("/usr/bin, /usr/sbin, ...").
bool psu_find_system_program(const std::string &root, const char *name, std::string *path, std::string *searched);
// The lspci to run: the simulator's program when VOLTREFLASH_SIM_LSPCI is set, otherwise
// the one psu_find_system_program finds under the system root.
bool psu_find_lspci(std::string *path, std::string *searched);
// Test hook: the folder the system folders are looked up under ("" restores the real ones).
void psu_env_set_system_root(const std::string &root);

// Serves a sleep through the simulator clock page. Returns false when no clock page is
// configured (the caller then sleeps in real time).
bool psu_sim_clock_sleep(unsigned long mil);
