/*
 * Completes with the same outcome for every request; neither argument is read.
 */
#include "commands/auto_join_channel.hpp"

namespace kestrum {

boost::asio::awaitable<AutoJoinOutcome> auto_join_channel(const SessionRuntime& /*runtime*/,
                                                          AutoJoinRequest /*request*/) {
  co_return AutoJoinOutcome::NotJoined;
}

} // namespace kestrum
