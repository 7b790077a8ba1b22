// Calls into shared libraries that programs name: API( loads a library for
// one call, XCALL looks procedures up in the libraries of the environment
// variable KSTRL_EXTERNAL. Every argument is a machine word (an integer or
// an address); procedures are called through a function type of exactly
// the number of words given, 0 to 20.
#pragma once
#include <cstdint>
#include <string>

constexpr int kMaxLibraryWords = 20;
// Status word value of a load or lookup failure.
constexpr uint32_t kLibraryCallFailed = 0x40000800u;
// The operating-system errors left in g_os_error when the library, or the
// procedure in it, cannot be found (callers retry with "A" appended).
constexpr int32_t kOsErrorNoLibrary = 126;
constexpr int32_t kOsErrorNoProcedure = 127;
constexpr int32_t kOsErrorBadParameter = 87;
// The longest text an address result may name, without its NUL.
constexpr uint32_t kMaxResultText = 65000;

using LibraryProc = void*;

// Calls proc with exactly `count` words (0-20); a larger count calls
// nothing and gives 0.
intptr_t call_dll_proc(LibraryProc proc, int count, const intptr_t* words);

// What became of a text result: kTextOk, kTextBadAddress (the address
// cannot be read), kTextNoEnd (no NUL within kMaxResultText bytes).
enum TextResult { kTextOk, kTextBadAddress, kTextNoEnd };
// Copies the NUL-terminated text at address into out, reading it through
// the kernel so that a bad address is an answer, not a crash.
TextResult read_text_at(intptr_t address, std::string* out);

// Loads the library, calls the procedure with the words and frees the
// library. False when the library or procedure cannot be had (g_io_status
// is kLibraryCallFailed and g_os_error tells which). With text set, the
// result is read as the address of a text before the library goes.
bool call_library_function(const char* library, const char* procedure, int count, const intptr_t* words,
                           intptr_t* result, std::string* text, TextResult* text_state);
