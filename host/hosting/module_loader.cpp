/*
 * Opens a module library and finds its factory by name, through the Windows loader in one branch
 * and dlopen in the other. Both first shape the path so that the system takes it as a file and
 * does not search for it. Both unload the library when the factory is missing, and LoadedModule is
 * written only on success. The default module path is built from the running program's folder.
 */
#include "host/hosting/module_loader.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

#include "host/hosting/windows_text.h"
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

#ifdef _WIN32

namespace {
std::string lastErrorText() {
  // Read before anything else, since later system calls may replace the thread's last error.
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result =
      length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  // System texts usually end in a full stop and a line break; "not found.\r\n" becomes "not
  // found", which keeps the reason on one line.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.'))
    result.pop_back();
  // Some system texts name the file as an unfilled insert: "... for %1".
  const std::size_t insert = result.find("%1");
  if (insert != std::string::npos) result.replace(insert, 2, "this file");
  return result;
}

// The name LoadLibrary takes for exactly the file `path`: it would search
// the system's folders for a bare name and add ".dll" to a name without an
// extension, where a trailing dot stops it.
std::wstring fileForLoader(const std::string& path) {
  const std::wstring file = wideFromUtf8(path);
  const std::size_t separator = file.find_last_of(L"\\/");
  const std::size_t name = separator == std::wstring::npos ? 0 : separator + 1;
  // Only the part after the last separator counts. In mods.v2\link the dot belongs to the folder,
  // so the loader is given "mods.v2\link." with the trailing dot.
  const bool hasExtension = file.find(L'.', name) != std::wstring::npos;
  return (separator == std::wstring::npos ? L".\\" : L"") + file +
         (hasExtension ? L"" : L".");
}
}  // namespace

bool loadModule(const std::string& path, LoadedModule& module, std::string& error) {
  HMODULE library = LoadLibraryW(fileForLoader(path).c_str());
  if (library == nullptr) {
    error = "cannot load module " + path + ": " + lastErrorText();
    return false;
  }
  auto factory = reinterpret_cast<LinkHandlerFactory>(
      reinterpret_cast<void*>(GetProcAddress(library, factoryName)));
  if (factory == nullptr) {
    // The reason is put together before FreeLibrary, which could replace the last error.
    error = path + " is not a module of this link type: no " + factoryName + ": " +
            lastErrorText();
    FreeLibrary(library);
    return false;
  }
  module.library = library;
  module.factory = factory;
  return true;
}

std::string runningProgramFolder() {
  std::vector<wchar_t> self(MAX_PATH);
  DWORD length = 0;
  // A result equal to the buffer size means the path was cut off, so the buffer doubles, from 260
  // to 520 and so on. A failure returns 0, which ends the loop and leads to "." below.
  while ((length = GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()))) ==
         self.size())
    self.resize(self.size() * 2);
  const std::string path = utf8FromWide(self.data(), int(length));
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string defaultModulePath() {
  return runningProgramFolder() + "\\zelm_audio_link.dll";
}

#else

bool loadModule(const std::string& path, LoadedModule& module, std::string& error) {
  // A bare name would send dlopen searching the library path; a module is a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // dlopen would wait for a writer on a FIFO, and read a device for ever.
  struct stat status {};
  // A missing path or a directory passes this test on purpose: dlopen refuses it and supplies the
  // system's own reason.
  if (stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISDIR(status.st_mode)) {
    error = "cannot load module " + path + ": not a regular file";
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving references in libraries loaded later.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = "cannot load module " + path + ": " +
            (reason != nullptr ? reason : "unknown error");
    return false;
  }
  // Clears any older error, so that the dlerror below can only speak of dlsym.
  dlerror();
  void* symbol = dlsym(library, factoryName);
  if (symbol == nullptr) {
    const char* reason = dlerror();
    // The text belongs to the loader, so it is copied into the error before dlclose can overwrite
    // it.
    error = path + " is not a module of this link type: " +
            (reason != nullptr ? reason : std::string("no ") + factoryName);
    dlclose(library);
    return false;
  }
  module.library = library;
  module.factory = reinterpret_cast<LinkHandlerFactory>(symbol);
  return true;
}

std::string runningProgramFolder() {
  char self[PATH_MAX];
  // readlink writes no NUL, so the string is built from the returned length; a failure gives an
  // empty path and then ".".
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = length > 0 ? std::string(self, std::size_t(length)) : "";
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For a program directly in the root, such as /linkhost, the text before the slash is empty, so
  // "/" is returned instead.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string defaultModulePath() {
  const std::string folder = runningProgramFolder();
  return (folder == "/" ? "" : folder) + "/zelm_audio_link.so";
}

#endif

// The library handle is dropped on return without unloading, so the factory stays callable for the
// rest of the process.
LinkHandlerFactory factoryOrAbort(const char* path) {
  LoadedModule module;
  std::string error;
  if (!loadModule(path, module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return module.factory;
}
