/*
 * Reports a finished render in two forms, a text table for people and one JSON document for
 * programs. Both only read the RenderSummary, so either can be printed alone or both in turn. The
 * text passes names through terminalText and the table's numbers through figure. The JSON is built
 * as a tree of JsonValue and written in one go, with small helpers that turn an empty or unknown
 * value into null. The text takes its inputs from the ready descriptions, the JSON from
 * inputFacts.
 */
#include "host/render/summary.h"

#include <cmath>
#include <optional>
#include <utility>

#include "host/render/filter_response.h"
#include "host/system/colour.h"
#include "host/system/json.h"
#include "host/system/printable_text.h"

namespace {

// Indexed like StereoStatistics::channels, so the order must stay left, right.
const char* const channelNames[2] = {"left", "right"};

// A peak of exactly full scale is not counted, so a peak of 1.000000 can stand beside "no".
std::string clippingText(const ChannelStatistics& output, bool colour) {
  if (output.beyondFullScale() == 0) return "no";
  return tinted("yes, " + std::to_string(output.beyondFullScale()) + " samples", Hue::red,
                colour);
}

// A figure in a column 12 wide: fixed point while it fits, else
// scientific, so that a huge value (a float file may hold up to 1e308) reads
// as one rather than as 300 digits.
std::string figure(double value, bool signed_) {
  // The switch at 1e5 also keeps the fixed form short enough for this buffer: 123456 prints as
  // 1.23456e+05. Infinity and NaN take the second format, where printf spells them as words.
  char text[32];
  if (std::isfinite(value) && std::fabs(value) >= 1e5)
    std::snprintf(text, sizeof text, signed_ ? "%+12.5e" : "%12.5e", value);
  else
    std::snprintf(text, sizeof text, signed_ ? "%+12.6f" : "%12.6f", value);
  return text;
}

// Raised when a key of the JSON summary goes or changes its meaning, not
// when one is added.
constexpr int summarySchemaVersion = 1;

// Relative to full scale; silence's minus infinity prints as null.
double dbfs(double level) { return 20 * std::log10(level); }

// RMS and peak go out both linear and in dB: a peak of 0.5 also reads about -6.02. The mean has no
// dB form, as it may be negative, for which log10 gives NaN.
JsonValue figuresJson(const ChannelStatistics& channel) {
  return JsonValue::object({{"mean", channel.mean()},
                            {"rms", channel.rms()},
                            {"peak", channel.peak()},
                            {"rms_dbfs", dbfs(channel.rms())},
                            {"peak_dbfs", dbfs(channel.peak())}});
}

JsonValue textOrNull(const std::string& text) {
  return text.empty() ? JsonValue() : JsonValue(text);
}

// Negative marks an unknown length; 0 is a length of its own and stays 0.
JsonValue framesOrNull(std::int64_t frames) {
  return frames < 0 ? JsonValue() : JsonValue(frames);
}

// The rate is checked as well, so that a missing one gives null and not a division by zero. 66150
// frames at 44100 Hz give 1.5.
JsonValue secondsOrNull(std::int64_t frames, int rate) {
  return frames < 0 || rate <= 0 ? JsonValue() : JsonValue(double(frames) / rate);
}

// An input without a tone keeps the key with null, so that each input has the same keys.
JsonValue toneJson(const std::optional<SourceFacts::Tone>& tone) {
  if (!tone) return nullptr;
  return JsonValue::object({{"frequency_hz", tone->frequencyHz},
                            {"left_level", tone->leftLevel},
                            {"right_level", tone->rightLevel},
                            {"dc_offset", tone->dcOffset}});
}

JsonValue inputJson(const SourceFacts& facts) {
  return JsonValue::object({{"name", facts.name},
                            {"type", facts.type},
                            {"sample_format", textOrNull(facts.sampleFormat)},
                            {"channels", facts.channels},
                            {"sample_rate_hz", facts.sampleRate},
                            {"duration_frames", framesOrNull(facts.frames)},
                            {"duration_s", secondsOrNull(facts.frames, facts.sampleRate)},
                            {"tone", toneJson(facts.tone)}});
}

}  // namespace

// The case of both flags must be tested first, or a muted link with its filter on would be named
// by one of them alone.
std::string treatmentName(bool mute, bool dcFilter) {
  if (mute && dcFilter) return "muted, DC filter";
  if (mute) return "muted";
  if (dcFilter) return "DC filter";
  return "no treatment";
}

// `colour` reaches only the clipping column, the last one, so the invisible colour codes cannot
// push other columns out of line.
void printSummary(const RenderSummary& summary, FILE* out, bool colour) {
  std::fprintf(out, "module:  %s (%s)\n", terminalText(summary.module).c_str(),
               summary.windowsModule ? "Windows DLL, hosted under Wine" : "native");
  for (std::size_t i = 0; i < summary.inputs.size(); ++i)
    std::fprintf(out, "input %zu: %s\n", i + 1, terminalText(summary.inputs[i]).c_str());
  std::fprintf(out, "link:    %s, %d frames a block\n",
               treatmentName(summary.mute, summary.dcFilter).c_str(),
               summary.blockFrames);
  // Its coefficient is fixed, so what it cuts depends on the rate.
  if (summary.dcFilter && summary.sampleRate > 0)
    std::fprintf(out,
                 "         the DC filter cuts below about %.1f Hz (-3 dB) at %d Hz\n",
                 dcFilterCutoffHz(summary.sampleRate), summary.sampleRate);
  const double seconds =
      summary.sampleRate > 0 ? double(summary.frames) / summary.sampleRate : 0;
  std::fprintf(out, "output:  %s (%s, %s, stereo, %d Hz, %lld frames, %.3f s)\n",
               terminalText(summary.output).c_str(), summary.format.typeName.c_str(),
               summary.format.sampleName.c_str(), summary.sampleRate,
               static_cast<long long>(summary.frames), seconds);
  if (!summary.plot.empty())
    std::fprintf(out, "plot:    %s\n", terminalText(summary.plot).c_str());
  // The widths of 12 match those in figure, and the 8 that of the channel names in the rows below;
  // change them together.
  std::fprintf(out, "\n%-8s %12s %12s %12s %12s %12s  %s\n", "channel", "DC before",
               "RMS before", "DC after", "RMS after", "peak after", "clipped");
  for (int c = 0; c < 2; ++c) {
    const ChannelStatistics& before = summary.before.channels[c];
    const ChannelStatistics& after = summary.after.channels[c];
    std::fprintf(out, "%-8s %s %s %s %s %s  %s\n", channelNames[c],
                 figure(before.mean(), true).c_str(), figure(before.rms(), false).c_str(),
                 figure(after.mean(), true).c_str(), figure(after.rms(), false).c_str(),
                 figure(after.peak(), false).c_str(),
                 clippingText(after, colour).c_str());
  }
}

// The two arrays are filled first, in loops, and then moved into the document.
void printSummaryJson(const RenderSummary& summary, FILE* out) {
  JsonValue inputs = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const SourceFacts& facts : summary.inputFacts) inputs.push(inputJson(facts));
  JsonValue channels = JsonValue::array(JsonValue::Layout::linePerItem);
  for (int c = 0; c < 2; ++c) {
    const ChannelStatistics& after = summary.after.channels[c];
    // `clipped` is derived from the same count as `clipped_samples`, so the two cannot disagree.
    channels.push(JsonValue::object({{"channel", channelNames[c]},
                                     {"before", figuresJson(summary.before.channels[c])},
                                     {"after", figuresJson(after)},
                                     {"clipped", after.beyondFullScale() > 0},
                                     {"clipped_samples", after.beyondFullScale()}}));
  }
  // The cutoff is given only when the filter was on and the rate is known. Otherwise the key holds
  // null, so no reader takes it for a filter that ran.
  const bool filterCuts = summary.dcFilter && summary.sampleRate > 0;
  // The type falls back to the format's own while outputType is empty. The channel count is a
  // constant because the output is stereo whatever the inputs were.
  const JsonValue output = JsonValue::object(
      {{"name", summary.output},
       {"type", summary.outputType.empty() ? summary.format.type : summary.outputType},
       {"sample_format", summary.format.sampleFormat},
       {"channels", 2},
       {"sample_rate_hz", summary.sampleRate},
       {"duration_frames", summary.frames},
       {"duration_s", secondsOrNull(summary.frames, summary.sampleRate)}});
  // `inputs` and `channels` are moved from here and must not be read afterwards.
  const JsonValue document = JsonValue::object(
      {{"schema_version", summarySchemaVersion},
       {"module", summary.module},
       {"kind", summary.windowsModule ? "windows" : "native"},
       {"inputs", std::move(inputs)},
       {"mute", summary.mute},
       {"dc_filter", summary.dcFilter},
       {"dc_filter_cutoff_hz",
        filterCuts ? JsonValue(dcFilterCutoffHz(summary.sampleRate)) : JsonValue()},
       {"block_frames", summary.blockFrames},
       {"output", output},
       {"plot", textOrNull(summary.plot)},
       {"channels", std::move(channels)}},
      JsonValue::Layout::linePerItem);
  std::fputs(document.documentText().c_str(), out);
}
