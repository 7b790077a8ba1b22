// The options of the request a statement is making, kept while the format
// layer makes requests of its own (dictionary reads, the data-file and
// sort-file requests of DLINK channels) and put back on every path out.
#pragma once
#include <cstdint>

#include "channels/channel_layer.h"
#include "engine/main_loop.h"
#include "statements/stmt_io.h"

struct SavedRequest {
  uint32_t op = g_io_op;
  uint8_t stmt = g_stmt_code;
  uint8_t key = g_opt_key;
  uint8_t ind = g_opt_ind;
  int32_t dom = g_opt_dom;
  uint8_t lock = g_opt_lock;
  uint16_t key_length = g_key_length;
  SavedRequest() = default;
  SavedRequest(const SavedRequest&) = delete;
  SavedRequest& operator=(const SavedRequest&) = delete;
  ~SavedRequest() {
    g_io_op = op;
    g_stmt_code = stmt;
    g_opt_key = key;
    g_opt_ind = ind;
    g_opt_dom = dom;
    g_opt_lock = lock;
    g_key_length = key_length;
  }
};
