// Where devhost's words go: standard output for the run's story and the
// plan, standard error for warnings and errors. Writes from parallel
// operations never interleave within a line.
//
// Threading: all members are thread-safe.
#ifndef VD_TOOLS_DEVHOST_UI_H_
#define VD_TOOLS_DEVHOST_UI_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "render.h"

namespace devhost {

class Ui {
 public:
  using Sink = std::function<void(std::string_view text)>;

  // `out` and `err` receive whole texts; `color` allows ANSI colours.
  Ui(Sink out, Sink err, bool color);

  bool color() const { return color_; }
  // Writes `text` as it is.
  void Out(std::string_view text);
  void Err(std::string_view text);
  // Out/Err of one line (a line feed is added).
  void Line(std::string_view text) { Out(std::string(text) + "\n"); }
  void ErrLine(std::string_view text) { Err(std::string(text) + "\n"); }
  // `text` painted when colours are on.
  std::string Paint(std::string_view text, Colour colour) const {
    return devhost::Paint(text, colour, color_);
  }

  // A Ui writing to file descriptors (write errors are ignored).
  static Sink FdSink(int fd);

 private:
  const Sink out_;
  const Sink err_;
  const bool color_;
  std::mutex mu_;  // serialises the sinks
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_UI_H_
