// Where linkhost's blocks run through the chain of links: in a child
// process, for a native module (native_engine.h), or in the Windows helper
// under Wine, for a DLL (wine_bridge.h). module_choice.h picks one.
#ifndef ZELM_HOST_HOSTING_BLOCK_ENGINE_H
#define ZELM_HOST_HOSTING_BLOCK_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>

class BlockEngine {
 public:
  // One block of a run of them, as runBlock takes it.
  struct Block {
    const double* const* inputs = nullptr;
    std::int32_t frames = 0;
    double* before = nullptr;
    double* after = nullptr;
  };

  virtual ~BlockEngine() = default;
  // As LinkChain::runBlock, but may fail, with a reason.
  virtual bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                        double* after, std::string& error) = 0;
  // As runBlock for each of `count` blocks in turn, under the same switches;
  // an engine in another process hands them over together, and has every
  // answer once it returns. A host that knows its input ahead (a render)
  // runs up to blocksAtOnce() blocks so.
  virtual bool runBlocks(const Block* blocks, std::size_t count, std::string& error) {
    for (std::size_t i = 0; i < count; ++i)
      if (!runBlock(blocks[i].inputs, blocks[i].frames, blocks[i].before, blocks[i].after,
                    error))
        return false;
    return true;
  }
  virtual std::size_t blocksAtOnce() const { return 1; }
  // For a host that knows its input ahead and has more to do than wait:
  // hands up to blocksAtOnce() blocks over, as runBlocks does, but may
  // return before their answers. collectBlocks waits for the oldest run
  // handed over and not yet collected, whose blocks then hold their answers;
  // until then the blocks and their buffers stay as they are. Two runs at
  // most are out at a time: submitting a third collects the oldest first.
  // An engine in this process runs them at once.
  virtual bool submitBlocks(const Block* blocks, std::size_t count, std::string& error) {
    return runBlocks(blocks, count, error);
  }
  virtual bool collectBlocks(std::string& error) {
    static_cast<void>(error);
    return true;
  }
  // Mute and the DC filter for the blocks from the next one on, switched
  // through the link's own switch operations before that block runs.
  virtual void setSwitches(bool mute, bool dcFilter) = 0;
  // Ends the render; false, with a reason, when the engine failed at its end.
  virtual bool finish(std::string& error) = 0;
};

#endif
