// TFF(: the cipher, substitution and URL conversions of a string.
#pragma once
#include "engine/value_cell.h"

ValueCell* fn_tff(ValueCell* top);  // slot 165: data [, ...], mode$, count cell
