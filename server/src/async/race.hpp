#pragma once

// `co_await (a || b)` over awaitables, with the meaning of Asio's experimental awaitable
// operators: both run side by side on the caller's executor; the first to end without an
// exception wins and the other is cancelled and waited for; when both throw, the
// multiple_exceptions of the first to end is thrown. The result is a variant with one
// alternative per operand (std::monostate for a void one), and a variant on the left is
// widened rather than nested, so `a || b || c` gives a variant of three.
//
// Why not Asio's own: it instantiates a parallel group and two co_spawns for every pair
// of operand types, in every unity batch that uses the pair. Here every race runs
// through one non-template step over two awaitable<void> (race.cpp); what a pair of
// types stamps out is only a small coroutine keeping each value. Bring the operator in
// inside the function that races: `using namespace kestrum::race_operators;`.
//
// `co_await (a && b)` runs both side by side to the end, through one compiled step too.
// When one throws, the other is cancelled and waited for, and the exception of the first
// to fail is passed on (as the first of a multiple_exceptions when the other threw as
// well, as a cancelled operand usually does). The result drops void operands: both void
// gives void, one value gives that value, two give a tuple, and a tuple on the left is
// widened, so `a && b && c` gives a tuple of three.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace kestrum {
namespace race_detail {

// 0 when `first` is the one that won (see the file comment), else 1.
[[nodiscard]] boost::asio::awaitable<std::size_t> race_erased(boost::asio::awaitable<void> first,
                                                              boost::asio::awaitable<void> second);

// Runs both to the end; see the file comment for what a failure passes on.
[[nodiscard]] boost::asio::awaitable<void> join_erased(boost::asio::awaitable<void> first,
                                                       boost::asio::awaitable<void> second);

// Keeps the value of one operand; the race reads only the winner's.
template <class T>
struct Kept {
  std::optional<T> value;

  boost::asio::awaitable<void> run(boost::asio::awaitable<T> task) {
    value.emplace(co_await std::move(task));
  }
};

// A void operand races as it is.
template <>
struct Kept<void> {
  static boost::asio::awaitable<void> run(boost::asio::awaitable<void> task) { return task; }
};

// Both operands of a race or a join, each keeping its value here once it ends.
template <class A, class B>
struct KeptPair {
  Kept<A> first;
  Kept<B> second;

  // Hands both operands to `erased` (race_erased or join_erased) as awaitable<void>.
  // Not a coroutine: what it returns is erased's own awaitable, which the caller names
  // and then awaits.
  template <class R>
  boost::asio::awaitable<R> run(boost::asio::awaitable<R> (*erased)(boost::asio::awaitable<void>,
                                                                    boost::asio::awaitable<void>),
                                boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    // Named, not temporaries: g++ 12 copies temporaries of a co_await into the frame
    // bytewise, so the operand tasks are never built inside one.
    auto first_task = first.run(std::move(a));
    auto second_task = second.run(std::move(b));
    return erased(std::move(first_task), std::move(second_task));
  }
};

template <class T>
using Alternative = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The alternatives a left operand of type T contributes, and how its value becomes the
// result's.
template <class T, class Result>
struct Left {
  static Result widen(T&& value) { return Result(std::in_place_index<0>, std::move(value)); }
};

template <class... T, class Result>
struct Left<std::variant<T...>, Result> {
  static Result widen(std::variant<T...>&& value) {
    return widen_from(std::move(value), std::index_sequence_for<T...>{});
  }

  template <std::size_t... I>
  static Result widen_from(std::variant<T...>&& value, std::index_sequence<I...> /*indices*/) {
    std::optional<Result> result;
    ((value.index() == I ? (void)result.emplace(std::in_place_index<I>, std::get<I>(std::move(value)))
                         : void()),
     ...);
    return std::move(*result);
  }
};

template <class A, class B>
struct ResultOf {
  using type = std::variant<Alternative<A>, Alternative<B>>;
};

template <class... T, class B>
struct ResultOf<std::variant<T...>, B> {
  using type = std::variant<T..., Alternative<B>>;
};

template <class A, class B>
using Result = typename ResultOf<A, B>::type;

template <class A, class B>
boost::asio::awaitable<Result<A, B>> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  KeptPair<A, B> kept;
  auto raced = kept.run(race_erased, std::move(a), std::move(b));
  const std::size_t won = co_await std::move(raced);
  if (won == 0) {
    if constexpr (std::is_void_v<A>) {
      co_return Result<A, B>(std::in_place_index<0>);
    } else {
      co_return Left<A, Result<A, B>>::widen(std::move(*kept.first.value));
    }
  }
  constexpr std::size_t last = std::variant_size_v<Result<A, B>> - 1;
  if constexpr (std::is_void_v<B>) {
    co_return Result<A, B>(std::in_place_index<last>);
  } else {
    co_return Result<A, B>(std::in_place_index<last>, std::move(*kept.second.value));
  }
}

template <class T>
struct IsTuple : std::false_type {};

template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class A, class B>
struct JoinedOf {
  using type = std::tuple<A, B>;
};

template <class... T, class B>
struct JoinedOf<std::tuple<T...>, B> {
  using type = std::tuple<T..., B>;
};

template <class A, class B>
using Joined = std::conditional_t<
    std::is_void_v<B>, A,
    std::conditional_t<std::is_void_v<A>, B, typename JoinedOf<A, B>::type>>;

template <class A, class B>
boost::asio::awaitable<Joined<A, B>> join(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  KeptPair<A, B> kept;
  auto joined = kept.run(join_erased, std::move(a), std::move(b));
  co_await std::move(joined);
  if constexpr (std::is_void_v<A> && std::is_void_v<B>) {
    co_return;
  } else if constexpr (std::is_void_v<B>) {
    co_return std::move(*kept.first.value);
  } else if constexpr (std::is_void_v<A>) {
    co_return std::move(*kept.second.value);
  } else if constexpr (IsTuple<A>::value) {
    co_return std::tuple_cat(std::move(*kept.first.value),
                             std::tuple<B>(std::move(*kept.second.value)));
  } else {
    co_return Joined<A, B>(std::move(*kept.first.value), std::move(*kept.second.value));
  }
}

} // namespace race_detail

namespace race_operators {

template <class A, class B>
[[nodiscard]] boost::asio::awaitable<race_detail::Joined<A, B>>
operator&&(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return race_detail::join(std::move(a), std::move(b));
}

template <class A, class B>
[[nodiscard]] boost::asio::awaitable<race_detail::Result<A, B>>
operator||(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return race_detail::race(std::move(a), std::move(b));
}

} // namespace race_operators
} // namespace kestrum
