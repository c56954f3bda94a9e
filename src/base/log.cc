/*
 * Builds stamped log lines and delivers them to a file descriptor or a sink. Log composes the
 * whole line before taking the mutex, then WriteLocked hands it over in one call. The same mutex
 * guards redirection, so a line goes entirely to the old destination or entirely to the new one.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/write_all.h"

namespace base {

std::string_view LevelTag(LogLevel level) {
  // In the order of LogLevel.
  static constexpr std::string_view kTags[] = {"[TRACE]", "[DEBUG]", "[INFO]",
                                               "[WARN]",  "[ERR]",   "[ERROR]"};
  // The enumerator is the index, so a new level needs its tag at the same position.
  return kTags[static_cast<size_t>(level)];
}

std::string Tagged(LogLevel level, std::string_view text) {
  const std::string_view tag = LevelTag(level);
  std::string out;
  out.reserve(tag.size() + 1 + text.size());
  out.append(tag).push_back(' ');
  out.append(text);
  return out;
}

Logger::Logger(int fd, LogClock clock) : clock_(std::move(clock)), fd_(fd) {}

Logger::Logger(LogSink sink, LogClock clock) : clock_(std::move(clock)), sink_(std::move(sink)) {}

bool Logger::SetOutput(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (redirected_) return false;
  redirected_ = true;
  fd_ = fd;
  // Must be emptied, because WriteLocked prefers a sink over the descriptor.
  sink_ = nullptr;
  return true;
}

bool Logger::SetOutput(LogSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  if (redirected_) return false;
  redirected_ = true;
  sink_ = std::move(sink);
  fd_ = -1;
  return true;
}

std::string Logger::Stamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0: March 2024 arrives as 124 and 2.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Logger::Log(std::string_view line) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string out = Stamp(now);
  out.append(line);
  // The stamp makes back() valid even for an empty line.
  if (out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked(out);
}

void Logger::Log(LogLevel level, std::string_view text) { Log(Tagged(level, text)); }

void Logger::WriteLocked(std::string_view line) {
  if (sink_) {
    sink_(line);
    return;
  }
  if (fd_ < 0) return;
  (void)WriteAll(fd_, line);  // nowhere left to report a failed log write
}

Logger& ProcessLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace base
