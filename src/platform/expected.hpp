#pragma once
// The monadic operations of std::expected, which GCC 12's library does not have yet, as free
// functions with the members' meaning: code that only forwards an error says so in one call.
// Once the library has them, `and_then(r, f)` becomes `r.and_then(f)` and so on.
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace zelvora::platform {

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// f(value), or f() for an expected of void.
template <class Exp, class F>
decltype(auto) invoke_with_value(Exp&& e, F&& f) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<Exp>::value_type>) {
        return std::invoke(std::forward<F>(f));
    } else {
        return std::invoke(std::forward<F>(f), *std::forward<Exp>(e));
    }
}

template <class Exp, class F>
using value_result_t =
    std::remove_cvref_t<decltype(invoke_with_value(std::declval<Exp>(), std::declval<F>()))>;

}  // namespace detail

// The next step's expected when `e` holds a value; otherwise `e`'s error, untouched. The step
// must fail with the same error type.
template <class Exp, class F>
[[nodiscard]] auto and_then(Exp&& e, F&& f) {
    using R = detail::value_result_t<Exp, F>;
    static_assert(detail::is_expected<R>::value, "the step must return a std::expected");
    static_assert(
        std::is_same_v<typename R::error_type, typename std::remove_cvref_t<Exp>::error_type>,
        "the step must fail with the same error type");
    if (e) {
        return detail::invoke_with_value(std::forward<Exp>(e), std::forward<F>(f));
    }
    return R(std::unexpect, std::forward<Exp>(e).error());
}

// The value mapped by `f`; the error untouched.
template <class Exp, class F>
[[nodiscard]] auto transform(Exp&& e, F&& f) {
    using U = std::remove_cv_t<detail::value_result_t<Exp, F>>;
    using R = std::expected<U, typename std::remove_cvref_t<Exp>::error_type>;
    if (!e) {
        return R(std::unexpect, std::forward<Exp>(e).error());
    }
    if constexpr (std::is_void_v<U>) {
        detail::invoke_with_value(std::forward<Exp>(e), std::forward<F>(f));
        return R();
    } else {
        return R(std::in_place,
                 detail::invoke_with_value(std::forward<Exp>(e), std::forward<F>(f)));
    }
}

// The error mapped by `f`; the value untouched.
template <class Exp, class F>
[[nodiscard]] auto transform_error(Exp&& e, F&& f) {
    using T = typename std::remove_cvref_t<Exp>::value_type;
    using G = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::forward<Exp>(e).error())>>;
    using R = std::expected<T, G>;
    if (!e) {
        return R(std::unexpect, std::invoke(std::forward<F>(f), std::forward<Exp>(e).error()));
    }
    if constexpr (std::is_void_v<T>) {
        return R();
    } else {
        return R(std::in_place, *std::forward<Exp>(e));
    }
}

}  // namespace zelvora::platform
