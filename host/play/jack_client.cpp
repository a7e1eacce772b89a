/*
 * Connects linkhost to a JACK server as a client with two output ports. The calls go in the order
 * open, start, connect, close, because JACK connects ports only for an active client. From start
 * on, the server's callbacks run on JACK's own threads: processPeriod hands its buffers to the
 * LivePlayback, while the shutdown and xrun callbacks only touch atomics that other threads can
 * read.
 */
#include "host/play/jack_client.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Inside the methods the member of the same name hides this function, hence the ::client there.
jack_client_t* client(void* handle) { return static_cast<jack_client_t*>(handle); }
jack_port_t* port(void* handle) { return static_cast<jack_port_t*>(handle); }

// Replaces the library's own printing to the terminal; open reports failures through its error
// text instead.
void sayNothing(const char*) {}

std::string serverName(const JackConnection& connection) {
  return connection.server.empty() ? "the default JACK server"
                                   : "the JACK server \"" + connection.server + "\"";
}

}  // namespace

JackClient::~JackClient() { close(); }

bool JackClient::open(const JackConnection& connection, std::string& error) {
  jack_set_error_function(&sayNothing);
  jack_set_info_function(&sayNothing);
  int options = JackNullOption;
  if (!connection.startServer) options |= JackNoStartServer;
  // Without this option jack_client_open ignores the server name passed as its extra argument.
  if (!connection.server.empty()) options |= JackServerName;
  jack_status_t status{};
  client = connection.server.empty()
               ? jack_client_open("linkhost", jack_options_t(options), &status)
               : jack_client_open("linkhost", jack_options_t(options), &status,
                                  connection.server.c_str());
  if (client == nullptr) {
    if (status & JackServerFailed)
      error = std::string("no JACK server ") +
              (connection.server.empty() ? "" : "named \"" + connection.server + "\" ") +
              "is running: start one, e.g. \"jackd -d alsa\" (or \"jackd -d dummy\" "
              "without a sound card), or give --start-server";
    else
      error = serverName(connection) + " refused linkhost's client (status 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", unsigned(status));
        return std::string(hex);
      }() + ")";
    return false;
  }
  rate = int(jack_get_sample_rate(::client(client)));
  const char* names[2] = {"out_left", "out_right"};
  for (int i = 0; i < 2; ++i) {
    ports[i] = jack_port_register(::client(client), names[i], JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsOutput | JackPortIsTerminal, 0);
    // The client stays open on this failure; close, at the latest from the destructor, ends it.
    if (ports[i] == nullptr) {
      error =
          "the JACK server would not register linkhost's port " + std::string(names[i]);
      return false;
    }
  }
  jack_on_shutdown(::client(client), &JackClient::serverShutDown, this);
  jack_set_xrun_callback(::client(client), &JackClient::xrun, this);
  return true;
}

std::int32_t JackClient::periodFrames() const {
  return client == nullptr ? 0 : std::int32_t(jack_get_buffer_size(::client(client)));
}

// Runs once a period on JACK's realtime thread, so it must not block. The port buffers are fetched
// anew each time because JACK does not keep them valid between periods.
int JackClient::processPeriod(std::uint32_t frames, void* self) {
  auto* me = static_cast<JackClient*>(self);
  auto* left = static_cast<float*>(jack_port_get_buffer(port(me->ports[0]), frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(port(me->ports[1]), frames));
  me->playback->process(left, right, frames);
  return 0;
}

void JackClient::serverShutDown(void* self) {
  static_cast<JackClient*>(self)->shutDown.store(true);
}

int JackClient::xrun(void* self) {
  static_cast<JackClient*>(self)->xrunCount.fetch_add(1);
  return 0;
}

bool JackClient::start(LivePlayback& live, std::string& error) {
  // Set before activation, since processPeriod uses it unchecked as soon as the client is active.
  // The playback must therefore outlive the client's activity.
  playback = &live;
  jack_set_process_callback(::client(client), &JackClient::processPeriod, this);
  if (jack_activate(::client(client)) != 0) {
    error = "the JACK server would not start linkhost's client";
    return false;
  }
  active = true;
  return true;
}

bool JackClient::connect(const std::vector<std::string>& targets, std::string& error) {
  std::vector<std::string> names = targets;
  if (names.empty()) {
    // Physical input ports are the sound card's playback side. The first two names are copied
    // before the list goes back through jack_free, which JACK requires for it.
    const char** found =
        jack_get_ports(::client(client), nullptr, JACK_DEFAULT_AUDIO_TYPE,
                       JackPortIsPhysical | JackPortIsInput);
    for (int i = 0; found != nullptr && found[i] != nullptr && i < 2; ++i)
      names.emplace_back(found[i]);
    if (found != nullptr) jack_free(found);
    if (names.empty()) {
      error =
          "the JACK server has no playback ports to connect to (--no-connect plays "
          "unconnected, --connect PORT,PORT names others)";
      return false;
    }
    // A mono device plays both channels.
    if (names.size() == 1) names.push_back(names[0]);
  }
  // Left goes to names[0] and right to names[1]; further targets are ignored. A connection that
  // already exists (EEXIST) counts as made.
  for (int i = 0; i < 2; ++i) {
    const int result = jack_connect(::client(client), jack_port_name(port(ports[i])),
                                    names[std::size_t(i)].c_str());
    if (result != 0 && result != EEXIST) {
      error = "cannot connect linkhost to the JACK port \"" + names[std::size_t(i)] +
              "\" (jack_lsp -p lists the ports)";
      return false;
    }
  }
  return true;
}

// Takes the longer path of the two ports: maxima of 1024 and 2048 frames give 2048. Without a
// client it is 0, and the port handles, which close leaves set, are not touched.
std::int64_t JackClient::playbackLatencyFrames() const {
  if (client == nullptr) return 0;
  std::int64_t most = 0;
  for (void* handle : ports) {
    jack_latency_range_t range{};
    jack_port_get_latency_range(port(handle), JackPlaybackLatency, &range);
    most = std::max<std::int64_t>(most, range.max);
  }
  return most;
}

void JackClient::close() {
  if (client == nullptr) return;
  // Deactivating needs a living server, so it is skipped after a shutdown; the client handle still
  // has to be closed to free it. Clearing client afterwards makes a second close, such as the
  // destructor's, do nothing.
  if (active && !shutDown.load()) jack_deactivate(::client(client));
  active = false;
  jack_client_close(::client(client));
  client = nullptr;
}
