// Sound files through libsndfile: the sources a render reads, block by
// block, and the file it writes.
#ifndef ZELM_HOST_RENDER_AUDIO_FILES_H
#define ZELM_HOST_RENDER_AUDIO_FILES_H

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/render/block_source.h"
#include "host/render/dither.h"
#include "host/render/flac_stream.h"
#include "host/render/wave_stream.h"
#include "host/system/pending_file.h"

// How header-less samples are laid out: --raw-input RATE,CHANNELS,FORMAT,
// little-endian. A sampleRate of 0 leaves the layout to the file's header.
struct RawLayout {
  int sampleRate = 0;
  int channels = 0;
  int subtype = 0;  // libsndfile's SF_FORMAT_PCM_16 and so on
};

// The highest rate --raw-input takes.
constexpr int highestRawRate = highestRateInCommonUse;

// Reads RATE,CHANNELS,FORMAT: a whole number of Hz from 1 to highestRawRate,
// 1 or 2, and an uncompressed sample format as --sample-format names it.
// False, with the one-line usage error, for anything else.
bool parseRawLayout(const std::string& value, RawLayout& layout, std::string& error);

// A mono or stereo file; mono is spread to both channels.
class SoundFileSource : public BlockSource {
 public:
  SoundFileSource() = default;
  SoundFileSource(const SoundFileSource&) = delete;
  SoundFileSource& operator=(const SoundFileSource&) = delete;
  ~SoundFileSource() override;

  // Fails, with a reason, for a file libsndfile cannot read or one of more
  // than two channels. "-" is standard input: a pipe is first kept whole in
  // an unnamed temporary file, so that every format reads from it as from a
  // file, and its length is known before the render starts. With a `raw`
  // layout, the file's bytes are all samples, laid out as it says.
  bool open(const std::string& path, const RawLayout& raw, std::string& error);
  bool read(double* stereo, std::int32_t frames, std::int32_t& delivered,
            std::string& error) override;
  int sampleRate() const override { return info.samplerate; }
  // -1 for a stream that does not say (a FLAC file written to a pipe).
  std::int64_t frameCount() const override {
    return info.frames == SF_COUNT_MAX ? -1 : info.frames;
  }
  std::string name() const override { return displayName; }
  std::string description() const override;
  SourceFacts facts() const override;
  int encoding() const override { return info.format & SF_FORMAT_SUBMASK; }

 private:
  bool openStandardInput(std::string& error);
  // What libsndfile made of the file `file` came from, as the reason why it
  // cannot be read.
  std::string openFailure() const;

  std::string path;
  std::string displayName;  // "standard input" for "-"
  SF_INFO info{};
  SNDFILE* file = nullptr;
  double mono[256] = {};
};

// What the output file will be: libsndfile's format code and its names.
struct OutputFormat {
  int code = 0;
  std::string typeName;      // "WAV"
  std::string sampleName;    // "64-bit float"
  std::string type;          // as --type names it: "wav"
  std::string sampleFormat;  // as --sample-format names it: "double"
  // A WAV file of a render of unknown length: libsndfile writes it as RF64
  // should it pass 4 GiB, which only the finished file tells.
  bool rf64WhenLarge = false;
  // The most bytes the type's header can count, or 0 for no limit within
  // reach: a file past it would read back cut short.
  std::int64_t byteLimit = 0;
  std::string largerTypes;  // the types that hold more, for the error
  // Integer PCM is reduced from the chain's 64-bit float with TPDF dither
  // (PcmQuantiser) unless this is false.
  bool dithered = true;
  // The lossy types' quality, 0 to 10, the higher the better; below 0, the
  // type's default.
  double quality = -1;
};

// The sample format of libsndfile's subtype `subtype` as an output keeps it:
// SF_FORMAT_PCM_16, _PCM_24, _PCM_32, _FLOAT or _DOUBLE. 8-bit and companded
// samples count as 16-bit PCM, other codecs by the width they decode to,
// and the lossy ones (Vorbis, Opus, MPEG) as 32-bit float, which is what
// their decoders make. 0 for none.
int keptEncoding(int subtype);
// The wider of two kept encodings (0 is the narrowest).
int widerEncoding(int a, int b);
// Bytes per sample of an uncompressed sample format (libsndfile's subtype);
// 0 for an encoded one, whose size the frame count does not tell.
std::int64_t sampleBytes(int subtype);

// The format for `path`: the type from `type` or else the path's extension,
// the sample format from `sampleFormat`, else the inputs' `encoding`
// (keptEncoding's) where the type holds it, else the nearest finer one it
// holds, else the finest it holds (64-bit float where it can); with no
// encoding (0), the finest too. `frames` is how long the render will be, or
// -1 when unknown: a WAV file that will or may pass 4 GiB is written as RF64
// (as WAV again when it ends up smaller). Fails,
// with a reason, for an unknown type, a sample format the type cannot hold
// at this rate, or a render longer than the type can hold.
bool chooseOutputFormat(const std::string& path, const std::string& type,
                        const std::string& sampleFormat, int encoding, int sampleRate,
                        std::int64_t frames, OutputFormat& format, std::string& error);

// The type of the finished file at `path`, as --type names it: what a WAV
// file that may have passed 4 GiB became.
std::string finishedType(const std::string& path, const OutputFormat& format);

// The quality a lossy format takes when --quality gives none, on its 0 to
// 10 scale; -1 for a format that takes no quality.
double defaultQuality(const OutputFormat& format);

// Names accepted by --type and --sample-format, for the help text.
std::string outputTypeNames();
std::string sampleFormatNames();
// The ones --raw-input takes: those of a fixed size.
std::string rawSampleFormatNames();
// For the command line, before any file is opened: a name --type takes (an
// extension of the type, in either case), one --sample-format takes, and a
// path whose extension tells the type.
bool isOutputTypeName(const std::string& name);
bool isSampleFormatName(const std::string& name);
bool typeFollowsFromName(const std::string& path);

// A stereo file written through a PendingFile. Every byte libsndfile writes
// to a file or a device passes through the sink, so that no failed write goes
// unnoticed, whatever the encoder makes of it; a pipe, which libsndfile
// writes itself, is checked through libsndfile's state and the pipe's. FLAC
// to a pipe is written by a FlacStream instead, WAV, RF64 and AIFF by a
// WaveStream. Integer PCM is reduced by the sink's PcmQuantiser on every
// path, so a file and a stream of the same render hold the same samples.
class SoundFileSink {
 public:
  SoundFileSink() = default;
  SoundFileSink(const SoundFileSink&) = delete;
  SoundFileSink& operator=(const SoundFileSink&) = delete;
  ~SoundFileSink();

  // Fails, before writing anything, for a type whose header is completed at
  // the end when the target cannot seek. `frames` is the render's length,
  // -1 when unknown: a WAV or AIFF stream's header gives its sizes.
  bool open(PendingFile& target, const OutputFormat& format, int sampleRate,
            std::int64_t frames, std::string& error);
  bool write(const double* stereo, std::int32_t frames, std::string& error);
  // Completes the file and its PendingFile's flush; the caller commits it.
  bool finish(std::string& error);
  // After a failure: the target is a pipe or FIFO whose reader went away.
  bool lostItsReader() const;
  // A WAV or AIFF stream of unknown length: its header gives the largest
  // sizes it holds.
  bool givesLargestSizes() const { return waveStream && waveStream->sizesAreLargest(); }

  // Where libsndfile's bytes go when the target seeks.
  struct Output {
    int descriptor = -1;
    std::int64_t length = 0;  // the furthest byte written
    int failure = 0;          // errno of the first failed write or seek
  };

 private:
  std::string failureText(const std::string& reason) const;

  PendingFile* target = nullptr;
  OutputFormat format;
  Output output;
  SNDFILE* file = nullptr;
  std::unique_ptr<FlacStream> flacStream;
  std::unique_ptr<WaveStream> waveStream;
  std::unique_ptr<PcmQuantiser> quantiser;  // for integer PCM
  std::vector<std::int32_t> values;         // a block, quantised
};

#endif
