// Line loggers. Every line is written as "YYYY/MM/DD HH:MM:SS " (local time)
// followed by the text and a line feed, the feed added only when the text
// lacks one. A line with a level carries its tag ("[INFO] ", ...) in front of
// the text: the host reads the tag to sort the plugin's lines by level. The one process logger
// (ProcessLogger) writes to standard error until serving points it, once, at the standard error the
// process was started with; other loggers of the same form write to their own file descriptor or
// sink (the stream multiplexer's).
//
// Threading: all members are thread-safe. A line reaches the destination in
// one piece (one write or one sink call), so lines never interleave.
#ifndef VD_BASE_LOG_H_
#define VD_BASE_LOG_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

// The level of a line, named after the tag it is written with. The host
// reads "[ERR]" and "[ERROR]" alike as errors; both stay because lines of
// both forms are matched by users' filters and tools: most errors use the
// short tag, the waits' error line has always used the long one.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kErr, kError };

// The tag of `level` without the blank after it, e.g. "[WARN]".
std::string_view LevelTag(LogLevel level);
// `text` with the tag of `level` and one blank in front: the form of a line
// with a level, for sinks that take whole lines.
std::string Tagged(LogLevel level, std::string_view text);

// Receives one complete stamped line, line feed included. Called with the
// logger's mutex held: it must not log to the same logger.
using LogSink = std::function<void(std::string_view line)>;
// The clock that stamps lines; tests pass a fixed one.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes to `fd`, which the logger does not own and which must stay open
  // while the logger is in use. An empty clock means the system clock.
  explicit Logger(int fd, LogClock clock = {});
  // Writes through `sink`.
  explicit Logger(LogSink sink, LogClock clock = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Points the logger at another destination. Allowed once per logger: a
  // second call changes nothing and returns false.
  bool SetOutput(int fd);
  bool SetOutput(LogSink sink);

  // Writes one line (stamp, text, line feed when missing). Write failures
  // are ignored: there is nowhere left to report them.
  void Log(std::string_view line);
  // Writes one line with a level: Log(Tagged(level, text)).
  void Log(LogLevel level, std::string_view text);
  // Log(Format(fmt, args...)).
  template <class... A>
  void Logf(std::string_view fmt, const A&... args) {
    Log(Format(fmt, args...));
  }
  // Log(level, Format(fmt, args...)).
  template <class... A>
  void Logf(LogLevel level, std::string_view fmt, const A&... args) {
    Log(level, Format(fmt, args...));
  }

  // The stamp of `t` in local time, e.g. "2024/03/09 14:05:07 ".
  static std::string Stamp(std::chrono::system_clock::time_point t);

 private:
  void WriteLocked(std::string_view line);

  const LogClock clock_;  // constant after construction

  std::mutex mu_;
  int fd_ = -1;              // guarded by mu_; used when sink_ is empty
  LogSink sink_;             // guarded by mu_
  bool redirected_ = false;  // guarded by mu_
};

// The process logger: standard error until SetOutput points it elsewhere.
// Lives for the whole process.
Logger& ProcessLogger();

}  // namespace base

#endif  // VD_BASE_LOG_H_
