// olib_build LIB PROGRAM...: writes the object library LIB holding the
// programs saved in the PROGRAM files, each as a member named by its file
// name (upper case, at most 8 characters). The layout is the one
// channels/olib_layout.h describes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/olib_layout.h"
#include "engine/big_endian.h"

namespace {

// A program on its way into the library: read_member fills it from one file, and build sorts by
// its name and copies its bytes out.
struct Member {
  std::string name;  // blank-padded to 8
  std::vector<uint8_t> bytes;
};

// Returns false so that a check can report and leave in one statement, as in return fail(...).
bool fail(const std::string& text) {
  std::fprintf(stderr, "olib_build: %s\n", text.c_str());
  return false;
}

// Fills m only once every check has passed. The file's leading header is dropped, so m.bytes holds
// just what follows it and is never empty.
bool read_member(const std::string& path, Member& m) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() <= kProgramFileHeaderBytes) return fail(path + " is not a program file");
  // The directory entry keeps the length in two bytes, so 65535 is the largest that fits.
  if (file.size() - kProgramFileHeaderBytes > 0xFFFF) return fail(path + " is too large for a library");
  // An extension stays part of the name: lib/pay.x becomes PAY.X, padded with three blanks to 8.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name.size() > kOlibNameBytes) return fail(path + ": a member name has 1 to 8 characters");
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return fail(path + ": no blanks in a member name");
  }
  name.resize(kOlibNameBytes, ' ');
  m.name = name;
  m.bytes.assign(file.begin() + kProgramFileHeaderBytes, file.end());
  return true;
}

bool build(const std::string& target, std::vector<Member>& members) {
  // Sorting puts equal names next to each other for the duplicate check below and leaves the
  // directory in name order.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i].name == members[i - 1].name) return fail("two members named " + members[i].name);
  // The header stores the directory's size in bytes, not its entry count, in two bytes.
  if (members.size() * kOlibEntryBytes > 0xFFFF) return fail("too many members");
  std::vector<uint8_t> out(kOlibDataAt, 0);
  const char title[] = "Object library";
  std::memcpy(out.data(), title, sizeof title - 1);
  std::vector<uint8_t> directory;
  for (const Member& m : members) {
    uint8_t e[kOlibEntryBytes];
    std::memcpy(e, m.name.data(), kOlibNameBytes);
    // Taken before the member is appended, so it is the member's start: with a first member of 100
    // bytes, the second starts at kOlibDataAt + 100.
    put_be32(e + kOlibNameBytes, static_cast<uint32_t>(out.size()));
    put_be16(e + kOlibNameBytes + 4, static_cast<uint16_t>(m.bytes.size()));
    directory.insert(directory.end(), e, e + sizeof e);
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());
  }
  // Taken only after the last member is in, since growing out may move its storage; the directory
  // is appended once the header is filled.
  uint8_t* h = out.data() + kOlibHeaderAt;
  h[kOlibMarkAt] = 'T';
  h[kOlibMarkAt + 1] = 'A';
  put_be32(h + kOlibDirectoryAt, static_cast<uint32_t>(out.size()));
  put_be16(h + kOlibDirSizeAt, static_cast<uint16_t>(directory.size()));
  out.insert(out.end(), directory.begin(), directory.end());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers them too.
  if (!file.flush()) return fail("cannot write " + target);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olib_build LIB PROGRAM...\n");
    return 2;
  }
  std::vector<Member> members(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i)
    if (!read_member(argv[i], members[static_cast<size_t>(i - 2)])) return 1;
  // The target is opened only after every program has been read and checked, so a bad input leaves
  // an existing library as it was.
  return build(argv[1], members) ? 0 : 1;
}
