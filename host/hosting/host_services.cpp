/*
 * Keeps each registered status until destruction, which releases the bitmaps.
 */
#include "host/hosting/host_services.h"

#include "host/hosting/bitmap_reader.h"

ReferenceHostServices::~ReferenceHostServices() {
  for (const StatusRegistration& registration : registered)
    releaseBitmap(registration.bitmap);
}

std::int32_t ReferenceHostServices::RegisterStatus(HBITMAP bitmap, const char* text) {
  // A std::string must not be built from null, hence the empty text.
  registered.push_back({nextId, text != nullptr ? text : "", bitmap});
  return nextId++;
}
