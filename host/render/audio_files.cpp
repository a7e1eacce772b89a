/*
 * Opens mono or stereo sources for a render to read as blocks of stereo doubles, and writes its
 * output through libsndfile or a stream encoder. Settings flow one way: names from the command
 * line or a path are matched against the tables here, chooseOutputFormat turns them into an
 * OutputFormat, and the sink's open picks from that and from the target how the bytes go out. The
 * sink is then used in the order open, write for each block, finish. Callbacks handed to
 * libsndfile share the sink's Output record, where the first system error stays until write or
 * finish reports it.
 */
#include "host/render/audio_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/system/interruption.h"
#include "host/system/subprocess.h"

namespace {

struct SampleFormat {
  const char* name;  // as --sample-format takes it
  int subtype;
  const char* description;
};

// Subtypes are looked up here without a null check when a format is named or refused, so a subtype
// in keptEncodings or in a preferredSubtypes list needs a row here too.
const SampleFormat sampleFormats[] = {
    {"pcm16", SF_FORMAT_PCM_16, "16-bit PCM"},
    {"pcm24", SF_FORMAT_PCM_24, "24-bit PCM"},
    {"pcm32", SF_FORMAT_PCM_32, "32-bit PCM"},
    {"float", SF_FORMAT_FLOAT, "32-bit float"},
    {"double", SF_FORMAT_DOUBLE, "64-bit float"},
    {"vorbis", SF_FORMAT_VORBIS, "Vorbis"},
    {"opus", SF_FORMAT_OPUS, "Opus"},
    {"mp3", SF_FORMAT_MPEG_LAYER_III, "MPEG layer III"},
};

// What a 32-bit size field in a header can count.
constexpr std::int64_t fourGiB = std::int64_t(1) << 32;
// More than any header libsndfile writes takes.
constexpr std::int64_t headerRoom = 1 << 16;
const char* const largerTypes = "caf, w64 or rf64";

// One row per name --type gives out. Two rows may share a major, as ogg and opus do; a search by
// major alone then stops at the first of them.
struct OutputType {
  const char* name;        // as --type takes it
  const char* extensions;  // space-separated, the name first
  int major;
  const char* description;
  // Written to a pipe: front to back by libsndfile, or by a stream of
  // linkhost's own (FLAC, WAV, RF64, AIFF).
  bool streams;
  // Compared with the whole file, headerRoom included. Carried into OutputFormat only for sample
  // formats of a fixed size.
  std::int64_t byteLimit;              // 0: none within reach
  // Must not be empty: chooseOutputFormat falls back on front() when the type holds none of them
  // at the given rate.
  std::vector<int> preferredSubtypes;  // the first one the type holds is the default
};

// Has to stay above outputTypes: its rows copy this vector while they are built, and within one
// source file such objects are initialised from top to bottom.
const std::vector<int> pcmPreference = {SF_FORMAT_DOUBLE, SF_FORMAT_FLOAT,
                                        SF_FORMAT_PCM_24, SF_FORMAT_PCM_16};

const OutputType outputTypes[] = {
    {"wav", "wav wave", SF_FORMAT_WAV, "WAV", true, fourGiB, pcmPreference},
    {"aiff", "aiff aif aifc", SF_FORMAT_AIFF, "AIFF", true, fourGiB, pcmPreference},
    {"au", "au snd", SF_FORMAT_AU, "AU", true, fourGiB, pcmPreference},
    {"caf", "caf", SF_FORMAT_CAF, "CAF", false, 0, pcmPreference},
    {"w64", "w64", SF_FORMAT_W64, "Wave64", false, 0, pcmPreference},
    {"rf64", "rf64", SF_FORMAT_RF64, "RF64", true, 0, pcmPreference},
    {"flac", "flac", SF_FORMAT_FLAC, "FLAC", true, 0, pcmPreference},
    {"ogg", "ogg oga", SF_FORMAT_OGG, "Ogg", true, 0, {SF_FORMAT_VORBIS}},
    {"opus", "opus", SF_FORMAT_OGG, "Ogg", true, 0, {SF_FORMAT_OPUS}},
    {"mp3", "mp3", SF_FORMAT_MPEG, "MPEG", true, 0, {SF_FORMAT_MPEG_LAYER_III}},
    {"mat", "mat", SF_FORMAT_MAT5, "MAT5", false, fourGiB, pcmPreference},
    {"raw", "raw", SF_FORMAT_RAW, "raw", true, 0, pcmPreference},
};

// The sample formats an output keeps from its inputs, narrowest first.
const int keptEncodings[] = {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32,
                             SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE};

// True for the formats that need the sink's quantiser; the floating-point and lossy ones take the
// render's doubles as they are.
bool isIntegerPcm(int subtype) {
  return subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 ||
         subtype == SF_FORMAT_PCM_32;
}

std::string streamingTypeNames() {
  std::string names;
  for (const OutputType& type : outputTypes)
    if (type.streams) names += (names.empty() ? "" : ", ") + std::string(type.name);
  return names;
}

// Compares the container bits alone, so an Ogg Opus code finds the ogg row, which comes first.
// Null for a container that linkhost does not write.
const OutputType* typeOfFormat(int code) {
  for (const OutputType& type : outputTypes)
    if (type.major == (code & SF_FORMAT_TYPEMASK)) return &type;
  return nullptr;
}

// Counts in powers of ten, unlike the 4 GiB limit: 4294967296 bytes read "4.3 GB".
std::string gigabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  return text;
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Spaces on both sides make this a match of whole words: "wav" is found in "wav wave" but "wa" is
// not. An empty word becomes two spaces in a row, which no extension list has, so a path without
// an extension matches no type.
bool hasWord(const char* words, const std::string& word) {
  std::string list = std::string(" ") + words + " ";
  return list.find(" " + word + " ") != std::string::npos;
}

const OutputType* findType(const std::string& name) {
  for (const OutputType& type : outputTypes)
    if (hasWord(type.extensions, name)) return &type;
  return nullptr;
}

// Tries the short names before the descriptions and compares them exactly, so the callers
// lowercase what the user typed. Null when neither matches.
const SampleFormat* findSampleFormat(const std::string& name) {
  for (const SampleFormat& format : sampleFormats)
    if (name == format.name) return &format;
  for (const SampleFormat& format : sampleFormats)
    if (name == format.description) return &format;
  return nullptr;
}

const SampleFormat* findSubtype(int subtype) {
  for (const SampleFormat& format : sampleFormats)
    if (format.subtype == subtype) return &format;
  return nullptr;
}

// A name of libsndfile's as one lowercase word: "U-Law" is "u_law".
std::string wordOf(const char* name) {
  std::string word;
  for (const char* c = name; c != nullptr && *c != '\0'; ++c) {
    const unsigned char letter = static_cast<unsigned char>(*c);
    // Letters and digits are kept in lowercase. A run of anything else becomes a single
    // underscore, and none is put at the start; the loop below takes one off the end. A null name
    // gives an empty word.
    if (std::isalnum(letter))
      word += static_cast<char>(std::tolower(letter));
    else if (!word.empty() && word.back() != '_')
      word += '_';
  }
  while (!word.empty() && word.back() == '_') word.pop_back();
  return word;
}

// A file's type as --type names it; one linkhost only reads, by
// libsndfile's extension for it.
std::string typeNameOf(int code) {
  // Tested before the table search, which would answer "ogg" for this code since both rows have
  // the same major.
  if ((code & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
      (code & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
    return "opus";
  if (const OutputType* type = typeOfFormat(code)) return type->name;
  SF_FORMAT_INFO major{};
  major.format = code & SF_FORMAT_TYPEMASK;
  // SFC_GET_FORMAT_INFO needs no open file, and a non-zero result means that libsndfile does not
  // know the code; the name is then empty.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) != 0) return "";
  return major.extension != nullptr ? lowercase(major.extension) : wordOf(major.name);
}

// A file's sample format as --sample-format names it; one linkhost only
// reads, by a name in the same style, or else libsndfile's name as a word.
std::string sampleFormatNameOf(int code) {
  const int subtype = code & SF_FORMAT_SUBMASK;
  if (const SampleFormat* format = findSubtype(subtype)) return format->name;
  static const std::pair<int, const char*> readOnly[] = {
      {SF_FORMAT_PCM_S8, "pcm8"},         {SF_FORMAT_PCM_U8, "pcmu8"},
      {SF_FORMAT_ULAW, "ulaw"},           {SF_FORMAT_ALAW, "alaw"},
      {SF_FORMAT_IMA_ADPCM, "ima_adpcm"}, {SF_FORMAT_MS_ADPCM, "ms_adpcm"},
      {SF_FORMAT_GSM610, "gsm610"}};
  // The fixed names come before libsndfile's own, which wordOf would turn into longer words.
  for (const auto& [known, name] : readOnly)
    if (known == subtype) return name;
  SF_FORMAT_INFO info{};
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0) return "";
  return wordOf(info.name);
}

// Asks libsndfile whether the container takes this sample format at this rate. The rate matters:
// Opus takes only a few, so the same pair can pass at 48000 Hz and fail at 44100.
bool holds(int major, int subtype, int sampleRate) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  // The sink writes two channels whatever the sources had, so stereo is the case to check.
  info.channels = 2;
  info.format = major | subtype;
  return sf_format_check(&info) != 0;
}

// Lowercased and without the dot: "mix/Take.WAV" gives "wav". Empty for "mix.d/take", whose last
// dot belongs to a directory, for "mix/.wav", where the dot starts a hidden file's name, and for
// "take.", with nothing after the dot.
std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return {};
  return lowercase(path.substr(dot + 1));
}

// Drops closing full stops and white space, so that a library message can stand inside a longer
// sentence.
std::string trimmed(std::string text) {
  while (!text.empty() &&
         (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back()))))
    text.pop_back();
  return text;
}

// With a null file, sf_strerror describes the last failed open. libsndfile keeps that in a global
// state, so it has to be read before another file is opened.
std::string libraryError(SNDFILE* file) { return trimmed(sf_strerror(file)); }

}  // namespace

// The 0 for encoded formats doubles as a test: it keeps them out of --raw-input and lifts the byte
// limit in chooseOutputFormat.
std::int64_t sampleBytes(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Splits at the commas, checks the three fields and fills a local layout, so the caller's is left
// alone on failure. "44100,2,pcm16" gives 44100, 2 and SF_FORMAT_PCM_16.
bool parseRawLayout(const std::string& value, RawLayout& layout, std::string& error) {
  // Starts with one empty field, and each comma opens another: "44100,,pcm16" is three fields with
  // an empty middle one, which wholeNumber refuses.
  std::vector<std::string> fields(1);
  for (const char c : value)
    if (c == ',')
      fields.emplace_back();
    else
      fields.back() += c;
  const auto wholeNumber = [](const std::string& text, long lowest, long highest,
                              int& number) {
    // Nine digits at most keep the value, up to 999999999, within an int. As only digits pass,
    // signs, spaces and decimal points are refused before strtol, which would accept some of them.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    number = static_cast<int>(parsed);
    return parsed >= lowest && parsed <= highest;
  };
  RawLayout parsed;
  const SampleFormat* format =
      fields.size() == 3 ? findSampleFormat(lowercase(fields[2])) : nullptr;
  if (fields.size() == 3 &&
      wholeNumber(fields[0], 1, highestRawRate, parsed.sampleRate) &&
      wholeNumber(fields[1], 1, 2, parsed.channels) && format != nullptr &&
      sampleBytes(format->subtype) > 0) {
    parsed.subtype = format->subtype;
    layout = parsed;
    return true;
  }
  std::string formats = rawSampleFormatNames();
  // Turns the last separator into a word for the message: "pcm16, pcm24, pcm32, float or double".
  const std::size_t lastComma = formats.rfind(", ");
  if (lastComma != std::string::npos) formats.replace(lastComma, 2, " or ");
  error = "--raw-input takes RATE,CHANNELS,FORMAT: 1 to " +
          std::to_string(highestRawRate) + " Hz, 1 or 2 channels, " + formats +
          " (e.g. 44100,2,pcm16), not \"" + value + "\"";
  return false;
}

SoundFileSource::~SoundFileSource() {
  if (file != nullptr) sf_close(file);
}

// After a failure the source may still hold an open file, as with one of too many channels; the
// destructor closes it.
bool SoundFileSource::open(const std::string& sourcePath, const RawLayout& raw,
                           std::string& error) {
  path = sourcePath;
  displayName = sourcePath;
  // libsndfile reads the layout of header-less samples from the info it is
  // given, and fills the info in from the header of any other file.
  if (raw.sampleRate > 0) {
    info.samplerate = raw.sampleRate;
    info.channels = raw.channels;
    info.format = SF_FORMAT_RAW | raw.subtype | SF_ENDIAN_LITTLE;
  }
  // Comes after the raw layout is filled in, so that header-less samples can arrive on standard
  // input as well.
  if (path == "-") return openStandardInput(error);
  struct stat status {};
  // A directory can pass the access check below, so it is caught first. When stat itself fails,
  // the path goes on to access, whose errno gives the reason.
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    error = "cannot read " + path + ": it is a directory";
    return false;
  }
  // libsndfile words a missing or forbidden file as a "System error".
  if (access(path.c_str(), R_OK) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    error = "cannot read " + path + ": " + openFailure();
    return false;
  }
  if (info.channels > 2) {
    error = path + " has " + std::to_string(info.channels) +
            " channels: inputs must be mono or stereo (mix it down first, e.g. with "
            "sox's \"remix\")";
    return false;
  }
  return true;
}

// Hands libsndfile a descriptor it may close: either a temporary file holding all of the input, or
// a duplicate of standard input when that can seek already.
bool SoundFileSource::openStandardInput(std::string& error) {
  displayName = "standard input";
  int descriptor = STDIN_FILENO;
  bool spooled = false;
  if (!descriptorSeeks(STDIN_FILENO)) {
    descriptor = anonymousFile("linkhost-input");
    if (descriptor < 0) {
      error = "cannot keep standard input in " + temporaryDirectory() + ": " +
              std::strerror(errno);
      return false;
    }
    spooled = true;
    char buffer[65536];
    for (;;) {
      // Copies until end of input, so this waits for the writer to close its end, and the copy
      // takes as much temporary space as the input is long.
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        // An ending signal stops the wait; the caller tells it from a failure.
        if (errno == EINTR && endingSignal() == 0) continue;
        // The message is built before close, which could replace errno.
        error = std::string("cannot read standard input: ") + std::strerror(errno);
        close(descriptor);
        return false;
      }
      if (!writeFully(descriptor, buffer, std::size_t(got))) {
        error = "cannot keep standard input in a temporary file: " +
                std::string(std::strerror(errno));
        close(descriptor);
        return false;
      }
    }
    // The copying left the offset at the end; libsndfile has to start at the first byte.
    lseek(descriptor, 0, SEEK_SET);
  }
  // libsndfile owns the descriptor it is given, and closes it even when it
  // cannot open the file: standard input itself stays open.
  if (!spooled) descriptor = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (descriptor < 0) {
    error = std::string("cannot read standard input: ") + std::strerror(errno);
    return false;
  }
  file = sf_open_fd(descriptor, SFM_READ, &info, SF_TRUE);
  if (file == nullptr) {
    error = "cannot read standard input: " + openFailure();
    return false;
  }
  if (info.channels > 2) {
    error = "standard input has " + std::to_string(info.channels) +
            " channels: inputs must be mono or stereo";
    return false;
  }
  return true;
}

// Call it straight after a failed open, while libsndfile's global error still belongs to that
// file. The hint about --raw-input is added only for an unrecognised format, and not when a raw
// layout was already given.
std::string SoundFileSource::openFailure() const {
  const std::string reason = libraryError(nullptr);
  if (sf_error(nullptr) != SF_ERR_UNRECOGNISED_FORMAT ||
      (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
    return reason;
  return reason + " (header-less samples need --raw-input RATE,CHANNELS,FORMAT)";
}

// Fills `stereo` with interleaved pairs, so it needs room for 2 * frames doubles. At the end of
// the file `delivered` falls below `frames` and the rest is silence: 100 frames got of 256 leave
// samples 200 to 511 at zero.
bool SoundFileSource::read(double* stereo, std::int32_t frames, std::int32_t& delivered,
                           std::string& error) {
  sf_count_t got = 0;
  if (info.channels == 2) {
    got = sf_readf_double(file, stereo, frames);
  } else {
    // A mono read goes through `mono`, which holds 256 frames, so one call takes no more than that
    // from the file.
    got = sf_readf_double(file, mono, std::min<std::int32_t>(frames, 256));
    for (sf_count_t frame = 0; frame < got; ++frame)
      stereo[2 * frame] = stereo[2 * frame + 1] = mono[frame];
  }
  // A short read alone is no failure, since the end of the file looks the same; libsndfile's error
  // state tells them apart.
  if (got < frames && sf_error(file) != SF_ERR_NO_ERROR) {
    error = "cannot read " + displayName + ": " + libraryError(file);
    return false;
  }
  delivered = static_cast<std::int32_t>(got);
  std::fill(stereo + 2 * got, stereo + 2 * frames, 0.0);
  return true;
}

std::string SoundFileSource::description() const {
  SF_FORMAT_INFO major{};
  major.format = info.format & SF_FORMAT_TYPEMASK;
  // The result is not checked: on failure the zeroed struct keeps a null name, which is printed as
  // "?".
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
  SF_FORMAT_INFO subtype{};
  subtype.format = info.format & SF_FORMAT_SUBMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &subtype, sizeof subtype);
  char text[256];
  std::snprintf(text, sizeof text, " (%s, %s, %s, %d Hz, %.3f s)",
                major.name != nullptr ? major.name : "?",
                subtype.name != nullptr ? subtype.name : "?",
                info.channels == 1 ? "mono, spread to both channels" : "stereo",
                info.samplerate,
                info.samplerate > 0 ? double(info.frames) / info.samplerate : 0.0);
  // The name is joined on outside the fixed buffer, so a long path is not cut.
  return displayName + text;
}

SourceFacts SoundFileSource::facts() const {
  SourceFacts facts;
  // The path as it was given, so "-" for standard input, where displayName has words instead.
  facts.name = path;
  facts.type = typeNameOf(info.format);
  facts.sampleFormat = sampleFormatNameOf(info.format);
  facts.channels = info.channels;
  facts.sampleRate = info.samplerate;
  facts.frames = frameCount();
  return facts;
}

// Only a WAV of unknown length needs a look at the file, as its type is settled when it is closed;
// the answer is then "wav" or "rf64". Any other output, or a file that cannot be opened, keeps the
// type chosen at the start. Call it once the file is complete at `path`.
std::string finishedType(const std::string& path, const OutputFormat& format) {
  // A stream is never read back: reading "-" or a pipe's name would wait on
  // standard input or take bytes that are its reader's.
  struct stat status {};
  if (!format.rf64WhenLarge || path == "-" || stat(path.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode))
    return format.type;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return format.type;
  sf_close(file);
  return typeNameOf(info.format);
}

// Settles the type, then the sample format, then whether the size fits. A `typeName` wins over the
// extension, and a named sample format is taken or refused but not replaced. `format` is filled in
// before the size is checked, so it is only meaningful when this returns true; its quality and
// dithered fields are left as the caller set them.
bool chooseOutputFormat(const std::string& path, const std::string& typeName,
                        const std::string& sampleFormat, int encoding, int sampleRate,
                        std::int64_t frames, OutputFormat& format, std::string& error) {
  const std::string requested =
      lowercase(typeName.empty() ? (path == "-" ? "" : extensionOf(path)) : typeName);
  if (requested.empty() && path == "-") {
    error = "writing to standard output needs --type (" + outputTypeNames() + ")";
    return false;
  }
  if (requested.empty()) {
    error = "cannot tell the format of " + path +
            " from its name: give it an extension or --type (" + outputTypeNames() + ")";
    return false;
  }
  const OutputType* type = findType(requested);
  if (type == nullptr) {
    error = "unknown output format \"" + requested + "\" for " + path +
            " (known: " + outputTypeNames() + ")";
    return false;
  }
  int subtype = 0;
  if (!sampleFormat.empty()) {
    const SampleFormat* chosen = findSampleFormat(lowercase(sampleFormat));
    if (chosen == nullptr) {
      error = "unknown sample format \"" + sampleFormat +
              "\" (known: " + sampleFormatNames() + ")";
      return false;
    }
    subtype = chosen->subtype;
  } else {
    // The kept encoding, or the nearest finer one the type holds.
    const int* kept = std::find(std::begin(keptEncodings), std::end(keptEncodings),
                                keptEncoding(encoding));
    for (const int* candidate = kept; candidate != std::end(keptEncodings); ++candidate)
      if (holds(type->major, *candidate, sampleRate)) {
        subtype = *candidate;
        break;
      }
    // Reached with subtype still 0 when nothing as fine is held. Float inputs to FLAC go this way:
    // it holds neither float nor double, so the list goes on to 24-bit PCM.
    for (const int candidate : type->preferredSubtypes)
      if (subtype == 0 && holds(type->major, candidate, sampleRate)) subtype = candidate;
    // Nothing fits at this rate. Taking the first choice anyway lets the check below fail with a
    // message that names a real sample format.
    if (subtype == 0) subtype = type->preferredSubtypes.front();
  }
  if (!holds(type->major, subtype, sampleRate)) {
    std::string possible;
    for (const SampleFormat& candidate : sampleFormats)
      if (holds(type->major, candidate.subtype, sampleRate))
        possible += (possible.empty() ? "" : ", ") + std::string(candidate.name);
    error = std::string(type->description) + " cannot hold " +
            findSubtype(subtype)->description + " stereo at " +
            std::to_string(sampleRate) + " Hz" +
            (possible.empty() ? "" : " (it can: " + possible + ")");
    return false;
  }
  format.code = type->major | subtype;
  format.typeName = type->description;
  format.sampleName = findSubtype(subtype)->description;
  format.type = type->name;
  format.sampleFormat = findSubtype(subtype)->name;
  // The size of encoded samples does not follow from the frame count, so no limit is set for them.
  format.byteLimit = sampleBytes(subtype) > 0 ? type->byteLimit : 0;
  format.largerTypes = largerTypes;
  if (format.byteLimit == 0) return true;
  // RF64 is WAV with 64-bit sizes; libsndfile writes it as WAV should the
  // file end up smaller after all (with a fmt chunk of the extensible kind
  // and room kept for the larger header), so a render of unknown length
  // takes it too.
  if (frames < 0 && type->major == SF_FORMAT_WAV) {
    format.code = SF_FORMAT_RF64 | subtype;
    format.typeName = "WAV (RF64 past 4 GiB)";
    format.rf64WhenLarge = true;
    format.byteLimit = 0;
    return true;
  }
  // Two hours at 48000 Hz in 64-bit float are 345600000 frames of 16 bytes, 5529665536 bytes with
  // headerRoom. That is past 4294967296, so WAV turns into RF64, while AIFF is refused as "about
  // 5.5 GB".
  const std::int64_t expectedBytes = frames * 2 * sampleBytes(subtype) + headerRoom;
  if (frames >= 0 && expectedBytes > format.byteLimit) {
    if (type->major == SF_FORMAT_WAV) {
      format.code = SF_FORMAT_RF64 | subtype;
      format.typeName = "RF64";
      format.type = "rf64";
      format.byteLimit = 0;
      return true;
    }
    error = path + " would be about " + gigabytes(expectedBytes) + ", more than " +
            type->description + " can hold (4 GiB): use " + largerTypes +
            " instead (e.g. --type w64)";
    return false;
  }
  // Other limited types of unknown length also end here with byteLimit still set, which leaves it
  // to the sink's write to watch the size as the file grows.
  return true;
}

// Kept encodings map to themselves, so passing a result through again changes nothing.
int keptEncoding(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_ALAC_16:
      return SF_FORMAT_PCM_16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
      return SF_FORMAT_PCM_24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
      return SF_FORMAT_PCM_32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      return SF_FORMAT_FLOAT;
    case SF_FORMAT_DOUBLE:
      return SF_FORMAT_DOUBLE;
    default:
      return 0;
  }
}

// Ranks by place in keptEncodings: 24-bit PCM is 1 and 32-bit float is 3, so the two together give
// float. Folding it over several inputs, starting from 0, gives the widest.
int widerEncoding(int a, int b) {
  const auto rank = [](int encoding) {
    return std::find(std::begin(keptEncodings), std::end(keptEncodings), encoding) -
           std::begin(keptEncodings);
  };
  // The zeros must be dealt with before ranking: 0 is not in the table, so its rank would be 5,
  // above 64-bit float.
  if (a == 0) return b;
  if (b == 0) return a;
  return rank(a) >= rank(b) ? a : b;
}

// The sink also uses the sign as a test: below 0 means that the format has no compression level to
// set.
double defaultQuality(const OutputFormat& format) {
  // As sox and ffmpeg take Vorbis (3) and lame's own default (-V 4) for
  // MP3; Opus has neither, and 2 gives about 110 kb/s in stereo.
  switch (format.code & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
      return 3;
    case SF_FORMAT_OPUS:
      return 2;
    case SF_FORMAT_MPEG_LAYER_III:
      return 6;
    default:
      return -1;
  }
}

std::string outputTypeNames() {
  std::string names;
  for (const OutputType& type : outputTypes)
    names += (names.empty() ? "" : ", ") + std::string(type.name);
  return names;
}

std::string sampleFormatNames() {
  std::string names;
  for (const SampleFormat& format : sampleFormats)
    names += (names.empty() ? "" : ", ") + std::string(format.name);
  return names;
}

// sampleBytes is the same test that parseRawLayout applies, so the names listed are the ones it
// accepts.
std::string rawSampleFormatNames() {
  std::string names;
  for (const SampleFormat& format : sampleFormats)
    if (sampleBytes(format.subtype) > 0)
      names += (names.empty() ? "" : ", ") + std::string(format.name);
  return names;
}

bool isOutputTypeName(const std::string& name) {
  return findType(lowercase(name)) != nullptr;
}

bool isSampleFormatName(const std::string& name) {
  return findSampleFormat(lowercase(name)) != nullptr;
}

// False for "-" and for a name without an extension, as well as for an unknown extension.
bool typeFollowsFromName(const std::string& path) {
  return findType(extensionOf(path)) != nullptr;
}

namespace {

// libsndfile's I/O on a seekable target, through the sink's Output, which
// notes the first failure: an encoder may not pass it on.
sf_count_t outputLength(void* data) {
  auto& output = *static_cast<SoundFileSink::Output*>(data);
  struct stat status {};
  // A device reports a size of 0, so the furthest byte written stands in for it there.
  if (fstat(output.descriptor, &status) == 0 && status.st_size > output.length)
    return status.st_size;
  return output.length;
}

sf_count_t outputSeek(sf_count_t offset, int whence, void* data) {
  auto& output = *static_cast<SoundFileSink::Output*>(data);
  const off_t position = lseek(output.descriptor, offset, whence);
  // Keeps the first errno only, as later failures tend to be consequences of it.
  if (position < 0 && output.failure == 0) output.failure = errno;
  return position;
}

sf_count_t outputRead(void* buffer, sf_count_t count, void* data) {
  auto& output = *static_cast<SoundFileSink::Output*>(data);
  const ssize_t got = ::read(output.descriptor, buffer, std::size_t(count));
  // libsndfile expects a count, so a failed read is reported as nothing read.
  return got < 0 ? 0 : got;
}

sf_count_t outputWrite(const void* buffer, sf_count_t count, void* data) {
  auto& output = *static_cast<SoundFileSink::Output*>(data);
  const char* bytes = static_cast<const char*>(buffer);
  sf_count_t written = 0;
  // A single write may take only part of the bytes, so this goes on until all are out. A result of
  // 0 is recorded as EIO instead of being tried again without end.
  while (written < count) {
    const ssize_t done =
        ::write(output.descriptor, bytes + written, std::size_t(count - written));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (output.failure == 0) output.failure = done < 0 ? errno : EIO;
      break;
    }
    written += done;
  }
  // Libsndfile goes back to fill in headers, so the length only moves forward: rewriting the first
  // bytes leaves it as it was.
  const off_t position = lseek(output.descriptor, 0, SEEK_CUR);
  if (position > output.length) output.length = position;
  return written;
}

sf_count_t outputTell(void* data) {
  auto& output = *static_cast<SoundFileSink::Output*>(data);
  return lseek(output.descriptor, 0, SEEK_CUR);
}

}  // namespace

SoundFileSink::~SoundFileSink() {
  // Still set only when finish did not get as far as closing it. Closing may write through the
  // PendingFile's descriptor, so that must outlive the sink.
  if (file != nullptr) sf_close(file);
}

// Sets up one of three writers: a FlacStream, a WaveStream or a libsndfile handle. The first two
// leave `file` null, and write and finish test for them first.
bool SoundFileSink::open(PendingFile& pending, const OutputFormat& chosen, int sampleRate,
                         std::int64_t frames, std::string& error) {
  // Set before anything can fail, because failureText reads the target's name. The sink does not
  // own it.
  target = &pending;
  format = chosen;
  const OutputType* type = typeOfFormat(format.code);
  if (!pending.isSeekable() && (type == nullptr || !type->streams)) {
    error = failureText(format.typeName +
                        " needs to seek back to complete its header, which a pipe, a "
                        "FIFO or a terminal cannot do: use a type that streams (" +
                        streamingTypeNames() + ")");
    return false;
  }
  const int subtype = format.code & SF_FORMAT_SUBMASK;
  const int major = format.code & SF_FORMAT_TYPEMASK;
  // Made before the writers are chosen, since the FLAC stream takes its bit depth from it: 2 bytes
  // per sample give 16 bits.
  if (isIntegerPcm(subtype))
    quantiser =
        std::make_unique<PcmQuantiser>(int(8 * sampleBytes(subtype)), format.dithered);
  if (!pending.isSeekable() && major == SF_FORMAT_FLAC) {
    flacStream = std::make_unique<FlacStream>();
    if (!flacStream->open(pending.descriptor(), sampleRate, quantiser->bits(), error)) {
      error = failureText(error);
      return false;
    }
    return true;
  }
  if (!pending.isSeekable() &&
      (major == SF_FORMAT_WAV || major == SF_FORMAT_RF64 || major == SF_FORMAT_AIFF)) {
    // RF64 only past 4 GiB, as a file is written; a WAV of unknown length,
    // which a file would start as RF64, is plain WAV with the largest sizes.
    const bool pastFourGiB =
        frames >= 0 && frames * 2 * sampleBytes(subtype) + headerRoom > fourGiB;
    const WaveStream::Container container =
        major == SF_FORMAT_AIFF                  ? WaveStream::Container::aiff
        : major == SF_FORMAT_RF64 && pastFourGiB ? WaveStream::Container::rf64
                                                 : WaveStream::Container::wav;
    waveStream = std::make_unique<WaveStream>();
    if (!waveStream->open(pending.descriptor(), container, subtype, sampleRate, frames,
                          error)) {
      error = failureText(error);
      return false;
    }
    return true;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = format.code;
  // The descriptor stays the pending file's, which flushes and closes it
  // after libsndfile has finished the header.
  if (pending.isSeekable()) {
    // The table holds only functions, so all sinks can share it; what differs is the Output passed
    // along. libsndfile keeps that pointer, so the sink must stay where it is while the file is
    // open.
    static SF_VIRTUAL_IO io = {&outputLength, &outputSeek, &outputRead, &outputWrite,
                               &outputTell};
    output.descriptor = pending.descriptor();
    file = sf_open_virtual(&io, SFM_WRITE, &info, &output);
  } else {
    // libsndfile closes the descriptor it is given when it cannot open the
    // file, whatever it is told: it gets a copy of its own.
    const int copy = fcntl(pending.descriptor(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      error = failureText(std::strerror(errno));
      return false;
    }
    file = sf_open_fd(copy, SFM_WRITE, &info, SF_TRUE);
  }
  if (file == nullptr) {
    // The system's error is the more exact one, when the callbacks recorded any.
    error = failureText(output.failure != 0 ? std::strerror(output.failure)
                                            : libraryError(nullptr));
    return false;
  }
  // Integer formats clip what lies beyond full scale instead of wrapping it.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A float file's PEAK chunk carries the time of writing: without it the
  // same render gives the same file, byte for byte.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Holds for RF64 asked for by name as well as for one standing in for WAV: either ends up as WAV
  // if it stays small enough.
  if ((format.code & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
    sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  if (defaultQuality(format) >= 0) {
    // libsndfile's compression level: 0 the least compressed, the best.
    // Vorbis's quality is 1 - level, Opus's bit rate falls linearly from
    // 512 kb/s at 0, lame's VBR quality is 10 times the level; at 1 lame
    // refuses, so it stops just short of it.
    const double quality = format.quality >= 0 ? format.quality : defaultQuality(format);
    // The MP3 default of 6 becomes level 0.4, which is lame's 4, and Vorbis's 3 becomes 0.7.
    // Quality 0 would be level 1 and is held at 0.999.
    double level = std::min(1 - quality / 10, 0.999);
    sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  }
  return true;
}

// Needs a successful open and 2 * frames samples. Integer PCM is quantised once, before the
// writers part ways; the other formats pass the doubles on.
bool SoundFileSink::write(const double* stereo, std::int32_t frames, std::string& error) {
  const std::size_t samples = std::size_t(frames) * 2;
  if (quantiser) {
    // Reuses the same vector for each block, so memory is taken only when a block is larger than
    // those before.
    values.resize(samples);
    quantiser->convert(stereo, samples, values.data());
  }
  if (flacStream || waveStream) {
    const bool written = flacStream  ? flacStream->write(values.data(), frames, error)
                         : quantiser ? waveStream->write(values.data(), frames, error)
                                     : waveStream->write(stereo, frames, error);
    if (written) return true;
    error = failureText(error);
    return false;
  }
  sf_count_t written = 0;
  if (quantiser) {
    // libsndfile takes integers at the top of an int32.
    const int shift = 32 - quantiser->bits();
    for (std::int32_t& value : values)
      value = std::int32_t(std::uint32_t(value) << shift);
    written = sf_writef_int(file, values.data(), frames);
  } else {
    written = sf_writef_double(file, stereo, frames);
  }
  // Looked at before libsndfile's count, as an encoder may hold samples back or hide a failed
  // write and still report all frames as taken.
  if (output.failure != 0) {
    error = failureText(std::strerror(output.failure));
    return false;
  }
  if (written != frames || sf_error(file) != SF_ERR_NO_ERROR) {
    error = failureText(libraryError(file));
    return false;
  }
  // Past this, the header's sizes would wrap and the file read back short.
  if (format.byteLimit > 0 && output.length > format.byteLimit - headerRoom) {
    error = failureText("it has grown past 4 GiB, more than " + format.typeName +
                        " can hold: use " + format.largerTypes + " instead");
    return false;
  }
  return true;
}

// The encoder has to finish before the target does: its last samples and header sizes still go out
// through the target's descriptor.
bool SoundFileSink::finish(std::string& error) {
  if (flacStream) {
    if (!flacStream->finish(error)) {
      error = failureText(error);
      return false;
    }
    return target->finish(error);
  }
  if (waveStream) {
    if (!waveStream->finish(error)) {
      error = failureText(error);
      return false;
    }
    return target->finish(error);
  }
  // An encoder keeps its failures to itself until asked.
  const bool healthy = sf_error(file) == SF_ERR_NO_ERROR;
  const std::string state = libraryError(file);
  const int result = sf_close(file);
  // Cleared whatever the result, so that the destructor does not close it a second time.
  file = nullptr;
  // Read after sf_close, since closing can flush samples and rewrite the header, and those writes
  // may fail too.
  if (output.failure != 0) {
    error = failureText(std::strerror(output.failure));
    return false;
  }
  if (!healthy || result != 0) {
    error = failureText(!healthy ? state : trimmed(sf_error_number(result)));
    return false;
  }
  return target->finish(error);
}

bool SoundFileSink::lostItsReader() const {
  // Output has a descriptor only when the target seeks, and such a target has no reader to lose.
  if (target == nullptr || target->descriptor() < 0 || output.descriptor >= 0)
    return false;
  // Asks for no events, as poll reports POLLERR regardless, and a timeout of 0 makes it return at
  // once. On the writing end of a pipe, POLLERR means that the reading end is closed.
  pollfd stream{target->descriptor(), 0, 0};
  return poll(&stream, 1, 0) == 1 && (stream.revents & POLLERR) != 0;
}

// Needs `target`, so it may only be called once open has set it.
std::string SoundFileSink::failureText(const std::string& reason) const {
  return "cannot write " +
         (target->isStandardOutput() ? std::string("to standard output")
                                     : target->target()) +
         ": " + reason;
}
