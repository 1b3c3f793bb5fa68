#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The one shape of a result that can fail: a value, or a failure naming why (an enum value that
// callers decide by) with a sentence for people (which nothing decides by). Each layer has its
// own enum (NetError, UpdateError, ...); `Outcome<void, E>` is an action that returns nothing.
//
//   Outcome<Bytes, NetError> fetched = fetch(url);
//   if (!fetched) return Failure{UpdateError::Offline, fetched.message()};
//   use(fetched.value());

namespace tavrin {

template <typename E>
struct [[nodiscard]] Failure {
  E code;
  std::string message;
};
template <typename E>
Failure(E, std::string) -> Failure<E>;
template <typename E>
Failure(E, const char*) -> Failure<E>;

template <typename T, typename E>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on failure.
  E error() const { return std::get<1>(state_).code; }
  const std::string& message() const { return std::get<1>(state_).message; }
  const Failure<E>& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure<E>> state_;
};

template <typename E>
class [[nodiscard]] Outcome<void, E> {
 public:
  Outcome() = default;  // success
  Outcome(Failure<E> failure) : failure_(std::move(failure)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  // Only on failure.
  E error() const { return failure_.code; }
  const std::string& message() const { return failure_.message; }
  const Failure<E>& failure() const { return failure_; }

 private:
  Failure<E> failure_{E{}, {}};
  bool failed_ = false;
};

}  // namespace tavrin
