// `linkhost info` and `linkhost.exe info`: a ModuleDescription as text for
// a person or as JSON for a script. Here, beside the description's byte
// form, as both systems build it: render/ is Linux's alone, and hosting/,
// which has the description, sees no JSON.
//
// The JSON object, whose keys docs/json.md describes:
//   schema_version  1, raised when a key goes or changes its meaning
//   module       the module's path as given
//   kind         "native" or "windows"
//   type         the type name
//   version      the version text, or null
//   version_resource
//                a DLL's version resource, as Windows shows it under
//                Properties > Details: {"file_version": "1.0.0.0",
//                "product_version": "1.0.0.0", "strings": {"FileVersion":
//                "...", ...}} in the file's order, or null when it has none
//   colour       {"colorref": n, "red": r, "green": g, "blue": b}
//   input_port, output_port
//                a bitmap, or null when none loads
//   statuses     [{"id": n, "text": "...", "icon": bitmap or null}, ...]
//                in registration order; ids are linkhost's, 1 upwards
//   handler_menu ["text", ...]
//   link_menu    ["text", ...], as a new link shows it
// A bitmap is {"width_px": w, "height_px": h, "rows": [["#RRGGBB", ...],
// ...]}, the top row first.
#ifndef ZELM_HOST_BRIDGE_DESCRIPTION_OUTPUT_H
#define ZELM_HOST_BRIDGE_DESCRIPTION_OUTPUT_H

#include <optional>
#include <string>

#include "host/bridge/version_resource.h"
#include "host/hosting/module_description.h"

// `colour` draws bitmaps with terminal colours; else each colour is a
// letter, with a legend.
// `resource` is a DLL's version resource (version_resource.h), none for a
// native module or a DLL without one.
std::string descriptionText(const ModuleDescription& description,
                            const std::optional<VersionResource>& resource,
                            const std::string& module, bool windows, bool colour);
std::string descriptionJson(const ModuleDescription& description,
                            const std::optional<VersionResource>& resource,
                            const std::string& module, bool windows);

#endif
