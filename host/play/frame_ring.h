// A lock-free ring of frames between exactly one writing thread and one
// reading thread: the sound's way into and out of the server's process
// callback, which may neither wait nor allocate. Its room is allocated
// once, when it is made; pushing and pulling only copy.
#ifndef ZELM_HOST_PLAY_FRAME_RING_H
#define ZELM_HOST_PLAY_FRAME_RING_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

template <typename Sample>
class FrameRing {
 public:
  // Room for `capacityFrames` frames of `width` samples each.
  FrameRing(std::size_t capacityFrames, std::size_t width)
      : samples(capacityFrames * width), capacity(capacityFrames), width(width) {}

  std::size_t frameWidth() const { return width; }
  std::size_t capacityFrames() const { return capacity; }

  // What the reader may pull now; on the writer's side, at least that much.
  std::size_t readable() const {
    return written.load(std::memory_order_acquire) -
           taken.load(std::memory_order_acquire);
  }
  std::size_t writable() const { return capacity - readable(); }

  // Writer only: copies in up to `frames` frames, as many as there is room
  // for, and returns how many.
  std::size_t push(const Sample* frames, std::size_t count) {
    const std::size_t end = written.load(std::memory_order_relaxed);
    count = std::min(count, capacity - (end - taken.load(std::memory_order_acquire)));
    inPieces(end, count, [frames](Sample* slot, std::size_t offset, std::size_t bytes) {
      std::memcpy(slot, frames + offset, bytes);
    });
    written.store(end + count, std::memory_order_release);
    return count;
  }

  // Reader only: copies out up to `count` frames and returns how many.
  std::size_t pull(Sample* frames, std::size_t count) {
    const std::size_t start = taken.load(std::memory_order_relaxed);
    count = std::min(count, written.load(std::memory_order_acquire) - start);
    inPieces(start, count, [frames](Sample* slot, std::size_t offset, std::size_t bytes) {
      std::memcpy(frames + offset, slot, bytes);
    });
    taken.store(start + count, std::memory_order_release);
    return count;
  }

 private:
  // Calls copy(slot, sampleOffset, bytes) for the frames
  // [at, at + count) of the ring's running count: one piece, or two where
  // they wrap.
  template <typename Copy>
  void inPieces(std::size_t at, std::size_t count, Copy copy) {
    std::size_t done = 0;
    while (done < count) {
      const std::size_t slot = (at + done) % capacity;
      const std::size_t piece = std::min(count - done, capacity - slot);
      copy(samples.data() + slot * width, done * width, piece * width * sizeof(Sample));
      done += piece;
    }
  }

  std::vector<Sample> samples;
  std::size_t capacity;
  std::size_t width;
  // Running counts of frames, never wrapped: the writer's and the reader's.
  std::atomic<std::size_t> written{0};
  std::atomic<std::size_t> taken{0};
};

#endif
