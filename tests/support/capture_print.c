/* A spooling command for the printer tests: copies its standard input to
 * the file named by its first argument and writes every argument, one a
 * line, to that name with ".args" appended.
 *   --exit=N   exit with N once the input ends
 *   --hang     never read; sleep 10 seconds and exit 0 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char name[4096];
  snprintf(name, sizeof name, "%s.args", argv[1]);
  FILE* args = fopen(name, "wb");
  if (args == NULL) return 2;
  int code = 0, hang = 0;
  for (int i = 1; i < argc; ++i) {
    fprintf(args, "%s\n", argv[i]);
    if (strncmp(argv[i], "--exit=", 7) == 0) code = atoi(argv[i] + 7);
    if (strcmp(argv[i], "--hang") == 0) hang = 1;
  }
  fclose(args);
  if (hang) {
    sleep(10);
    return 0;
  }
  FILE* out = fopen(argv[1], "wb");
  if (out == NULL) return 2;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, out);
  fclose(out);
  return code;
}
