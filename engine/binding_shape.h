// The shape of the variable bindings: a count that changes whenever
// anything a variable reference of running code resolves through may have
// changed (a name's binding in a program image, a program image's names or
// its area or its text, a slot of the variable table, a block of the
// variable heap). The operand fetch keeps the variables it found by name,
// and the boundary the lines it jumped to, and each trusts what it kept only
// while the count is the one it found them under. Whatever
// writes one of those places calls binding_shape_changed().
#pragma once
#include <cstdint>

// 64 bits: the count never comes round to a value a kept entry holds.
extern uint64_t g_binding_shape;
inline void binding_shape_changed() { ++g_binding_shape; }
