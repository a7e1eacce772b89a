// A function's name in a hazard's place: demangled, without parameters or
// the compiler's clone suffixes, and a C name as it is.
#include "host/validate/symbol_names.h"

#include <gtest/gtest.h>

TEST(SymbolNames, AreDemangledWithoutParameters) {
  struct Case {
    const char* mangled;
    const char* readable;
  };
  for (const Case& name : {
           Case{"_ZN12_GLOBAL__N_17processEPN8link_abi9AudioLinkE",
                "(anonymous namespace)::process"},
           Case{"_ZNK3Foo3getEv", "Foo::get"},
           Case{"_ZN3FooclEi", "Foo::operator()"},
           Case{"_ZN12_GLOBAL__N_15noiseEPKc.part.0", "(anonymous namespace)::noise"},
           Case{"_Znwm", "operator new"},
           Case{"malloc", "malloc"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(name.mangled);
    EXPECT_EQ(readableName(name.mangled), name.readable);
  }
}
