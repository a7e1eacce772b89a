#include "host/bridge/hosting_session.h"

#include <unistd.h>

#include <cstring>

#include "host/bridge/description_codec.h"

namespace {

// The limits limitHelperAnswers sets; 0 for the defaults.
int answerLimit = 0;

// A block's answer takes the process some microseconds; linkhost waits that
// long awake (see awaitWithoutSleeping), and so does the process for the
// next block.
constexpr int answerWaitMicroseconds = 50;

// What the process's answers carry about a block, and how they go.
class HostedEngine : public BlockEngine {
 public:
  HostedEngine(std::unique_ptr<HostingSession> session, const ChainSettings& settings)
      : session(std::move(session)),
        inputCount(settings.inputCount),
        switches(bridge::switchWord(settings.mute, settings.dcFilter)) {}

  bool start(const ChainSettings& settings, std::string& error) {
    if (!bridge::writeRequest(session->channel(), bridge::renderRequest,
                              session->modulePathToSend(), settings)) {
      error = session->brokenOff("before the render");
      return false;
    }
    std::vector<unsigned char> payload;
    return session->readReply(payload, "before the render", error);
  }

  bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after, std::string& error) override {
    const std::size_t samples = std::size_t(frames) * LinkChain::channels;
    constexpr std::size_t head = sizeof frames + sizeof switches;
    message.resize(head + std::size_t(inputCount) * samples * sizeof(double));
    std::memcpy(message.data(), &frames, sizeof frames);
    std::memcpy(message.data() + sizeof frames, &switches, sizeof switches);
    for (std::int32_t i = 0; i < inputCount; ++i)
      std::memcpy(message.data() + head + std::size_t(i) * samples * sizeof(double),
                  inputs[i], samples * sizeof(double));
    ++blocks;
    // Both answers of the block, the sum before the link's treatment and the
    // output, come in one read.
    answer.resize(2 * samples);
    if (!session->channel().writeAll(message.data(), message.size())) {
      error = session->brokenOff("at block " + std::to_string(blocks));
      return false;
    }
    session->pipe().answerComesSoon(answerWaitMicroseconds);
    if (!session->channel().readAll(answer.data(), answer.size() * sizeof(double))) {
      error = session->brokenOff("at block " + std::to_string(blocks));
      return false;
    }
    std::memcpy(before, answer.data(), samples * sizeof(double));
    std::memcpy(after, answer.data() + samples, samples * sizeof(double));
    return true;
  }

  void setSwitches(bool mute, bool dcFilter) override {
    switches = bridge::switchWord(mute, dcFilter);
  }

  bool finish(std::string& error) override {
    const std::int32_t end = 0;
    if (!session->channel().writeAll(&end, sizeof end)) {
      error = session->brokenOff("at the end of the render");
      return false;
    }
    std::vector<unsigned char> payload;
    return session->readReply(payload, "at the end of the render", error) &&
           session->finish(error);
  }

 private:
  std::unique_ptr<HostingSession> session;
  std::int32_t inputCount = 0;
  std::uint32_t switches = 0;  // sent with every block
  std::int64_t blocks = 0;
  std::vector<unsigned char> message;
  std::vector<double> answer;
};

std::size_t moved(ssize_t count) { return count > 0 ? std::size_t(count) : 0; }

}  // namespace

bool PipeStream::readAll(void* data, std::size_t size) {
  const std::size_t done = moved(read(fromProcess, data, size));
  last = done == size ? Transfer::complete
                      : readWithin(fromProcess, static_cast<char*>(data) + done,
                                   size - done, limit);
  return last == Transfer::complete;
}

bool PipeStream::writeAll(const void* data, std::size_t size) {
  const std::size_t done = moved(write(toProcess, data, size));
  last = done == size ? Transfer::complete
                      : writeWithin(toProcess, static_cast<const char*>(data) + done,
                                    size - done, limit);
  return last == Transfer::complete;
}

void limitHelperAnswers(int milliseconds) { answerLimit = milliseconds; }

int firstAnswerMilliseconds() {
  return answerLimit > 0 ? answerLimit : defaultHelperStartMilliseconds;
}

int laterAnswerMilliseconds() {
  return answerLimit > 0 ? answerLimit : defaultAnswerMilliseconds;
}

void HostingSession::converse(int firstLimitMilliseconds) {
  stream = std::make_unique<PipeStream>(process.output(), process.input());
  stream->limit = firstLimitMilliseconds;
}

ChildEnding HostingSession::end(bool killFirst) {
  if (killFirst) process.kill();
  return process.finish(killFirst ? noTimeLimit : laterAnswerMilliseconds());
}

std::string HostingSession::brokenOff(const std::string& when) {
  if (stream->last == Transfer::interrupted) {
    process.kill();
    process.finish(noTimeLimit);
    return "interrupted " + when;
  }
  const std::string where = place(when);
  if (stream->last == Transfer::timedOut) {
    // No limit would have been long enough for a stopped process.
    const int stopped = process.stopSignal();
    process.kill();
    process.finish(noTimeLimit);
    if (stopped != 0)
      return name() + " did not answer within " + secondsText(stream->limit) + " " +
             where + ": it had been stopped with SIG" + sigabbrev_np(stopped) +
             ", and was killed";
    return name() + " did not answer within " + secondsText(stream->limit) + " " + where +
           " and was killed (--timeout SECONDS allows longer)";
  }
  // What came was whole, but no answer of this protocol: something else
  // wrote into the pipe.
  if (stream->last == Transfer::complete) {
    process.kill();
    process.finish(noTimeLimit);
    return name() + " garbled its answers " + when +
           ": what came is not an answer of the bridge protocol (the module may have "
           "written into its pipe); it was killed";
  }
  const ChildEnding ending = process.finish(laterAnswerMilliseconds());
  if (ending.timedOut)
    return name() + " stopped answering " + where + " and did not exit within " +
           secondsText(laterAnswerMilliseconds()) +
           "; it was killed (--timeout SECONDS allows longer)";
  return endedEarly(ending, when);
}

std::string HostingSession::endedEarly(const ChildEnding& ending,
                                       const std::string& when) const {
  if (ending.bySignal) return name() + " crashed " + when + ": it " + ending.description;
  return name() + " failed " + when + ": " +
         (ending.clean ? std::string("it stopped answering") : ending.description);
}

std::string HostingSession::endedBadly(const ChildEnding& ending) const {
  if (ending.bySignal) return name() + " crashed at its end: it " + ending.description;
  if (ending.timedOut)
    return name() + " " + ending.description + " after its last answer; it was killed";
  return name() + " " + ending.description;
}

bool HostingSession::readReply(std::vector<unsigned char>& payload,
                               const std::string& when, std::string& error) {
  std::uint32_t status = 0;
  if (!bridge::readReply(*stream, status, payload)) {
    error = brokenOff(when);
    return false;
  }
  // The process has started: later answers need no time for Wine.
  stream->limit = laterAnswerMilliseconds();
  if (status != bridge::statusOk) {
    // The process's reason names the module as it was handed over.
    error.assign(payload.begin(), payload.end());
    for (std::size_t at = error.find(sentPath);
         !sentPath.empty() && sentPath != givenPath && at != std::string::npos;
         at = error.find(sentPath, at + givenPath.size()))
      error.replace(at, sentPath.size(), givenPath);
    process.finish(laterAnswerMilliseconds());
    return false;
  }
  return true;
}

bool HostingSession::finish(std::string& error) {
  const ChildEnding ending = process.finish(laterAnswerMilliseconds());
  if (ending.clean) return true;
  error = endedBadly(ending);
  return false;
}

std::unique_ptr<BlockEngine> startHostedRender(std::unique_ptr<HostingSession> session,
                                               const ChainSettings& settings,
                                               std::string& error) {
  auto engine = std::make_unique<HostedEngine>(std::move(session), settings);
  if (!engine->start(settings, error)) return nullptr;
  return engine;
}

bool describeHostedModule(HostingSession& session, const std::string& path,
                          ModuleDescription& description, std::string& error) {
  if (!bridge::writeRequest(session.channel(), bridge::describeRequest,
                            session.modulePathToSend(), ChainSettings{})) {
    error = session.brokenOff("before describing the module");
    return false;
  }
  std::vector<unsigned char> payload;
  if (!session.readReply(payload, "while describing the module", error)) return false;
  ByteReader reader(payload.data(), payload.size());
  if (!decodeDescription(reader, description)) {
    error = session.shortName() + "'s description of " + path + " is garbled";
    std::string ending;
    session.finish(ending);
    return false;
  }
  return session.finish(error);
}
