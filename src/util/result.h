// Errors as values. A failure carries the user-facing text unchanged, and optionally the
// chain of underlying causes (outermost first) for callers that render the whole chain.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavro {

struct Error {
    std::string message;
    // Underlying causes, nearest first. Rendered only by callers that ask for the chain.
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> cause_chain)
        : message(std::move(msg)), causes(std::move(cause_chain)) {}

    // The message followed by at most `max_causes` causes, joined by `separator`.
    std::string chain_text(std::size_t max_causes, const std::string& separator) const {
        std::string out = message;
        for (std::size_t i = 0; i < causes.size() && i < max_causes; ++i) {
            out += separator;
            out += causes[i];
        }
        return out;
    }

    // A new error whose message is `outer` and whose first cause is this error.
    Error wrapped(std::string outer) const {
        std::vector<std::string> chain;
        chain.reserve(causes.size() + 1);
        chain.push_back(message);
        chain.insert(chain.end(), causes.begin(), causes.end());
        return Error(std::move(outer), std::move(chain));
    }

    bool operator==(const Error&) const = default;
};

inline Error fail(std::string message) { return Error(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }
    // The failure text; empty on success.
    const std::string& message() const {
        static const std::string empty;
        return has_value() ? empty : std::get<1>(v_).message;
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const { assert(ok_); }
    const Error& error() const& {
        assert(!ok_);
        return error_;
    }
    Error&& error() && {
        assert(!ok_);
        return std::move(error_);
    }
    const std::string& message() const { return error_.message; }

private:
    Error error_;
    bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace kavro

// Propagate a failure from an expression yielding Result<...>; on success yields nothing.
#define KAVRO_TRY_VOID(expr)                                  \
    do {                                                      \
        auto&& kavro_try_result_ = (expr);                    \
        if (!kavro_try_result_) return kavro_try_result_.error(); \
    } while (0)
