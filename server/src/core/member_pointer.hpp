#pragma once

// The two halves of a pointer to a data member's type: the documents that declare their
// fields as `&Document::member` (JSON and query-string documents) read the document and
// the member type from it. Pure.

#include <tuple>

namespace kestrum {

template <class>
struct MemberOf;
template <class M, class D>
struct MemberOf<M D::*> {
  using Document = D;
  using Member = M;
};

// One member of each of two records that hold the same value under their own names or
// types, for the tables that copy a record's fields into the other's.
template <class Left, class LeftMember, class Right, class RightMember>
struct MemberPair {
  LeftMember Left::*left;
  RightMember Right::*right;
};
template <class Left, class LeftMember, class Right, class RightMember>
MemberPair(LeftMember Left::*, RightMember Right::*)
    -> MemberPair<Left, LeftMember, Right, RightMember>;

// Calls `visit(pair.left, pair.right)` for each pair of a tuple of MemberPairs, in order.
template <class Pairs, class Visit>
constexpr void for_each_member_pair(const Pairs& pairs, Visit&& visit) {
  std::apply([&](const auto&... pair) { (visit(pair.left, pair.right), ...); }, pairs);
}

} // namespace kestrum
