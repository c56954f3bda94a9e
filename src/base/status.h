// Errors as values: every operation that can fail returns a Status, or a
// Result<T> holding either a value or a failed Status. Expected failures never
// travel as exceptions between modules.
//
// The one exception allowed: schema::ReadAbort. The reads of a ResourceData
// have no error result, because a resource function reads many fields and a
// read fails only for stored text that does not parse as its field's type;
// such a read must not go on with a made-up value. On the data's own thread
// it throws ReadAbort (its only throw site: ResourceData::ReadFailed), which
// unwinds through the resource function and is caught at the edge of the
// provider call and turned back into that call's Status: Resource::Apply,
// Refresh and ReadDataApply (resource_lifecycle.cc), Diff (diff.cc), and
// Provider::Configure and ImportState (provider.cc). It never crosses a
// module edge, and nothing else is thrown for an expected failure.
//
// A Status is a message text (shown to the user exactly as it stands: hosts
// and users match some of these texts) plus an optional typed payload, so
// that a caller can ask "is this the service's error response?" without
// parsing text.
//
// Threading: values; a Status may be copied and read from any thread.
#ifndef VD_BASE_STATUS_H_
#define VD_BASE_STATUS_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Typed detail attached to an error, e.g. the service's error response or the
// end-of-stream marker. Subclasses are immutable once attached.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Status {
 public:
  // The success value.
  Status() = default;

  static Status OK() { return Status(); }
  // A failure with `message`; an empty message is allowed (it is still a
  // failure: some errors of the protocol carry an empty text).
  static Status Error(std::string message) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr});
    return s;
  }
  // A failure with `message` and a typed detail that callers can inspect.
  static Status Error(std::string message, std::shared_ptr<const ErrorDetail> detail) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), std::move(detail)});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The error text; "" for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }
  // The attached detail, or nullptr.
  const ErrorDetail* detail() const { return rep_ ? rep_->detail.get() : nullptr; }
  std::shared_ptr<const ErrorDetail> shared_detail() const { return rep_ ? rep_->detail : nullptr; }
  // The detail as a T, or nullptr when absent or of another type.
  template <class T>
  const T* detail_as() const {
    return dynamic_cast<const T*>(detail());
  }

  // Returns this error with "prefix" put in front of the message, detail kept.
  Status Prefixed(std::string_view prefix) const {
    if (ok()) return *this;
    return Error(std::string(prefix) + message(), shared_detail());
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Rep> rep_;  // null means OK
};

// A value of type T or a failed Status.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit from a value and from a failed status, so that `return v;` and
  // `return Status::Error(...)` both work.
  Result(T value) : value_(std::move(value)) {}         // NOLINT
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok() && "Result built from an OK status without a value");
    if (status_.ok()) status_ = Status::Error("internal error: Result without value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  // Precondition for value(): ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace base

// Returns from the enclosing function when `expr` (a Status) failed.
#define VD_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::base::Status vd_status_ = (expr);      \
    if (!vd_status_.ok()) return vd_status_; \
  } while (0)

#define VD_CONCAT_INNER_(a, b) a##b
#define VD_CONCAT_(a, b) VD_CONCAT_INNER_(a, b)
// `VD_ASSIGN_OR_RETURN(auto x, MakeX());` declares x from a Result or returns
// its failed status.
#define VD_ASSIGN_OR_RETURN(decl, expr)                                                         \
  auto VD_CONCAT_(vd_result_, __LINE__) = (expr);                                               \
  if (!VD_CONCAT_(vd_result_, __LINE__).ok()) return VD_CONCAT_(vd_result_, __LINE__).status(); \
  decl = std::move(VD_CONCAT_(vd_result_, __LINE__)).value()

#endif  // VD_BASE_STATUS_H_
