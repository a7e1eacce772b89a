// The sound module turned against its host: it hands out the sound
// module's handler and links (SOUND_MODULE_PATH), and at one moment does
// what no module should. The environment picks what and when, so that one
// build serves every case:
//   HOSTILE_DOES    what it does (below); unset or unknown: nothing
//   HOSTILE_WHERE   "factory": inside the factory; "process" (the
//                   default): inside a link's Process
//   HOSTILE_AT      which Process of the module, counted from 1 (3 by
//                   default); the factory acts on its first call
// What it does:
//   exit            exit(0)
//   _exit           _exit(0)
//   exec_true       replaces the process with /bin/true, which exits 0
//   exec_sleep      replaces the process with "sleep 1000"
//   pause_closed    closes every descriptor, then waits for ever
//   spin            loops for ever without a system call
//   fork_child      starts a child that holds every inherited descriptor
//                   and sleeps 1000 s, then goes on as usual
//   stdout_noise    writes a line to standard output and to standard
//                   error at every operation it sees, and goes on
//   chdir_root      changes the working directory to /, and goes on
//   ignore_signals  ignores SIGINT and SIGTERM, and from then on every
//                   Process takes 20 ms
//   sigstop         stops itself with SIGSTOP
//   dup2_std        puts /dev/null over descriptors 0, 1 and 2, and goes on
//   setsid          makes itself a session leader, and goes on
//   setrlimit       lowers its own limit of open descriptors to 8 and of
//                   CPU time to 1 s, and goes on
//   alloc_10g       allocates 10 GB and touches every page
//   channel_bytes   writes bytes that look like a report into every
//                   descriptor from 3 to 1023, and goes on
//   throw           throws a C++ exception out of the operation
//   block_signals   blocks every signal it can, then waits for ever
//   setsid_child    starts a child that makes itself a session leader,
//                   holds every inherited descriptor and sleeps 1000 s,
//                   then goes on as usual
//   shrink_ring     cuts every memory file of the process that started it
//                   (linkhost's shared memory of the blocks) to no bytes,
//                   and goes on
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "contract/link_type_abi.h"
#include "tests/linkhost/patched_tables.h"

using link_abi::AudioLink;

namespace {

std::string setting(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : otherwise;
}

const std::string does = setting("HOSTILE_DOES", "");
const std::string where = setting("HOSTILE_WHERE", "process");
const long at = std::atol(setting("HOSTILE_AT", "3").c_str());
long processCalls = 0;
bool slowFromNowOn = false;

void say(int descriptor, const char* text) {
  const ssize_t written = write(descriptor, text, std::strlen(text));
  static_cast<void>(written);
}

void misbehave() {
  if (does == "exit") std::exit(0);
  if (does == "_exit") _exit(0);
  if (does == "exec_true") execl("/bin/true", "true", static_cast<char*>(nullptr));
  if (does == "exec_sleep") execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
  if (does == "pause_closed") {
    for (int descriptor = 0; descriptor < 1024; ++descriptor) close(descriptor);
    for (;;) pause();
  }
  if (does == "spin") {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  if (does == "fork_child" && fork() == 0) {
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(0);
  }
  if (does == "chdir_root" && chdir("/") != 0) std::abort();
  if (does == "ignore_signals") {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    slowFromNowOn = true;
  }
  if (does == "sigstop") raise(SIGSTOP);
  if (does == "dup2_std") {
    const int null = open("/dev/null", O_RDWR);
    for (int descriptor = 0; descriptor < 3; ++descriptor) dup2(null, descriptor);
  }
  if (does == "setsid") static_cast<void>(setsid());
  if (does == "setrlimit") {
    const rlimit files{8, 8};
    setrlimit(RLIMIT_NOFILE, &files);
    const rlimit processor{1, 1};
    setrlimit(RLIMIT_CPU, &processor);
  }
  if (does == "alloc_10g") {
    const std::size_t size = std::size_t(10) << 30;
    auto* bytes = static_cast<volatile char*>(std::malloc(size));
    if (bytes != nullptr)
      for (std::size_t i = 0; i < size; i += 4096) bytes[i] = 1;
  }
  if (does == "channel_bytes") {
    const char garbage[] =
        "P handler.query-a\nP x.completes\n\x01\x02ZLK4\xff\xff\xff\xff";
    for (int descriptor = 3; descriptor < 1024; ++descriptor)
      if (write(descriptor, garbage, sizeof garbage) < 0) continue;
  }
  if (does == "throw") throw std::runtime_error("thrown by the module");
  if (does == "block_signals") {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
  }
  if (does == "shrink_ring") {
    // The memory files of its host, linkhost, which its process was
    // started by.
    const std::string folder = "/proc/" + std::to_string(getppid()) + "/fd/";
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
      char target[64] = {};
      const std::string link = folder + std::to_string(descriptor);
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
          std::strncmp(target, "/memfd:", 7) != 0)
        continue;
      const int memory = open(link.c_str(), O_RDWR);
      if (memory < 0) continue;
      static_cast<void>(ftruncate(memory, 0));
      close(memory);
    }
  }
  if (does == "setsid_child" && fork() == 0) {
    static_cast<void>(setsid());
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(0);
  }
}

void noise(const char* operation) {
  if (does != "stdout_noise") return;
  say(STDOUT_FILENO, "hostile module on standard output in ");
  say(STDOUT_FILENO, operation);
  say(STDOUT_FILENO, "\n");
  say(STDERR_FILENO, "hostile module on standard error in ");
  say(STDERR_FILENO, operation);
  say(STDERR_FILENO, "\n");
}

void ZELM_SLOT_OPERATION process(AudioLink* link) {
  noise("Process");
  if (where == "process" && ++processCalls == at) misbehave();
  if (slowFromNowOn) usleep(20000);
  callReal<void>(realLinkSlots, 2, link);
}

void patch() { linkSlotsCopy[2] = reinterpret_cast<void*>(&process); }

}  // namespace

extern "C" __attribute__((visibility("default"))) void* CreateZelmLinkHandler() {
  static bool actedInFactory = false;
  noise("CreateZelmLinkHandler");
  if (where == "factory" && !actedInFactory) {
    actedInFactory = true;
    misbehave();
  }
  return patchedHandler(soundModuleFactory(), &patch);
}
