// Whether linkhost colours what it prints. Coloured: validate's verdicts
// (pass green, fail red, skip yellow) and its summary line, info's bitmaps
// and colour swatch, and render's clipping. Error lines and JSON never are.
#ifndef ZELM_HOST_SYSTEM_COLOUR_H
#define ZELM_HOST_SYSTEM_COLOUR_H

#include <string>

enum class ColourChoice { automatic, always, never };

// False for a word other than auto, always and never.
bool colourChoiceNamed(const std::string& word, ColourChoice& choice);

// `always` colours and `never` does not, whatever the environment says. `auto`
// colours only a terminal whose TERM is set and not "dumb", and only while
// NO_COLOR is unset or empty.
bool colourWanted(ColourChoice choice, int descriptor);

enum class Hue { green = 32, red = 31, yellow = 33 };
// `text` in `hue` when `colour`, else as it is.
std::string tinted(const std::string& text, Hue hue, bool colour);

#endif
