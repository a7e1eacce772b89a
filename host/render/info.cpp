#include "host/render/info.h"

#include <unistd.h>

#include "host/bridge/hosting_session.h"
#include "host/bridge/module_choice.h"
#include "host/render/description_output.h"
#include "host/system/command_status.h"
#include "host/system/interruption.h"
#include "host/system/standard_streams.h"

int runInfo(const InfoOptions& options) {
  limitHelperAnswers(options.timeoutMilliseconds);
  holdClosedStandardStreams();
  const ModuleChoice module = chooseModule(options.module, options.bridge);
  ModuleDescription description;
  std::string error;
  const bool described = describeModule(module, description, error);
  if (endingSignal() != 0) return interruptedBySignal("nothing was shown");
  if (!described) return commandFailed(error);
  const bool colour = colourWanted(options.colour, STDOUT_FILENO);
  return reportOnStandardOutput(
      printedText([&](FILE* out) {
        if (options.json)
          printDescriptionJson(description, module.path, module.windows, out);
        else
          printDescription(description, module.path, module.windows, colour, out);
      }),
      "");
}
