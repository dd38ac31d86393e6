#include "links/registry/dialect_broadcast.hpp"

#include <span>

namespace kestrum {

namespace {

bool carries_frames(const LinkSession& session) {
  return (session.state == LinkSessionState::Handshaking ||
          session.state == LinkSessionState::Syncing ||
          session.state == LinkSessionState::Synchronized) &&
         session.outbox != nullptr;
}

bool chosen(LinkDialectSet dialects, LinkDialect dialect) {
  return (dialects & dialect_bit(dialect)) != 0;
}

} // namespace

DialectFrames frames_by_dialect(std::optional<LinkFrame> rozuzudo, std::optional<LinkFrame> vantrel,
                                std::optional<LinkFrame> kestrum) {
  DialectFrames frames;
  frames[static_cast<std::size_t>(LinkDialect::RozuzUdo23)] = rozuzudo;
  frames[static_cast<std::size_t>(LinkDialect::RozuzUdo24)] = std::move(rozuzudo);
  frames[static_cast<std::size_t>(LinkDialect::Vantrel)] = std::move(vantrel);
  frames[static_cast<std::size_t>(LinkDialect::Kestrum)] = std::move(kestrum);
  return frames;
}

bool has_link_of_dialect(const LinkRegistry& registry, LinkDialectSet dialects) {
  for (const auto& [name, session] : registry.sessions()) {
    if (carries_frames(session) && chosen(dialects, session.dialect)) {
      return true;
    }
  }
  return false;
}

bool broadcast_dialect_frames(LinkRegistry& registry, std::int32_t origin,
                              const DialectFrames& frames, LinkDialectSet dialects) {
  // One envelope per distinct frame (the two RozuzUdo dialects share theirs).
  std::array<LinkFrame, 4> distinct;
  std::array<std::size_t, 4> envelope_of{};
  std::size_t count = 0;
  for (std::size_t dialect = 0; dialect < frames.size(); ++dialect) {
    if (!frames[dialect] || !chosen(dialects, static_cast<LinkDialect>(dialect))) {
      continue;
    }
    std::size_t index = 0;
    while (index < count && !(distinct[index].message_type == frames[dialect]->message_type &&
                              distinct[index].payload == frames[dialect]->payload)) {
      ++index;
    }
    if (index == count) {
      distinct[count++] = *frames[dialect];
    }
    envelope_of[dialect] = index;
  }
  if (count == 0) {
    return true;
  }
  std::optional<LinkBroadcastTargets> wrapped =
      registry.broadcast_targets(origin, std::span(distinct.data(), count));
  if (!wrapped) {
    return false;
  }
  for (const auto& [name, generation] : wrapped->targets) {
    const LinkSession* session = registry.session(name);
    if (session == nullptr) {
      continue;
    }
    const auto dialect = static_cast<std::size_t>(session->dialect);
    if (dialect < frames.size() && frames[dialect] && chosen(dialects, session->dialect)) {
      registry.send_or_hold(name, generation, wrapped->envelopes[envelope_of[dialect]]);
    }
  }
  return true;
}

} // namespace kestrum
