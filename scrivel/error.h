// Error values.
//
// An Error is a small immutable value: either "no error" (default
// constructed, ok() is true) or a failure with a text. A StackError is the
// stack-carrying kind: its text is the message followed, for each frame of
// the creating call stack (creator first, outwards), by a line feed, a tab
// and "at <file>:<line>", the file cut to its last two directories and name.
//
// Operations that can fail return std::expected<T, Error> or Error alone.
// Error is [[nodiscard]], and so is every function returning a
// std::expected<T, Error>: a result is handled, propagated, or dropped on
// purpose as `(void)call();` beside a comment saying why.
// Errors are shared by copy and may be read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "scrivel/format.h"

namespace scrivel {

// Extra, typed data that a kind of error carries (see RollbackError).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error: text only, no stack.
  static Error Plain(std::string text);
  // A stack-carrying error with the given message and trace lines.
  static Error Stack(std::string message, std::vector<std::string> trace);

  bool ok() const { return rep_ == nullptr; }
  // The full text ("" for no error).
  const std::string& Text() const;
  // For a StackError: the message alone; otherwise the text.
  const std::string& Message() const;
  const std::vector<std::string>& Stacktrace() const;
  bool IsStack() const;
  // "%T" of the error.
  std::string TypeName() const;

  // Returns a copy of this error carrying `detail` and reporting `typeName`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string typeName) const;
  template <class D>
  const D* Detail() const {
    return rep_ ? dynamic_cast<const D*>(rep_->detail.get()) : nullptr;
  }

 private:
  struct Rep {
    std::string text;
    std::string message;
    std::vector<std::string> trace;
    bool stack = false;
    std::string typeName;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Rep> rep_;
};

// A message template together with the position of the code that wrote
// it. Converting a string literal to Fmt at a call site captures that call
// site, so forwarding through helpers never shifts the reported position.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The trace lines of the current stack, starting at the frame of `creator`.
std::vector<std::string> CaptureStacktrace(const std::source_location& creator);

template <class... A>
Error NewStackError(Fmt fmt, A&&... args) {
  std::string msg = Sprintf(fmt.text, std::forward<A>(args)...);
  return Error::Stack(std::move(msg), CaptureStacktrace(fmt.loc));
}

// A plain error made with a template (no stack).
template <class... A>
Error PlainError(std::string_view tmpl, A&&... args) {
  return Error::Plain(Sprintf(tmpl, std::forward<A>(args)...));
}

// Ends the process: writes `message` and a line feed on standard error and
// aborts. Only for the guards against programming errors.
[[noreturn]] void Fatal(const std::string& message);

namespace internal {
// What the propagation macros return: converts to Error and to any
// std::expected<T, Error> that holds the error.
struct Propagated {
  Error err;
  operator Error() const { return err; }
  template <class T>
  operator std::expected<T, Error>() const {
    return std::unexpected(err);
  }
};
inline bool Failed(const Error& e) { return !e.ok(); }
template <class T>
bool Failed(const std::expected<T, Error>& r) {
  return !r.has_value();
}
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const std::expected<T, Error>& r) {
  return r.error();
}
}  // namespace internal

}  // namespace scrivel

#define SCRIVEL_CONCAT_INNER_(a, b) a##b
#define SCRIVEL_CONCAT_(a, b) SCRIVEL_CONCAT_INNER_(a, b)

// Propagation for functions that return Error or std::expected<T, Error>.
//
// RETURN_IF_ERROR(expr): `expr` is an Error or a std::expected<T, Error>;
// when it failed, returns its error from the enclosing function unchanged.
#define RETURN_IF_ERROR(expr)                                                                     \
  do {                                                                                            \
    auto&& scrivel_result_ = (expr);                                                              \
    if (::scrivel::internal::Failed(scrivel_result_))                                             \
      return ::scrivel::internal::Propagated{::scrivel::internal::ErrorOf(scrivel_result_)};       \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): `expr` is a std::expected<T, Error>; on
// success moves its value into `lhs` (a declaration such as `auto x` or an
// existing variable), otherwise returns its error unchanged.
#define ASSIGN_OR_RETURN(lhs, expr) \
  SCRIVEL_ASSIGN_OR_RETURN_IMPL_(SCRIVEL_CONCAT_(scrivel_result_, __LINE__), lhs, expr, )

// ASSIGN_OR_WRAP(lhs, expr, "Message. Err: %v"): as ASSIGN_OR_RETURN, but
// the error returned is a new StackError made from the template with the
// failure as its one argument (the stack starts at the macro's call site).
#define ASSIGN_OR_WRAP(lhs, expr, tmpl) \
  SCRIVEL_ASSIGN_OR_RETURN_IMPL_(SCRIVEL_CONCAT_(scrivel_result_, __LINE__), lhs, expr, tmpl)

#define SCRIVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, tmpl)                                 \
  auto tmp = (expr);                                                                        \
  if (!tmp.has_value()) {                                                                   \
    if constexpr (sizeof(#tmpl) > 1)                                                        \
      return ::scrivel::internal::Propagated{::scrivel::NewStackError(tmpl "", tmp.error())}; \
    else                                                                                    \
      return ::scrivel::internal::Propagated{tmp.error()};                                  \
  }                                                                                         \
  lhs = std::move(*tmp)
