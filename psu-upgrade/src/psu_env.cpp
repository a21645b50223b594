/*
 * Supplies paths and settings from the environment, finds system programs, and can replace
 * sleeping by a handshake with a simulator. Settings are read on first use and kept until a
 * reload, under g_env_mutex. The simulated clock is a shared memory page, mapped on demand and
 * used under g_clock_mutex. The functions fetch settings through psu_env before they take a lock
 * themselves, because the mutexes are not recursive.
 */
#include "psu_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim_clock.h"

namespace {

psu_env_settings g_settings;
bool g_loaded = false;
std::mutex g_env_mutex;

std::string g_system_root;

SIM_CLOCK_PAGE *g_clock_page = nullptr;
std::string g_clock_path;
std::mutex g_clock_mutex;

// secure_getenv returns null in a process running with raised privileges, so the variables have no
// effect there. An empty value or a rejected path silently gives the fallback.
std::string read_setting(const char *name, const char *fallback, bool must_be_path)
{
  const char *value = secure_getenv(name);
  if (value == nullptr || value[0] == '\0') {
    return fallback;
  }
  std::string text(value);
  if (must_be_path && !psu_env_path_is_safe(text)) {
    return fallback;
  }
  return text;
}

void load_locked(void)
{
  g_settings.mem_device = read_setting("VOLTREFLASH_SIM_MEM", "/dev/mem", true);
  g_settings.dmidecode = read_setting("VOLTREFLASH_SIM_DMIDECODE", "/usr/sbin/dmidecode", true);
  g_settings.lspci = read_setting("VOLTREFLASH_SIM_LSPCI", "", true);
  g_settings.shm_dir = read_setting("VOLTREFLASH_SIM_SHM_DIR", "/dev/shm", true);
  g_settings.sim_clock = read_setting("VOLTREFLASH_SIM_CLOCK", "", true);
  g_loaded = true;
}

// The caller holds g_clock_mutex. The mapping is reused while the path stays the same, outlives
// the closed descriptor, and is kept only if the page carries the expected magic.
SIM_CLOCK_PAGE *clock_page_locked(const std::string &path)
{
  if (g_clock_page != nullptr && g_clock_path == path) {
    return g_clock_page;
  }
  if (g_clock_page != nullptr) {
    munmap(g_clock_page, sizeof(SIM_CLOCK_PAGE));
    g_clock_page = nullptr;
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  void *map = mmap(nullptr, sizeof(SIM_CLOCK_PAGE), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    return nullptr;
  }
  auto *page = static_cast<SIM_CLOCK_PAGE *>(map);
  if (page->magic != SIM_CLOCK_MAGIC) {
    munmap(map, sizeof(SIM_CLOCK_PAGE));
    return nullptr;
  }
  g_clock_page = page;
  g_clock_path = path;
  return page;
}

}  // namespace

// Accepts absolute paths of up to 200 characters from a small character set, so "/opt/my tool"
// fails because of the space. Whether the file exists is not checked.
bool psu_env_path_is_safe(const std::string &path)
{
  if (path.empty() || path[0] != '/' || path.size() > 200) {
    return false;
  }
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The first folder holding an executable regular file wins. Success fills path alone; failure
// fills searched alone, with the folders joined by commas for a message.
bool psu_find_system_program(const std::string &root, const char *name, std::string *path, std::string *searched)
{
  std::string folders;
  for (const char *folder : kPsuProgramFolders) {
    const std::string dir = root + folder;
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return true;
    }
    folders += folders.empty() ? dir : ", " + dir;
  }
  *searched = folders;
  return false;
}

bool psu_find_lspci(std::string *path, std::string *searched)
{
  const std::string sim = psu_env().lspci;
  if (!sim.empty()) {
    *path = sim;
    return true;
  }
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    root = g_system_root;
  }
  return psu_find_system_program(root, "lspci", path, searched);
}

void psu_env_set_system_root(const std::string &root)
{
  std::lock_guard<std::mutex> lock(g_env_mutex);
  g_system_root = root;
}

// The reference leads to the shared settings, which a reload rewrites, so callers copy the field
// they need.
const psu_env_settings &psu_env(void)
{
  std::lock_guard<std::mutex> lock(g_env_mutex);
  if (!g_loaded) {
    load_locked();
  }
  return g_settings;
}

void psu_env_reload(void)
{
  std::lock_guard<std::mutex> lock(g_env_mutex);
  load_locked();
}

bool psu_sim_clock_sleep(unsigned long mil)
{
  const std::string path = psu_env().sim_clock;
  if (path.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  SIM_CLOCK_PAGE *page = clock_page_locked(path);
  if (page == nullptr) {
    fprintf(stderr, "simulated clock %s cannot be used; sleeping in real time\n", path.c_str());
    return false;
  }
  // If request_seq is 7, this request is number 8 and is finished when done_seq reads 8. The
  // release store comes last so that a simulator seeing the new number also sees the duration and
  // process id.
  uint32_t seq = __atomic_load_n(&page->request_seq, __ATOMIC_ACQUIRE) + 1;
  page->sleep_ms = static_cast<uint32_t>(mil);
  page->sleeper_pid = static_cast<uint32_t>(getpid());
  __atomic_store_n(&page->request_seq, seq, __ATOMIC_RELEASE);
  // The simulator answers within microseconds; a simulator that is gone must not hang the
  // tool, so the wait is bounded by 30 s of real time.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned spins = 0;
  while (__atomic_load_n(&page->done_seq, __ATOMIC_ACQUIRE) != seq) {
    // The first 199 checks merely yield, which suits a quick answer; later ones pause for 20
    // microseconds to spare the CPU.
    if (++spins < 200) {
      sched_yield();
      continue;
    }
    struct timespec pause = {0, 20000};
    nanosleep(&pause, nullptr);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 30) {
      fprintf(stderr, "simulated clock is not answering\n");
      // Still true, so the caller does not sleep again in real time after this long wait.
      return true;
    }
  }
  return true;
}
