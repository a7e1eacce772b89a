// The menus' items are the host's to know (host/menu_items.h); the tests
// name them by this header as before.
#ifndef ZELM_TESTING_MENU_ITEMS_H
#define ZELM_TESTING_MENU_ITEMS_H

#include "host/menu_items.h"

#endif
