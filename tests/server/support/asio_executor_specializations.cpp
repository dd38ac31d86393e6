// The six specializations of any_io_executor's require and prefer that Asio compiles once
// (server/src/async/asio_separate_compilation.cpp), under the names clang gives them.
// clang compiles the tests' code where it is installed (tests/CMakeLists.txt), and
// mangles the constraint in these functions' signatures otherwise than g++ 12 does, so
// the one copy g++ compiled into the server is not found for a test's call. The bodies
// are Asio's own (boost/asio/impl/any_io_executor.ipp). Built by g++, the file is empty:
// there the server's copy serves.
#if defined(__clang__)

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {

template <>
any_io_executor any_io_executor::require(const execution::blocking_t::never_t& p, int) const {
  return static_cast<const base_type&>(*this).require(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::blocking_t::possibly_t& p, int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::tracked_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::untracked_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::fork_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::continuation_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

} // namespace boost::asio

#endif
