// Lines per second compiling and listing a 10,000-line program made of
// typical business statements (order entry, ledger posting, reports).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/lister.h"
#include "engine/value_stack.h"

namespace {

// Builds one program from a set of statement patterns and times two passes over it: source text to
// compiled records, and compiled records back to text. Both benchmarks share one Fixture, which
// compiles each line once up front so that the listing pass has records to work on. Lines travel
// as string cells on the value stack, and the regions are reset after each line, so the stack
// never holds more than one line's work.
constexpr int kLines = 10000;

std::vector<std::string> business_program() {
  static const char* const kShapes[] = {
      "READ (1,KEY=CUST$,DOM=%d)CUST$,NAME$,ADDR$,BAL,CREDIT",
      "IF BAL>CREDIT AND CREDIT<>0 THEN PRINT (2)\"OVER LIMIT \",CUST$ ELSE GOSUB %d FI",
      "LET TOTAL=TOTAL+QTY*PRICE*(1-DISC/100),LINES=LINES+1",
      "PRINT (2)@(0,%d),CUST$,@(10),NAME$(1,30),@(45),BAL:\"-###,##0.00\"",
      "WRITE (3,KEY=ORDER$+STR(LINE:\"000\"))ORDER$,LINE,ITEM$,QTY,PRICE",
      "FOR I=1 TO NITEMS; LET AMT[I]=ROUND[I]*RATE; NEXT I",
      "EXTRACT (4,KEY=ITEM$,ERR=%d)ITEM$,DESC$,ONHAND,ALLOC",
      "LET ONHAND=ONHAND-QTY; IF ONHAND<0 THEN GOTO %d",
      "INPUT (0,ERR=%d)@(5,20),\"QUANTITY: \",QTY",
      "IF POS(\"Y\"=ANS$)=0 OR LEN(ANS$)>1 THEN GOTO %d",
      "LET DATE$=DTN(NTD(DAY)),KEY$=CUST$+DATE$",
      "OPEN (5,ERR=%d)\"LEDGER\"",
      "REM POST THE INVOICE TO THE GENERAL LEDGER",
      "ON TYPE GOTO %d,%d,%d",
      "LET NET=INT(GROSS*100+.5)/100,TAX=NET*RATE/100",
      "CLOSE (5); RETURN",
  };
  std::vector<std::string> out;
  char buf[256];
  for (int i = 0; i < kLines; ++i) {
    // The highest target comes at i=5999: 100 + 59990 = 60090, and 60290 with the 200 added below,
    // which still fits 16 bits. At i=6000 the targets start again at 100.
    int target = 100 + (i * 10) % 60000;  // branch targets stay valid line numbers
    // Three numbers are passed whatever the shape holds. printf ignores surplus arguments, so a
    // shape may hold up to three %d but no more.
    std::snprintf(buf, sizeof buf, kShapes[i % 16], target, target + 100, target + 200);
    out.push_back(buf);
  }
  return out;
}

struct Fixture {
  std::vector<std::string> text = business_program();
  std::vector<std::vector<uint8_t>> compiled;
  Fixture() {
    init_value_regions(1 << 20);
    for (size_t i = 0; i < text.size(); ++i) {
      // Numbers run from 10 to 10009, as in BM_CompileProgram, so both compile the same lines.
      compiled.push_back(compile_line_text(static_cast<uint16_t>(10 + i), text[i]));
      reset_value_regions();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CompileProgram(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t i = 0; i < f.text.size(); ++i) {
      std::vector<uint8_t> prepared = prepare_statement_text(static_cast<uint16_t>(10 + i), f.text[i]);
      ValueCell* cell = push_string(prepared.data(), static_cast<uint32_t>(prepared.size()));
      compile_statement(cell);
      benchmark::DoNotOptimize(cell->str_length());
      reset_value_regions();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_CompileProgram)->Unit(benchmark::kMillisecond);

void BM_ListProgram(benchmark::State& state) {
  Fixture& f = fixture();
  size_t failures = 0;
  // 0xF3 as the third byte marks a line that did not compile. One such record is enough to skip
  // the run, as its listing would not be that of a statement.
  for (auto& c : f.compiled) failures += c.size() > 2 && c[2] == 0xF3;
  if (failures) state.SkipWithError("some benchmark lines do not compile");
  for (auto _ : state) {
    for (const auto& rec : f.compiled) {
      ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
      list_compiled_line(cell);
      benchmark::DoNotOptimize(cell->str_length());
      reset_value_regions();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.compiled.size()));
}
BENCHMARK(BM_ListProgram)->Unit(benchmark::kMillisecond);

}  // namespace
