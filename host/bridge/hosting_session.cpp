#include "host/bridge/hosting_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "host/bridge/block_ring.h"
#include "host/bridge/description_codec.h"

namespace {

// The limits limitHelperAnswers sets; 0 for the defaults.
int answerLimit = 0;

// A block's answer takes the process some microseconds, a run of blocks
// some tens of them; linkhost spins that long before it sleeps on the pipe.
constexpr int answerSpinMicroseconds = 500;

// The ring's memory: a memfd, which has no name in any file system, so
// nothing of it outlives the last process that maps it, however linkhost
// or the process ends. The process opens it as /proc/PID/fd/N.
class RingMemory {
 public:
  RingMemory() = default;
  RingMemory(const RingMemory&) = delete;
  RingMemory& operator=(const RingMemory&) = delete;
  ~RingMemory() {
    if (memory != nullptr) munmap(memory, size);
    if (descriptor >= 0) close(descriptor);
  }

  bool create(const bridge::RingShape& shape, std::string& error) {
    size = std::size_t(shape.totalBytes());
    // Sealed at its size: the process may write the blocks but not cut the
    // file, which would end linkhost with SIGBUS at its next touch of it.
    descriptor = int(memfd_create("linkhost-blocks", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (descriptor < 0 || ftruncate(descriptor, off_t(size)) != 0 ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      error =
          std::string("cannot make the memory for the blocks: ") + std::strerror(errno);
      return false;
    }
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
      error =
          std::string("cannot map the memory for the blocks: ") + std::strerror(errno);
      return false;
    }
    memory = mapped;
    return true;
  }
  void* address() const { return memory; }
  std::string path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor);
  }

 private:
  int descriptor = -1;
  void* memory = nullptr;
  std::size_t size = 0;
};

// A file size limit (ulimit -f) holds for the ring's memory too: under one,
// the ring has as many slots as fit.
bridge::RingShape withinFileSizeLimit(bridge::RingShape shape) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return shape;
  while (shape.slotCount > 1 && shape.totalBytes() > limit.rlim_cur) --shape.slotCount;
  return shape;
}

// What the process's answers carry about a block, and how they go.
class HostedEngine : public BlockEngine {
 public:
  HostedEngine(std::unique_ptr<HostingSession> session, const ChainSettings& settings)
      : session(std::move(session)),
        shape(withinFileSizeLimit(bridge::ringShapeFor(settings.inputCount))),
        switches(bridge::switchWord(settings.mute, settings.dcFilter)) {}

  bool start(const ChainSettings& settings, std::string& error) {
    if (!memory.create(shape, error)) return false;
    ring.emplace(memory.address(), shape);
    bridge::RingHeader& header = ring->header();
    header.magic = bridge::ringMagic;
    header.version = bridge::protocolVersion;
    header.inputCount = shape.inputCount;
    header.slotCount = shape.slotCount;
    if (!bridge::writeRequest(session->channel(), bridge::renderRequest,
                              session->modulePathToSend(), settings, {},
                              {memory.path(), shape.slotCount})) {
      error = session->brokenOff("before the render");
      return false;
    }
    std::vector<unsigned char> payload;
    return session->readReply(payload, "before the render", error);
  }

  bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                double* after, std::string& error) override {
    const Block block{inputs, frames, before, after};
    return runBlocks(&block, 1, error);
  }

  bool runBlocks(const Block* blocks, std::size_t count, std::string& error) override {
    if (!collectAll(error)) return false;
    while (count > 0) {
      const std::size_t run = std::min<std::size_t>(count, shape.slotCount);
      if (!handOver(blocks, run, error) || !collectBlocks(error)) return false;
      blocks += run;
      count -= run;
    }
    return true;
  }

  // Two runs at most are the process's at a time, in halves of the ring.
  std::size_t blocksAtOnce() const override {
    return std::max<std::size_t>(shape.slotCount / 2, 1);
  }

  bool submitBlocks(const Block* blocks, std::size_t count, std::string& error) override {
    // A ring without room for a second run runs each at once.
    if (shape.slotCount < 2 * count) return runBlocks(blocks, count, error);
    if (pending.size() == 2 && !collectBlocks(error)) return false;
    return handOver(blocks, count, error);
  }

  bool collectBlocks(std::string& error) override {
    if (pending.empty()) return true;
    const Run run = pending.front();
    pending.erase(pending.begin());
    if (!awaitAnswers(run.end, error)) return false;
    for (std::size_t i = 0; i < run.count; ++i) {
      const std::uint32_t block = std::uint32_t(run.end - run.count + i);
      const Block& answer = run.blocks[i];
      const std::size_t samples = std::size_t(answer.frames) * LinkChain::channels;
      std::memcpy(answer.before, ring->before(block), samples * sizeof(double));
      std::memcpy(answer.after, ring->after(block), samples * sizeof(double));
    }
    return true;
  }

  void setSwitches(bool mute, bool dcFilter) override {
    switches = bridge::switchWord(mute, dcFilter);
  }

  bool finish(std::string& error) override {
    if (!collectAll(error) || !submit(nullptr, 0, error)) return false;
    std::vector<unsigned char> payload;
    return session->readReply(payload, "at the end of the render", error) &&
           session->finish(error);
  }

 private:
  // Blocks handed to the process and not yet collected: the caller's, whose
  // answers go into them, and the count of blocks handed over with them.
  struct Run {
    const Block* blocks;
    std::size_t count;
    std::uint32_t end;
  };

  // Each block is the process's as soon as it is written, so that the
  // process starts on the first while linkhost writes the rest.
  bool handOver(const Block* blocks, std::size_t count, std::string& error) {
    for (std::size_t i = 0; i < count; ++i) {
      // A block of no frames would end the render.
      if (blocks[i].frames < 1 || blocks[i].frames > LinkChain::maxFrames) {
        error =
            "a block of " + std::to_string(blocks[i].frames) + " frames is not a block";
        return false;
      }
    }
    for (std::size_t i = 0; i < count; ++i)
      if (!submit(blocks[i].inputs, blocks[i].frames, error)) return false;
    pending.push_back({blocks, count, submitted});
    return true;
  }

  bool collectAll(std::string& error) {
    while (!pending.empty())
      if (!collectBlocks(error)) return false;
    return true;
  }

  // Writes the next block into its slot and hands it to the process; a
  // block of no frames ends the render.
  bool submit(const double* const* inputs, std::int32_t frames, std::string& error) {
    const std::uint32_t block = submitted;
    bridge::SlotHeader& slot = ring->slot(block);
    slot.frames = frames;
    slot.switches = switches;
    const std::size_t samples = std::size_t(frames) * LinkChain::channels;
    for (std::uint32_t i = 0; i < shape.inputCount && frames > 0; ++i)
      std::memcpy(ring->input(block, i), inputs[i], samples * sizeof(double));
    ++submitted;
    bridge::RingHeader& header = ring->header();
    const auto ringProcess = [&] {
      return session->channel().writeAll(&bridge::doorbell, 1);
    };
    if (!bridge::countAndWake(header.submitted, submitted, header.processWaiting,
                              ringProcess)) {
      error = session->brokenOff(atBlock());
      return false;
    }
    return true;
  }

  // Waits until the process has answered the blocks before `end`. The
  // limit on an answer holds for each block: the process rings whenever it
  // has answered one while linkhost sleeps.
  bool awaitAnswers(std::uint32_t end, std::string& error) {
    bridge::RingHeader& header = ring->header();
    // Counted with wrap-around: the process may be further on already.
    // Sequentially consistent, as the waiting flag it is read after: the
    // flag and the count must not be seen out of order by either side.
    const auto allAnswered = [&] {
      return std::int32_t(header.completed.load(std::memory_order_seq_cst) - end) >= 0;
    };
    if (!bridge::spinUntil(allAnswered, answerSpinMicroseconds)) {
      for (;;) {
        header.hostWaiting.store(1, std::memory_order_seq_cst);
        if (allAnswered()) {
          // The process took the flag first: its doorbell is on the way.
          if (header.hostWaiting.exchange(0, std::memory_order_seq_cst) == 0 &&
              !readDoorbell(error))
            return false;
          break;
        }
        if (!readDoorbell(error)) return false;
        if (allAnswered()) break;
      }
    }
    return true;
  }

  bool readDoorbell(std::string& error) {
    unsigned char byte = 0;
    if (!session->channel().readAll(&byte, 1) || byte != bridge::doorbell) {
      error = session->brokenOff(atBlock());
      return false;
    }
    return true;
  }

  // The block the process was at: the first it had not answered.
  std::string atBlock() const {
    const std::uint32_t completed = ring->header().completed.load();
    return "at block " + std::to_string(std::uint64_t{completed} + 1);
  }

  std::unique_ptr<HostingSession> session;
  bridge::RingShape shape;
  RingMemory memory;
  std::optional<bridge::BlockRing> ring;
  std::uint32_t switches = 0;   // sent with every block
  std::uint32_t submitted = 0;  // blocks handed to the process, all told
  std::vector<Run> pending;     // oldest first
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
