#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pavrel {

// A failure at the platform boundary: which layer said it, its status, and the complete
// message to show (printed unchanged after a mode-specific prefix).
struct Error {
  std::string domain;
  int64_t code = 0;
  std::string description;
};

// Success, or the error that stopped an operation. Cheap to return by value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit on purpose

  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace pavrel
