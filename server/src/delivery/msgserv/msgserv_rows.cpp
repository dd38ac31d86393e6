/*
 * Turns the rows of a listing query into messages by stepping the statement and reading columns by
 * position. The list reader repeats the single-row reader until the rows end, and drops what it
 * has gathered if a step or column fails.
 */
#include "delivery/msgserv/msgserv_rows.hpp"

#include <utility>

namespace kestrum {

std::expected<std::optional<MsgServMessage>, SqliteError> read_msgserv_message(Statement& rows) {
  const std::expected<bool, SqliteError> stepped = rows.step();
  if (!stepped) {
    return std::unexpected(stepped.error());
  }
  // An empty optional inside a successful result means the end of the rows, which keeps it apart
  // from an error.
  if (!*stepped) {
    return std::optional<MsgServMessage>();
  }
  auto id = rows.read_int64(0);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto unread = rows.read_int64(1);
  if (!unread) {
    return std::unexpected(unread.error());
  }
  MsgServMessage message;
  message.id = *id;
  message.unread = *unread != 0;
  // The order must follow the query's columns: column 2 fills entry 0, the date, and column 5
  // fills entry 3, the body.
  std::string* texts[] = {&message.date, &message.time, &message.sender, &message.body};
  for (int column = 2; column < 6; ++column) {
    auto text = rows.read_text(column);
    if (!text) {
      return std::unexpected(text.error());
    }
    *texts[column - 2] = std::move(*text);
  }
  return std::optional<MsgServMessage>(std::move(message));
}

std::expected<std::vector<MsgServMessage>, SqliteError> read_msgserv_messages(Statement& rows) {
  std::vector<MsgServMessage> messages;
  for (;;) {
    auto next = read_msgserv_message(rows);
    if (!next) {
      return std::unexpected(next.error());
    }
    if (!*next) {
      return messages;
    }
    messages.push_back(std::move(**next));
  }
}

} // namespace kestrum
