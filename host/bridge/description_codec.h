// A module's description in the bridge's byte form, as the process that
// loaded the module sends it to linkhost.
#ifndef ZELM_HOST_BRIDGE_DESCRIPTION_CODEC_H
#define ZELM_HOST_BRIDGE_DESCRIPTION_CODEC_H

#include "host/bridge/byte_codec.h"
#include "host/hosting/module_description.h"

void encodeDescription(const ModuleDescription& description, ByteWriter& writer);
// False for bytes that are not a whole description.
bool decodeDescription(ByteReader& reader, ModuleDescription& description);

#endif
