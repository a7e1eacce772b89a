// Where linkhost's blocks run through the chain of links: in a child
// process, for a native module (native_engine.h), or in the Windows helper
// under Wine, for a DLL (wine_bridge.h). module_choice.h picks one.
#ifndef ZELM_HOST_HOSTING_BLOCK_ENGINE_H
#define ZELM_HOST_HOSTING_BLOCK_ENGINE_H

#include <cstdint>
#include <string>

class BlockEngine {
 public:
  virtual ~BlockEngine() = default;
  // As LinkChain::runBlock, but may fail, with a reason.
  virtual bool runBlock(const double* const* inputs, std::int32_t frames, double* before,
                        double* after, std::string& error) = 0;
  // Mute and the DC filter for the blocks from the next one on, switched
  // through the link's own switch operations before that block runs.
  virtual void setSwitches(bool mute, bool dcFilter) = 0;
  // Ends the render; false, with a reason, when the engine failed at its end.
  virtual bool finish(std::string& error) = 0;
};

#endif
