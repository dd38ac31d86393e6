#pragma once

// Helpers of the end-to-end tests that run `serve`: waiting for a line on the running
// server's standard error, finding its administration address, speaking HTTP to it, and
// editing a stopped server's database with plain SQL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/child_process.hpp"
#include "e2e/hex_text.hpp"

namespace kestrum::e2e {

// The version line a server prints on standard error once it is up.
inline const std::string kVersionLine = "KESTRUM Server 1.3.20 (Kestrum project)\n";

// Waits until the running child has printed `text` on standard error; false after the
// timeout.
bool wait_for_err(const ChildProcess& child, const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(60));
// The same until `text` has been printed `count` times (a line each start prints, say).
bool wait_for_err_count(const ChildProcess& child, const std::string& text, std::size_t count,
                        std::chrono::seconds timeout = std::chrono::seconds(60));

// The port of the first `{"address":"127.0.0.1:<port>",...,"state":"listening"}` line in
// `err`; 0 when there is none.
unsigned short listening_port(const std::string& err);

// The listening line for 127.0.0.1:<port>, with its line end.
std::string listening_line(unsigned short port);

// `err` without the lines whose presence or content a test cannot fix in advance: the
// share temp sweep, which a running server writes from a thread of its own at a moment
// of its choosing ("KESTRUM_SHARE_TEMP_STALE_CLEANUP..."), and the note of a freshly
// created TLS certificate, which carries the new certificate's fingerprint
// ("KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED ..."), the fingerprint every start prints
// ("KESTRUM_OPEN_NAP_TLS_FINGERPRINT ..."), and the failed bind of the default meta
// port 8875, a fixed port that another process on the machine may hold
// ("KESTRUM_META_PORT_DEGRADED bind address=<any address>:8875 ..."), the failed binds
// of the default OpenNap port 8888 for the same reason
// ("KESTRUM_OPENNAP_LISTENER_BIND_FAILED address=0.0.0.0 port=8888 ..." and its IPv6
// twin's "KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=[::]:8888"), and the offline
// note of the dynamic DNS provider that every test server starts with
// ("KESTRUM_SKERROW_OFFLINE ...") and the update check it fails through that offline
// client, 30 s in ("KESTRUM_UPDATE_CHECK_DEGRADED error=offline").
std::string without_incidental_lines(const std::string& err);

// Sends `request` to 127.0.0.1:`port` and returns what the server wrote until it closed
// the connection, or until nothing arrived for `timeout` (empty when the connection
// failed).
std::string http_exchange(unsigned short port, const std::string& request,
                          std::chrono::seconds timeout = std::chrono::seconds(10));

// A request whose answer keeps streaming (server-sent events): read_until waits for a
// text to appear in what arrived so far. The connection closes with the object.
class HttpStream {
public:
  HttpStream(unsigned short port, const std::string& request);
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  // True once `text` has arrived at or after byte `from`; false when `timeout` passed or
  // the server closed first.
  bool read_until(const std::string& text, std::chrono::milliseconds timeout,
                  std::size_t from = 0);
  // Whether the server has closed the stream (waiting up to `timeout`).
  bool closed_within(std::chrono::milliseconds timeout);
  [[nodiscard]] const std::string& received() const { return received_; }

private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// One administration request to 127.0.0.1:`port`, as the page on that address sends it
// (Host and Origin naming the listener, the connection closed after the answer); a body,
// or any method but GET, goes with the JSON content type. `extra` holds further header
// lines, each ending in "\r\n". Answers the whole response.
std::string admin_call(unsigned short port, const std::string& method, const std::string& path,
                       const std::string& extra = "", const std::string& body = "");

// Gives the administrator "Admin" the password `password` (the page kept on loopback)
// through the administration API on `port`; answers the whole response.
std::string set_admin_password(unsigned short port, const std::string& password);

// Signs "Admin" in with `password`; answers the whole response, which opens the session.
std::string admin_sign_in(unsigned short port, const std::string& password);

// The cookie and anti-forgery header lines of the session a sign-in answer opened.
std::string admin_session_lines(const std::string& signed_in);

// The body of an HTTP answer (what follows the blank line); empty without one.
std::string http_body(const std::string& answer);

// The number of times `part` occurs in `text` (overlapping ones counted).
std::size_t occurrences(const std::string& text, const std::string& part);

// The text between `before` and the next `until` in `text`; empty when absent.
std::string between(const std::string& text, const std::string& before, char until);

// The digits of the "revision" member of a settings page's JSON `body`, wherever the
// member stands, as an If-Match header wants them; empty without one.
std::string revision_in(const std::string& body);

// The lines of the operation log (logs/operations.jsonl) of the data root `root` as the
// file stands now, each without its "\n"; none while there is no log yet. A last line the
// server is still writing is among them.
std::vector<std::string> operation_log_lines(const std::filesystem::path& root);

// Runs `sql` (one or more statements) on the SQLite file `database`; throws on failure.
void sqlite_exec(const std::filesystem::path& database, const std::string& sql);

// The statement that stores settings section `section` as `json` (revision 1); with
// `replace`, in place of the section's row when it has one already.
inline std::string app_settings_row(const std::string& section, const std::string& json,
                                    bool replace = false) {
  return std::string(replace ? "INSERT OR REPLACE" : "INSERT") +
         " INTO app_settings (section, revision, json_value, updated_at, updated_by) "
         "VALUES ('" +
         section + "', 1, '" + json + "', '2026-01-01T00:00:00.000Z', 'e2e');";
}

// The backup settings switched on or off, in place of the stored ones.
inline std::string backup_switch_sql(bool enabled) {
  return app_settings_row("vwb_backup", enabled ? R"({"enabled":true})" : R"({"enabled":false})",
                          true);
}

// The backup settings switched on with the server's own storage: `bytes` reserved in
// `folder`, in place of the stored ones.
inline std::string server_storage_sql(const std::filesystem::path& folder, std::uint64_t bytes) {
  return app_settings_row("vwb_backup",
                          R"({"enabled":true,"serverStorageEnabled":true,"serverStorageBytes":)" +
                              std::to_string(bytes) + R"(,"serverStorageDirectory":")" +
                              folder.string() + R"("})",
                          true);
}

// One JSON path of a stored settings section and the SQL value it is set to (`20`,
// `json('false')`, a quoted text).
struct SettingChange {
  std::string path;
  std::string value;
};

// The statement that sets each `$.<path>` of settings section `section` to its value and
// keeps every other key of the section as stored.
inline std::string settings_change_sql(const std::string& section,
                                       std::initializer_list<SettingChange> changes) {
  std::string sql = "UPDATE app_settings SET json_value = json_set(json_value";
  for (const SettingChange& change : changes) {
    sql += ", '$." + change.path + "', " + change.value;
  }
  return sql + ") WHERE section = '" + section + "';";
}

// The same for the OpenNap runtime settings, the section most tests adjust.
inline std::string runtime_settings_sql(std::initializer_list<SettingChange> changes) {
  return settings_change_sql("open_nap_runtime", changes);
}

// The statement that stores the server identity every test server has.
inline std::string server_identity_row() {
  return app_settings_row("server_identity",
                          R"({"serverId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

// The first column of the first row of `sql`, as text (empty for NULL or no row).
std::string sqlite_query(const std::filesystem::path& database, const std::string& sql);

// Whether `sql` on `database` comes to answer what `wanted` accepts within `timeout`,
// asked again every 50 ms: a change another server or the server's own later step makes
// here is stored when it arrives.
bool sqlite_answer_becomes(const std::filesystem::path& database, const std::string& sql,
                           const std::function<bool(const std::string&)>& wanted,
                           std::chrono::milliseconds timeout);
// The same, for the answer `expected`.
bool sqlite_answer_becomes(const std::filesystem::path& database, const std::string& sql,
                           const std::string& expected, std::chrono::milliseconds timeout);

// A port on 127.0.0.1 that is free and that no other test process chooses while this
// one runs (see there).
unsigned short free_loopback_port();

// Makes `root` (a path that does not exist yet) a data root as `kestrum init --data-dir
// <root>` leaves it, and answers that init's result; on a failed init `root` is not
// made. The first call in a test program runs init once, into a template root of its
// own, and every call copies the template (files, folders and their modes): a copy
// costs a small part of a sanitized init, which builds and checks the whole schema.
ProcessResult init_data_root(const std::filesystem::path& root);

} // namespace kestrum::e2e
