// The command lines that linkhost and linkhost.exe share: `validate` and
// `info`, argv[1] being the command, read the same way on both systems.
#ifndef ZELM_HOST_CLI_COMMAND_ARGUMENTS_H
#define ZELM_HOST_CLI_COMMAND_ARGUMENTS_H

#include <string>

#include "host/render/info.h"
#include "host/validate/validate.h"

// False, with a one-line reason naming the option and what it takes.
bool parseValidateOptions(int argc, char** argv, ValidateOptions& options,
                          std::string& error);
bool parseInfoOptions(int argc, char** argv, InfoOptions& options, std::string& error);
std::string validateHelpText();

#endif
