#pragma once

// The share requirement of the points settings: a user who shares too little may be
// refused searches and places in browse queues (and 203 downloads, which pass the browse
// queue's gate). `check_share_gate` asks the installed ShareRequirementCheck, which the
// points and share services provide; until one is installed every user meets the
// requirement.
//
// Verdicts: 0 refused for too few files, 1 for too little shared size, 2 for both,
// 255 allowed, 254 not evaluated (a store, registry or authority failure; callers treat
// it as their own failure). The result (ShareRequirementResult, core/share_figures.hpp)
// is what the refusal text shows (render_share_requirement_refusal).
//
// Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/share_figures.hpp"
#include "documents/point_settings.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

enum class ShareGate : std::uint8_t { Search = 0, BrowseQueue = 1 };

class ShareRequirementCheck {
public:
  virtual ~ShareRequirementCheck() = default;
  // Whether the session meets the gate's requirement; a user whose name equals
  // `exempt_name` (after case folding) always does. `runtime` is the one that holds
  // this check.
  [[nodiscard]] virtual boost::asio::awaitable<ShareRequirementResult>
  check(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
        ShareGate gate) const = 0;
};

// The verdict of one gate's thresholds for a user sharing `files` files of `bytes`
// bytes; the figures carry the shared size in whole MiB and the thresholds (the size in
// MiB, saturating). A threshold falls short when it is enabled and the user is below it;
// a size so large that its byte count overflows is out of everyone's reach. With both
// enabled, the combination names when the user is restricted, as the points page words
// it: "or" when either falls short (files first: 0, else 1), "and" only when both do
// (2); with one enabled, that one decides (0 or 1); with none, allowed. A saved choice
// thus means what the page said when it was saved.
[[nodiscard]] ShareRequirementResult share_requirement_verdict(const PointBlockSettings& gate,
                                                               std::uint64_t files,
                                                               std::uint64_t bytes) noexcept;

// The shared files and bytes of the user behind a session, or none when they cannot be
// read. May block (it is called on the login authority's blocking-work pool).
using SessionShareTotals =
    std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(SessionHandle)>;

// The totals of the runtime's share catalogue: the user's shares over all of its
// terminals (shares/runtime/share_totals.hpp); a catalogue read failure gives none.
// Empty (no totals to read) when the runtime has no share catalogue or no registry.
[[nodiscard]] SessionShareTotals catalogue_share_totals(const SessionRuntime& runtime);

// The check of the points settings: allowed without a point store, while points are off,
// for Moderators and above, for the exempt name (Unicode case folded) and for friend
// accounts; otherwise the verdict of the gate's thresholds for the session's totals,
// read on the login authority's blocking-work pool. Not evaluated (254) when the
// settings, the session, the account or friend lookup or the totals cannot be read, and
// while there are no totals to read (`totals` empty). Logs nothing.
class PointShareRequirementCheck final : public ShareRequirementCheck {
public:
  explicit PointShareRequirementCheck(SessionShareTotals totals) : totals_(std::move(totals)) {}
  [[nodiscard]] boost::asio::awaitable<ShareRequirementResult>
  check(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
        ShareGate gate) const override;

private:
  SessionShareTotals totals_;
};

// The runtime's check for the session, or allowed when none is installed.
[[nodiscard]] boost::asio::awaitable<ShareRequirementResult>
check_share_gate(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
                 ShareGate gate);

} // namespace kestrum
