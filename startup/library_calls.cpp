// Shared-library calls through dlopen/dlsym. A loaded library is the
// program's own choice, so any path it names is loaded; the call itself
// runs with no BASIC error possible while the procedure is on the stack.
#include "startup/library_calls.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "channels/channel_layer.h"
#include "channels/os_file.h"

namespace {

template <size_t>
using Word = intptr_t;

template <size_t... I>
intptr_t call_with(LibraryProc proc, const intptr_t* words, std::index_sequence<I...>) {
  using Fn = intptr_t (*)(Word<I>...);
  return reinterpret_cast<Fn>(proc)(words[I]...);
}

template <size_t N>
intptr_t call_n(LibraryProc proc, const intptr_t* words) {
  return call_with(proc, words, std::make_index_sequence<N>{});
}

using Caller = intptr_t (*)(LibraryProc, const intptr_t*);

template <size_t... N>
constexpr auto make_callers(std::index_sequence<N...>) {
  return std::array<Caller, sizeof...(N)>{call_n<N>...};
}

}  // namespace

intptr_t call_dll_proc(LibraryProc proc, int count, const intptr_t* words) {
  static constexpr auto kCallers = make_callers(std::make_index_sequence<kMaxLibraryWords + 1>{});
  if (proc == nullptr || count < 0 || count > kMaxLibraryWords) return 0;
  return kCallers[static_cast<size_t>(count)](proc, words);
}

TextResult read_text_at(intptr_t address, std::string* out) {
  out->clear();
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  uintptr_t at = static_cast<uintptr_t>(address);
  char buf[8192];
  while (out->size() < kMaxResultText) {
    // One page at a time: a read never spans into a page that may be
    // unmapped while the text ended before it.
    size_t want = static_cast<size_t>(page) - (at % static_cast<uintptr_t>(page));
    if (want > sizeof buf) want = sizeof buf;
    if (want > kMaxResultText - out->size()) want = kMaxResultText - out->size();
    struct iovec local = {buf, want};
    struct iovec remote = {reinterpret_cast<void*>(at), want};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) return kTextBadAddress;
    const void* nul = std::memchr(buf, 0, static_cast<size_t>(n));
    if (nul != nullptr) {
      out->append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
      return kTextOk;
    }
    out->append(buf, static_cast<size_t>(n));
    at += static_cast<uintptr_t>(n);
  }
  return kTextNoEnd;
}

bool call_library_function(const char* library, const char* procedure, int count, const intptr_t* words,
                           intptr_t* result, std::string* text, TextResult* text_state) {
  *result = -1;
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    g_os_error = kOsErrorNoLibrary;
    g_io_status = kLibraryCallFailed;
    return false;
  }
  LibraryProc proc = dlsym(handle, procedure);
  if (proc == nullptr) {
    g_os_error = kOsErrorNoProcedure;
    g_io_status = kLibraryCallFailed;
    dlclose(handle);
    return false;
  }
  *result = count <= kMaxLibraryWords ? call_dll_proc(proc, count, words) : 0;
  g_os_error = 0;
  if (text != nullptr) *text_state = *result == 0 ? kTextOk : read_text_at(*result, text);
  dlclose(handle);
  return true;
}
