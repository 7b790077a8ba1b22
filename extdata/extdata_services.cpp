/*
 * Supplies btrieve_reset with an empty body, so calling it does nothing.
 */
#include "extdata/extdata_services.h"

void btrieve_reset() {}
