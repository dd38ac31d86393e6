#pragma once

// The two halves of a pointer to a data member's type: the documents that declare their
// fields as `&Document::member` (JSON and query-string documents) read the document and
// the member type from it. Pure.

namespace kestrum {

template <class>
struct MemberOf;
template <class M, class D>
struct MemberOf<M D::*> {
  using Document = D;
  using Member = M;
};

} // namespace kestrum
