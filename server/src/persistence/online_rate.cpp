#include "persistence/online_rate.hpp"

namespace kestrum {

std::expected<void, SqliteError> delete_user_online_rate(Connection& connection,
                                                         std::string_view user_id) {
  return execute(connection, "DELETE FROM user_online_rates WHERE user_id = ?1", as_blob(user_id));
}

} // namespace kestrum
