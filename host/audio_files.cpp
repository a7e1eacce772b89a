/*
 * Reads mono and stereo sound files as interleaved stereo doubles and writes stereo files, both
 * through libsndfile. Two tables drive the choice of output: chooseOutputFormat turns a path or
 * type name and an optional sample format into a libsndfile format code, which SoundFileSink::open
 * then uses. The sink writes into the descriptor of a PendingFile and, once libsndfile has closed
 * cleanly, hands over to that file's own commit. Source and sink need a successful open before
 * read or write, and report failures as false with a message in error.
 */
#include "host/audio_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct SampleFormat {
  const char* name;  // as --sample-format takes it
  int subtype;
  const char* description;
};

// Each subtype in a preferredSubtypes list needs a row here, because chooseOutputFormat uses the
// result of findSubtype without a null check.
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

struct OutputType {
  const char* name;        // as --type takes it
  const char* extensions;  // space-separated, the name first
  int major;
  const char* description;
  // A type may share its major code with another and differ only here: "ogg" and "opus" are both
  // SF_FORMAT_OGG, with Vorbis and Opus as their defaults.
  std::vector<int> preferredSubtypes;  // the first one the type holds is the default
};

// Must stay above outputTypes: both are built at start-up in order of definition, and the table
// copies this vector.
const std::vector<int> pcmPreference = {SF_FORMAT_DOUBLE, SF_FORMAT_FLOAT,
                                        SF_FORMAT_PCM_24, SF_FORMAT_PCM_16};

const OutputType outputTypes[] = {
    {"wav", "wav wave", SF_FORMAT_WAV, "WAV", pcmPreference},
    {"aiff", "aiff aif aifc", SF_FORMAT_AIFF, "AIFF", pcmPreference},
    {"au", "au snd", SF_FORMAT_AU, "AU", pcmPreference},
    {"caf", "caf", SF_FORMAT_CAF, "CAF", pcmPreference},
    {"w64", "w64", SF_FORMAT_W64, "Wave64", pcmPreference},
    {"rf64", "rf64", SF_FORMAT_RF64, "RF64", pcmPreference},
    {"flac", "flac", SF_FORMAT_FLAC, "FLAC", pcmPreference},
    {"ogg", "ogg oga", SF_FORMAT_OGG, "Ogg", {SF_FORMAT_VORBIS}},
    {"opus", "opus", SF_FORMAT_OGG, "Ogg", {SF_FORMAT_OPUS}},
    {"mp3", "mp3", SF_FORMAT_MPEG, "MPEG", {SF_FORMAT_MPEG_LAYER_III}},
    {"mat", "mat", SF_FORMAT_MAT5, "MAT5", pcmPreference},
    {"raw", "raw", SF_FORMAT_RAW, "raw", pcmPreference},
};

std::string lowercase(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // beyond ASCII can have as plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The spaces around both list and word make only whole words match: "wav" is found in "wav wave",
// while "wa" is not.
bool hasWord(const char* words, const std::string& word) {
  std::string list = std::string(" ") + words + " ";
  return list.find(" " + word + " ") != std::string::npos;
}

const OutputType* findType(const std::string& name) {
  for (const OutputType& type : outputTypes)
    if (hasWord(type.extensions, name)) return &type;
  return nullptr;
}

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

// Asks libsndfile whether it can write this combination. Two channels are fixed because the sink
// always opens its file as stereo.
bool holds(int major, int subtype, int sampleRate) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = major | subtype;
  return sf_format_check(&info) != 0;
}

// Gives the lowercase extension without its dot, or an empty string if there is none.
// "out/Mix.WAV" gives "wav"; "takes.d/mix" gives nothing because the dot lies before the last
// slash, and "out/.wav" gives nothing because the name starts with its only dot.
std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return {};
  return lowercase(path.substr(dot + 1));
}

// Drops trailing full stops and white space, so that a library message ends like the messages
// composed here.
std::string trimmed(std::string text) {
  while (!text.empty() &&
         (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back()))))
    text.pop_back();
  return text;
}

std::string libraryError(SNDFILE* file) { return trimmed(sf_strerror(file)); }

}  // namespace

SoundFileSource::~SoundFileSource() {
  if (file != nullptr) sf_close(file);
}

bool SoundFileSource::open(const std::string& sourcePath, std::string& error) {
  path = sourcePath;
  struct stat status {};
  // Directories are caught first, since the access check below can succeed on them.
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
    // There is no handle after a failed open, so the error is asked for with a null one.
    error = "cannot read " + path + ": " + libraryError(nullptr);
    return false;
  }
  // The handle stays open on this path, and the destructor closes it.
  if (info.channels > 2) {
    error = path + " has " + std::to_string(info.channels) +
            " channels: inputs must be mono or stereo (mix it down first, e.g. with "
            "sox's \"remix\")";
    return false;
  }
  return true;
}

// The buffer must have room for 2 * frames doubles. On success delivered holds the frames that
// came from the file; on failure it is left as it was.
bool SoundFileSource::read(double* stereo, std::int32_t frames, std::int32_t& delivered,
                           std::string& error) {
  sf_count_t got = 0;
  if (info.channels == 2) {
    got = sf_readf_double(file, stereo, frames);
  } else {
    got = sf_readf_double(file, mono, std::min<std::int32_t>(frames, 256));
    // Mono is copied to both channels: frame 3 goes to stereo[6] and stereo[7].
    for (sf_count_t frame = 0; frame < got; ++frame)
      stereo[2 * frame] = stereo[2 * frame + 1] = mono[frame];
  }
  // A short count alone may just be the end of the file, so only the library's error state makes
  // it a failure.
  if (got < frames && sf_error(file) != SF_ERR_NO_ERROR) {
    error = "cannot read " + path + ": " + libraryError(file);
    return false;
  }
  delivered = static_cast<std::int32_t>(got);
  // Silences the rest of the block. With 256 frames asked for and 100 read, elements 200 to 511
  // become zero.
  std::fill(stereo + 2 * got, stereo + 2 * frames, 0.0);
  return true;
}

std::string SoundFileSource::description() const {
  SF_FORMAT_INFO major{};
  // The format code packs container and encoding together; each is masked out and looked up by
  // itself to get its name.
  major.format = info.format & SF_FORMAT_TYPEMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
  SF_FORMAT_INFO subtype{};
  subtype.format = info.format & SF_FORMAT_SUBMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &subtype, sizeof subtype);
  char text[256];
  // The text is cut at 255 characters if the path is long. The duration is frames over rate, so
  // 96000 frames at 48000 Hz show as 2.000 s.
  std::snprintf(text, sizeof text, "%s (%s, %s, %s, %d Hz, %.3f s)", path.c_str(),
                major.name != nullptr ? major.name : "?",
                subtype.name != nullptr ? subtype.name : "?",
                info.channels == 1 ? "mono, spread to both channels" : "stereo",
                info.samplerate,
                info.samplerate > 0 ? double(info.frames) / info.samplerate : 0.0);
  return text;
}

// An explicit type name wins over the path's extension. The result in format is filled in only
// when every check has passed.
bool chooseOutputFormat(const std::string& path, const std::string& typeName,
                        const std::string& sampleFormat, int sampleRate,
                        OutputFormat& format, std::string& error) {
  const std::string requested =
      lowercase(typeName.empty() ? extensionOf(path) : typeName);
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
    // Takes the first preference the container can hold at this rate. FLAC has no floating-point
    // encoding, so double and float are passed over and it gets 24-bit PCM, while WAV takes double
    // at once.
    for (int candidate : type->preferredSubtypes)
      if (holds(type->major, candidate, sampleRate)) {
        subtype = candidate;
        break;
      }
    // Nothing fitted, so the first preference is taken just to fail the check below, which then
    // has a format to name in its message.
    if (subtype == 0) subtype = type->preferredSubtypes.front();
  }
  if (!holds(type->major, subtype, sampleRate)) {
    std::string possible;
    // Lists the formats that would work at this rate, so the message can offer alternatives.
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
  return true;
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

SoundFileSink::~SoundFileSink() {
  if (file != nullptr) sf_close(file);
}

// Keeps a pointer to pending without owning it, so pending must outlive the calls to write and
// commit. Both settings at the end are made before any samples are written, as the PEAK chunk
// setting requires.
bool SoundFileSink::open(PendingFile& pending, const OutputFormat& format, int sampleRate,
                         std::string& error) {
  target = &pending;
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = format.code;
  // The descriptor stays the pending file's, which closes it after libsndfile
  // has finished the header.
  file = sf_open_fd(pending.descriptor(), SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    error = "cannot write " + pending.target() + ": " + libraryError(nullptr);
    return false;
  }
  // Integer formats clip what lies beyond full scale instead of wrapping it.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A float file's PEAK chunk carries the time of writing: without it the
  // same render gives the same file, byte for byte.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return true;
}

bool SoundFileSink::write(const double* stereo, std::int32_t frames, std::string& error) {
  if (sf_writef_double(file, stereo, frames) != frames) {
    error = "cannot write " + target->target() + ": " + libraryError(file);
    return false;
  }
  return true;
}

// Closing comes first because libsndfile completes the header then; only a file that closed
// without error is committed.
bool SoundFileSink::commit(std::string& error) {
  const int result = sf_close(file);
  // The handle is gone even if closing failed. Clearing it keeps the destructor from closing it
  // again, and the message below has to come from the result code instead of the handle.
  file = nullptr;
  if (result != 0) {
    error = "cannot write " + target->target() + ": " + trimmed(sf_error_number(result));
    return false;
  }
  return target->commit(error);
}
