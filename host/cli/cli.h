// linkhost's command line: its commands, their options and the help texts.
// Each command's options are the options of the layer that runs it.
#ifndef ZELM_HOST_CLI_CLI_H
#define ZELM_HOST_CLI_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/render/info.h"
#include "host/render/render.h"
#include "host/render/response.h"
#include "host/validate/validate.h"

struct Command {
  enum class Kind { help, version, info, render } kind = Kind::help;
  InfoOptions info;
  RenderOptions render;
};

// False, with a one-line reason, for a command line that asks for nothing
// linkhost does.
bool parseCommandLine(int argc, char** argv, Command& command, std::string& error);

std::string helpText();

// `linkhost response ...` and `linkhost validate ...`, argv[1] being the
// command: false, with a one-line reason, for a usage error; `help` is set
// when the command line asks for the command's help.
bool parseResponseCommandLine(int argc, char** argv, ResponseOptions& options, bool& help,
                              std::string& error);
bool parseValidateCommandLine(int argc, char** argv, ValidateOptions& options, bool& help,
                              std::string& error);
std::string validateHelpText();
// "linkhost VERSION", a line.
std::string versionText();

#endif
