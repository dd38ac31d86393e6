#include "links/registry/link_outbox_writer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/wake_bell.hpp"
#include "links/frames/link_bundle_frame.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

namespace {

// The most encoded frame bytes gathered into one bundle.
constexpr std::size_t kLinkBundleFill = kLinkBundleInputLimit;
// The most bytes joined into one write.
constexpr std::size_t kLinkWriteGather = 32 * 1024;

// What goes out next from `items` at `next` on a link that bundles: one bundle of the
// frames that fit; `next` moves past what it took. None when the link must end (a frame
// too long for a bundle, a bundle that cannot be packed); an empty buffer when nothing
// was left to send.
std::optional<protocol::SharedBytes> next_write(const std::vector<LinkOutboxItem>& items, std::size_t& next,
                                                const LinkWriteForm& form) {
  const bool big_endian = form.big_endian;
  const auto encode = [&form](const LinkOutboxItem& item) {
    if (form.utf8) {
      return encode_link_frame(item.frame, protocol::kWireMaxPayload, form.big_endian);
    }
    return encode_link_frame(transcode_frame_for_link(item.frame, false), protocol::kWireMaxPayload,
                             form.big_endian);
  };
  while (next < items.size()) {
    const LinkOutboxItem& first = items[next++];
    auto bytes = encode(first);
    if (!bytes) {
      continue; // the registry never queues a frame a header cannot announce
    }
    if (first.flag != 0) {
      return encode_link_bundle(bytes->view(), protocol::kWireMaxPayload, big_endian);
    }
    if (bytes->size() > kLinkBundleFill) {
      return std::nullopt;
    }
    std::string content(bytes->view());
    while (next < items.size() && items[next].flag == 0) {
      auto more = encode(items[next]);
      if (!more) {
        ++next;
        continue;
      }
      if (content.size() + more->size() > kLinkBundleFill) {
        break; // starts the next bundle
      }
      content.append(more->view());
      ++next;
    }
    return encode_link_bundle(content, protocol::kWireMaxPayload, big_endian);
  }
  return protocol::SharedBytes{};
}

// What one write carries: the bytes of the items before `end`, and whether the item at
// `end` ends the link (it cannot go out).
struct Gathered {
  protocol::SharedBytes bytes;
  std::size_t end = 0;
  bool ends_link = false;
};

// Appends `frame` as the link writes it (its header in the link's byte order, then the
// payload, re-coded on a CP932 link) to `out`; false when no header can announce it.
bool append_plain_frame(std::string& out, const LinkFrame& frame, const LinkWriteForm& form) {
  const auto append = [&out, &form](const LinkFrame& coded) {
    const std::string_view payload = coded.payload.view();
    if (payload.size() > protocol::kWireMaxPayload) {
      return false;
    }
    char header[protocol::kFrameHeaderSize];
    const auto put = [big_endian = form.big_endian](char* at, std::size_t word) {
      at[big_endian ? 1 : 0] = static_cast<char>(word & 0xFF);
      at[big_endian ? 0 : 1] = static_cast<char>((word >> 8) & 0xFF);
    };
    put(header, payload.size());
    put(header + 2, coded.message_type);
    out.append(header, sizeof header);
    out.append(payload);
    return true;
  };
  return form.utf8 ? append(frame) : append(transcode_frame_for_link(frame, false));
}

// The frames of `items` from `next` on, on a link that does not bundle, written one behind
// the other into one buffer until it holds kLinkWriteGather bytes: a burst of small frames
// costs one buffer and one write (one send, a few TLS records) instead of one each.
Gathered gather_plain(const std::vector<LinkOutboxItem>& items, std::size_t& next,
                      const LinkWriteForm& form) {
  std::size_t wanted = 0;
  for (std::size_t i = next; i < items.size() && wanted < kLinkWriteGather; ++i) {
    wanted += protocol::kFrameHeaderSize + items[i].frame.payload.size();
  }
  std::string joined;
  joined.reserve(wanted);
  while (next < items.size() && joined.size() < kLinkWriteGather) {
    // A frame no header can announce is never queued by the registry; it is passed over.
    (void)append_plain_frame(joined, items[next].frame, form);
    ++next;
  }
  Gathered gathered;
  gathered.end = next;
  if (!joined.empty()) {
    gathered.bytes = protocol::SharedBytes::freeze(std::move(joined));
  }
  return gathered;
}

// The writes of `items` from `next` on, joined into one buffer until it holds
// kLinkWriteGather bytes. `next` moves past what was taken.
Gathered gather_writes(const std::vector<LinkOutboxItem>& items, std::size_t& next,
                       const LinkWriteForm& form) {
  if (!form.bundled) {
    return gather_plain(items, next, form);
  }
  Gathered gathered;
  std::optional<protocol::SharedBytes> single;
  std::string joined;
  std::size_t size = 0;
  while (next < items.size() && size < kLinkWriteGather) {
    const std::size_t before = next;
    std::optional<protocol::SharedBytes> bytes = next_write(items, next, form);
    if (!bytes) {
      gathered.end = before;
      gathered.ends_link = true;
      break;
    }
    gathered.end = next;
    if (bytes->size() == 0) {
      break;
    }
    size += bytes->size();
    if (!single) {
      single = std::move(*bytes);
      continue;
    }
    if (joined.empty()) {
      joined.reserve(kLinkWriteGather + kLinkBundleFill);
      joined.append(single->view());
    }
    joined.append(bytes->view());
  }
  if (!joined.empty()) {
    gathered.bytes = protocol::SharedBytes::freeze(std::move(joined));
  } else if (single) {
    gathered.bytes = std::move(*single);
  }
  return gathered;
}

} // namespace

boost::asio::awaitable<void> run_link_outbox_writer(std::shared_ptr<LinkOutbox> outbox,
                                                    std::shared_ptr<LinkStream> stream,
                                                    LinkWriteForm form,
                                                    std::chrono::steady_clock::duration write_limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // A push rings the bell; rings while the writer is busy stay one pending wake-up. A
  // bell rung on another loop wakes the writer once at the end of that loop's turn
  // (async/loop_wake_queue.hpp), however many frames its sessions queued in the turn.
  const auto bell = std::make_shared<WakeBell>(executor);
  outbox->set_waker([weak = std::weak_ptr<WakeBell>(bell)] {
    if (const auto alive = weak.lock()) {
      alive->ring();
    }
  });
  for (;;) {
    (void)bell->take_pending();
    std::vector<LinkOutboxItem> items = outbox->take();
    if (items.empty()) {
      if (outbox->closed()) {
        break;
      }
      (void)co_await bell->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    std::size_t next = 0;
    while (next < items.size()) {
      const std::size_t first = next;
      Gathered gathered = gather_writes(items, next, form);
      bool written_whole = !gathered.ends_link;
      if (gathered.bytes.size() > 0) {
        const auto written = co_await write_frame_within(
            *stream, std::move(gathered.bytes), std::chrono::steady_clock::now() + write_limit);
        // What came before a frame that ends the link still went out whole.
        const bool written_out = written && !*written;
        written_whole = written_whole && written_out;
        if (written_out) {
          for (std::size_t i = first; i < gathered.end; ++i) {
            if (items[i].completion) {
              items[i].completion->mark_written();
            }
          }
        }
      } else if (!gathered.ends_link) {
        break; // nothing left that encodes
      }
      if (!written_whole) {
        outbox->close();
        outbox->set_waker({});
        co_return;
      }
    }
  }
  outbox->set_waker({});
}

} // namespace kestrum
