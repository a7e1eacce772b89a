// linkhost's client of a running JACK server (or of PipeWire's JACK layer):
// two output ports whose process callback plays a LivePlayback. It never
// starts a server unless asked; libjack's own messages are kept off
// standard error, the client's failures come back as one line.
#ifndef ZELM_HOST_PLAY_JACK_CLIENT_H
#define ZELM_HOST_PLAY_JACK_CLIENT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/play/live_playback.h"

struct JackConnection {
  std::string server;        // empty: the default server
  bool startServer = false;  // let libjack start the default server when none runs
};

class JackClient {
 public:
  JackClient() = default;
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;
  ~JackClient();

  // Connects to the server and registers the ports "out_left" and
  // "out_right". False, with the line to print, when no server runs (how
  // to start one said) or the server refuses the client.
  bool open(const JackConnection& connection, std::string& error);
  int sampleRate() const { return rate; }
  std::int32_t periodFrames() const;

  // From now on each period runs `playback.process`.
  bool start(LivePlayback& playback, std::string& error);
  // Connects the ports to `ports` (two names), or to the first two physical
  // playback ports when `ports` is empty.
  bool connect(const std::vector<std::string>& ports, std::string& error);
  // The frames between the callback's buffers and the speakers, as the
  // server reports it for the connected ports (the most of the two).
  std::int64_t playbackLatencyFrames() const;
  // Stops the callback (it has returned for good when this returns) and
  // leaves the server.
  void close();

  bool serverWentAway() const { return shutDown.load(); }
  std::int64_t xruns() const { return xrunCount.load(); }

 private:
  static int processPeriod(std::uint32_t frames, void* self);
  static void serverShutDown(void* self);
  static int xrun(void* self);

  void* client = nullptr;  // jack_client_t
  void* ports[2] = {};     // jack_port_t
  int rate = 0;
  LivePlayback* playback = nullptr;
  bool active = false;
  std::atomic<bool> shutDown{false};
  std::atomic<std::int64_t> xrunCount{0};
};

#endif
