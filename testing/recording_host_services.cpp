/*
 * Records each registered bitmap and text under an id counted up from nextId, and releases the
 * bitmaps on destruction.
 */
#include "testing/recording_host_services.h"

#include "host/bitmap_reader.h"

RecordingHostServices::~RecordingHostServices() {
  for (const Registration& registration : registrations)
    releaseBitmap(registration.bitmap);
}

std::int32_t RecordingHostServices::RegisterStatus(HBITMAP bitmap, const char* text) {
  registrations.push_back({bitmap, text != nullptr ? text : "", nextId});
  return nextId++;
}
