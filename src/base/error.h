// Error: a failure returned as a value.
//
// Every operation that can fail returns an Error (or a Result<T>) instead of throwing. An empty
// Error means success. A failure carries its full message, the errno of the system call at its
// root (0 when there is none) and, when it wraps a lower-level failure, that cause. Messages read
// like "failed to bind port: bind 127.0.0.1:0: Address already in use".
//
// Errors are immutable values and may be copied and read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;

  // A failure with the given message and no cause.
  static Error New(std::string message);
  // A system failure: "<op> <path>: <strerror(errnum)>", or "<op>: <strerror>" when path is
  // empty. Keeps errnum so callers can test for ENOENT and friends.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
  // Wraps cause under a sentence naming the failed step: "<context>: <cause message>".
  static Error Wrap(std::string_view context, const Error& cause);

  bool ok() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // The whole message; empty for success.
  const std::string& message() const;
  // errno of the innermost system failure, 0 when none.
  int code() const { return data_ ? data_->code : 0; }
  // The wrapped error, or an empty Error.
  Error cause() const { return data_ ? Error(data_->cause) : Error(); }
  // True when the innermost cause is "no such file or directory".
  bool IsNotExist() const;

 private:
  struct Data {
    std::string message;
    int code = 0;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// A value or a failure.
template <typename T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace base
