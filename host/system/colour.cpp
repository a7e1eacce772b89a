/*
 * Turns the colour option into a choice, settles it for one descriptor, and wraps text in terminal
 * escapes.
 */
#include "host/system/colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// `choice` is left untouched when the word is unknown.
bool colourChoiceNamed(const std::string& word, ColourChoice& choice) {
  if (word == "auto")
    choice = ColourChoice::automatic;
  else if (word == "always")
    choice = ColourChoice::always;
  else if (word == "never")
    choice = ColourChoice::never;
  else
    return false;
  return true;
}

bool colourWanted(ColourChoice choice, int descriptor) {
  if (choice != ColourChoice::automatic) return choice == ColourChoice::always;
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && noColour[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return false;
  return isatty(descriptor) != 0;
}

std::string tinted(const std::string& text, Hue hue, bool colour) {
  if (!colour) return text;
  // The enumerators are the terminal's colour codes: red gives ESC[31m, the text, then ESC[0m to
  // reset.
  return "\x1b[" + std::to_string(static_cast<int>(hue)) + "m" + text + "\x1b[0m";
}
