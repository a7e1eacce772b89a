// `linkhost validate MODULE`: runs the checks of checks.h on a module, each
// group in a child process of its own, and reports every check.
#ifndef ZELM_HOST_VALIDATE_VALIDATE_H
#define ZELM_HOST_VALIDATE_VALIDATE_H

#include <string>

// The whole command; argv[1] is "validate". Returns the exit status: 0 when
// every check passed, 1 when any failed, 2 for a usage error.
int runValidate(int argc, char** argv);

std::string validateHelpText();

#endif
