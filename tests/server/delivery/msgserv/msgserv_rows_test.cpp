/*
 * Checks that read_msgserv_messages turns the rows of a prepared statement into messages, feeding
 * it literal SELECTs so that no stored table takes part.
 */
#include "delivery/msgserv/msgserv_rows.hpp"

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

TEST(MsgServRows, RowsBecomeMessagesInQueryOrder) {
  testing::AccountDatabase db;
  // The ids run 9 then 4, so a reader that sorted by id or by date would swap the two.
  Statement rows = db.prepare("SELECT 9, 2, '2026/01/02', '10:00:00', 'ann', 'hi' UNION ALL "
                              "SELECT 4, 0, '2026/01/01', '09:00:00', 'bob', 'old'");
  const auto messages = read_msgserv_messages(rows);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2U);
  // Any stored value but 0 reads as unread.
  EXPECT_EQ((*messages)[0], (MsgServMessage{9, "", true, "2026/01/02", "10:00:00", "ann", "hi"}));
  EXPECT_EQ((*messages)[1], (MsgServMessage{4, "", false, "2026/01/01", "09:00:00", "bob", "old"}));
}

TEST(MsgServRows, ANullColumnFailsTheWholeListing) {
  testing::AccountDatabase db;
  // The first row is complete, yet it is not returned on its own: one NULL body makes the whole
  // result valueless.
  Statement rows = db.prepare("SELECT 9, 1, 'd', 't', 'ann', 'hi' UNION ALL "
                              "SELECT 4, 1, 'd', 't', 'bob', NULL");
  EXPECT_FALSE(read_msgserv_messages(rows).has_value());
}

} // namespace
} // namespace kestrum
