/*
 * Runs a program to its end and returns its output, exit status and peak memory. The child writes
 * to two files in its directory, which are read back and then deleted; with files, unlike pipes,
 * long output cannot block it. The change of directory affects the whole process and the file
 * names are fixed, so calls must not overlap.
 */
#include "tests/linkhost/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::string& directory) {
  // `directory` has to be absolute: the child opens these paths after the chdir, the parent reads
  // them from where it was before.
  const std::string outPath = directory + "/.stdout";
  const std::string errPath = directory + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn has no working directory of its own: change ours around it.
  char previous[4096];
  ProgramResult result;
  if (getcwd(previous, sizeof previous) == nullptr || chdir(directory.c_str()) != 0)
    return result;
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Going on in the wrong directory would misplace later relative paths.
  if (chdir(previous) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return result;
  int status = 0;
  struct rusage usage {};
  // A signal can interrupt wait4; try again until the child is reaped.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  result.peakKilobytes = usage.ru_maxrss;
  // A child killed by SIGSEGV, signal 11, gives 139, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}
