// `linkhost response` as a user runs it: the DC filter's response measured
// through the module against H(z) = (1 - z^-1) / (1 - a z^-1) worked out here,
// its text, JSON and plot, and render's summary naming the cut.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/hosting/reference_filter.h"
#include "tests/linkhost/run_program.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// Puts z = e^(j 2 pi hz / rate), a point on the unit circle, into H and returns the magnitude in
// dB. At 0 Hz the numerator is 0 and the result minus infinity, so callers stay above it.
double formulaDb(double hz, int rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * pi * hz / rate);  // z^-1
  return 20 * std::log10(std::abs((1.0 - z1) / (1.0 - referenceCoefficient * z1)));
}

// Where the formula's gain crosses half the power, by bisection.
double formulaCutoffHz(int rate) {
  // Half the power is -3.0103 dB; a round -3 would move the crossing at 44100 Hz by about 0.15 Hz,
  // more than the tests tolerate.
  const double halfPowerDb = 10 * std::log10(0.5);
  // The gain rises with frequency, so the crossing has to lie between these two: low stays below
  // half power, high at or above it. At 44100 Hz the first middle is 5513 Hz, where the gain is
  // above half power, so high moves down to it.
  double low = 1;
  double high = rate / 4.0;
  for (int i = 0; i < 100; ++i) {
    const double middle = (low + high) / 2;
    (formulaDb(middle, rate) < halfPowerDb ? low : high) = middle;
  }
  return low;
}

class Response : public InWorkDirectory {
 protected:
  ProgramResult linkhost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    return runProgram(arguments, directory);
  }

  // The --json report, parsed; null when the run failed or printed no JSON.
  nlohmann::json measured(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"response", "--json"});
    const ProgramResult result = linkhost(arguments);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // With exceptions off, text that does not parse gives a discarded value instead of a throw;
    // callers check is_object() before they index the report.
    return nlohmann::json::parse(result.out, nullptr, false);
  }
};

TEST_F(Response, MeasuredGainFollowsTheFormulaAtEachRate) {
  struct Case {
    int rate;
    double expectedCutoffHz;  // to the tenth, as a user reads it
  };
  // The coefficient is the same at each rate, so the cutoff scales with the rate: 61.5 Hz at 44100
  // Hz becomes 61.5 * 48000 / 44100 = 66.9 Hz.
  for (const Case& c : {Case{44100, 61.5}, Case{48000, 66.9}, Case{96000, 133.9}}) {
    SCOPED_TRACE(c.rate);
    const nlohmann::json report = measured({"--rate", std::to_string(c.rate)});
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["sample_rate_hz"], c.rate);
    EXPECT_NEAR(report["cutoff_hz"].get<double>(), formulaCutoffHz(c.rate), 0.05);
    // The written-out number does not depend on formulaCutoffHz(), so an error in that helper
    // cannot hide one in the report; 0.05 is half of its last digit.
    EXPECT_NEAR(report["cutoff_hz"].get<double>(), c.expectedCutoffHz, 0.05);

    // Log-spaced from 10 Hz to half the rate.
    const nlohmann::json& points = report["points"];
    ASSERT_GE(points.size(), 20u);
    EXPECT_DOUBLE_EQ(points.front()["frequency_hz"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(points.back()["frequency_hz"].get<double>(), c.rate / 2.0);
    const double firstRatio =
        points[1]["frequency_hz"].get<double>() / points[0]["frequency_hz"].get<double>();
    for (std::size_t i = 1; i < points.size(); ++i)
      EXPECT_NEAR(points[i]["frequency_hz"].get<double>() /
                      points[i - 1]["frequency_hz"].get<double>(),
                  firstRatio, 1e-9)
          << i;
    int compared = 0;
    for (const nlohmann::json& point : points) {
      const double hz = point["frequency_hz"].get<double>();
      // Points come in rising order, so the first above a quarter of the rate (11025 Hz at 44100)
      // ends the comparison.
      if (hz > c.rate / 4.0) break;
      EXPECT_NEAR(point["gain_db"].get<double>(), formulaDb(hz, c.rate), 0.3)
          << hz << " Hz";
      ++compared;
    }
    EXPECT_GE(compared, 10);
  }
}

// The default rate is 44100 Hz, and the text tells what a user asks.
TEST_F(Response, TextGivesTheCutoffAttenuationAndSettlingBesideTheFormula) {
  const ProgramResult result = linkhost({"response"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The measured value stands before the formula's, and the spacing and line end are part of the
  // match. The last row is 522 / 44100 s = 11.84 ms.
  for (const char* line : {
           "-3 dB frequency            61.50 Hz     61.50 Hz\n",
           "gain at 20 Hz             -10.22 dB    -10.22 dB\n",
           "gain at 50 Hz              -4.01 dB     -4.01 dB\n",
           "gain at 100 Hz             -1.38 dB     -1.38 dB\n",
           // a^n falls to 1 % after 522 samples
           "DC step within 1 %         11.84 ms     11.84 ms\n",
       })
    EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  EXPECT_NE(result.out.find("(native)"), std::string::npos) << result.out;
}

// A module whose link ignores its filter measures as no filter at all,
// whatever the formula says.
TEST_F(Response, MeasuresTheModuleNotTheFormula) {
  const std::string module =
      std::string(PATCHED_MODULE_DIR) + "/patched_filter_ignored.so";
  const nlohmann::json report = measured({module});
  ASSERT_TRUE(report.is_object());
  // A flat 0 dB never crosses half power and a DC step never decays, so both are null rather than
  // a number; the formula's cutoff is still given.
  EXPECT_TRUE(report["cutoff_hz"].is_null());
  EXPECT_TRUE(report["settle_ms"].is_null());
  EXPECT_NEAR(report["formula_cutoff_hz"].get<double>(), formulaCutoffHz(44100), 0.01);
  for (const nlohmann::json& point : report["points"])
    EXPECT_NEAR(point["gain_db"].get<double>(), 0.0, 1e-6) << point["frequency_hz"];

  const ProgramResult text = linkhost({"response", module});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("-3 dB frequency                none     61.50 Hz"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("not settled"), std::string::npos) << text.out;
}

TEST_F(Response, PlotsAPngAndNamesIt) {
  const ProgramResult result =
      linkhost({"response", "--rate", "48000", "--plot", "r.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("plot:     r.png\n"), std::string::npos) << result.out;
  const std::string picture = contents(path("r.png"));
  ASSERT_GT(picture.size(), 1000u);
  // The eight signature bytes, then the first chunk's length of 13 and its type. The explicit 16
  // keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(picture.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  EXPECT_EQ(entries(), std::vector<std::string>{"r.png"});
}

TEST_F(Response, BadRunsSayWhyInOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string reason;  // a part of the one line
  };
  // Status 2 is for arguments that are refused, 1 for a run that could not load its module or
  // write its plot. 999 and 768001 lie one outside the range, and the twenty-digit rate exceeds 64
  // bits.
  const std::vector<Case> cases = {
      {{"--rate", "44.1k"}, 2, "--rate takes a whole number of Hz from 1000 to 768000"},
      {{"--rate", "0"}, 2, "not \"0\""},
      {{"--rate", "999"}, 2, "not \"999\""},
      {{"--rate", "768001"}, 2, "not \"768001\""},
      {{"--rate", "99999999999999999999"}, 2, "--rate takes"},
      {{"--rate="}, 2, "not \"\""},
      {{"--rate"}, 2, "--rate needs a value"},
      {{"--json=yes"}, 2, "--json takes no value"},
      {{"--sweep"}, 2, "unknown option --sweep"},
      {{"a.so", "b.so"}, 2, "one module at a time"},
      {{"missing.so"}, 1, "missing.so"},
      {{"--plot", "no-such-folder/r.png"}, 1, "no-such-folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "response");
    const ProgramResult result = linkhost(arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    // A refused or failed run leaves nothing behind, not even part of a plot.
    EXPECT_TRUE(entries().empty());
  }
}

// What the filter cuts depends on the render's rate, so the summary says it
// for that rate, and only when the filter is on.
TEST_F(Response, RenderSummaryNamesTheCutAtTheRendersRate) {
  Sound input = noiseWithOffset(300, 2, 0.5, 0.1, 3);
  // A rate other than the default: a summary that ignored the file's would say 61.5 Hz instead of
  // 66.9.
  input.sampleRate = 48000;
  writeSound(path("48k.wav"), input);
  const ProgramResult filtered =
      linkhost({"render", "48k.wav", "-o", "out.wav", "--dc-filter"});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_NE(
      filtered.out.find(
          "\n         the DC filter cuts below about 66.9 Hz (-3 dB) at 48000 Hz\n"),
      std::string::npos)
      << filtered.out;
  const ProgramResult json =
      linkhost({"render", "48k.wav", "-o", "out.wav", "--dc-filter", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NEAR(nlohmann::json::parse(json.out)["dc_filter_cutoff_hz"].get<double>(),
              formulaCutoffHz(48000), 0.01);

  const ProgramResult plain = linkhost({"render", "48k.wav", "-o", "out.wav"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("cuts below"), std::string::npos) << plain.out;
  const ProgramResult plainJson =
      linkhost({"render", "48k.wav", "-o", "out.wav", "--json"});
  // Without the filter the cutoff reads as null here, where the text leaves the sentence out.
  EXPECT_TRUE(nlohmann::json::parse(plainJson.out)["dc_filter_cutoff_hz"].is_null());
}

}  // namespace
