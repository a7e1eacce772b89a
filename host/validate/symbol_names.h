// A function's name as a person reads it, from the name a symbol table
// holds it under.
#ifndef ZELM_HOST_VALIDATE_SYMBOL_NAMES_H
#define ZELM_HOST_VALIDATE_SYMBOL_NAMES_H

#include <string>

// "ns::function" for "_ZN2ns8functionEv": demangled, without its parameters
// or the compiler's clone suffix; a name that is not mangled as it is.
std::string readableName(const std::string& mangled);

#endif
