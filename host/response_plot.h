// The picture `linkhost response --plot` draws: the DC filter's gain over a
// logarithmic frequency axis, measured and by the formula, with its -3 dB
// point marked, and below it the module's response to a DC step
// with the 1 % band it settles into. gnuplot draws it as a PNG.
#ifndef ZELM_HOST_RESPONSE_PLOT_H
#define ZELM_HOST_RESPONSE_PLOT_H

#include <string>

#include "host/pending_file.h"
#include "host/response.h"

// Draws `response` into `picture`, which the caller commits; gnuplot runs as
// for render's plot (plot.h), within `limitMilliseconds`.
bool drawResponsePlot(const std::string& plotter, const MeasuredResponse& response,
                      PendingFile& picture, int limitMilliseconds, std::string& error);

#endif
