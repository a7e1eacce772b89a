/*
 * Turns a measured response into one gnuplot script and has runPlotter run it into the caller's
 * picture. The script carries its data inline as the datablocks $gain, $step and, where the cutoff
 * can be shown, $cut, which are defined before the plot commands that read them. Two panels
 * follow, gain over a logarithmic frequency axis and then the step response over time. The arrow,
 * label and logarithmic axis of the first are undone before the second, because gnuplot keeps
 * settings from one plot to the next.
 */
#include "host/render/response_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/render/filter_response.h"
#include "host/render/plot.h"

namespace {

// The step panel shows four times as long as the formula takes to settle,
// and longer if the module takes longer.
constexpr int stepWindowsShown = 4;

std::string gnuplotScript(const MeasuredResponse& response) {
  // Shared by the snprintf calls below, each result being appended before the next overwrites it.
  // A piece longer than 255 characters would be cut short.
  char line[256];
  std::string script = "$gain << EOD\n";
  for (const ResponsePoint& point : response.points) {
    std::snprintf(line, sizeof line, "%.7g %.7g %.7g\n", point.hz, point.db,
                  point.formulaDb);
    script += line;
  }
  script += "EOD\n$step << EOD\n";
  // If the formula settles after 1000 samples and the module after 3000, 4000 and 4500 compete and
  // 4500 samples are shown, unless fewer were rendered.
  std::size_t shown = std::size_t(stepWindowsShown * response.formulaSettleSamples);
  if (response.settleSamples > 0)
    shown = std::max(shown, std::size_t(response.settleSamples) * 3 / 2);
  shown = std::min(shown, response.step.size());
  const double msPerSample = 1000.0 / response.rate;
  for (std::size_t n = 0; n < shown; ++n) {
    std::snprintf(line, sizeof line, "%.7g %.7g\n", double(n) * msPerSample,
                  response.step[n]);
    script += line;
  }
  script += "EOD\n";
  const double cutoffDb = 20 * std::log10(cutoffGain);
  // Below 10 Hz (at rates under about 7 kHz) it lies left of the axis.
  const bool hasCutoff = response.cutoffHz >= lowestPlottedHz;
  // A NaN cutoff compares false, so it counts as absent too. The block, the label and the plotted
  // point must hang on the same flag, since gnuplot cannot plot a datablock that was not defined.
  if (hasCutoff) {
    std::snprintf(line, sizeof line, "$cut << EOD\n%.7g %.7g\nEOD\n", response.cutoffHz,
                  cutoffDb);
    script += line;
  }
  const double highestHz = response.rate / 2.0;
  script +=
      "set terminal pngcairo size 1000,800 noenhanced font 'sans,11'\n"
      "set multiplot layout 2,1\n"
      "set grid\n"
      "set key inside right bottom box opaque\n";
  std::snprintf(line, sizeof line, "set title 'Gain of the DC filter at %d Hz'\n",
                response.rate);
  script += line;
  script += "set logscale x\nset xlabel 'frequency (Hz)'\nset ylabel 'gain (dB)'\n";
  std::snprintf(line, sizeof line, "set xrange [%.7g:%.7g]\nset yrange [*:3]\n",
                lowestPlottedHz, highestHz);
  script += line;
  std::snprintf(line, sizeof line,
                "set arrow 1 from %.7g,%.7g to %.7g,%.7g nohead dashtype 2 "
                "linecolor rgb '#808080'\n",
                lowestPlottedHz, cutoffDb, highestHz, cutoffDb);
  script += line;
  if (hasCutoff) {
    std::snprintf(line, sizeof line,
                  "set label 1 '-3 dB at %.1f Hz' at %.7g,%.7g offset 1,-1.2\n",
                  response.cutoffHz, response.cutoffHz, cutoffDb);
    script += line;
  }
  script +=
      "plot $gain using 1:2 with lines linewidth 3 linecolor rgb '#4080D0' "
      "title 'measured through the module', \\\n"
      "  $gain using 1:3 with lines linewidth 1 dashtype 2 linecolor rgb '#000000' "
      "title 'formula'";
  // The comma continues the plot command above. A second plot command would take the next place in
  // the multiplot layout instead of drawing into this panel.
  if (hasCutoff)
    script +=
        ", \\\n  $cut using 1:2 with points pointtype 7 pointsize 1.5 "
        "linecolor rgb '#E07050' title '-3 dB point'";
  script += "\nunset logscale x\nunset arrow\nunset label\n";

  const double shownMs = double(shown) * msPerSample;
  script +=
      "set title 'Output for a DC step of 1 from time 0'\n"
      "set key inside right top box opaque\n"
      "set xlabel 'time (ms)'\nset ylabel 'sample value'\n";
  std::snprintf(line, sizeof line, "set xrange [0:%.7g]\nset yrange [-0.1:1.1]\n",
                shownMs);
  script += line;
  // Unnumbered arrows get the next free number from gnuplot, so the second edge of the band does
  // not replace the first.
  for (int sign : {1, -1}) {
    std::snprintf(line, sizeof line,
                  "set arrow from 0,%.7g to %.7g,%.7g nohead dashtype 2 "
                  "linecolor rgb '#808080'\n",
                  sign * settleFraction, shownMs, sign * settleFraction);
    script += line;
  }
  // 0 is a real result, marked at time 0; only -1 leaves the line out. The `graph` coordinates
  // make it span the panel's height whatever the y range.
  if (response.settleSamples >= 0) {
    const double settleMs = response.settleSamples * msPerSample;
    std::snprintf(line, sizeof line,
                  "set arrow from %.7g,graph 0 to %.7g,graph 1 nohead linecolor rgb "
                  "'#E07050'\n"
                  "set label 1 'within 1 %% after %.2f ms' at %.7g,0.5 offset 1,0\n",
                  settleMs, settleMs, settleMs, settleMs);
    script += line;
  }
  script +=
      "plot $step using 1:2 with lines linewidth 2 linecolor rgb '#4080D0' "
      "title 'measured through the module'\n"
      "unset multiplot\n";
  return script;
}

}  // namespace

bool drawResponsePlot(const std::string& plotter, const MeasuredResponse& response,
                      PendingFile& picture, int limitMilliseconds, std::string& error) {
  return runPlotter(plotter, gnuplotScript(response), picture, limitMilliseconds, error);
}
