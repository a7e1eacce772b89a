// What subprocess.h declares that both systems share: the wording of a
// limit, which the Windows runner of the checks gives its timeouts in too.
#include <cstdio>

#include "host/system/subprocess.h"

std::string secondsText(int limitMilliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", limitMilliseconds / 1000.0);
  return text;
}
