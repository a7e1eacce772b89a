// linkhost's command line: its commands, their options and the help texts.
// Each command's options are the options of the layer that runs it; every
// command takes -q, --json, --json-file and --color the same way.
#ifndef ZELM_HOST_CLI_CLI_H
#define ZELM_HOST_CLI_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/cli/command_arguments.h"
#include "host/render/info.h"
#include "host/render/render.h"
#include "host/render/response.h"
#include "host/validate/validate.h"
#if ZELM_LINKHOST_PLAYS
#include "host/play/play.h"
#endif

struct Command {
  enum class Kind {
    help,
    version,
    info,
    render,
    response,
    validate,
    play
  } kind = Kind::help;
  std::string helpTopic;  // the command whose help is asked for; empty: linkhost's
  InfoOptions info;
  RenderOptions render;
  ResponseOptions response;
  ValidateOptions validate;
#if ZELM_LINKHOST_PLAYS
  LivePlayOptions play;
#endif
};

// False, with a one-line reason naming the option and what it takes, for a
// command line that asks for nothing linkhost does.
bool parseCommandLine(int argc, char** argv, Command& command, std::string& error);

// The help of `command` (info, render, response, validate); linkhost's own,
// the overview, for an empty one.
std::string helpText(const std::string& command);
// "linkhost VERSION", a line.
std::string versionText();

// The command line of `linkhost response`, argv[1] being the command, and
// its help text (validate's and info's are command_arguments.h's).
bool parseResponseOptions(int argc, char** argv, ResponseOptions& options,
                          std::string& error);
std::string responseHelpText();
// `linkhost play`: in a linkhost built without JACK, the command line is
// refused with the line that says so.
bool parsePlayOptions(int argc, char** argv, Command& command, std::string& error);
std::string playHelpText();

// What --plot takes: FILE.png (in either case), or a name of standard output.
bool checkPlotName(const std::string& path, std::string& error);

#endif
