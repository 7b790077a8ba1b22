/*
 * Converts task IDs to task numbers and back, and packs an ID into one integer key. Decoding picks
 * one of six forms from the ID's length and from which characters are digits; encoding picks the
 * form from the number's range, peels the characters off by division and packs the result.
 * set_task_id joins both directions and fills the shared globals, which nothing else here writes.
 */
#include "startup/task_id.h"

uint8_t g_task_id[5] = {0, 0, 0, 0, 0};
uint8_t* g_task_id_arg = nullptr;
int32_t g_task_number = 0;
uint32_t g_task_key = 0;
uint32_t& g_task_slot = g_task_key;

static const char kTaskAlphabet[] = "TUVWXYZABEHIJKM";

// First numbers of the forms, in the order of the number ranges.
constexpr int32_t kFirstLddd = 2542;
// Each form reserves 41 first letters, the 15 of the alphabet and 26 lower-case ones, so a start
// is the previous start plus 41 times the block of one letter: 2542 + 41 * 1000 = 43542. A changed
// block size moves every later start and must change in both conversions.
constexpr int32_t kFirstLddA = 43542;
constexpr int32_t kFirstLdAX = 256742;
constexpr int32_t kFirstLAXX = 1578582;
constexpr int32_t kFirstLXX = 9773990;
constexpr int32_t kLastLXX = 9931593;

int task_letter_index(uint8_t c) {
  for (int i = 0; kTaskAlphabet[i]; ++i)
    if (static_cast<uint8_t>(kTaskAlphabet[i]) == c) return i;
  return -1;
}

int task_alpha_value(uint8_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' : -1; }

int task_alnum_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int32_t put_task_decimal_digit(int32_t value, uint8_t* id, int pos) {
  id[pos] = static_cast<uint8_t>('0' + value % 10);
  return value / 10;
}

int32_t put_task_letter(int32_t value, uint8_t* id, int pos) {
  int32_t v = value % 41;
  id[pos] = v < 15 ? static_cast<uint8_t>(kTaskAlphabet[v]) : static_cast<uint8_t>('a' + (v - 15));
  return value / 41;
}

int32_t put_task_base62_digit(int32_t value, uint8_t* id, int pos) {
  int32_t v = value % 62;
  id[pos] = v < 10 ? static_cast<uint8_t>('0' + v)
                   : v < 36 ? static_cast<uint8_t>('A' + (v - 10)) : static_cast<uint8_t>('a' + (v - 36));
  return value / 62;
}

int32_t put_task_base52_letter(int32_t value, uint8_t* id, int pos) {
  int32_t v = value % 52;
  id[pos] = v < 26 ? static_cast<uint8_t>('A' + v) : static_cast<uint8_t>('a' + (v - 26));
  return value / 52;
}

static int id_length(const uint8_t* id) {
  int n = 0;
  while (n < 4 && id[n]) ++n;
  return n;
}

int32_t task_id_to_number(const uint8_t* id) {
  int len = id_length(id);
  int L = len > 0 ? task_letter_index(id[0]) : -1;
  if (L < 0 || len < 2) return -1;
  if (len == 2) {
    int v = task_alnum_value(id[1]);
    return v < 0 ? -1 : 62 * L + v;
  }
  if (len == 3) {
    int x1 = task_alnum_value(id[1]), x2 = task_alnum_value(id[2]);
    if (x1 < 0 || x2 < 0) return -1;
    return kFirstLXX + 3844 * L + 62 * x1 + x2;
  }
  uint8_t c1 = id[1], c2 = id[2], c3 = id[3];
  // The tests run from the form with most digits to the one with fewest. U12B gives 43542 + 5200 *
  // 1 + 52 * 12 + 1 = 49367.
  if (is_digit(c1) && is_digit(c2)) {
    int dd = (c1 - '0') * 10 + (c2 - '0');
    if (is_digit(c3)) return kFirstLddd + 1000 * L + dd * 10 + (c3 - '0');
    int a = task_alpha_value(c3);
    return a < 0 ? -1 : kFirstLddA + 5200 * L + 52 * dd + a;
  }
  if (is_digit(c1)) {
    int a = task_alpha_value(c2), x = task_alnum_value(c3);
    if (a < 0 || x < 0) return -1;
    return kFirstLdAX + 32240 * L + 3224 * (c1 - '0') + 62 * a + x;
  }
  int a = task_alpha_value(c1), x1 = task_alnum_value(c2), x2 = task_alnum_value(c3);
  if (a < 0 || x1 < 0 || x2 < 0) return -1;
  return kFirstLAXX + 199888 * L + 3844 * a + 62 * x1 + x2;
}

// 6-bit character codes of the packed key.
static uint32_t key_code(uint8_t c) {
  if (c >= '0' && c <= '9') return 1u + (c - '0');
  if (c >= 'A' && c <= 'Z') return 11u + (c - 'A');
  if (c >= 'a' && c <= 'z') return 37u + (c - 'a');
  // Code 0 stands for an absent character, so a three-character key has its top six bits clear and
  // cannot equal a four-character one.
  return 0;
}

uint32_t pack_task_id(const uint8_t* id) {
  int len = id_length(id);
  // Counted from A, not from the alphabet's T: T0 gives 62 * 19 = 1178, A0 gives 0. The largest,
  // ZZ, gives 1585, below the 4096 that a third character adds at least, so the lengths cannot
  // collide.
  if (len == 2) {
    int v = task_alnum_value(id[1]);
    return static_cast<uint32_t>(62 * (id[0] - 'A') + (v < 0 ? 0 : v));
  }
  uint32_t c[4] = {0, 0, 0, 0};
  for (int i = 0; i < len; ++i) c[i] = key_code(id[i]);
  // The second character sits lowest, before the first: T000 gives 268161. At most 24 bits are
  // used, which keeps -1 free as the failure value.
  return c[1] | (c[0] << 6) | (c[2] << 12) | (c[3] << 18);
}

int32_t task_number_to_id(int32_t n, uint8_t* id) {
  for (int i = 0; i < 4; ++i) id[i] = 0;
  if (n < 0) return -1;
  if (n < 930) {
    // Numbers 36 to 61 have no ID, yet 62 is U0, so -1 does not mean that higher numbers fail too.
    if (n % 62 > 35) return -1;
    put_task_base62_digit(n % 62, id, 1);
    put_task_letter(n / 62, id, 0);
  } else if (n < kFirstLddd) {
    return -1;
  } else if (n < kFirstLddA) {
    int32_t m = n - kFirstLddd;
    put_task_letter(m / 1000, id, 0);
    m %= 1000;
    m = put_task_decimal_digit(m, id, 3);
    m = put_task_decimal_digit(m, id, 2);
    put_task_decimal_digit(m, id, 1);
  } else if (n < kFirstLdAX) {
    int32_t m = n - kFirstLddA;
    put_task_letter(m / 5200, id, 0);
    m %= 5200;
    m = put_task_base52_letter(m, id, 3);
    m = put_task_decimal_digit(m, id, 2);
    put_task_decimal_digit(m, id, 1);
  } else if (n < kFirstLAXX) {
    int32_t m = n - kFirstLdAX;
    put_task_letter(m / 32240, id, 0);
    m %= 32240;
    m = put_task_base62_digit(m, id, 3);
    m = put_task_base52_letter(m, id, 2);
    put_task_decimal_digit(m, id, 1);
  } else if (n < kFirstLXX) {
    int32_t m = n - kFirstLAXX;
    put_task_letter(m / 199888, id, 0);
    m %= 199888;
    m = put_task_base62_digit(m, id, 3);
    m = put_task_base62_digit(m, id, 2);
    put_task_base52_letter(m, id, 1);
  } else if (n <= kLastLXX) {
    int32_t m = n - kFirstLXX;
    put_task_letter(m / 3844, id, 0);
    m %= 3844;
    m = put_task_base62_digit(m, id, 2);
    put_task_base62_digit(m, id, 1);
  } else {
    return -1;
  }
  return static_cast<int32_t>(pack_task_id(id));
}

int set_task_id(int32_t number) {
  uint8_t id[4];
  int32_t key;
  // The pointer is only tested for null; the text comes from g_task_id. Success sets it, so a
  // later call ignores its number unless the pointer is cleared first.
  if (g_task_id_arg) {
    int32_t given = task_id_to_number(g_task_id);
    if (given < 0) return 0;
    key = task_number_to_id(given, id);
    number = given;
  } else {
    key = task_number_to_id(number, id);
  }
  // No global has changed yet, so a failed call keeps the earlier ID, number and key.
  if (key < 0) return 0;
  for (int i = 0; i < 4; ++i) g_task_id[i] = id[i];
  g_task_id[4] = 0;
  g_task_id_arg = g_task_id;
  g_task_number = number;
  g_task_key = static_cast<uint32_t>(key);
  return 1;
}
