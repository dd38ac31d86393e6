/*
 * Runs a batch of link frames against a table of links and checks which links become send targets,
 * which frames each gets and how long the cloned senders live. A test fills an ordered table,
 * builds a batch holding source frames, their Kestrum form and excluded names, and passes both to
 * the collector with entry_of as the adapter. The sender's use count serves as the probe: it rises
 * when a target is made and must fall back when targets are dropped or the fanout fails. Two
 * batches are used, one that every dialect here can take and one that only its ready Kestrum form
 * can serve.
 */
#include "links/registry/link_fanout.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/links/link_test_frames.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;
using protocol::wire;
using testing::frame_of;

// A sender handle whose clones are counted by use_count: the table holds one, every
// live target one more.
using Sender = std::shared_ptr<int>;

// The defaults describe a link that would be chosen, so a test names only the field that sets its
// link apart.
struct Link {
  std::uint8_t state = kLinkStateEstablished;
  LinkDialect dialect = LinkDialect::Kestrum;
  std::uint64_t identifier = 0;
  Sender sender = std::make_shared<int>(0);
};

using LinkTable = std::map<std::string, Link>;

// The parameter is the map's own value_type, so it binds to the element without a conversion. A
// pair with a non-const key would create a temporary, and the sender pointer returned here would
// dangle. An empty handle becomes a null pointer, which is how an entry says it has no sender.
LinkFanoutEntry<Sender> entry_of(const LinkTable::value_type& element) {
  const Link& link = element.second;
  return {element.first, link.state, link.dialect, link.identifier,
          link.sender ? &link.sender : nullptr};
}

// A batch as the registry holds it: the source frames and their Kestrum form.
struct Batch {
  std::vector<LinkFrame> source;
  std::vector<LinkFrame> kestrum;
  std::vector<std::string> excluded;

  // The order is excluded names, Kestrum form, source, which differs from the member order. The
  // last two have the same type, so swapping them would still compile.
  [[nodiscard]] LinkFanoutContext context() const { return {excluded, kestrum, source}; }
};

Batch publication_batch(std::vector<std::string> excluded = {}) {
  Batch batch;
  batch.source = {
      frame_of(MessageType::LinkServerPublication, "hub.example 8888 Hub 5 x 1 0 desc 1")};
  batch.kestrum = *prepare_link_frames_for_dialect(batch.source, LinkDialect::Kestrum);
  batch.excluded = std::move(excluded);
  return batch;
}

// A batch whose source frame no link frame can carry: preparing it for any dialect
// fails, while its Kestrum form stands.
Batch unpreparable_batch() {
  Batch batch = publication_batch();
  // 65536 is one more than a 16-bit length can hold. The frame is added after the Kestrum form was
  // made, so source has two frames and kestrum still has one.
  batch.source.push_back(frame_of(MessageType::LinkUserState, std::string(65536, 'x')));
  return batch;
}

std::vector<std::uint64_t> identifiers(const std::vector<LinkFanoutTarget<Sender>>& targets) {
  std::vector<std::uint64_t> out;
  for (const auto& target : targets) {
    out.push_back(target.identifier);
  }
  return out;
}

TEST(LinkFanout, ChoosesEstablishedLinksWithASender) {
  LinkTable table;
  table["a.example"] = Link{.identifier = 1};
  table["b.example"] = Link{.dialect = LinkDialect::RozuzUdo23, .identifier = 2};
  table["c.example"] = Link{.state = 2, .identifier = 3};
  table["d.example"] = Link{.identifier = 4, .sender = nullptr};
  table["e.example"] = Link{.identifier = 5}; // left out by name
  table["f.example"] = Link{.state = 0, .identifier = 6};
  table["g.example"] = Link{.dialect = LinkDialect::Vantrel, .identifier = 7};
  // No link is called zz.example, so that name must have no effect on the result.
  const Batch batch = publication_batch({"e.example", "zz.example"});

  const auto targets = collect_link_fanout_targets(table, entry_of, batch.context());
  ASSERT_TRUE(targets.has_value());
  // Links 3 and 6 drop out for their state, 4 for its missing sender and 5 by name. The rest come
  // in name order because the table is a sorted map.
  EXPECT_EQ(identifiers(*targets), (std::vector<std::uint64_t>{1, 2, 7}));

  // The source text without its last field, the 1 after desc, which is what both other dialects
  // are expected to receive.
  const std::string narrow = "hub.example 8888 Hub 5 x 1 0 desc";
  for (const auto& target : *targets) {
    SCOPED_TRACE(target.identifier);
    ASSERT_EQ(target.frames.size(), 1U);
    EXPECT_EQ(target.frames[0].message_type, wire(MessageType::LinkServerPublication));
    EXPECT_EQ(target.frames[0].payload,
              target.identifier == 1 ? batch.kestrum[0].payload.view() : narrow);
  }
  // Comparing addresses, not text, shows that a Kestrum target shares the batch's bytes instead of
  // getting its own copy.
  EXPECT_EQ((*targets)[0].frames[0].payload.data(), batch.kestrum[0].payload.data());
  EXPECT_EQ(table["a.example"].sender.use_count(), 2) << "the target holds a clone";
  EXPECT_EQ(table["e.example"].sender.use_count(), 1) << "an excluded link is not cloned";
  EXPECT_EQ((*targets)[0].sender, table["a.example"].sender);
}

TEST(LinkFanout, ExcludedNamesMatchExactBytes) {
  LinkTable table;
  table["hub.example"] = Link{.identifier = 1};
  table["Hub.example"] = Link{.identifier = 2};
  // The trailing space makes this a different name, just as the capital H does above, so only link
  // 1 is left out.
  table["hub.example "] = Link{.identifier = 3};
  const Batch batch = publication_batch({"hub.example"});
  const auto targets = collect_link_fanout_targets(table, entry_of, batch.context());
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(identifiers(*targets), (std::vector<std::uint64_t>{2, 3}));
}

TEST(LinkFanout, KestrumLinksNeverPrepareTheBatchAgain) {
  LinkTable table;
  table["a.example"] = Link{.identifier = 1};
  table["b.example"] = Link{.identifier = 2};
  // This dialect would need the batch prepared, which would fail. Having no sender, the link must
  // be passed over before any preparation is tried.
  table["c.example"] = Link{.dialect = LinkDialect::RozuzUdo24, .identifier = 3, .sender = nullptr};
  const Batch batch = unpreparable_batch();
  const auto targets = collect_link_fanout_targets(table, entry_of, batch.context());
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(identifiers(*targets), (std::vector<std::uint64_t>{1, 2}));
}

TEST(LinkFanout, OneLinkThatCannotTakeTheBatchFailsTheWholeFanout) {
  LinkTable table;
  table["a.example"] = Link{.identifier = 1};
  // Sits between two Kestrum links in name order, so a target for a.example may already hold a
  // clone when this one fails. The counts below are read while the result is still alive, so they
  // show that the error carries no clones.
  table["b.example"] = Link{.dialect = LinkDialect::RozuzUdo23, .identifier = 2};
  table["c.example"] = Link{.identifier = 3};
  const Batch batch = unpreparable_batch();
  const auto targets = collect_link_fanout_targets(table, entry_of, batch.context());
  EXPECT_EQ(targets, std::unexpected(LinkFanoutError::FrameNotPreparable));
  for (const auto& [name, link] : table) {
    EXPECT_EQ(link.sender.use_count(), 1) << name << ": every clone is released";
  }
}

TEST(LinkFanout, EmptyTableIsAnEmptyList) {
  const LinkTable table;
  // Even this batch succeeds here, since with no links there is no dialect to prepare it for.
  const Batch batch = unpreparable_batch();
  const auto targets = collect_link_fanout_targets(table, entry_of, batch.context());
  ASSERT_TRUE(targets.has_value());
  EXPECT_TRUE(targets->empty());
}

TEST(LinkFanout, OneStep) {
  const Sender sender = std::make_shared<int>(0);
  const Batch batch = publication_batch();
  LinkFanoutEntry<Sender> entry{"a.example", kLinkStateEstablished, LinkDialect::Vantrel, 9,
                                &sender};
  // The result has two layers: the outer one tells whether the step failed, the inner one whether
  // the link was chosen.
  auto step = select_link_fanout_target(entry, batch.context());
  ASSERT_TRUE(step.has_value());
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->identifier, 9U);
  EXPECT_EQ(sender.use_count(), 2);
  // Overwriting the result destroys the target and its clone, taking the count from 2 back to 1.
  step = {};
  EXPECT_EQ(sender.use_count(), 1);

  // A link in another state is a success with an empty inner value, not an error, and its sender
  // is not cloned.
  entry.state = 1;
  const auto skipped = select_link_fanout_target(entry, batch.context());
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(sender.use_count(), 1);
}

} // namespace
} // namespace kestrum
