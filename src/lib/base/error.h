// Errors are values: an Error is either absent (success) or carries the exact text a
// user reads. Nothing in the libraries throws or exits.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korval {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, bool not_found = false)
      : text_(std::move(text)), present_(true), not_found_(not_found) {}

  explicit operator bool() const { return present_; }
  const std::string& text() const { return text_; }
  // True when the error says that a path (or a directory on it) does not exist.
  bool not_found() const { return not_found_; }

 private:
  std::string text_;
  bool present_ = false;
  bool not_found_ = false;
};

// The one place where an errno value becomes a user-facing text:
// "OPERATION PATH: reason", the reason in lower case ("open /x: no such file or directory").
Error OsError(std::string_view operation, std::string_view path, int errnum);
// The same for operations on two paths: "rename FROM TO: reason".
Error OsError2(std::string_view operation, std::string_view from, std::string_view to, int errnum);
// The reason text alone, in the same lower-case style.
std::string OsReason(int errnum);

// %q of the console formats: the text in double quotes with backslash escapes for
// quotes, backslashes and characters that are not printable.
std::string Quote(std::string_view text);

}  // namespace korval
