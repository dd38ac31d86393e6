#pragma once

// A link outbox for the vwb tests that records what the registry sends: each frame as
// "<route> <type> <payload>" for single frames, "<first> <second> <type> <payload>" for
// the frames of a batch, with the links it reports, its payload budget and the link
// side's answer for each link id set by the test.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"

namespace kestrum::testing {

class RecordingLinkOutbox final : public VwbLinkOutbox {
public:
  [[nodiscard]] bool has_links() const override { return links; }
  void send_batch(std::uint64_t first, std::uint64_t second,
                  std::vector<protocol::Frame> frames) override {
    for (const protocol::Frame& frame : frames) {
      batches.push_back(std::to_string(first) + " " + std::to_string(second) + " " +
                        std::to_string(frame.message_type) + " " + std::string(frame.payload.view()));
    }
  }
  void send_one(std::uint64_t route, protocol::Frame frame) override {
    sent.push_back(std::to_string(route) + " " + std::to_string(frame.message_type) + " " +
                   std::string(frame.payload.view()));
  }
  [[nodiscard]] std::uint64_t payload_budget() const override { return budget; }
  [[nodiscard]] bool link_call(std::uint64_t link) const override {
    return answering_yes.contains(link);
  }

  bool links = true;
  std::uint64_t budget = 0;
  std::set<std::uint64_t> answering_yes;
  std::vector<std::string> sent;
  std::vector<std::string> batches;
};

} // namespace kestrum::testing
