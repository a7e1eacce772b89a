/*
 * Generates repeatable noise, moves it to and from sound files through libsndfile, and computes a
 * filtered signal block by block. Samples stay interleaved doubles throughout; libsndfile converts
 * them to and from the file's own format.
 */
#include "tests/linkhost/sound_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "host/hosting/reference_filter.h"

void writeSound(const std::string& path, const Sound& sound) {
  SF_INFO info{};
  info.samplerate = sound.sampleRate;
  info.channels = sound.channels;
  info.format = sound.format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A short write counts as failure too. After a failed open, sf_strerror(nullptr) still gives the
  // reason.
  if (file == nullptr ||
      sf_writef_double(file, sound.samples.data(), sf_count_t(sound.frames())) !=
          sf_count_t(sound.frames())) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(file));
    std::abort();
  }
  sf_close(file);
}

bool readSound(const std::string& path, Sound& sound) {
  // libsndfile wants format zero before opening for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  sound.sampleRate = info.samplerate;
  sound.channels = info.channels;
  sound.format = info.format;
  sound.samples.assign(std::size_t(info.frames) * std::size_t(info.channels), 0.0);
  // A file that ends early gives false, but `sound` has already been overwritten by then.
  const sf_count_t got = sf_readf_double(file, sound.samples.data(), info.frames);
  sf_close(file);
  return got == info.frames;
}

Sound noiseWithOffset(std::size_t frames, int channels, double level, double offset,
                      unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-level, level);
  Sound sound;
  sound.channels = channels;
  sound.samples.resize(frames * std::size_t(channels));
  // One generator feeds the channels in turn, so they differ; level 0.5 around offset 0.1 gives
  // samples from -0.4 to 0.6.
  for (double& sample : sound.samples) sample = offset + uniform(generator);
  return sound;
}

std::vector<double> dcFiltered(const std::vector<double>& stereo) {
  std::vector<double> out = stereo;
  // Declared outside the loop so that its state carries from block to block.
  ReferenceFilter filter;
  constexpr std::size_t blockFrames = ReferenceFilter::blockSamples / 2;
  // Counts in frames, two samples each; the last block may be shorter.
  for (std::size_t first = 0; first < out.size() / 2; first += blockFrames)
    filter.run(out.data() + 2 * first,
               std::int32_t(std::min(blockFrames, out.size() / 2 - first)), 2);
  return out;
}
