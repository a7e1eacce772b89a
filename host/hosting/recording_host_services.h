// A host's services object that hands out status ids in order and keeps
// every registration, for programs that check what the module registers.
#ifndef ZELM_HOST_HOSTING_RECORDING_HOST_SERVICES_H
#define ZELM_HOST_HOSTING_RECORDING_HOST_SERVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/hosting/bitmap_reader.h"
#include "host/hosting/host_services.h"

struct Registration {
  HBITMAP bitmap;
  std::string text;  // a null text is kept as an empty one
  std::int32_t id;
};

// Hands out ids nextId, nextId + 1, ... (100 unless set otherwise).
class RecordingHostServices : public ReservedHostServices {
 public:
  RecordingHostServices() = default;
  explicit RecordingHostServices(std::int32_t firstId) : nextId(firstId) {}
  RecordingHostServices(const RecordingHostServices&) = delete;
  RecordingHostServices& operator=(const RecordingHostServices&) = delete;
  // Frees the bitmaps it was handed, as a host does.
  ~RecordingHostServices() {
    for (const Registration& registration : registrations)
      releaseBitmap(registration.bitmap);
  }
  std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) override {
    registrations.push_back({bitmap, text != nullptr ? text : "", nextId});
    return nextId++;
  }

  std::vector<Registration> registrations;
  std::int32_t nextId = 100;
};

#endif
