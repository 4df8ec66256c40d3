// Result of an operation that fails with a message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

// Holds a T at index 0 or an Error at index 1. Test ok() before reading: value() on a failure and
// error() on a success throw std::bad_variant_access.
template <typename T>
class Result {
  public:
    // Both constructors are implicit, so a function can return a plain value or err(...) directly.
    Result(T value) : data_(std::move(value)) {}
    Result(Error e) : data_(std::move(e)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(data_); }
    const T& value() const { return std::get<0>(data_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const std::string& error() const { return std::get<1>(data_).message; }

  private:
    std::variant<T, Error> data_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace velmora
