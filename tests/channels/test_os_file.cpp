// The OS file layer: name checks, paths under device rules, the error
// table, reads past the end, text lines and a full disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "tests/support/run_kbasic.h"

namespace {

// Exercises the OS file layer directly, without running a program: names and paths, error
// translation, reads, text lines, a full disk, rename and delete. descriptor_for builds an
// unopened descriptor and create_file puts known bytes on disk; a test then opens the descriptor
// and checks results and status. Calls such as read_at_retry and write_at take no descriptor, so
// g_cur_channel has to point at one first. That pointer and g_device_file_rules are globals, and
// tests that set them reset them at the end. g_io_status is cleared before calls whose status is
// checked.
FileDescriptor descriptor_for(const std::string& name, DeviceRecord* device = nullptr) {
  FileDescriptor fdt{};
  clear_file_descriptor(fdt);
  std::strncpy(fdt.name, name.c_str(), sizeof fdt.name - 1);
  fdt.name_length = static_cast<uint8_t>(name.size());
  fdt.device = device;
  return fdt;
}

// Replaces the content if the file exists, keeping the same file on disk, so a descriptor already
// open on it sees the new bytes. A failed ASSERT leaves only this helper, not the test that called
// it.
void create_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// One test device: a directory with two-character name sub-directories.
std::string s_device_dir;
// The address serves only as a distinct device value for test_rules to compare; no DeviceRecord
// lies behind it, so its fields must not be read.
DeviceRecord* const kSubdirDevice = reinterpret_cast<DeviceRecord*>(&s_device_dir);
bool test_rules(const DeviceRecord* device, DeviceFileRules* out) {
  if (device != kSubdirDevice) return false;
  // The rules borrow the string's buffer, so s_device_dir must not change while a path is being
  // built from them.
  out->directory = s_device_dir.c_str();
  out->directory_length = static_cast<uint32_t>(s_device_dir.size());
  out->subdir_width = 2;
  return true;
}

}  // namespace

// The check edits the buffer in place and returns the new length. "DIR/SUB/F.X" with two trailing
// blanks goes in with 13 characters and comes back as 11, with backslashes for slashes. A
// semicolon is refused in "A;B" but accepted behind the "D0:" prefix, and ".." passes as a
// directory part but not as the start of a name.
TEST(OsFile, FileNameChecks) {
  struct Case {
    const char* name;
    int32_t length;  // -1: refused
    const char* after;
  } cases[] = {
      {"A;B", -1, nullptr},          {"C:D:E", -1, nullptr},         {"..A", -1, nullptr},
      {"C:\\X\\Y.DAT", 10, "C:\\X\\Y.DAT"}, {"D0:ANY;NAME", 11, "D0:ANY;NAME"}, {"DIR/SUB/F.X  ", 11, "DIR\\SUB\\F.X"},
      {"A.B.C", -1, nullptr},        {"A.\\B", -1, nullptr},         {"..\\UP", 5, "..\\UP"},
      {"WHAT?", -1, nullptr},        {"CUST", 4, "CUST"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::strcpy(buf, c.name);
    const int32_t got = check_file_name(buf, static_cast<int32_t>(std::strlen(buf)));
    EXPECT_EQ(got, c.length) << c.name;
    if (got >= 0) {
      // The string is built from the returned length, because the buffer may still hold old
      // characters behind it.
      EXPECT_EQ(std::string(buf, got), c.after) << c.name;
    }
  }
}

// Both backslash and slash separate components. CUSTOMERS.DAT is cut after 8 characters and A is
// filled up with blanks; the id has no terminating zero, hence the explicit length of 8.
TEST(OsFile, FileIdIsTheLastComponentInEightCharacters) {
  uint8_t id[8];
  file_id_from_name("DIR\\CUSTOMERS.DAT", 17, id);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "CUSTOMER");
  file_id_from_name("/tmp/A", 6, id);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "A       ");
}

TEST(OsFile, DeviceSubdirectoriesAndTheUsrFallback) {
  s_device_dir = make_temp_dir() + "/DATA";
  ASSERT_EQ(mkdir(s_device_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((s_device_dir + "/CU").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((s_device_dir + "/USR").c_str(), 0700), 0);
  g_device_file_rules = test_rules;
  char path[kOsPathBytes];
  FileDescriptor cust = descriptor_for("CUST", kSubdirDevice);
  // CUST takes its first two characters as sub-directory, giving CU/CUST, and state 1 records that
  // choice. The file does not exist yet, so building a path does not depend on it.
  ASSERT_TRUE(build_native_path(cust, path));
  EXPECT_EQ(std::string(path), s_device_dir + "/CU/CUST");
  EXPECT_EQ(cust.subdir_state, 1);
  // One character is too short for the two-character sub-directory, so the path goes to USR and
  // the state becomes 2.
  FileDescriptor a = descriptor_for("A", kSubdirDevice);
  ASSERT_TRUE(build_native_path(a, path));
  EXPECT_EQ(std::string(path), s_device_dir + "/USR/A");
  EXPECT_EQ(a.subdir_state, 2);
  // The asterisk becomes # in the OS name. No AB directory was made, so the path is built without
  // one.
  FileDescriptor star = descriptor_for("AB*C", kSubdirDevice);
  ASSERT_TRUE(build_native_path(star, path));
  EXPECT_EQ(std::string(path), s_device_dir + "/AB/AB#C");
  // CUST lies only in USR: the open finds it there.
  create_file(s_device_dir + "/USR/CUST", "x");
  g_io_status = 0;
  // The descriptor still has state 1 from the path built above. The open has to miss in CU, try
  // USR, and store the state and full path of the place where it found the file.
  ASSERT_EQ(native_open(cust, 2), 1) << std::hex << g_io_status;
  EXPECT_EQ(cust.subdir_state, 2);
  EXPECT_EQ(std::string(cust.full_path), s_device_dir + "/USR/CUST");
  close_os_file(cust);
  FileDescriptor none = descriptor_for("CUSTX", kSubdirDevice);
  g_io_status = 0;
  EXPECT_EQ(native_open(none, 2), 0);
  EXPECT_EQ(g_io_status, kStatusFailNotFound);
  // The rules are global, so they are removed before other tests build paths.
  g_device_file_rules = nullptr;
}

// Linux errno values are first translated to C runtime numbers, then to status bits. The numbers
// differ in places: EDEADLK is 35 on Linux but 36 here, and EDQUOT shares 28 with ENOSPC, so both
// report a full disk. EEXIST gives the same status as ENOENT.
TEST(OsFile, ErrnoValuesMapToTheirStatus) {
  struct Case {
    int linux_errno;
    int32_t crt;
    uint32_t status;
  } cases[] = {
      {ENOENT, 2, kStatusFailNotFound},
      {EEXIST, 17, kStatusFailNotFound},
      {EINTR, 4, kStatusFailed | kStatusBusy | kStatusHeld},
      {EAGAIN, 11, kStatusFailBusy},
      {EACCES, 13, kStatusFailBusy},
      {EDEADLK, 36, kStatusFailBusy},
      // Linux's 36 is a long name, not a deadlock.
      {ENAMETOOLONG, 38, kStatusFailOs},
      {EISDIR, 21, kStatusFailed | kStatusInvalidParameter},
      {EMFILE, 24, kStatusFailed | kStatusDirectoryFull},
      {ENOSPC, 28, kStatusFailed | kStatusDiskFull},
      {EDQUOT, 28, kStatusFailed | kStatusDiskFull},
      {EIO, 5, kStatusFailOs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_error_from_errno(c.linux_errno), c.crt) << c.linux_errno;
    g_io_status = 0;
    EXPECT_EQ(os_error_to_status(os_error_from_errno(c.linux_errno), nullptr), c.status) << c.linux_errno;
    EXPECT_EQ(g_os_error, c.crt);
  }
  // A separate table for OS error numbers. 33 gives 13, the number EACCES has above, and 80 gives
  // 17, that of EEXIST; 500 ends at 13 as well, while -1 becomes 65535.
  EXPECT_EQ(crt_error_from_oserror(2), 2);
  EXPECT_EQ(crt_error_from_oserror(33), 13);
  EXPECT_EQ(crt_error_from_oserror(80), 17);
  EXPECT_EQ(crt_error_from_oserror(500), 13);
  EXPECT_EQ(crt_error_from_oserror(-1), 65535);
}

TEST(OsFile, ReadPastTheEndFillsWithZeros) {
  const std::string path = make_temp_dir() + "/F";
  create_file(path, std::string(140, 'r'));
  FileDescriptor fdt = descriptor_for(path);
  g_io_status = 0;
  ASSERT_EQ(native_open(fdt, 2), 1);
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &fdt;
  uint8_t buf[100];
  // A fill that is neither 'r' nor zero shows whether the read really wrote the zeros.
  std::memset(buf, 0xEE, sizeof buf);
  // Of the 100 bytes asked for at offset 100, the 140-byte file has 40; the other 60 are zeroed
  // and the call still returns 1. The offset counts from the start of the file, with no header
  // added.
  EXPECT_EQ(read_at_retry(100, buf, 100), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40), std::string(40, 'r'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 40, 60), std::string(60, '\0'));
  close_os_file(fdt);
  g_cur_channel = ChannelBlock{};
}

TEST(OsFile, TextLinesEndAtCrLfAndCtrlZ) {
  const std::string path = make_temp_dir() + "/T";
  // The literal is split after \x1a because E and F are hex digits and would otherwise be read as
  // part of the escape.
  create_file(path, std::string("AB\r\nCD\x1a" "EF\r\n"));
  FileDescriptor fdt = descriptor_for(path);
  ASSERT_EQ(native_open(fdt, 2), 1);
  uint8_t line[32];
  ASSERT_EQ(read_text_line(fdt, line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "AB");
  ASSERT_EQ(read_text_line(fdt, line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "CD");
  // EF lies behind the Ctrl-Z and is never delivered; 0 means the end of the text.
  EXPECT_EQ(read_text_line(fdt, line, sizeof line), 0);
  // The cached reader skips empty lines.
  create_file(path, "L1\n\n\nL2\r\n");
  // The uncached reads had reached the end, but loading the cache starts again at the first line.
  // A bare LF ends a line here as CR LF does.
  ASSERT_EQ(load_file_cache(fdt), 1);
  ASSERT_EQ(read_text_line(fdt, line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "L1");
  ASSERT_EQ(read_text_line(fdt, line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "L2");
  EXPECT_EQ(read_text_line(fdt, line, sizeof line), 0);
  close_os_file(fdt);
}

// On Linux /dev/full opens normally and fails each write with ENOSPC, so the error appears at
// write_at and not at the open.
TEST(OsFile, FullDiskIsOutOfDiskSpace) {
  FileDescriptor fdt = descriptor_for("/dev/full");
  g_io_status = 0;
  ASSERT_EQ(open_file_path(fdt, "/dev/full", 1), 1);
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &fdt;
  const uint8_t bytes[16] = {};
  EXPECT_EQ(write_at(0, bytes, sizeof bytes), 0);
  EXPECT_EQ(g_io_status, kStatusFailed | kStatusDiskFull);
  close_file_path(fdt);
  g_cur_channel = ChannelBlock{};
}

// The file stays open throughout. A successful rename moves new_name into name and recomputes the
// file id, so the later delete removes NEW.
TEST(OsFile, DeleteAndRenameWorkOnTheDescriptorsFile) {
  const std::string dir = make_temp_dir();
  create_file(dir + "/OLD", "x");
  FileDescriptor fdt = descriptor_for(dir + "/OLD");
  ASSERT_EQ(native_open(fdt, 2), 1);
  std::strcpy(fdt.new_name, (dir + "/NEW").c_str());
  g_io_status = 0;
  ASSERT_EQ(rename_file(fdt), 1) << std::hex << g_io_status;
  EXPECT_EQ(std::string(fdt.name), dir + "/NEW");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fdt.file_id), 8), "NEW     ");
  EXPECT_EQ(access((dir + "/OLD").c_str(), F_OK), -1);
  // A target that exists is refused.
  create_file(dir + "/OTHER", "y");
  std::strcpy(fdt.new_name, (dir + "/OTHER").c_str());
  g_io_status = 0;
  EXPECT_EQ(rename_file(fdt), 0);
  // An existing target gives the status that EEXIST maps to, which is the not-found one. The
  // descriptor keeps its old name.
  EXPECT_EQ(g_io_status, kStatusFailNotFound);
  EXPECT_EQ(std::string(fdt.name), dir + "/NEW");
  g_io_status = 0;
  ASSERT_EQ(delete_fdt_file(fdt), 1) << std::hex << g_io_status;
  EXPECT_EQ(access((dir + "/NEW").c_str(), F_OK), -1);
}
