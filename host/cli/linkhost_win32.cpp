// linkhost.exe: linkhost's `validate` and `info` on Windows, for a 32-bit
// DLL of the "audio" link type, with linkhost's grammar, checks and
// reports. Each group of checks runs in a process of its own, this program
// started again with `--run-group GROUP` (group_process_win32.h).
//
// The command line is read wide (GetCommandLineW) and kept in UTF-8, as
// every path inside is, and files are opened by their wide names; what is
// printed goes out as UTF-8 bytes, the console set to show them.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge/description_output.h"
#include "host/bridge/helper_process_win32.h"
#include "host/cli/command_arguments.h"
#include "host/hosting/module_description.h"
#include "host/hosting/module_loader.h"
#include "host/hosting/windows_text.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/report_file.h"
#include "host/system/subprocess.h"
#include "host/validate/group_process_win32.h"
#include "host/validate/import_hooks_win32.h"
#include "project_version.h"

namespace {

// The DLL that `info` describes when none is named: the one beside
// linkhost.exe, as the zip has it.
constexpr char defaultModuleName[] = "zelm_audio_link.dll";

std::string overviewHelp() {
  return R"(usage: linkhost.exe COMMAND [OPTIONS] [OPERANDS]
       linkhost.exe COMMAND --help, linkhost.exe --help, linkhost.exe --version

linkhost on Windows: checks and describes a 32-bit Windows DLL of the
"audio" link type as linkhost does on Linux, with the same options and
reports.

Commands:
  info       what a host sees of a DLL: its names, colour, bitmaps,
             statuses and menus
  validate   checks that a DLL keeps the contract a host relies on; each
             group of checks in a process of its own, in a job object that
             ends whatever the DLL started

Exit status: 0 on success, 1 when something fails (validate: when a check
failed, crashed or timed out), 2 for a command line it does not take, 130
for Ctrl-C.
)";
}

std::string infoHelp() {
  return R"(usage: linkhost.exe info [OPTIONS] [MODULE.dll]

Prints what a host sees of MODULE.dll (default: zelm_audio_link.dll beside
linkhost.exe): the type name, version text, colour, the port bitmaps, the
statuses it registers with their icons, the handler menu and a new link's
menu, as linkhost info does.

  -m, --module MODULE     the DLL, instead of the operand
      --timeout SECONDS   how long the DLL may take to be described
                          (default: 60)
  -q, --quiet             no text report: the exit status tells
      --json              the description as one JSON document on standard
                          output instead of the text
      --json-file FILE    the same JSON document to FILE
      --color WHEN        auto, always or never
  -h, --help              this help
)";
}

// --help or -h before "--", wherever it stands.
bool asksForHelp(int argc, char** argv) {
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      return true;
  return false;
}

std::string besideThisProgram(const std::string& name) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string self =
      length == 0 || length >= MAX_PATH ? "" : utf8FromWide(path, int(length));
  const std::size_t slash = self.find_last_of("\\/");
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

// What linkhost on Linux does beyond the checks: the Windows helper, and
// the sequences replayed, shrunk and compared.
int refuseLinuxOnly(const ValidateOptions& options) {
  const char* option = !options.bridge.empty()        ? "--bridge"
                       : !options.replay.empty()      ? "--replay"
                       : !options.against.empty()     ? "--against"
                       : !options.saveFailure.empty() ? "--save-failure"
                       : options.inProcess            ? "--in-process"
                                                      : nullptr;
  if (option == nullptr) return exitOk;
  return usageFailed(std::string(option) +
                     " is linkhost's on Linux: linkhost.exe runs the checks and "
                     "writes their reports");
}

// The DLL is loaded here: describing it calls only what a host calls to
// show it, and a box it shows is answered at its import table.
bool describeDll(const std::string& path, ModuleDescription& description,
                 std::string& error) {
  LoadedModule module;
  if (!loadModule(path, module, error)) return false;
  answerMessageBoxesWith(nullptr, nullptr);
  guardLoadedModules();
  link_abi::LinkHandler* handler = module.factory();
  if (handler == nullptr) {
    error = path + ": the factory CreateZelmLinkHandler returned no handler";
    return false;
  }
  if (describeHandler(handler, description, error)) return true;
  error = path + ": " + error;
  return false;
}

struct Describing {
  std::string path;
  ModuleDescription description;
  std::string error;
  bool described = false;
};

DWORD WINAPI describeOnItsThread(void* work) {
  auto& describing = *static_cast<Describing*>(work);
  describing.described =
      describeDll(describing.path, describing.description, describing.error);
  return 0;
}

// Set when a DLL did not answer in time: its thread may hold the loader's
// lock, which an ordinary exit would wait for, so main ends the process.
bool describerHangs = false;

// As linkhost allows its helper: the DLL has --timeout, else a minute, to
// be described. One that takes longer is left where it hangs, with its
// Describing, which it may still write: `error` then says why.
bool describeWithin(int milliseconds, Describing& describing, std::string& error) {
  const HANDLE thread =
      CreateThread(nullptr, 0, &describeOnItsThread, &describing, 0, nullptr);
  if (thread == nullptr) {
    error = "cannot start a thread to describe " + describing.path;
    return false;
  }
  const bool answered = WaitForSingleObject(thread, DWORD(milliseconds)) == WAIT_OBJECT_0;
  CloseHandle(thread);
  if (answered) {
    error = describing.error;
    return describing.described;
  }
  describerHangs = true;
  error = describing.path + " did not answer within " + secondsText(milliseconds) +
          " while describing the module (--timeout SECONDS allows longer)";
  return false;
}

int runInfoHere(InfoOptions options) {
  if (!options.bridge.empty())
    return usageFailed(
        "--bridge is linkhost's on Linux: linkhost.exe loads the DLL itself");
  if (options.module.empty()) options.module = besideThisProgram(defaultModuleName);
  std::string error;
  ReportFile jsonFile;
  if (!jsonFile.create(options.jsonFile, error)) return commandFailed(error);
  // On the heap, and kept by a DLL that hangs: its thread may write it
  // until the process ends.
  Describing* const describing = new Describing;
  describing->path = options.module;
  const int limit = options.timeoutMilliseconds > 0 ? options.timeoutMilliseconds
                                                    : defaultAnswerMilliseconds;
  const bool described = describeWithin(limit, *describing, error);
  const std::unique_ptr<Describing> answered(describerHangs ? nullptr : describing);
  if (!described) return commandFailed(error);
  const ModuleDescription& description = describing->description;
  const std::optional<VersionResource> resource = readVersionResource(options.module);
  const std::string json = descriptionJson(description, resource, options.module, true);
  if (!jsonFile.write(json, error)) return commandFailed(error);
  if (options.json) return reportOnStandardOutput(json, jsonFile.target());
  if (options.quiet) return exitOk;
  return reportOnStandardOutput(descriptionText(description, resource, options.module,
                                                true, colourWanted(options.colour, 1)),
                                jsonFile.target());
}

std::vector<std::string> commandLineInUtf8() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> words;
  for (int i = 0; wide != nullptr && i < count; ++i)
    words.push_back(utf8FromWide(wide[i]));
  LocalFree(wide);
  return words;
}

}  // namespace

int main() {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> words = commandLineInUtf8();
  if (words.size() == 3 && words[1] == runGroupArgument) return runGroupChild(words[2]);
  // Only info loads a DLL here; its crash fails the command.
  bridge::reportCrashesAs("linkhost: ", exitFailed);
  catchEndingSignals();
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const int argc = int(words.size());
  char** argv = pointers.data();
  if (argc < 2) return usageFailed("no command given (linkhost.exe --help lists them)");
  const std::string command = argv[1];
  if (command == "--version" || command == "-V")
    return reportOnStandardOutput(
        std::string("linkhost.exe ") + ZELM_PROJECT_VERSION + "\n", "");
  if (command == "--help" || command == "-h" || (command == "help" && argc == 2))
    return reportOnStandardOutput(overviewHelp(), "");
  const std::string topic = command == "help" && argc == 3 ? argv[2] : command;
  if (command == "help" || asksForHelp(argc, argv)) {
    if (topic == "validate")
      return reportOnStandardOutput(
          "linkhost.exe validate takes linkhost validate's options, below, but\n"
          "--bridge, --replay, --against, --save-failure and --in-process, which\n"
          "are linkhost's on Linux; each group runs in a process of its own in a\n"
          "job object, which ends whatever the DLL started.\n\n" +
              validateHelpText(),
          "");
    if (topic == "info") return reportOnStandardOutput(infoHelp(), "");
  }
  std::string error;
  if (command == "validate") {
    ValidateOptions options;
    if (!parseValidateOptions(argc, argv, options, error)) return usageFailed(error);
    if (const int refusal = refuseLinuxOnly(options); refusal != exitOk) return refusal;
    return runValidation(options);
  }
  if (command == "info") {
    InfoOptions options;
    if (!parseInfoOptions(argc, argv, options, error)) return usageFailed(error);
    const int status = runInfoHere(options);
    if (describerHangs) TerminateProcess(GetCurrentProcess(), UINT(status));
    return status;
  }
  return usageFailed("unknown command \"" + topic +
                     "\" (linkhost.exe --help lists them)");
}
