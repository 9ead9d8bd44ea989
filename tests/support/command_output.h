// What a shell command prints, and a file's bytes: tests that check our
// output against independent tools (readelf, nm, objdump, zstd) use them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fixture {

// `status`, when given, receives what pclose returns (-1 when the command
// could not be started).
inline std::string command_output(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// A command's exit status and its two output streams, kept apart so a test
// can tell where a text went.
struct command_run {
  int status = -1;  // the exit status, or -1 when the command did not exit
  std::string out, err;
};

inline command_run run_command(const std::string &command) {
  char err_path[] = "/tmp/command_err_XXXXXX";
  int fd = mkstemp(err_path);
  if (fd < 0) return {};
  close(fd);
  command_run r;
  int raw = 0;
  r.out = command_output(command + " 2>" + err_path, &raw);
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  std::ifstream in(err_path);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  unlink(err_path);
  return r;
}

inline std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fixture
