// The Windows helper that hosts a 32-bit DLL of this link type for linkhost,
// which runs it under Wine as `linkbridge.exe` and speaks the bridge protocol
// with it over standard input and output; the request names the DLL.
//
// The helper loads the DLL as the host does and answers a describe or render
// request as linkhost's own process for a native module does (the same
// bridge_service.h, so the same chain of links), with raw blocks. Its
// standard output is kept for the protocol: whatever the module or the C
// runtime prints goes to standard error. A crash in the module ends the
// helper at once with a message on standard error and exit status 3; so
// does a module that ends the process itself while it validates.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/bridge_service.h"
#include "host/bridge/helper_process_win32.h"
#include "host/hosting/link_chain.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/windows_text.h"
#include "host/validate/group_service_win32.h"

namespace {

using bridge::exitNotByLinkhost;
using bridge::exitProtocolError;
using bridge::exitRequestFailed;

void complain(const std::string& message) {
  const std::string line = "linkbridge: " + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &written,
            nullptr);
}

// linkhost names the DLL by its Linux path, in the file system's own bytes.
// Wine's kernel32 translates it to a Windows path and its file system turns
// that back into the same bytes, whatever the locale; the loader gets it in
// UTF-8 and takes the wide form. Empty when Wine maps no drive to the path.
std::string windowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  using Translate = WCHAR* (*)(const char*);
  auto translate = reinterpret_cast<Translate>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (translate == nullptr) return path;
  WCHAR* wide = translate(path.c_str());
  if (wide == nullptr) return "";
  const std::string translated = utf8FromWide(wide);
  HeapFree(GetProcessHeap(), 0, wide);
  return translated;
}

// The render's ring: linkhost's memory, which Wine opens by its Linux path
// as a file and maps shared, so that both see every write at once.
void* mapRing(const std::string& path, std::size_t size, std::string& error) {
  const std::string translated = windowsPath(path);
  if (translated.empty()) {
    error = "Wine maps no drive to " + path;
    return nullptr;
  }
  const std::wstring wide = wideFromUtf8(translated);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error =
        "cannot open " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  void* view =
      mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size) : nullptr;
  const DWORD failure = GetLastError();
  // The view keeps the mapping, and the mapping the file.
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  if (view == nullptr)
    error = "Windows error " + std::to_string(failure) + " mapping " + path;
  return view;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char**) {
  bridge::reportCrashesAs("linkbridge: ", bridge::exitModuleCrashed);
  _setmode(_fileno(stdin), _O_BINARY);
  HANDLE protocolOutput = bridge::takeProtocolOutput();
  if (argc != 1 || protocolOutput == nullptr) {
    complain("usage: linkbridge.exe, spoken to by linkhost on standard input");
    return exitNotByLinkhost;
  }
  bridge::HandleStream stream(GetStdHandle(STD_INPUT_HANDLE), protocolOutput);

  std::uint32_t kind = 0;
  std::string modulePath;
  ChainSettings settings;
  bridge::GroupRequest group;
  bridge::RingRequest ring;
  std::uint32_t version = 0;
  const bridge::RequestRead read =
      bridge::readRequest(stream, kind, modulePath, settings, group, ring, version);
  if (read == bridge::RequestRead::otherVersion) {
    bridge::failRequest(stream,
                        bridge::otherVersionReason("the Windows helper", version));
    return exitRequestFailed;
  }
  if (read != bridge::RequestRead::request) {
    complain("standard input does not speak the linkhost bridge protocol");
    return exitProtocolError;
  }
  const std::string loadPath = windowsPath(modulePath);
  if (loadPath.empty()) {
    bridge::failRequest(stream,
                        "cannot load module " + modulePath +
                            ": Wine maps no drive to it (the prefix's dosdevices/z: is "
                            "usually a link to /)");
    return exitRequestFailed;
  }
  LoadedModule module;
  std::string error;
  if (!loadModule(loadPath, module, error)) {
    replaceAll(error, loadPath, modulePath);
    bridge::failRequest(stream, error);
    return exitRequestFailed;
  }
  // The checks make their handlers themselves.
  if (kind == bridge::validateRequest)
    return serveGroupRequest(module.factory, modulePath, group, stream, &complain);
  bridge::ServiceSettings service;
  service.processName = "the Windows helper";
  service.memoryName = "its 32-bit memory";
  service.complain = &complain;
  service.mapRing = &mapRing;
  return bridge::answerModuleRequest(kind, module.factory, modulePath, settings, ring,
                                     stream, service);
}
