// A host program as a user writes one: it loads the native module with
// dlopen alone (it does not link the user32 stand-in, which the module
// brings in itself), makes handlers and ends in one of the ways a program
// ends. Every way must exit with status 0, with nothing reported by a
// sanitizer.
//
// Usage: module_exit_host SCENARIO MODULE WORK_DIR
//   return-local    RTLD_LOCAL, one handler, return from main
//   return-global   RTLD_GLOBAL, one handler, return from main
//   exit-thread     another thread calls exit() while main waits
//   dlclose         the module is closed before main returns
//   two-paths       the module and a copy of it in WORK_DIR, both used
//   many-handlers   several handlers, then return from main
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Factory = void* (*)();

void* load(const std::string& path, int mode) {
  void* module = dlopen(path.c_str(), RTLD_NOW | mode);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::exit(2);
  }
  return module;
}

void makeHandlers(void* module, int count) {
  const auto factory = reinterpret_cast<Factory>(dlsym(module, "CreateZelmLinkHandler"));
  for (int i = 0; i < count; ++i)
    if (factory == nullptr || factory() == nullptr) {
      std::fprintf(stderr, "no handler from the factory\n");
      std::exit(3);
    }
}

// A copy of the module in `workDirectory`, left there for a sanitizer's
// report to read at exit.
std::string copyOf(const std::string& path, const std::string& workDirectory) {
  const std::string copy = workDirectory + "/copy_of_the_module.so";
  std::ifstream from(path, std::ios::binary);
  std::ofstream to(copy, std::ios::binary);
  to << from.rdbuf();
  to.close();
  if (!from || !to) std::exit(4);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: module_exit_host SCENARIO MODULE WORK_DIR\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const std::string modulePath = argv[2];
  if (scenario == "return-local" || scenario == "return-global") {
    makeHandlers(load(modulePath, scenario == "return-local" ? RTLD_LOCAL : RTLD_GLOBAL),
                 1);
    return 0;
  }
  if (scenario == "exit-thread") {
    makeHandlers(load(modulePath, RTLD_LOCAL), 1);
    std::thread([] { std::exit(0); }).detach();
    for (;;) pause();
  }
  if (scenario == "dlclose") {
    void* module = load(modulePath, RTLD_LOCAL);
    makeHandlers(module, 1);
    return dlclose(module) == 0 ? 0 : 5;
  }
  if (scenario == "two-paths") {
    void* first = load(modulePath, RTLD_LOCAL);
    void* second = load(copyOf(modulePath, argv[3]), RTLD_LOCAL);
    if (first == second) return 6;
    makeHandlers(first, 1);
    makeHandlers(second, 1);
    return 0;
  }
  if (scenario == "many-handlers") {
    makeHandlers(load(modulePath, RTLD_LOCAL), 8);
    return 0;
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
