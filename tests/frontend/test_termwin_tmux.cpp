// End to end on a real terminal: the terminal window drawn in tmux, keys
// typed with send-keys arriving in the input ring, the terminal given back.
// The test executable is its own subject: started with KB_TERMWIN_DEMO set
// and only the demo test selected, it runs a small session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "frontend/termwin_host.h"
#include "support/tmux_session.h"

namespace {

void put(HostWindow w, const std::string& s) {
  termwin_write(w, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
}

// Shows a title in colours, line graphics and Latin-1 text, then the hex of
// every input byte on row 3 until 'q' arrives.
int demo_session() {
  if (!termwin_host_open(0, 1, nullptr, 80, 25, false)) return 2;
  HostWindow w = g_termwin_host.window;
  put(w, std::string("\x1b" "F\x0C" "Kestrel" "\x1b" "F\x10" " terminal ") + "\xE4\xF6\xFC");
  put(w, std::string("\x1b" "1\x01") + '\0' + "\x1b" "G\x01" "\x82\x80\x83" "\x1b" "G" + '\0');
  put(w, std::string("\x1b" "1\x02") + '\0' + "Keys:");
  std::string shown;
  HostMessage m;
  for (;;) {
    if (!host_get_message(m)) break;
    host_dispatch_message(m);
    uint8_t b;
    bool quit = false;
    while (termwin_read_input(w, &b) == 1) {
      if (b == 'q') quit = true;
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", b);
      shown += hex;
    }
    put(w, std::string("\x1b" "1\x03") + '\0' + shown);
    if (quit) break;
  }
  termwin_host_close();
  return 0;
}

}  // namespace

TEST(TermwinTmuxDemo, Session) {
  if (std::getenv("KB_TERMWIN_DEMO") == nullptr) GTEST_SKIP() << "the subject of the tmux test";
  std::_Exit(demo_session());
}

TEST(TermwinTmux, DrawsTakesKeysAndGivesTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  TmuxServer tmux("kbtw");
  tmux.tmux("-f /dev/null new-session -d -s t -x 80 -y 25 'KB_TERMWIN_DEMO=1 " + std::string(self) +
            " --gtest_filter=TermwinTmuxDemo.Session'");
  tmux.tmux("set-option -t t remain-on-exit on");
  ASSERT_TRUE(tmux.wait_for("Kestrel terminal")) << tmux.screen();
  std::string screen = tmux.screen();
  EXPECT_NE(screen.find("Kestrel terminal \xC3\xA4\xC3\xB6\xC3\xBC"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90"), std::string::npos) << screen;  // ┌─┐
  std::string coloured = tmux.tmux("capture-pane -p -e -t t");
  EXPECT_NE(coloured.find("\x1b[91mKestrel"), std::string::npos) << coloured;

  tmux.tmux("send-keys -t t Up F1 S-F1 a C-c Home PageDown");
  ASSERT_TRUE(tmux.wait_for("99 81 41 81 4D 61 03 9F 97")) << tmux.screen();
  tmux.tmux("send-keys -t t Escape");
  ASSERT_TRUE(tmux.wait_for("97 1B")) << tmux.screen();

  tmux.tmux("send-keys -t t q");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = tmux.tmux("display-message -p -t t '#{pane_dead}'").find('1') != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended);
  // Drawn on the normal screen, the last screen stays when the session ends
  // (tmux's own notice of the ended pane may scroll its top row into the
  // history).
  const std::string kept = tmux.tmux("capture-pane -p -S - -t t");
  EXPECT_NE(kept.find("Kestrel terminal"), std::string::npos) << kept;
  EXPECT_NE(kept.find("Keys:"), std::string::npos) << kept;
  EXPECT_EQ(tmux.tmux("display-message -p -t t '#{alternate_on}'").substr(0, 1), "0");
}
