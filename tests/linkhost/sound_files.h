// Small sound files for the tests, written and read with libsndfile.
#ifndef ZELM_TESTS_LINKHOST_SOUND_FILES_H
#define ZELM_TESTS_LINKHOST_SOUND_FILES_H

#include <sndfile.h>

#include <string>
#include <vector>

struct Sound {
  int sampleRate = 44100;
  int channels = 2;
  int format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;  // of the file read
  std::vector<double> samples;                    // interleaved by frame
  std::size_t frames() const { return samples.size() / std::size_t(channels); }
};

// Aborts the test run on failure: a test that cannot make its input is broken.
void writeSound(const std::string& path, const Sound& sound);
// False when libsndfile cannot read the file.
bool readSound(const std::string& path, Sound& sound);

// `frames` frames of `channels` channels: a pseudo-random signal of level
// `level` around `offset`, different on each channel.
Sound noiseWithOffset(std::size_t frames, int channels, double level, double offset,
                      unsigned seed);

// The reference filter run over a whole stereo signal from a cleared state:
// y[n] = x[n] - x[n-1] + 0.9912 y[n-1] per channel.
std::vector<double> dcFiltered(const std::vector<double>& stereo);

#endif
