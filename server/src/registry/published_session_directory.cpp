#include "registry/published_session_directory.hpp"

#include <algorithm>

namespace kestrum {
namespace {

// Rows per block before it splits in two. Small enough that copying a touched block is
// cheap, large enough that the list of blocks stays short.
constexpr std::size_t kMaxBlockRows = 64;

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

std::size_t PublishedSessionDirectory::block_for(const Blocks& blocks,
                                                 std::string_view key) noexcept {
  const auto it = std::lower_bound(
      blocks.begin(), blocks.end(), key,
      [](const std::shared_ptr<const Block>& block, std::string_view k) {
        return std::string_view(block->rows.back()->first) < k;
      });
  if (it == blocks.end()) {
    return blocks.empty() ? 0 : blocks.size() - 1;
  }
  return static_cast<std::size_t>(it - blocks.begin());
}

PublishedSessionDirectory
PublishedSessionDirectory::with_events(std::span<const PendingEvent> events) const {
  if (events.empty()) {
    return *this;
  }
  auto body = std::make_shared<Body>(*body_);
  Blocks& blocks = body->blocks;
  // Blocks copied during this call, which may be changed in place; null for blocks
  // still shared with the old directory.
  std::vector<Block*> writable(blocks.size(), nullptr);
  const auto make_writable = [&](std::size_t index) -> Block& {
    if (writable[index] == nullptr) {
      auto copy = std::make_shared<Block>(*blocks[index]);
      writable[index] = copy.get();
      blocks[index] = std::move(copy);
    }
    return *writable[index];
  };
  const auto row_less = [](const SharedRow& row, std::string_view k) {
    return std::string_view(row->first) < k;
  };

  for (const PendingEvent& event : events) {
    const std::string_view key = event.key;
    if (blocks.empty()) {
      if (event.upsert) {
        auto block = std::make_shared<Block>();
        block->rows.push_back(std::make_shared<const Row>(event.key, *event.upsert));
        writable.push_back(block.get());
        blocks.push_back(std::move(block));
        body->size = 1;
      }
      continue;
    }
    const std::size_t index = block_for(blocks, key);
    const std::vector<SharedRow>& current = blocks[index]->rows;
    const auto found = std::lower_bound(current.begin(), current.end(), key, row_less);
    const bool present = found != current.end() && (*found)->first == key;
    const auto offset = found - current.begin();

    if (!event.upsert) {
      if (!present) {
        continue;
      }
      Block& block = make_writable(index);
      block.rows.erase(block.rows.begin() + offset);
      --body->size;
      if (block.rows.empty()) {
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
        writable.erase(writable.begin() + static_cast<std::ptrdiff_t>(index));
      }
      continue;
    }

    Block& block = make_writable(index);
    if (present) {
      block.rows[static_cast<std::size_t>(offset)] = std::make_shared<const Row>(event.key, *event.upsert);
      continue;
    }
    block.rows.insert(block.rows.begin() + offset, std::make_shared<const Row>(event.key, *event.upsert));
    ++body->size;
    if (block.rows.size() > kMaxBlockRows) {
      auto upper = std::make_shared<Block>();
      const auto middle = block.rows.begin() + static_cast<std::ptrdiff_t>(block.rows.size() / 2);
      upper->rows.assign(std::make_move_iterator(middle), std::make_move_iterator(block.rows.end()));
      block.rows.erase(middle, block.rows.end());
      const auto at = static_cast<std::ptrdiff_t>(index + 1);
      writable.insert(writable.begin() + at, upper.get());
      blocks.insert(blocks.begin() + at, std::move(upper));
    }
  }
  return PublishedSessionDirectory(std::move(body));
}

const PublishedSessionRecord* PublishedSessionDirectory::find(std::string_view key) const noexcept {
  const Blocks& blocks = body_->blocks;
  if (blocks.empty()) {
    return nullptr;
  }
  const std::vector<SharedRow>& rows = blocks[block_for(blocks, key)]->rows;
  const auto it = std::lower_bound(rows.begin(), rows.end(), key, [](const SharedRow& row, std::string_view k) {
    return std::string_view(row->first) < k;
  });
  return it != rows.end() && (*it)->first == key ? &(*it)->second : nullptr;
}

PublishedSessionDirectory::const_iterator PublishedSessionDirectory::begin() const noexcept {
  return const_iterator(&body_->blocks, 0, 0);
}

PublishedSessionDirectory::const_iterator PublishedSessionDirectory::end() const noexcept {
  return const_iterator(&body_->blocks, body_->blocks.size(), 0);
}

PublishedSessionDirectory::const_iterator
PublishedSessionDirectory::upper_bound(std::string_view key) const noexcept {
  const Blocks& blocks = body_->blocks;
  // The first block whose last key is greater than `key`; the row is inside it.
  const auto block_it = std::upper_bound(
      blocks.begin(), blocks.end(), key,
      [](std::string_view k, const std::shared_ptr<const Block>& block) {
        return k < std::string_view(block->rows.back()->first);
      });
  if (block_it == blocks.end()) {
    return end();
  }
  const std::vector<SharedRow>& rows = (*block_it)->rows;
  const auto row_it = std::upper_bound(rows.begin(), rows.end(), key,
                                       [](std::string_view k, const SharedRow& row) {
                                         return k < std::string_view(row->first);
                                       });
  return const_iterator(&blocks, static_cast<std::size_t>(block_it - blocks.begin()),
                        static_cast<std::size_t>(row_it - rows.begin()));
}

} // namespace kestrum
