// The three status ids, module-wide: 0 until LinkHandler::Initialize
// registers the statuses with the host, which hands out the ids. Every
// link's GetStatus reports them.
#ifndef ZELM_LINK_STATUS_TABLE_H
#define ZELM_LINK_STATUS_TABLE_H

#include <cstdint>

#include "contract/link_type_abi.h"

struct StatusTable {
  std::int32_t muted;
  std::int32_t dcOffset;
  std::int32_t dcFilter;
};
extern StatusTable statusTable;

static_assert(sizeof(StatusTable) == link_abi::statusCount * sizeof(std::int32_t),
              "a 32-bit id for each status");

#endif
