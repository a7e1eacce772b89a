// pending_file.h on Windows, as far as linkhost.exe writes files: its
// reports. A file is written under a temporary name beside the target and
// moved over it only when complete (MoveFileExW), so an old report stays
// as it was when the run fails; "-" is standard output. Names are UTF-8,
// opened with the wide calls, so that any name the file system holds works.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "host/system/pending_file.h"

namespace {

std::wstring widePath(const std::string& path) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0);
  std::wstring wide(std::size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), wide.data(), length);
  return wide;
}

std::string windowsError(DWORD code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "";
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? "Windows error " + std::to_string(code) : message;
}

}  // namespace

bool descriptorSeeks(int descriptor) {
  return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor))) ==
         FILE_TYPE_DISK;
}

bool namesStandardOutput(const std::string& path) { return path == "-"; }

bool samePlace(const std::string& a, const std::string& b) { return a == b; }

PendingFile::~PendingFile() { discard(); }

bool PendingFile::create(const std::string& target, std::string& error) {
  targetPath = target;
  if (namesStandardOutput(target)) {
    // The bytes as they are: a report on standard output keeps its line ends,
    // as --json's does.
    _setmode(1, _O_BINARY);
    fileDescriptor = 1;
    stream = standardOutput = true;
    seekable = false;
    return true;
  }
  const DWORD attributes = GetFileAttributesW(widePath(target).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "cannot write " + target + ": it is a folder";
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = "cannot write " + target + ": it is read-only";
    return false;
  }
  existedBefore = attributes != INVALID_FILE_ATTRIBUTES;
  replacedPath = target;
  temporaryPath = target + ".linkhost-" + std::to_string(GetCurrentProcessId()) + ".tmp";
  const HANDLE file = CreateFileW(widePath(temporaryPath).c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot write " + target + ": " + windowsError(GetLastError());
    temporaryPath.clear();
    return false;
  }
  fileDescriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  return true;
}

bool PendingFile::finish(std::string& error) {
  if (finished || stream) return true;
  finished = true;
  const bool flushed =
      FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fileDescriptor))) != 0;
  const bool closed = _close(fileDescriptor) == 0;
  fileDescriptor = -1;
  if (flushed && closed) return true;
  error = "cannot write " + targetPath + ": " + windowsError(GetLastError());
  return false;
}

bool PendingFile::commit(std::string& error) {
  if (stream) return true;
  if (!finish(error)) return false;
  if (!MoveFileExW(widePath(temporaryPath).c_str(), widePath(replacedPath).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot write " + targetPath + ": " + windowsError(GetLastError());
    return false;
  }
  temporaryPath.clear();
  return true;
}

void PendingFile::discard() {
  if (stream || temporaryPath.empty()) return;
  if (fileDescriptor >= 0) _close(fileDescriptor);
  fileDescriptor = -1;
  DeleteFileW(widePath(temporaryPath).c_str());
  temporaryPath.clear();
}

void PendingFile::removeAllAfterCrash() {}

void PendingFile::reportFileSizeLimitAsError() {}
