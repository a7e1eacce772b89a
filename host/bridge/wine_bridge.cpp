#include "host/bridge/wine_bridge.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/bridge/bridge_protocol.h"
#include "host/bridge/install_layout.h"
#include "host/hosting/module_loader.h"
#include "host/system/paths.h"
#include "host/system/subprocess.h"

namespace {

constexpr char bridgeName[] = "linkbridge.exe";

// Empty when `path` names a file a loader can read: a regular file (a
// directory, FIFO or device would hang or baffle Wine) that opens for
// reading; else why not. A Windows program or DLL also starts with "MZ".
std::string unusableFile(const std::string& path, bool windowsImage) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::strerror(errno);
  char magic[2] = {};
  const bool readable = readFully(file, magic, sizeof magic);
  close(file);
  if (windowsImage && (!readable || magic[0] != 'M' || magic[1] != 'Z'))
    return "not a Windows program (it does not start with \"MZ\")";
  return "";
}

// The helper is a Windows program; Wine runs it whatever its mode bits say,
// so a readable regular file that starts like one is what counts. A helper
// that is given, or found in one of the usual places, but is not one is
// refused rather than passed over: Wine would hang on a directory, and
// another helper than the one the user put there would be a surprise.
bool findBridge(const std::string& dllPath, const std::string& given, std::string& found,
                std::string& error) {
  const std::string besideDll = folderOf(absolutePath(dllPath)) + "/" + bridgeName;
  const std::string win32Build =
      folderOf(runningProgramFolder()) + "/win32/" + bridgeName;
  const std::string installed = installedModuleFolder() + "/" + bridgeName;
  std::vector<std::string> candidates = {besideDll, win32Build, installed};
  if (!given.empty()) candidates = {given};
  for (const std::string& candidate : candidates) {
    const std::string reason = unusableFile(candidate, true);
    if (reason.empty()) {
      found = candidate;
      return true;
    }
    if (!given.empty() || access(candidate.c_str(), F_OK) == 0) {
      error = "cannot use the Windows helper " + candidate + ": " + reason;
      return false;
    }
  }
  error = std::string("no Windows helper ") + bridgeName + " beside " + dllPath +
          ", in " + folderOf(win32Build) + " or in " + folderOf(installed) +
          " (build it with the win32 preset, or give --bridge)";
  return false;
}

// Wine turns Linux paths into Windows ones and back through the character
// set of its locale's LC_CTYPE; in a locale that is not UTF-8 (C, POSIX, a
// Latin-1 one) the bytes of a non-ASCII path do not come back and the DLL
// is not found. The helper gets a UTF-8 character set, and keeps the user's
// other locale settings unless LC_ALL overrides them all anyway.
void useUtf8CharacterSet(ProcessRequest& request) {
  const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  const bool utf8 =
      locale != locale_t(0) && std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
  if (locale != locale_t(0)) freelocale(locale);
  if (utf8) return;
  const char* all = std::getenv("LC_ALL");
  request.environment.push_back(
      {all != nullptr && all[0] != '\0' ? "LC_ALL" : "LC_CTYPE", "C.UTF-8"});
}

// Windows has no name for a path with one of these characters in it, or
// with a part that ends in a space or a dot (it drops those), so Wine
// cannot open such a file by any Windows path.
bool windowsCanName(const std::string& path) {
  std::size_t partStart = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    const char c = at < path.size() ? path[at] : '/';
    if (c == '/') {
      if (at > partStart && (path[at - 1] == ' ' || path[at - 1] == '.')) return false;
      partStart = at + 1;
    } else if ((c >= 0 && c < ' ') || std::strchr("\"*:<>?\\|", c) != nullptr) {
      return false;
    }
  }
  return true;
}

// A symbolic link with a plain name in a private temporary folder, for a DLL
// whose own path Windows cannot name. Removed with the object.
class PlainAlias {
 public:
  PlainAlias() = default;
  PlainAlias(const PlainAlias&) = delete;
  PlainAlias& operator=(const PlainAlias&) = delete;
  ~PlainAlias() {
    if (link.empty()) return;
    unlink(link.c_str());
    rmdir(folder.c_str());
  }

  bool create(const std::string& target, std::string& error) {
    const char* given = std::getenv("TMPDIR");
    const bool usable = given != nullptr && given[0] == '/' && windowsCanName(given);
    std::string pattern = std::string(usable ? given : "/tmp") + "/linkhost-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      error = "cannot make a temporary folder " + pattern + ": " + std::strerror(errno);
      return false;
    }
    folder = pattern;
    if (symlink(target.c_str(), (folder + "/module.dll").c_str()) != 0) {
      error = "cannot make a link in " + folder + ": " + std::strerror(errno);
      rmdir(folder.c_str());
      return false;
    }
    link = folder + "/module.dll";
    return true;
  }
  const std::string& path() const { return link; }

 private:
  std::string folder;
  std::string link;
};

// One run of the helper: started for one request, ended by finish().
class HelperSession : public HostingSession {
 public:
  // The alias outlives the helper, which loads the DLL through it.
  ~HelperSession() override { end(true); }

  bool start(const std::string& dllPath, const std::string& bridgePath,
             std::string& error) {
    const std::string unusable = unusableFile(dllPath, false);
    if (!unusable.empty()) {
      error = "cannot load module " + dllPath + ": " + unusable;
      return false;
    }
    std::string helper;
    if (!findBridge(dllPath, bridgePath, helper, error)) return false;
    const std::string wine = findProgram("wine");
    if (wine.empty()) {
      error = "hosting " + dllPath +
              " needs Wine, which is not on PATH (Debian's wine and wine32 packages)";
      return false;
    }
    ProcessRequest request;
    givenPath = dllPath;
    sentPath = absolutePath(dllPath);
    if (!windowsCanName(sentPath)) {
      if (!alias.create(sentPath, error)) {
        error = "cannot load module " + dllPath +
                " under Wine, which cannot name its path: " + error;
        return false;
      }
      sentPath = alias.path();
    }
    // The helper's path is absolute, so Wine never takes it for an option.
    request.arguments = {wine, absolutePath(helper)};
    if (std::getenv("WINEDEBUG") == nullptr)
      request.environment.push_back({"WINEDEBUG", "-all"});
    if (std::getenv("WINEDLLOVERRIDES") == nullptr)
      request.environment.push_back({"WINEDLLOVERRIDES", "mscoree,mshtml="});
    useUtf8CharacterSet(request);
    request.pipeInput = true;
    request.pipeOutput = true;
    if (!process.start(request, error)) return false;
    converse(firstAnswerMilliseconds());
    return true;
  }

  std::string name() const override {
    return "the Windows helper (wine " + std::string(bridgeName) + ")";
  }
  std::string shortName() const override { return "the Windows helper"; }
  // The first `limit` bytes of what the helper wrote to standard error.
  std::string errorOutput(std::size_t limit) const { return process.errorOutput(limit); }

 private:
  PlainAlias alias;
};

}  // namespace

std::unique_ptr<BlockEngine> startWineEngine(const std::string& dllPath,
                                             const std::string& bridgePath,
                                             const ChainSettings& settings,
                                             std::string& error) {
  auto session = std::make_unique<HelperSession>();
  if (!session->start(dllPath, bridgePath, error)) return nullptr;
  return startHostedRender(std::move(session), settings, error);
}

bool describeWindowsModule(const std::string& dllPath, const std::string& bridgePath,
                           ModuleDescription& description, std::string& error) {
  HelperSession session;
  if (!session.start(dllPath, bridgePath, error)) return false;
  return describeHostedModule(session, dllPath, description, error);
}

namespace {

// How a helper that stopped in the middle of a group ended, in the words
// of the group's completes check. A group whose last reply did not come
// has crashed, whatever the helper's exit status, 0 included, unless the
// helper outlasted its time.
std::string groupEnding(const ChildEnding& ending) {
  const std::string said = bridge::moduleEndingIn(ending.description);
  if (!said.empty()) return said;
  if (ending.bySignal) return "crashed: the Windows helper " + ending.description;
  if (ending.timedOut)
    return "timed out: the Windows helper stopped answering, and " + ending.description;
  return "crashed: the Windows helper " +
         (ending.clean ? std::string("exited with status 0") : ending.description);
}

// What a group's helper wrote of its own, kept for the report: the start.
constexpr std::size_t helperOutputLimit = 4096;

// Without the lines Wine writes when it makes or updates its prefix, which
// say nothing of the DLL; whatever else Wine says (with WINEDEBUG set, or
// when it catches what the helper did not) stays.
std::string withoutPrefixNotices(const std::string& output) {
  std::string kept;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string line = output.substr(start, end - start);
    if (line.rfind("wine: created the configuration directory ", 0) != 0 &&
        line.rfind("wine: configuration in ", 0) != 0)
      kept += line;
    start = end;
  }
  return kept;
}

}  // namespace

bool canHostWindowsModule(const std::string& dllPath, const std::string& bridgePath,
                          std::string& error) {
  std::string helper;
  if (!findBridge(dllPath, bridgePath, helper, error)) return false;
  if (findProgram("wine").empty()) {
    error = "hosting " + dllPath +
            " needs Wine, which is not on PATH (Debian's wine and wine32 packages)";
    return false;
  }
  return true;
}

bool runWindowsCheckGroup(const std::string& dllPath, const std::string& bridgePath,
                          const bridge::GroupRequest& request, int groupMilliseconds,
                          const VerdictReceiver& receive, std::string& ending,
                          std::string& helperOutput, const BlockReceiver& receiveBlock) {
  const std::string loadCheck = request.group + ".load";
  helperOutput.clear();
  HelperSession session;
  std::string error;
  if (!session.start(dllPath, bridgePath, error)) {
    receive(loadCheck, bridge::verdictFail, error, {});
    return true;
  }
  // However the group ends, once the helper has ended.
  struct KeepOutput {
    HelperSession& session;
    std::string& output;
    ~KeepOutput() {
      output = withoutPrefixNotices(session.errorOutput(helperOutputLimit));
    }
  } keepOutput{session, helperOutput};
  // The reply to the request says whether the DLL loaded; a helper that
  // breaks off before it ends the group like one that breaks off later.
  PipeStream& pipe = session.pipe();
  std::uint32_t status = 0;
  std::vector<unsigned char> payload;
  if (!bridge::writeRequest(pipe, bridge::validateRequest, session.modulePathToSend(),
                            ChainSettings{}, request) ||
      !bridge::readReply(pipe, status, payload)) {
    if (pipe.last == Transfer::interrupted) {
      session.end(true);
      ending.clear();
      return false;
    }
    if (pipe.last == Transfer::complete) {
      session.end(true);
      ending =
          "crashed: the Windows helper's answers are garbled while loading the module";
      return false;
    }
    if (pipe.last == Transfer::timedOut) {
      session.end(true);
      ending = "timed out after " + secondsText(pipe.limit) + " while loading the module";
      return false;
    }
    ending = groupEnding(session.end(false)) + " while loading the module";
    return false;
  }
  if (status != bridge::statusOk) {
    std::string reason(payload.begin(), payload.end());
    const std::string& sent = session.modulePathToSend();
    for (std::size_t at = reason.find(sent); !sent.empty() && at != std::string::npos;
         at = reason.find(sent, at + dllPath.size()))
      reason.replace(at, sent.size(), dllPath);
    receive(loadCheck, bridge::verdictFail, reason, {});
    session.end(false);
    return true;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(groupMilliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pipe.limit = int(left > 1 ? left : 1);
    if (!bridge::readReply(pipe, status, payload)) {
      // Every byte came, but they are no reply: what follows is no better.
      if (pipe.last == Transfer::complete) {
        session.end(true);
        ending = "crashed: the Windows helper's answers are garbled";
        return false;
      }
      if (pipe.last == Transfer::interrupted || pipe.last == Transfer::timedOut) {
        session.end(true);
        ending = pipe.last == Transfer::interrupted
                     ? ""
                     : "timed out after " + secondsText(groupMilliseconds);
        return false;
      }
      ending = groupEnding(session.end(false));
      return false;
    }
    std::uint32_t result = 0;
    std::string name, detail;
    bridge::NamedNumbers measured;
    if (status == bridge::statusVerdict &&
        bridge::decodeVerdict(payload, result, name, detail, measured)) {
      receive(name, result, detail, measured);
      continue;
    }
    if (status == bridge::statusBlock && receiveBlock) {
      receiveBlock(payload);
      continue;
    }
    if (status == bridge::statusOk) break;
    session.end(true);
    ending = "crashed: the Windows helper's answers are garbled";
    return false;
  }
  const ChildEnding last = session.end(false);
  if (last.clean) return true;
  ending = std::string(last.timedOut ? "timed out" : "crashed") +
           ": the group ended, but the Windows helper then " + last.description;
  return false;
}
