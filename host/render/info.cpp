/*
 * Describes a module and delivers the result as JSON or text on standard output, with a JSON copy
 * in a file if one is named. The file is created before the module is described, so that a failure
 * to create it ends the command early, and it is written before anything is reported on standard
 * output.
 */
#include "host/render/info.h"

#include <unistd.h>

#include "host/bridge/description_output.h"
#include "host/bridge/hosting_session.h"
#include "host/bridge/module_choice.h"
#include "host/system/command_status.h"
#include "host/system/exit_status.h"
#include "host/system/interruption.h"
#include "host/system/report_file.h"
#include "host/system/standard_streams.h"

int runInfo(const InfoOptions& options) {
  limitHelperAnswers(options.timeoutMilliseconds);
  holdClosedStandardStreams();
  std::string error;
  ReportFile jsonFile;
  if (!jsonFile.create(options.jsonFile, error)) return commandFailed(error);
  const ModuleChoice module = chooseModule(options.module, options.bridge);
  ModuleDescription description;
  const bool described = describeModule(module, description, error);
  // Tested before `described`: a signal may be what made the description fail, and then its status
  // is the one to return.
  if (endingSignal() != 0) return interruptedBySignal("nothing was shown");
  if (!described) return commandFailed(error);
  const std::optional<VersionResource> resource =
      module.windows ? readVersionResource(module.path) : std::nullopt;
  const std::string json =
      descriptionJson(description, resource, module.path, module.windows);
  if (!jsonFile.write(json, error)) return commandFailed(error);
  // Comes before the test of `quiet`, which therefore silences the text but not the JSON.
  if (options.json) return reportOnStandardOutput(json, jsonFile.target());
  if (options.quiet) return exitOk;
  const bool colour = colourWanted(options.colour, STDOUT_FILENO);
  return reportOnStandardOutput(
      descriptionText(description, resource, module.path, module.windows, colour),
      jsonFile.target());
}
