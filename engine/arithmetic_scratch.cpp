// Scratch state shared by ^ and the transcendental series.
#include "engine/arithmetic.h"

int8_t g_math_saved_precision = 0;
uint8_t g_math_negative = 0;
int32_t g_math_counter = 0;
int32_t g_math_status = 0;
