# Boost 1.81's Asio channels lose their state when a waiting receive is cancelled: the
# buffered channel then reports itself full although it is empty, until the next receive
# starts, so try_send refuses. Every wait that races a queue, a bell or a one-shot
# against another source cancels the loser, so a value sent right after such a race
# would be refused or lost.
#
# The build therefore uses a corrected copy of the one header that holds the state
# machine: it is read from the installed Boost, the two cancellation paths are mended
# (a drained buffered channel accepts items again, as it does after a receive that
# completes), and the result is written under the build tree, which comes first on
# the include path. A Boost whose header no longer has the faulty lines is used as is.

set(_kestrum_channel_header "boost/asio/experimental/detail/impl/channel_service.hpp")
find_path(_kestrum_boost_root "${_kestrum_channel_header}" HINTS ${Boost_INCLUDE_DIRS} NO_CACHE)
if(NOT _kestrum_boost_root)
  message(FATAL_ERROR "Asio channel header not found under ${Boost_INCLUDE_DIRS}")
endif()

file(READ "${_kestrum_boost_root}/${_kestrum_channel_header}" _kestrum_channel_text)
set(_kestrum_faulty "  if (impl.receive_state_ == waiter)
    impl.receive_state_ = block;
  if (impl.send_state_ == waiter)
    impl.send_state_ = block;")
set(_kestrum_mended "  if (impl.receive_state_ == waiter)
    impl.receive_state_ = block;
  if (impl.send_state_ == waiter)
    impl.send_state_ = impl.max_buffer_size_ ? buffer : block;")
set(_kestrum_faulty_keyed "    if (impl.receive_state_ == waiter)
      impl.receive_state_ = block;
    if (impl.send_state_ == waiter)
      impl.send_state_ = block;")
set(_kestrum_mended_keyed "    if (impl.receive_state_ == waiter)
      impl.receive_state_ = block;
    if (impl.send_state_ == waiter)
      impl.send_state_ = impl.max_buffer_size_ ? buffer : block;")

string(FIND "${_kestrum_channel_text}" "${_kestrum_faulty_keyed}" _kestrum_keyed_at)
if(_kestrum_keyed_at EQUAL -1)
  message(STATUS "Asio channel cancellation: installed header used unchanged")
else()
  string(REPLACE "${_kestrum_faulty_keyed}" "${_kestrum_mended_keyed}" _kestrum_channel_text
                 "${_kestrum_channel_text}")
  string(REPLACE "${_kestrum_faulty}" "${_kestrum_mended}" _kestrum_channel_text
                 "${_kestrum_channel_text}")
  set(_kestrum_fix_dir "${CMAKE_BINARY_DIR}/asio_channel_fix")
  file(CONFIGURE OUTPUT "${_kestrum_fix_dir}/${_kestrum_channel_header}"
       CONTENT "${_kestrum_channel_text}" @ONLY)
  include_directories(BEFORE SYSTEM "${_kestrum_fix_dir}")
  message(STATUS "Asio channel cancellation: mended copy in ${_kestrum_fix_dir}")
endif()
