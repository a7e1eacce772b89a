/*
 * Gives the status ids their storage, zeroed before module code runs.
 */
#include "link/status_table.h"

StatusTable statusTable = {0, 0, 0};
