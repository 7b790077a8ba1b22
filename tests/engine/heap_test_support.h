// Shared set-up of the FIG stack, variable heap and variables tests: a fresh
// partition, FIG stack, main program area and heap for every test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"
#include "engine/variables.h"

// Gives each derived test its own value regions, FIG stack, main program area and variable heap,
// set up in that order by start(). TearDown releases the areas and zeroes three engine globals, so
// that a value one test leaves in them does not reach the next. The static helpers turn
// std::string arguments into the engine's pointer and length calls and read results straight out
// of heap blocks. set_program_names writes directly into the main program area, so start() must
// have run first.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { start(64 * 1024); }
  void TearDown() override {
    free_program_areas();
    free_fig_stack();
    free_value_regions();
    g_var_notset_err = 0;
    g_prm_if47 = 0;
    g_stmt_code = 0;
  }

  // ASSERT_TRUE leaves only this function when it fails: the later steps are skipped, and a test
  // body that called start() itself carries on.
  static void start(uint32_t partition, uint32_t fig = 8192) {
    free_program_areas();
    init_value_regions(partition);
    ASSERT_TRUE(init_fig_stack(fig));
    ASSERT_TRUE(init_main_program_area(16384));
    init_variable_heap();
  }

  static uint16_t make_var(const std::string& name, uint16_t flags = 0, bool integer = false) {
    return create_variable(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()),
                           flags, integer);
  }
  static uint16_t lookup(const std::string& name) {
    return static_cast<uint16_t>(
        find_variable_name(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), 0));
  }
  static void set_string(uint16_t n, const std::string& s) {
    ASSERT_TRUE(assign_string(n, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())));
  }
  static std::string var_string(uint16_t n) {
    uint8_t* b = variable_block(n);
    return std::string(reinterpret_cast<const char*>(b + kStrBytes), block_u32(b, kStrLength));
  }
  // An element whose block is null reads as "", so a test cannot tell it from an element holding
  // an empty string.
  static std::string element_string(uint16_t n, uint32_t i) {
    uint8_t* e = string_element_block(variable_block(n), i);
    if (!e) return "";
    return std::string(reinterpret_cast<const char*>(e + kStrBytes), block_u32(e, kStrLength));
  }
  static ValueCell* push_text(const std::string& s) {
    return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  static std::string cell_text(const ValueCell* c) {
    return std::string(reinterpret_cast<const char*>(cell_string(*c)), c->str_length());
  }
  // Takes a plain function pointer, so a lambda passed here cannot capture. 0 means that no
  // BasicError was thrown; other exception types pass through.
  static int32_t error_of(void (*f)()) {
    try {
      f();
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
  static void expect_consistent() { EXPECT_EQ(check_heap_consistency(), ""); }

  // Lays out a minimal program image with the given variable names and
  // bindings (all 0) in the main program area.
  static void set_program_names(const std::vector<std::string>& names) {
    uint8_t* image = g_main_program;
    std::memset(image, 0, 1024);
    // at counts from the start of the image, while the stored offsets count from names_off. For
    // {"A", "BC"} the offsets are 0 and 2.
    uint32_t at = 400, names_off = 400;
    std::vector<uint16_t> offsets;
    for (const std::string& n : names) {
      offsets.push_back(static_cast<uint16_t>(at - names_off));
      // The length takes one byte, so a name can have at most 255 characters.
      image[at++] = static_cast<uint8_t>(n.size());
      std::memcpy(image + at, n.data(), n.size());
      at += static_cast<uint32_t>(n.size());
    }
    image[at++] = 0;
    // Rounds up to a multiple of 4: with {"A", "BC"} the names end at 406 and the table starts at
    // 408.
    uint32_t table = (at + 3) & ~3u;
    for (size_t i = 0; i < names.size(); ++i) {
      put_le16(image + table + 4 * i, 0);
      put_le16(image + table + 4 * i + 2, offsets[i]);
    }
    set_image_u32(image, kHdrVarNamesOffset, names_off);
    // Counts the closing zero byte but not the padding before the table, 6 in the same example.
    set_image_u32(image, kHdrVarNamesSize, at - names_off);
    set_image_u32(image, kHdrVarTableOffset, table);
    set_image_u32(image, kHdrVarCount, static_cast<uint32_t>(names.size()));
    set_image_u32(image, kHdrUsedSize, table + 4 * static_cast<uint32_t>(names.size()));
    set_image_u32(image, kHdrAllocatedSize, g_main_area_size);
  }
};

inline ValueCell var_ref(uint16_t flags, uint16_t number) { return make_var_ref_cell(flags, number); }
