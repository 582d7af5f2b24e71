// UserError and Result: how every fallible function of the core reports a
// failure. A UserError is a Chinese sentence for the user plus a chain of
// causes (outermost first); the borders (reply lines, HTTP, standard error)
// decide how the chain is shown.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovi {

struct UserError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  UserError() = default;
  explicit UserError(std::string msg) : message(std::move(msg)) {}
  UserError(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

  // A new error whose first cause is `inner` (with inner's own causes after).
  static UserError wrap(std::string msg, const UserError& inner);

  // Message and every cause joined by ": " (reply lines, job errors).
  std::string joined() const;
};

// A value or a UserError. Kept tiny: C++20 has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(UserError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const UserError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  UserError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, UserError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(UserError err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const UserError& error() const& {
    assert(failed_);
    return err_;
  }
  UserError&& error() && {
    assert(failed_);
    return std::move(err_);
  }

 private:
  UserError err_;
  bool failed_ = false;
};

using Status = Result<void>;

// The sentence a failure of the operating system carries when its caller
// has no sentence of its own.
inline constexpr const char* kSystemErrorMessage = "系统操作失败";

// The one helper for failures of the operating system: a Chinese `message`
// with the system's text for `err` (strerror) as its cause, so that no bare
// system text in English ever stands as the message a user reads.
UserError os_error(int err, std::string message = kSystemErrorMessage);

// How the helper programs show a failure of the operating system on their
// one line of standard error: the system's text for `err`, then
// " (os error N)", so a caller can read the code back.
std::string os_error_code_text(int err);
UserError os_code_error(int err);

}  // namespace tovi

// Returns the error of a failed Result from the enclosing function.
#define TOVI_TRY(expr)                                                 \
  do {                                                                 \
    auto&& tovi_try_result_ = (expr);                                  \
    if (!tovi_try_result_) return std::move(tovi_try_result_).error(); \
  } while (0)

// Declares `decl` with the value of a successful Result, or returns the
// error from the enclosing function:
//   TOVI_ASSIGN_OR_RETURN(auto query, prepare(db, "SELECT ..."));
// A statement, not an expression: it keeps the Result under a hidden name
// made from its line, so two on one line do not compile.
#define TOVI_ASSIGN_OR_RETURN(decl, ...) TOVI_ASSIGN_OR_RETURN_AT_(decl, __LINE__, __VA_ARGS__)
#define TOVI_ASSIGN_OR_RETURN_AT_(decl, line, ...) TOVI_ASSIGN_OR_RETURN_NAMED_(decl, line, __VA_ARGS__)
#define TOVI_ASSIGN_OR_RETURN_NAMED_(decl, line, ...)                                  \
  auto&& tovi_assign_result_##line = (__VA_ARGS__);                                    \
  if (!tovi_assign_result_##line) return std::move(tovi_assign_result_##line).error(); \
  decl = std::move(tovi_assign_result_##line).value()
