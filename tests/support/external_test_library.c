/* A shared library the tests build for API( and XCALL: procedures that
   check what they were passed, change it, or answer with texts and
   addresses. */
#include <stdint.h>
#include <string.h>

struct descriptor {
  uint16_t length;
  uint8_t type;
  uint8_t dclass;
  uint32_t reserved;
  uint64_t pointer;
};

/* 1 when passed a descriptor of a 2-byte signed word holding -2. */
intptr_t t_chkw(const struct descriptor* d) {
  const uint8_t* p = (const uint8_t*)(uintptr_t)d->pointer;
  return d->length == 2 && d->type == 7 && d->dclass == 0 && d->reserved == 0 && p[0] == 0xFE && p[1] == 0xFF;
}

/* The descriptor's length, type and first byte, packed for TCB(3). */
intptr_t t_desc(const struct descriptor* d) {
  const uint8_t* p = (const uint8_t*)(uintptr_t)d->pointer;
  return (intptr_t)d->length * 65536 + d->type * 256 + p[0];
}

/* By reference: one more. */
intptr_t t_incr(int32_t* p) { return ++*p; }

/* By reference or descriptor: the text upper-cased in place. */
intptr_t t_upper(char* s) {
  intptr_t n = 0;
  for (; s[n] != 0; ++n)
    if (s[n] >= 'a' && s[n] <= 'z') s[n] = (char)(s[n] - 32);
  return n;
}
intptr_t t_upper_desc(const struct descriptor* d) {
  char* s = (char*)(uintptr_t)d->pointer;
  for (uint16_t i = 0; i < d->length; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = (char)(s[i] - 32);
  return d->length;
}

/* By descriptor: a new value of the descriptor's size, all bytes 0xFF
   except the highest, which is 0x7F (the largest positive signed value). */
intptr_t t_setmax(const struct descriptor* d) {
  uint8_t* p = (uint8_t*)(uintptr_t)d->pointer;
  memset(p, 0xFF, d->length);
  p[d->length - 1] = 0x7F;
  return 0;
}

/* By value: the sum. */
intptr_t t_sum(intptr_t a, intptr_t b, intptr_t c) { return a + b + c; }

/* Texts and addresses for the text form of API(. */
intptr_t t_text(void) { return (intptr_t) "HELLO"; }
intptr_t t_addr(intptr_t a) { return a; }
static char no_end[70000];
intptr_t t_noend(void) {
  memset(no_end, 'A', sizeof no_end);
  return (intptr_t)no_end;
}

/* A numeric variable's cell: made 42, or spoiled. */
intptr_t t_cell42(uint8_t* cell) {
  memset(cell, 0, 8);
  cell[4] = 42;
  return 0;
}
intptr_t t_cellbad(uint8_t* cell) {
  cell[0] = 0x99;
  return 0;
}
