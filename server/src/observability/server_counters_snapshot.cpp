/*
 * Maps the counters snapshot to its JSON form through one table that pairs struct members with
 * their keys.
 */
#include "observability/server_counters_snapshot.hpp"

namespace kestrum {

const JsonDocumentType<ServerCountersSnapshot>& ServerCountersSnapshot::json_type() {
  using D = ServerCountersSnapshot;
  // Built on the first call and kept from then on, so the returned reference stays valid; threads
  // that arrive during that first call wait until the table is complete. The entries follow the
  // key order given in the header. Nearly all members have the same type, so a member paired with
  // the wrong key would still compile, and a new counter needs an entry here as well as a member
  // in the struct.
  static const JsonDocumentType<D> type(
      "ServerCounters", JsonUnknownKeys::Reject,
      {
          json_field<&D::online_users>("onlineUsers"),
          json_field<&D::user_capacity>("userCapacity"),
          json_field<&D::committed_files>("committedFiles"),
          json_field<&D::committed_bytes>("committedBytes"),
          json_field<&D::connected_links>("connectedLinks"),
          json_field<&D::received_bytes_since_start>("receivedBytesSinceStart"),
          json_field<&D::transmitted_bytes_since_start>("transmittedBytesSinceStart"),
          json_field<&D::online_users_peak>("onlineUsersPeak"),
          json_field<&D::committed_files_peak>("committedFilesPeak"),
          json_field<&D::received_bytes_last_minute>("receivedBytesLastMinute"),
          json_field<&D::transmitted_bytes_last_minute>("transmittedBytesLastMinute"),
          json_field<&D::logins_last_minute>("loginsLastMinute"),
          json_field<&D::searches_last_minute>("searchesLastMinute"),
          json_field<&D::browses_last_minute>("browsesLastMinute"),
          json_field<&D::transfers_last_minute>("transfersLastMinute"),
          json_field<&D::logins_last_day>("loginsLastDay"),
          json_field<&D::searches_last_day>("searchesLastDay"),
          json_field<&D::browses_last_day>("browsesLastDay"),
          json_field<&D::transfers_last_day>("transfersLastDay"),
          json_field<&D::logins_since_start>("loginsSinceStart"),
          json_field<&D::searches_since_start>("searchesSinceStart"),
          json_field<&D::transfers_since_start>("transfersSinceStart"),
          json_field<&D::uptime_seconds>("uptimeSeconds"),
      });
  return type;
}

} // namespace kestrum
