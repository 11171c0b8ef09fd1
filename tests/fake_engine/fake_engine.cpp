// ov_fake_engine: a small stand-in for an outside engine. It carries out its arguments one after
// another, left to right, then exits with status 0 (unless an action ended it earlier).
//
//   out=TEXT            one write(2) of TEXT to standard output
//   err=TEXT            one write(2) of TEXT to standard error
//   drip-out=MS,TEXT    TEXT cut at every '|' into pieces, each piece one write to standard
//   drip-err=MS,TEXT    output (standard error), with a pause of MS milliseconds between pieces
//   repeat-out=N,TEXT   TEXT written N times to standard output (standard error), gathered into
//   repeat-err=N,TEXT   writes of about 64 KiB
//   env=NAME            writes "NAME=value\n" to standard output, or "NAME unset\n"
//   stdin               copies standard input to standard output until its end
//   pid-file=PATH       writes this process's id to PATH (a decimal number, no newline)
//   spawn=MS            starts a helper process (same group) that sleeps MS milliseconds and
//                       writes its id to the pid file given before, with suffix ".helper"
//   sleep=MS            pauses MS milliseconds
//   exit=N              exits now with status N
//   signal=SIG          raises a signal now: KILL, TERM, SEGV, ABRT, INT, PIPE or a number
//
// TEXT takes the escapes \n \r \t \\ and \xHH (any byte, so invalid UTF-8 can be written).
// An argument that is none of these ends the program with status 125 and a message.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        }
        break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(124);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void usage(std::string_view arg) {
  std::fprintf(stderr, "ov_fake_engine: unknown argument: %.*s\n", static_cast<int>(arg.size()), arg.data());
  std::exit(125);
}

int signal_number(std::string_view name) {
  if (name == "KILL") return SIGKILL;
  if (name == "TERM") return SIGTERM;
  if (name == "SEGV") return SIGSEGV;
  if (name == "ABRT") return SIGABRT;
  if (name == "INT") return SIGINT;
  if (name == "PIPE") return SIGPIPE;
  return std::atoi(std::string(name).c_str());
}

// Splits "A,B" at the first comma.
std::pair<std::string_view, std::string_view> pair_of(std::string_view v, std::string_view arg) {
  const auto comma = v.find(',');
  if (comma == std::string_view::npos) usage(arg);
  return {v.substr(0, comma), v.substr(comma + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string pid_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string_view val = eq == std::string_view::npos ? std::string_view{} : arg.substr(eq + 1);
    if (key == "out" || key == "err") {
      write_all(key == "out" ? 1 : 2, unescape(val));
    } else if (key == "drip-out" || key == "drip-err") {
      const auto [ms, text] = pair_of(val, arg);
      const int fd = key == "drip-out" ? 1 : 2;
      std::string_view rest = text;
      for (bool first = true;; first = false) {
        if (!first) sleep_ms(std::atol(std::string(ms).c_str()));
        const auto bar = rest.find('|');
        write_all(fd, unescape(rest.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    } else if (key == "repeat-out" || key == "repeat-err") {
      const auto [count, text] = pair_of(val, arg);
      const std::string piece = unescape(text);
      const long n = std::atol(std::string(count).c_str());
      const int fd = key == "repeat-out" ? 1 : 2;
      std::string chunk;
      for (long k = 0; k < n; ++k) {
        chunk += piece;
        if (chunk.size() >= 65536) {
          write_all(fd, chunk);
          chunk.clear();
        }
      }
      if (!chunk.empty()) write_all(fd, chunk);
    } else if (key == "env") {
      const std::string name(val);
      const char* v = std::getenv(name.c_str());
      write_all(1, v ? name + "=" + v + "\n" : name + " unset\n");
    } else if (key == "stdin" && eq == std::string_view::npos) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        write_all(1, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    } else if (key == "pid-file") {
      pid_file = std::string(val);
      std::ofstream(pid_file) << ::getpid();
    } else if (key == "spawn") {
      const long ms = std::atol(std::string(val).c_str());
      const pid_t p = ::fork();
      if (p == 0) {
        if (!pid_file.empty()) std::ofstream(pid_file + ".helper") << ::getpid();
        sleep_ms(ms);
        std::_Exit(0);
      }
    } else if (key == "sleep") {
      sleep_ms(std::atol(std::string(val).c_str()));
    } else if (key == "exit") {
      std::exit(std::atoi(std::string(val).c_str()));
    } else if (key == "signal") {
      const int sig = signal_number(val);
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      std::_Exit(126);  // the signal did not end the program
    } else {
      usage(arg);
    }
  }
  return 0;
}
