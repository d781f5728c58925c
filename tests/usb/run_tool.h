// Runs a program of ours (the quorvin tool) or a reader (tshark) as a child process and collects what it
// writes. Started without a shell, so that valgrind follows into the tool. Also catches what this process
// itself writes to standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace emulated {

struct Ran {
  std::string output;  // standard output and error together, unless `separate`
  std::string error;   // standard error, when `separate`
  int status = -1;     // the exit status, -1 when it did not exit
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  std::vector<std::string> unset;                                // removed in the child
  bool separate = false;                                         // standard error apart
};

inline std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

inline Ran RunProgram(std::vector<std::string> words, const RunOptions& options = RunOptions()) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Ran ran;
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return ran;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(options.separate ? err[1] : out[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    for (const std::string& name : options.unset) unsetenv(name.c_str());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The error pipe is small; read it after the output only when the child writes little there.
  ran.output = ReadAll(out[0]);
  ran.error = ReadAll(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The folder of the USB device library, as LD_LIBRARY_PATH would name an installed one.
inline std::string UsbDeviceFolder() {
  const std::string device_file = QUORVIN_USB_DEVICE_FILE;
  return device_file.substr(0, device_file.rfind('/'));
}

// The tool with `arguments` (split at spaces), the device library found through LD_LIBRARY_PATH as an
// installed one would be. `as`: words put before the tool (to run it as another user).
inline Ran RunQuorvin(const std::string& arguments, RunOptions options = RunOptions(),
                      const std::string& as = "") {
  std::vector<std::string> words;
  std::istringstream split(as + QUORVIN_TOOL_FILE + " " + arguments);
  for (std::string word; split >> word;) words.push_back(word);
  bool library_path_given = false;
  for (const auto& entry : options.environment) library_path_given |= entry.first == "LD_LIBRARY_PATH";
  if (!library_path_given) options.environment.push_back({"LD_LIBRARY_PATH", UsbDeviceFolder()});
  return RunProgram(words, options);
}

// The tool started with `arguments` and left running, its output thrown away: its process id (to kill it
// part way).
inline pid_t StartQuorvin(const std::string& arguments, const RunOptions& options = RunOptions()) {
  std::vector<std::string> words;
  std::istringstream split(std::string(QUORVIN_TOOL_FILE) + " " + arguments);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("LD_LIBRARY_PATH", UsbDeviceFolder().c_str(), 1);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// Standard error of this process into a file while `body` runs; its text.
template <typename Body>
std::string CaptureStderr(Body body) {
  char name[] = "/tmp/quorvin-stderr-XXXXXX";
  const int file = mkstemp(name);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(file, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  unlink(name);
  return text.str();
}

}  // namespace emulated
