// Sound files through libsndfile: the sources a render reads, block by
// block, and the file it writes.
#ifndef ZELM_HOST_AUDIO_FILES_H
#define ZELM_HOST_AUDIO_FILES_H

#include <sndfile.h>

#include <cstdint>
#include <string>

#include "host/block_source.h"
#include "host/pending_file.h"

// A mono or stereo file; mono is spread to both channels.
class SoundFileSource : public BlockSource {
 public:
  SoundFileSource() = default;
  SoundFileSource(const SoundFileSource&) = delete;
  SoundFileSource& operator=(const SoundFileSource&) = delete;
  ~SoundFileSource() override;

  // Fails, with a reason, for a file libsndfile cannot read or one of more
  // than two channels.
  bool open(const std::string& path, std::string& error);
  bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
            std::string& error) override;
  int sampleRate() const override { return info.samplerate; }
  std::int64_t frameCount() const override { return info.frames; }
  std::string name() const override { return path; }
  std::string description() const override;

 private:
  std::string path;
  SF_INFO info{};
  SNDFILE* file = nullptr;
  double mono[256] = {};
};

// What the output file will be: libsndfile's format code and its names.
struct OutputFormat {
  int code = 0;
  std::string typeName;    // "WAV"
  std::string sampleName;  // "64-bit float"
};

// The format for `path`: the type from `type` or else the path's extension,
// the sample format from `sampleFormat` or else the best the type holds
// (64-bit float where it can). Fails, with a reason, for an unknown type or
// a sample format the type cannot hold at this rate.
bool chooseOutputFormat(const std::string& path, const std::string& type,
                        const std::string& sampleFormat, int sampleRate,
                        OutputFormat& format, std::string& error);

// Names accepted by --type and --sample-format, for the help text.
std::string outputTypeNames();
std::string sampleFormatNames();

// A stereo file written through a PendingFile.
class SoundFileSink {
 public:
  SoundFileSink() = default;
  SoundFileSink(const SoundFileSink&) = delete;
  SoundFileSink& operator=(const SoundFileSink&) = delete;
  ~SoundFileSink();

  bool open(PendingFile& target, const OutputFormat& format, int sampleRate,
            std::string& error);
  bool write(const double* stereo, std::int32_t frames, std::string& error);
  // Completes the file: closes it and renames it over its target.
  bool commit(std::string& error);

 private:
  PendingFile* target = nullptr;
  SNDFILE* file = nullptr;
};

#endif
