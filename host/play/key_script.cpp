/*
 * Turns the text of a key script into times and keys, and then, once the sample rate is known,
 * into events counted in frames.
 */
#include "host/play/key_script.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

bool parseKeyScript(const std::string& text, std::vector<ScriptLine>& lines,
                    std::string& error) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t gap = line.find_first_of(" \t", first);
    const std::string time =
        line.substr(first, gap == std::string::npos ? gap : gap - first);
    const std::string fault = "line " + std::to_string(number) + ": ";
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(time.c_str(), &end);
    // strtod must use up the whole word, so 1.5x fails at the x; errno catches 1e999, and isfinite
    // catches the inf and nan that strtod accepts.
    if (*end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0) {
      error = fault + "\"" + time + "\" is no time in seconds from 0";
      return false;
    }
    std::string key = gap == std::string::npos ? "" : line.substr(gap);
    key.erase(0, std::min(key.size(), key.find_first_not_of(" \t")));
    // For an empty key find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is
    // harmless and the key is refused below.
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key == "space") key = " ";
    if (key != "m" && key != "f" && key != " " && key != "q") {
      error = fault + "the key is m, f, space or q, not \"" + key + "\"";
      return false;
    }
    lines.push_back({seconds, key[0]});
  }
  return true;
}

// At 48000 Hz a line at 1.5 seconds lands on frame 72000.
std::vector<ScriptEvent> scriptEvents(const std::vector<ScriptLine>& lines,
                                      int sampleRate) {
  std::vector<ScriptEvent> events;
  for (const ScriptLine& line : lines)
    events.push_back({std::llround(line.seconds * sampleRate), line.key});
  return events;
}
