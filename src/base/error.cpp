/*
 * Builds Error values, each holding a shared immutable Data record with a message, an errno code
 * and an optional cause. Wrap prefixes its context and copies the cause's code, so the innermost
 * errno survives any number of wraps.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::New(std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  return Error(std::move(d));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  auto d = std::make_shared<Data>();
  d->message.reserve(op.size() + path.size() + 48);
  d->message.append(op);
  if (!path.empty()) {
    d->message.push_back(' ');
    d->message.append(path);
  }
  d->message.append(": ");
  char buf[256];
  // GNU strerror_r returns the text (which may or may not live in buf).
  d->message.append(strerror_r(errnum, buf, sizeof buf));
  d->code = errnum;
  return Error(std::move(d));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->message.append(context);
  d->message.append(": ");
  d->message.append(cause.message());
  // Copying the code here is what lets IsNotExist see through wrapping.
  d->code = cause.code();
  d->cause = cause.data_;
  return Error(std::move(d));
}

const std::string& Error::message() const {
  // A success Error has no Data, so a static empty string gives message() something to reference.
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

bool Error::IsNotExist() const { return code() == ENOENT; }

}  // namespace base
