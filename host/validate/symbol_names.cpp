#include "host/validate/symbol_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

std::string readableName(const std::string& mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return mangled;
  std::string name = demangled;
  std::free(demangled);
  // The compiler's copies of a function ("[clone .part.0]") are the function.
  for (std::size_t clone;
       (clone = name.rfind(" [clone ")) != std::string::npos && name.back() == ']';)
    name.erase(clone);
  // The parameter list is the last bracketed part, unless what follows it
  // is a qualifier of a member function.
  std::size_t end = name.size();
  for (const char* qualifier : {" const", " volatile", " &&", " &"}) {
    const std::size_t length = std::strlen(qualifier);
    if (end >= length && name.compare(end - length, length, qualifier) == 0)
      end -= length;
  }
  if (end > 0 && name[end - 1] == ')') {
    int depth = 0;
    for (std::size_t i = end; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        // "(anonymous namespace)" stays.
        if (i > 0) name.erase(i);
        break;
      }
    }
  }
  return name;
}
