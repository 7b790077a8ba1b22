/*
 * Feeds the input through a file to a forked child, which sets up the console, its channel,
 * interpreter memory, the descriptor table and the held programs, then enters the top level. The
 * parent waits for the child to end and only then reads the output file. With files in place of
 * pipes, the child doesn't block on output that nobody has read yet. The fork keeps the child's
 * changes to the interpreter's globals out of the test process.
 */
#include "support/resident_programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "startup/ipl_lines.h"
#include "engine/main_loop.h"
#include "support/held_program.h"
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

std::string run_with_programs(const std::vector<ResidentProgram>& programs, const std::string& input) {
  const std::string dir = make_temp_dir();
  const std::string in_path = dir + "/in", out_path = dir + "/out";
  int fd = open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const pid_t child = fork();
  if (child == 0) {
    const int in_fd = open(in_path.c_str(), O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    host_console_start_mode(in_fd, out_fd, false);
    if (grow_io_buffer(40000) != 0) _exit(3);
    open_console_channel();
    ensure_interpreter_memory();
    // A descriptor table, so that a CALL of a program held nowhere looks on
    // disk (where there is no disk) and reports it missing.
    static FileDescriptor descriptors[4];
    g_fdt_count = 4;
    g_fdt_table = descriptors;
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      clear_file_descriptor(descriptors[i]);
      descriptors[i].index = i + 1;
      // Indexes count from 1: entry 0 gets 1 and points to entry 1, entry 3 gets 4 and ends the
      // list.
      descriptors[i].next = i + 1 < g_fdt_count ? &descriptors[i + 1] : nullptr;
    }
    g_fdt_list_head = &descriptors[0];
    g_fdt_list_tail = &descriptors[g_fdt_count - 1];
    for (const ResidentProgram& p : programs) hold_program_in_memory(p.name, p.lines);
    g_console_pending = 1;
    run_top_level();
    // _exit skips the destructors and exit handlers inherited from the test process.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  std::string all;
  fd = open(out_path.c_str(), O_RDONLY);
  char buf[4096];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(got));
  if (fd >= 0) close(fd);
  return all;
}
