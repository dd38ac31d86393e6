/*
 * Loads and saves the points settings section, opens point accounts with the configured grant, and
 * upgrades older settings text. Saving is optimistic: the caller passes the revision it last saw,
 * and the write counts only if exactly one row was updated. Account creation depends on loading,
 * because the starting balance comes from the stored settings.
 */
#include "persistence/points/point_store.hpp"

#include <limits>
#include <utility>

#include "json/json_value.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/settings/settings_sections.hpp"

namespace kestrum {

std::expected<std::optional<StoredPointSettings>, PointError>
load_point_settings(Connection& connection) {
  auto row = read_settings_section_row(connection, "points");
  if (!row) {
    // The section reader fails only on a statement, as Storage with its SQLite error.
    return std::unexpected(PointError(std::move(row.error().storage)));
  }
  // A missing row, a negative revision, unreadable JSON and settings that fail validation all give
  // an empty optional, not an error. Callers must therefore test both layers of the result, as
  // insert_point_account does.
  if (!*row || (*row)->revision < 0) {
    return std::optional<StoredPointSettings>{};
  }
  auto settings = PointSettings::from_json_text((*row)->json_value);
  if (!settings || !validate_point_settings(*settings)) {
    return std::optional<StoredPointSettings>{};
  }
  return StoredPointSettings{(*row)->revision, std::move(*settings)};
}

std::expected<StoredPointSettings, PointError>
save_point_settings(Connection& connection, std::int64_t expected_revision,
                    const PointSettings& settings) {
  if (!validate_point_settings(settings)) {
    return std::unexpected(PointError::of(PointError::Kind::InvalidSettings));
  }
  const std::string text = settings.to_json_text();
  // Negative values must be stopped before the cast to unsigned, and the largest one because
  // expected + 1 would no longer fit the signed revision returned at the end. Both are refused
  // before a transaction is opened.
  if (expected_revision < 0 || expected_revision == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(PointError::of(PointError::Kind::RevisionConflict));
  }
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  const auto expected = static_cast<std::uint64_t>(expected_revision);
  auto updated = update_app_settings_section(connection, "points", expected, expected + 1, text,
                                             "point-repository");
  if (!updated && updated.error().kind == OpenNapSettingsError::Kind::Persistence) {
    // The section update fails only on its statement: Storage with the SQLite error.
    return std::unexpected(PointError(std::move(updated.error().persistence.storage)));
  }
  // Zero updated rows is a conflict, and so is an update error of a kind other than Persistence.
  // This return, like the earlier ones, leaves the transaction uncommitted.
  if (!updated || *updated != 1) {
    return std::unexpected(PointError::of(PointError::Kind::RevisionConflict));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return StoredPointSettings{expected_revision + 1, settings};
}

// Stamps the row with kPointEpochTimestamp when epoch_stamped is set, otherwise with SQLite's
// current UTC time. Without usable stored settings nothing is inserted, as there is no grant to
// give.
std::expected<void, PointError> insert_point_account(Connection& connection,
                                                     std::string_view user_id, bool epoch_stamped) {
  auto settings = load_point_settings(connection);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  if (!settings->has_value()) {
    return std::unexpected(PointError::of(PointError::Kind::InvalidSettings));
  }
  const std::int64_t grant = (*settings)->settings.initial_grant;
  auto statement =
      epoch_stamped
          ? connection.prepare("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES "
                               "(?1, ?2, ?3)")
          : connection.prepare("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES "
                               "(?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // The bindings must follow the statement chosen above: only the epoch form has a third
  // placeholder.
  auto bound = epoch_stamped ? statement->bind_all(as_blob(user_id), grant, kPointEpochTimestamp)
                             : statement->bind_all(as_blob(user_id), grant);
  if (!bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto ran = statement->run(); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

// Returns the settings text with negativeLimit present, or nothing when the input is not JSON, not
// an object or not readable as settings. The value ranges are not validated here;
// load_point_settings does that when the text is read back.
std::optional<std::string> upgrade_point_settings_negative_limit(std::string_view stored) {
  auto tree = JsonValue::from_json_text(stored);
  if (!tree) {
    return std::nullopt;
  }
  // Points into tree, so the key added through it is seen by from_json_value below.
  JsonValue::Object* object = tree->if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  // Documents written before the key existed get the default; a value an operator
  // already chose is kept.
  object->try_emplace("negativeLimit", JsonValue(default_point_settings().negative_limit));
  auto settings = PointSettings::from_json_value(*tree);
  if (!settings) {
    return std::nullopt;
  }
  return settings->to_json_text();
}

} // namespace kestrum
