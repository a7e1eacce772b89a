#include "host/validate/group_service_win32.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/bridge/bridge_service.h"
#include "host/validate/checks.h"
#include "host/validate/import_hooks_win32.h"
#include "host/validate/long_runs.h"

namespace {

void (*complain)(const std::string& message) = nullptr;

// Each verdict a reply of its own, sent as it comes. A verdict that cannot
// be sent means linkhost is gone or has given up: nothing is left to do.
class BridgeSink : public CheckSink {
 public:
  explicit BridgeSink(bridge::Stream& stream) : stream(stream) {}
  void record(const std::string& name, CheckResult result, const std::string& detail,
              const Measurements& measurements) override {
    const std::uint32_t code = result == CheckResult::pass   ? bridge::verdictPass
                               : result == CheckResult::fail ? bridge::verdictFail
                                                             : bridge::verdictSkip;
    if (!bridge::writeReply(stream, bridge::statusVerdict,
                            bridge::encodeVerdict(code, name, detail, measurements))) {
      complain("a verdict could not be sent: " + stream.whyFailed(false));
      TerminateProcess(GetCurrentProcess(), bridge::exitProtocolError);
    }
  }

 private:
  bridge::Stream& stream;
};

// The seed's sequences that a compare request names, each output block and
// each sequence's end sent as a block reply as it comes.
void playSequencesForComparison(link_abi::LinkHandlerFactory factory,
                                const bridge::GroupRequest& request,
                                bridge::Stream& stream) {
  unsigned long long first = 0, count = 0;
  if (std::sscanf(request.sequence.c_str(), "%llu %llu", &first, &count) != 2) return;
  const auto send = [&](const bridge::PlayedBlock& block, const double* samples) {
    if (!bridge::writeReply(stream, bridge::statusBlock,
                            bridge::encodeBlock(block, samples))) {
      // linkhost has what it wants, or is gone.
      complain("a block could not be sent: " + stream.whyFailed(false));
      TerminateProcess(GetCurrentProcess(), bridge::exitProtocolError);
    }
  };
  PlayOptions options = sequencePlayOptions();
  bridge::PlayedBlock played;
  options.output = [&](const OutputBlock& block) {
    played.step = block.step;
    played.link = block.link;
    played.count = block.count;
    played.operation = block.operation;
    send(played, block.samples);
  };
  for (played.sequence = first; played.sequence < first + count; ++played.sequence) {
    const std::vector<std::uint8_t> bytes = sequenceBytes(request.seed, played.sequence);
    const PlayResult result =
        playOperations(factory, bytes.data(), bytes.size(), options);
    played.step = result.steps;
    played.link = 0;
    played.count = bridge::sequenceEnd;
    played.operation = "end of sequence";
    send(played, nullptr);
  }
}

// A module that ends the process in the middle of a group has crashed it,
// whatever status it gives: the group's last reply never comes.
void reportModuleEnding(const std::string& how) {
  complain("the module ended the process with " + how);
  TerminateProcess(GetCurrentProcess(), bridge::exitModuleCrashed);
}

}  // namespace

int serveGroupRequest(link_abi::LinkHandlerFactory factory, const std::string& modulePath,
                      const bridge::GroupRequest& request, bridge::Stream& stream,
                      void (*complainAs)(const std::string& message)) {
  complain = complainAs;
  const CheckGroup* group = nullptr;
  for (const CheckGroup& candidate : checkGroups())
    if (request.group == candidate.name) group = &candidate;
  const bool replay = request.group == bridge::replaySequenceGroup;
  const bool compare = request.group == bridge::compareSequencesGroup;
  // A group that loads the module is given its factory; one that reads
  // only the file (binary) is given none.
  if (!replay && !compare &&
      (group == nullptr || group->loadsModule != (factory != nullptr))) {
    bridge::failRequest(stream, "the Windows helper has no group of checks \"" +
                                    request.group + "\" to run on a module");
    return bridge::exitRequestFailed;
  }
  // Before the factory runs, so that what the module does from its first
  // call on is guarded. A slot left unpatched is no fault of the module's:
  // its boxes may then fail to come, and its ending is still a crash, as
  // the final reply never comes; the group's output says which.
  reportProcessEndingWith(&reportModuleEnding);
  const std::string unguarded = guardLoadedModules();
  if (!unguarded.empty())
    complain("not every import of the module is guarded: " + unguarded);
  if (!bridge::writeReply(stream, bridge::statusOk, {})) return bridge::exitProtocolError;
  CheckSettings settings;
  settings.strictness = request.strictness;
  settings.seed = request.seed;
  settings.durationMilliseconds = int(request.durationMilliseconds);
  settings.modulePath = modulePath;
  BridgeSink sink(stream);
  if (compare)
    playSequencesForComparison(factory, request, stream);
  else if (replay)
    replayOneSequence(
        factory,
        std::vector<std::uint8_t>(request.sequence.begin(), request.sequence.end()),
        sink);
  else
    group->run(factory, settings, sink);
  // The final reply only once the group has run to its end.
  return bridge::writeReply(stream, bridge::statusOk, {}) ? bridge::exitAnswered
                                                          : bridge::exitProtocolError;
}
