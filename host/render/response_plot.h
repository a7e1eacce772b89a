// The picture `linkhost response --plot` draws: the DC filter's gain over a
// logarithmic frequency axis, measured and by the formula, with its -3 dB
// point marked, and below it the module's response to a DC step
// with the 1 % band it settles into. gnuplot draws it as a PNG.
#ifndef ZELM_HOST_RENDER_RESPONSE_PLOT_H
#define ZELM_HOST_RENDER_RESPONSE_PLOT_H

#include <string>

#include "host/render/response.h"
#include "host/system/pending_file.h"

// Draws `response` into `picture`, which the caller commits; gnuplot runs as
// for render's plot (plot.h), within `limitMilliseconds`.
bool drawResponsePlot(const std::string& plotter, const MeasuredResponse& response,
                      PendingFile& picture, int limitMilliseconds, std::string& error);

#endif
