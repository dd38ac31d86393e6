#include "registry/published_session_directory.hpp"

#include <algorithm>

namespace kestrum {
namespace {

// Rows per block before it splits in two. Small enough that copying a touched block is
// cheap, large enough that the lists of blocks stay short.
constexpr std::size_t kMaxBlockRows = 64;
// Blocks per group before it splits in two: with blocks half to fully filled, a group
// holds about a thousand rows, so ten thousand terminals make about ten groups.
constexpr std::size_t kMaxGroupBlocks = 32;

} // namespace

PublishedSessionRecord published_record_of(const SessionEntry& entry) {
  const SessionRecord& record = *entry.record;
  const SessionIdentity& identity = record.identity;
  return PublishedSessionRecord{
      .level = user_level_number(identity.level),
      .session_id_text = session_id_text(entry.id),
      .name = identity.name,
      .client = identity.client,
      .shared_files = identity.shared_files,
      .shared_bytes = 0,
      .ipv4_address = identity.ipv4_address,
      .address = record.address,
      .cloaked = identity.cloaked,
      .link_speed = identity.link_speed,
  };
}

PublishedSessionDirectory::PublishedSessionDirectory() {
  // Every empty directory shares one body, so making one allocates nothing.
  static const std::shared_ptr<const Body> empty = std::make_shared<const Body>();
  body_ = empty;
}

std::size_t PublishedSessionDirectory::size() const noexcept { return body_->size; }

// Applies events to a copy of a directory's body: each group and block an event changes
// is copied once, at its first change, and changed in place after that. Groups and
// blocks are searched alike, by the last key of each.
class PublishedSessionDirectory::Editor {
public:
  explicit Editor(const Body& base)
      : body_(std::make_shared<Body>(base)), writable_(body_->groups.size()) {}

  static std::string_view last_key(const SharedRow& row) noexcept { return row->first; }
  static std::string_view last_key(const std::shared_ptr<const Block>& block) noexcept {
    return block->rows.back()->first;
  }
  static std::string_view last_key(const std::shared_ptr<const Group>& group) noexcept {
    return last_key(group->blocks.back());
  }

  // Index of the item (group or block) that holds or would hold `key`: the first whose
  // last key is not below it, else the last.
  template <class Items>
  static std::size_t index_for(const Items& items, std::string_view key) noexcept {
    const auto it = std::lower_bound(
        items.begin(), items.end(), key,
        [](const auto& item, std::string_view k) { return last_key(item) < k; });
    if (it == items.end()) {
      return items.empty() ? 0 : items.size() - 1;
    }
    return static_cast<std::size_t>(it - items.begin());
  }

  void apply(const PendingEvent& event);
  [[nodiscard]] std::shared_ptr<const Body> finish() && { return std::move(body_); }

private:
  // A group copied during this edit, which may be changed in place, with its blocks
  // copied during it (null for blocks still shared with the old directory); `group` is
  // null for a group still shared.
  struct WritableGroup {
    Group* group = nullptr;
    std::vector<Block*> blocks;
  };

  WritableGroup& writable_group(std::size_t index);
  Block& writable_block(std::size_t group, std::size_t index);
  void split_block(std::size_t group, std::size_t index);
  void split_group(std::size_t index);

  std::shared_ptr<Body> body_;
  std::vector<WritableGroup> writable_; // one per group of body_
};

PublishedSessionDirectory::Editor::WritableGroup&
PublishedSessionDirectory::Editor::writable_group(std::size_t index) {
  WritableGroup& writable = writable_[index];
  if (writable.group == nullptr) {
    auto copy = std::make_shared<Group>(*body_->groups[index]);
    writable.group = copy.get();
    writable.blocks.assign(copy->blocks.size(), nullptr);
    body_->groups[index] = std::move(copy);
  }
  return writable;
}

PublishedSessionDirectory::Block&
PublishedSessionDirectory::Editor::writable_block(std::size_t group, std::size_t index) {
  WritableGroup& writable = writable_group(group);
  if (writable.blocks[index] == nullptr) {
    auto copy = std::make_shared<Block>(*writable.group->blocks[index]);
    writable.blocks[index] = copy.get();
    writable.group->blocks[index] = std::move(copy);
  }
  return *writable.blocks[index];
}

void PublishedSessionDirectory::Editor::split_block(std::size_t group, std::size_t index) {
  WritableGroup& writable = writable_[group];
  Block& block = *writable.blocks[index];
  auto upper = std::make_shared<Block>();
  const auto middle = block.rows.begin() + static_cast<std::ptrdiff_t>(block.rows.size() / 2);
  upper->rows.assign(std::make_move_iterator(middle), std::make_move_iterator(block.rows.end()));
  block.rows.erase(middle, block.rows.end());
  const auto at = static_cast<std::ptrdiff_t>(index + 1);
  writable.blocks.insert(writable.blocks.begin() + at, upper.get());
  writable.group->blocks.insert(writable.group->blocks.begin() + at, std::move(upper));
  if (writable.group->blocks.size() > kMaxGroupBlocks) {
    split_group(group);
  }
}

void PublishedSessionDirectory::Editor::split_group(std::size_t index) {
  WritableGroup& lower = writable_[index];
  const std::size_t half = lower.group->blocks.size() / 2;
  auto upper = std::make_shared<Group>();
  WritableGroup upper_writable{upper.get(), {}};
  const auto middle = lower.group->blocks.begin() + static_cast<std::ptrdiff_t>(half);
  upper->blocks.assign(std::make_move_iterator(middle),
                       std::make_move_iterator(lower.group->blocks.end()));
  lower.group->blocks.erase(middle, lower.group->blocks.end());
  const auto writable_middle = lower.blocks.begin() + static_cast<std::ptrdiff_t>(half);
  upper_writable.blocks.assign(writable_middle, lower.blocks.end());
  lower.blocks.erase(writable_middle, lower.blocks.end());
  const auto at = static_cast<std::ptrdiff_t>(index + 1);
  // `lower` is not used past this point: the insertion may move it.
  writable_.insert(writable_.begin() + at, std::move(upper_writable));
  body_->groups.insert(body_->groups.begin() + at, std::move(upper));
}

void PublishedSessionDirectory::Editor::apply(const PendingEvent& event) {
  Groups& groups = body_->groups;
  const std::string_view key = event.key;
  if (groups.empty()) {
    if (event.upsert) {
      auto block = std::make_shared<Block>();
      block->rows.push_back(std::make_shared<const Row>(event.key, *event.upsert));
      auto group = std::make_shared<Group>();
      writable_.push_back(WritableGroup{group.get(), {block.get()}});
      group->blocks.push_back(std::move(block));
      groups.push_back(std::move(group));
      body_->size = 1;
    }
    return;
  }
  const std::size_t group = index_for(groups, key);
  const std::size_t index = index_for(groups[group]->blocks, key);
  const std::vector<SharedRow>& current = groups[group]->blocks[index]->rows;
  const auto found = std::lower_bound(
      current.begin(), current.end(), key,
      [](const SharedRow& row, std::string_view k) { return std::string_view(row->first) < k; });
  const bool present = found != current.end() && (*found)->first == key;
  const auto offset = found - current.begin();

  if (!event.upsert) {
    if (!present) {
      return;
    }
    Block& block = writable_block(group, index);
    block.rows.erase(block.rows.begin() + offset);
    --body_->size;
    if (block.rows.empty()) {
      WritableGroup& writable = writable_[group];
      const auto at = static_cast<std::ptrdiff_t>(index);
      writable.group->blocks.erase(writable.group->blocks.begin() + at);
      writable.blocks.erase(writable.blocks.begin() + at);
      if (writable.group->blocks.empty()) {
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(group));
        writable_.erase(writable_.begin() + static_cast<std::ptrdiff_t>(group));
      }
    }
    return;
  }

  Block& block = writable_block(group, index);
  if (present) {
    block.rows[static_cast<std::size_t>(offset)] = std::make_shared<const Row>(event.key, *event.upsert);
    return;
  }
  block.rows.insert(block.rows.begin() + offset, std::make_shared<const Row>(event.key, *event.upsert));
  ++body_->size;
  if (block.rows.size() > kMaxBlockRows) {
    split_block(group, index);
  }
}

PublishedSessionDirectory
PublishedSessionDirectory::with_events(std::span<const PendingEvent> events) const {
  if (events.empty()) {
    return *this;
  }
  Editor editor(*body_);
  for (const PendingEvent& event : events) {
    editor.apply(event);
  }
  return PublishedSessionDirectory(std::move(editor).finish());
}

const PublishedSessionRecord* PublishedSessionDirectory::find(std::string_view key) const noexcept {
  const Groups& groups = body_->groups;
  if (groups.empty()) {
    return nullptr;
  }
  const Blocks& blocks = groups[Editor::index_for(groups, key)]->blocks;
  const std::vector<SharedRow>& rows = blocks[Editor::index_for(blocks, key)]->rows;
  const auto it = std::lower_bound(rows.begin(), rows.end(), key, [](const SharedRow& row, std::string_view k) {
    return std::string_view(row->first) < k;
  });
  return it != rows.end() && (*it)->first == key ? &(*it)->second : nullptr;
}

PublishedSessionDirectory::const_iterator PublishedSessionDirectory::begin() const noexcept {
  return const_iterator(&body_->groups, 0, 0, 0);
}

PublishedSessionDirectory::const_iterator PublishedSessionDirectory::end() const noexcept {
  return const_iterator(&body_->groups, body_->groups.size(), 0, 0);
}

PublishedSessionDirectory::const_iterator
PublishedSessionDirectory::upper_bound(std::string_view key) const noexcept {
  const Groups& groups = body_->groups;
  // The first group, then block, whose last key is greater than `key`; the row is inside
  // that block.
  const auto after = [key](const auto& item) { return key < Editor::last_key(item); };
  const auto group_it = std::partition_point(
      groups.begin(), groups.end(), [&](const auto& group) { return !after(group); });
  if (group_it == groups.end()) {
    return end();
  }
  const Blocks& blocks = (*group_it)->blocks;
  const auto block_it = std::partition_point(
      blocks.begin(), blocks.end(), [&](const auto& block) { return !after(block); });
  const std::vector<SharedRow>& rows = (*block_it)->rows;
  const auto row_it = std::upper_bound(rows.begin(), rows.end(), key,
                                       [](std::string_view k, const SharedRow& row) {
                                         return k < std::string_view(row->first);
                                       });
  return const_iterator(&groups, static_cast<std::size_t>(group_it - groups.begin()),
                        static_cast<std::size_t>(block_it - blocks.begin()),
                        static_cast<std::size_t>(row_it - rows.begin()));
}

} // namespace kestrum
