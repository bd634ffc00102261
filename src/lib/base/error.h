// Errors are values: an Error is either absent (success) or carries the exact text a
// user reads. Nothing in the libraries throws or exits.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korval {

//   if (Error err = platform::Stat(path, status)) {   // true: an error is present
//     if (err.IsNotFound()) ...                       // the path does not exist
//   }
//   if (result.ok()) ...                              // no error
class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), kind_(Kind::kFailed) {}
  // An error that says that a path (or a directory on it) does not exist.
  static Error NotFound(std::string text) {
    Error err(std::move(text));
    err.kind_ = Kind::kNotFound;
    return err;
  }
  // An error that says that something of the wrong kind stands at a path or on the way
  // to it (a link, a FIFO, a device, a file where a directory is needed), or that the
  // file system refuses the name: the trouble of that one path, not of the whole card.
  static Error Blocked(std::string text) {
    Error err(std::move(text));
    err.kind_ = Kind::kBlocked;
    return err;
  }

  bool ok() const { return kind_ == Kind::kNone; }
  // "An error is present", so that `if (Error err = Step()) return err;` reads forwards.
  explicit operator bool() const { return !ok(); }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsBlocked() const { return kind_ == Kind::kBlocked; }
  const std::string& text() const { return text_; }

 private:
  enum class Kind { kNone, kFailed, kNotFound, kBlocked };
  std::string text_;
  Kind kind_ = Kind::kNone;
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
