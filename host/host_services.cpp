/*
 * Numbers and keeps the status registrations a module makes, and releases their bitmaps when the
 * services object is destroyed.
 */
#include "host/host_services.h"

#include "host/bitmap_reader.h"

ReferenceHostServices::~ReferenceHostServices() {
  for (const StatusRegistration& registration : registered)
    releaseBitmap(registration.bitmap);
}

std::int32_t ReferenceHostServices::RegisterStatus(HBITMAP bitmap, const char* text) {
  registered.push_back({nextId, text != nullptr ? text : "", bitmap});
  return nextId++;
}
