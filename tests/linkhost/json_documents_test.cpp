// linkhost's JSON documents as a program reads them: every key in
// snake_case, schema_version the first key of each, figures as numbers
// whose key names their unit, and the files a render names described by
// values that libsndfile reads back from the files themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/linkhost/run_program.h"
#include "tests/linkhost/sound_files.h"
#include "tests/linkhost/work_directory.h"

namespace {

// Keeps the keys in the order the document has them.
using Document = nlohmann::ordered_json;

const char* const unitSuffixes[] = {"_s",    "_ms",     "_hz",    "_db",
                                    "_dbfs", "_frames", "_bytes", "_px"};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every member of `value` at any depth, as its JSON pointer and its value.
void collectMembers(const Document& value, const std::string& where,
                    std::vector<std::pair<std::string, const Document*>>& members) {
  if (value.is_object()) {
    for (const auto& member : value.items()) {
      const std::string pointer = where + "/" + member.key();
      members.emplace_back(pointer, &member.value());
      collectMembers(member.value(), pointer, members);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      collectMembers(value[i], where + "/" + std::to_string(i), members);
  }
}

std::string lastKey(const std::string& pointer) {
  return pointer.substr(pointer.rfind('/') + 1);
}

class JsonDocuments : public InWorkDirectory {
 protected:
  ProgramResult linkhost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LINKHOST_PATH);
    return runProgram(arguments, directory);
  }

  // The document a run printed, or null when it printed none.
  Document document(const std::vector<std::string>& arguments) {
    const ProgramResult result = linkhost(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return Document::parse(result.out, nullptr, false);
  }
};

TEST_F(JsonDocuments, EveryKeyIsSnakeCaseAndEveryUnitKeyHoldsANumber) {
  writeSound(path("in.wav"), noiseWithOffset(500, 2, 0.5, 0.25, 31));
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    // Members that are numbers in this run, not null.
    std::vector<const char*> numbers;
  };
  const Case cases[] = {
      {"info",
       {"info", "--json"},
       {"/colour/colorref", "/input_port/width_px", "/input_port/height_px",
        "/statuses/0/id"}},
      {"render of a file",
       {"render", "in.wav", "-o", "out.wav", "--dc-filter", "--json"},
       {"/dc_filter_cutoff_hz", "/block_frames", "/inputs/0/sample_rate_hz",
        "/inputs/0/duration_frames", "/inputs/0/duration_s", "/output/sample_rate_hz",
        "/output/duration_frames", "/output/duration_s", "/channels/0/after/peak",
        "/channels/0/after/peak_dbfs", "/channels/1/before/rms_dbfs",
        "/channels/1/clipped_samples"}},
      {"render of the demo",
       {"render", "-o", "demo.wav", "--json"},
       {"/inputs/1/tone/frequency_hz", "/inputs/0/tone/dc_offset",
        "/inputs/0/duration_s"}},
      {"response",
       {"response", "--json"},
       {"/sample_rate_hz", "/measurement_frames", "/cutoff_hz", "/cutoff_gain_db",
        "/settle_ms", "/settle_frames", "/settle_tolerance", "/largest_difference_db",
        "/attenuation/0/frequency_hz", "/attenuation/0/gain_db",
        "/points/0/formula_gain_db"}},
      {"validate",
       {"validate", NATIVE_MODULE_PATH, "--only", "handler*", "--json"},
       {"/strictness", "/seed", "/passed", "/failed", "/crashed", "/timed_out",
        "/skipped"}},
  };
  const std::regex snakeCase("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document parsed = document(c.arguments);
    ASSERT_TRUE(parsed.is_object());
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(parsed.begin().key(), "schema_version");
    EXPECT_TRUE(parsed["schema_version"].is_number_integer());
    // The validator's report is at 2 since its "failed" left crashes and
    // timeouts to counts of their own.
    EXPECT_EQ(parsed["schema_version"], std::string(c.what) == "validate" ? 2 : 1);
    std::vector<std::pair<std::string, const Document*>> members;
    collectMembers(parsed, "", members);
    for (const auto& [pointer, value] : members) {
      const std::string key = lastKey(pointer);
      EXPECT_TRUE(std::regex_match(key, snakeCase)) << pointer;
      const bool hasUnit =
          std::any_of(std::begin(unitSuffixes), std::end(unitSuffixes),
                      [&](const char* unit) { return endsWith(key, unit); });
      if (hasUnit) {
        EXPECT_TRUE(value->is_number() || value->is_null()) << pointer << ": " << *value;
      }
    }
    for (const char* pointer : c.numbers) {
      const Document::json_pointer at(pointer);
      ASSERT_TRUE(parsed.contains(at)) << pointer << "\n" << parsed.dump(2);
      EXPECT_TRUE(parsed[at].is_number()) << pointer << ": " << parsed[at];
    }
  }
}

// What the summary says of a render's files is what they hold.
TEST_F(JsonDocuments, RenderDescribesItsInputAndOutputAsTheFilesAre) {
  Sound input = noiseWithOffset(1000, 1, 0.5, 0.1, 32);
  input.sampleRate = 22050;
  input.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  writeSound(path("mono.wav"), input);
  Document summary =
      document({"render", "mono.wav", "-o", "out.flac", "--dc-filter", "--json"});
  ASSERT_TRUE(summary.is_object());
  Sound read;
  ASSERT_TRUE(readSound(path("mono.wav"), read));
  Document& in = summary["inputs"][0];
  EXPECT_EQ(in["name"], "mono.wav");
  EXPECT_EQ(in["type"], "wav");
  EXPECT_EQ(in["sample_format"], "pcm24");
  EXPECT_EQ(in["channels"], read.channels);
  EXPECT_EQ(in["sample_rate_hz"], read.sampleRate);
  EXPECT_EQ(in["duration_frames"], read.frames());
  EXPECT_DOUBLE_EQ(in["duration_s"].get<double>(), double(read.frames()) / 22050);
  EXPECT_TRUE(in["tone"].is_null());

  Sound output;
  ASSERT_TRUE(readSound(path("out.flac"), output));
  Document& out = summary["output"];
  EXPECT_EQ(out["name"], "out.flac");
  EXPECT_EQ(output.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  EXPECT_EQ(out["type"], "flac");
  EXPECT_EQ(output.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  EXPECT_EQ(out["sample_format"], "pcm24");
  EXPECT_EQ(out["channels"], output.channels);
  EXPECT_EQ(out["sample_rate_hz"], output.sampleRate);
  EXPECT_EQ(out["duration_frames"], output.frames());
  EXPECT_DOUBLE_EQ(out["duration_s"].get<double>(), double(output.frames()) / 22050);

  // The levels after the link are the output's, to its 24 bits.
  double peak = 0, squares = 0;
  for (std::size_t frame = 0; frame < output.frames(); ++frame) {
    const double left = output.samples[2 * frame];
    peak = std::max(peak, std::fabs(left));
    squares += left * left;
  }
  const double rms = std::sqrt(squares / double(output.frames()));
  Document& after = summary["channels"][0]["after"];
  EXPECT_NEAR(after["peak"].get<double>(), peak, 1e-6);
  EXPECT_NEAR(after["rms"].get<double>(), rms, 1e-6);
  EXPECT_NEAR(after["peak_dbfs"].get<double>(), 20 * std::log10(peak), 1e-4);
  EXPECT_NEAR(after["rms_dbfs"].get<double>(), 20 * std::log10(rms), 1e-4);
}

// A FLAC stream does not say how long it is: the input's length is null,
// and the output's is what was rendered, as the WAV file read back says.
TEST_F(JsonDocuments, AnInputOfUnknownLengthHasNoDuration) {
  writeSound(path("in.wav"), noiseWithOffset(700, 2, 0.5, 0.0, 34));
  const std::string linkhostPath = LINKHOST_PATH;
  const ProgramResult piped = runProgram(
      {"/bin/sh", "-c",
       "\"$0\" render in.wav -o - -t flac -q | \"$0\" render - -o out.wav --json",
       linkhostPath},
      directory);
  ASSERT_EQ(piped.status, 0) << piped.err;
  Document summary = Document::parse(piped.out, nullptr, false);
  ASSERT_TRUE(summary.is_object()) << piped.out;
  EXPECT_EQ(summary["inputs"][0]["type"], "flac");
  EXPECT_TRUE(summary["inputs"][0]["duration_frames"].is_null()) << summary["inputs"];
  EXPECT_TRUE(summary["inputs"][0]["duration_s"].is_null()) << summary["inputs"];
  Sound output;
  ASSERT_TRUE(readSound(path("out.wav"), output));
  // Written to become RF64 past 4 GiB, it has WAV's extensible header.
  EXPECT_EQ(output.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
  EXPECT_EQ(summary["output"]["type"], "wav");
  EXPECT_EQ(summary["output"]["duration_frames"], output.frames());
}

// Silence has no level in dB: the key holds null, beside a linear 0.
TEST_F(JsonDocuments, SilenceHasNullForItsLevelsInDecibels) {
  Sound input = noiseWithOffset(300, 2, 0.5, 0.0, 33);
  for (std::size_t frame = 0; frame < input.frames(); ++frame)
    input.samples[2 * frame] = 0.0;  // the left channel silent
  writeSound(path("in.wav"), input);
  Document summary = document({"render", "in.wav", "-o", "out.wav", "--json"});
  ASSERT_TRUE(summary.is_object());
  Document& left = summary["channels"][0];
  Document& right = summary["channels"][1];
  for (const char* stage : {"before", "after"}) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(left[stage]["peak"], 0.0);
    EXPECT_TRUE(left[stage]["peak_dbfs"].is_null()) << left;
    EXPECT_TRUE(left[stage]["rms_dbfs"].is_null()) << left;
    EXPECT_TRUE(right[stage]["peak_dbfs"].is_number()) << right;
    EXPECT_TRUE(right[stage]["rms_dbfs"].is_number()) << right;
  }
}

// The settling that the text gives as a sentence is three values.
TEST_F(JsonDocuments, ResponseGivesTheSettlingAsValues) {
  Document report = document({"response", "--json", "--rate", "48000"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["settle_tolerance"], 0.01);
  EXPECT_EQ(report["settle_frames"], 522);  // a^n falls to 1 % after 522 samples
  EXPECT_EQ(report["formula_settle_frames"], 522);
  EXPECT_DOUBLE_EQ(report["settle_ms"].get<double>(), 522 * 1000.0 / 48000);
  EXPECT_NEAR(report["cutoff_gain_db"].get<double>(), -3.0103, 1e-4);
}

// A verdict's words are its message; a check that has none says null.
TEST_F(JsonDocuments, ValidateGivesEachCheckItsResultAndMessage) {
  const std::string module =
      std::string(PATCHED_MODULE_DIR) + "/patched_filter_ignored.so";
  const ProgramResult run = linkhost({"validate", module, "--only", "filter*", "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  Document report = Document::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["result"], "fail");
  bool sawFailure = false, sawPlainPass = false;
  for (Document& check : report["checks"]) {
    SCOPED_TRACE(check.dump());
    ASSERT_TRUE(check.contains("message"));
    EXPECT_FALSE(check.contains("detail"));
    if (check["result"] == "fail") {
      sawFailure = true;
      EXPECT_FALSE(check["message"].get<std::string>().empty());
    }
    if (check["name"] == "filter.completes") {
      sawPlainPass = true;
      EXPECT_TRUE(check["message"].is_null());
    }
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(sawPlainPass);

  Document passed =
      document({"validate", NATIVE_MODULE_PATH, "--only", "handler*", "--json"});
  EXPECT_EQ(passed["result"], "pass");
}

}  // namespace
