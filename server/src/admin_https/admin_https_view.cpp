/*
 * Computes the status answer from the stored state, the link's host names, the serving mode and a
 * time given by the caller. What needs no link is filled first; an early return then leaves the
 * remaining fields at their defaults when there is none. The link decides which hosts appear, and
 * each is matched by name to its stored entry, so a stored host the link no longer names is not
 * shown. Small converters copy stored values into view types and turn Unix seconds into text.
 */
#include "admin_https/admin_https_view.hpp"

#include <algorithm>
#include <limits>

#include "json/json_codec.hpp"
#include "persistence/access/ban_times.hpp"

namespace kestrum {
namespace admin_https {

const JsonDocumentType<CertificateView>& CertificateView::json_type() {
  using D = CertificateView;
  // Reading rejects unknown keys, where the stored types skip them, so a reader with an older
  // field list fails on an answer that has gained a key.
  static const JsonDocumentType<D> type("CertificateView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::host>("host"),
                                            json_field<&D::not_after>("notAfter"),
                                            json_field<&D::received_at>("receivedAt"),
                                        });
  return type;
}

const JsonDocumentType<RemoteStateView>& RemoteStateView::json_type() {
  using D = RemoteStateView;
  static const JsonDocumentType<D> type("RemoteStateView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::status>("status"),
                                            json_field<&D::error>("error"),
                                            json_field<&D::at>("at"),
                                        });
  return type;
}

const JsonDocumentType<HostView>& HostView::json_type() {
  using D = HostView;
  static const JsonDocumentType<D> type("HostView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::host>("host"),
                                            json_field<&D::primary>("primary"),
                                            json_field<&D::certificate>("certificate"),
                                            json_field<&D::remote>("remote"),
                                            json_field<&D::last_result>("lastResult"),
                                        });
  return type;
}

const JsonDocumentType<QuotaView>& QuotaView::json_type() {
  using D = QuotaView;
  // The limit and the window come from the member initialisers of QuotaView; make_admin_https_view
  // sets just the two counts.
  static const JsonDocumentType<D> type("QuotaView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::limit>("limit"),
                                            json_field<&D::window_days>("windowDays"),
                                            json_field<&D::required>("required"),
                                            json_field<&D::recent>("recent"),
                                        });
  return type;
}

} // namespace admin_https

const JsonDocumentType<AdminHttpsView>& AdminHttpsView::json_type() {
  using D = AdminHttpsView;
  // The list order is the key order of the written answer, so moving a line changes the output.
  static const JsonDocumentType<D> type("AdminHttpsView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::service>("service"),
                                            json_field<&D::linked>("linked"),
                                            json_field<&D::fqdn>("fqdn"),
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::serving>("serving"),
                                            json_field<&D::certificate>("certificate"),
                                            json_field<&D::remote>("remote"),
                                            json_field<&D::hosts>("hosts"),
                                            json_field<&D::last_result>("lastResult"),
                                            json_field<&D::next_check_at>("nextCheckAt"),
                                            json_field<&D::apply_not_before>("applyNotBefore"),
                                            json_field<&D::quota>("quota"),
                                        });
  return type;
}

namespace {

using admin_https::StoredHost;

// A time that cannot be formatted becomes an empty string, not null. A next check saturated at the
// i64 maximum thus shows as "", while null still means that none is due.
std::string time_text(std::int64_t unix_seconds) {
  return format_utc_timestamp(unix_seconds).value_or(std::string());
}

admin_https::CertificateView
admin_https_certificate_view(const admin_https::StoredCertificate& stored) {
  // Filled by position: the two times are both strings, so swapping them would compile unnoticed.
  return {stored.host, time_text(stored.not_after), time_text(stored.received_at)};
}

admin_https::RemoteStateView admin_https_remote_view(const admin_https::StoredRemoteState& stored) {
  return {stored.status, stored.error, time_text(stored.at)};
}

admin_https::ResultView result_view(const admin_https::StoredResult& stored) {
  return {stored.code, time_text(stored.at)};
}

// now - time, saturating at the ends of the i64 range.
std::int64_t seconds_since(std::int64_t now, std::int64_t time) noexcept {
  std::int64_t difference = 0;
  // The builtin reports overflow instead of running into undefined behaviour. The difference can
  // pass the upper end only for a negative time and the lower end only for a positive one, so the
  // sign of time picks the limit: now = 10 with time = min gives max.
  if (__builtin_sub_overflow(now, time, &difference)) {
    return time < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// Never inserts, unlike find_or_insert_admin_https_host, but picks the same first match. The
// pointer refers into state.hosts and holds only while that vector is unchanged.
const StoredHost* stored_entry(const admin_https::Stored& state, std::string_view host) {
  const auto found = std::find_if(state.hosts.begin(), state.hosts.end(),
                                  [host](const StoredHost& entry) { return entry.host == host; });
  return found == state.hosts.end() ? nullptr : &*found;
}

// The null test must come first, as the later ones dereference the entry. A host with a
// certificate but no provider state still counts, while one that is pending or failed does not.
bool needs_request(const StoredHost* entry) {
  return entry == nullptr || !entry->remote ||
         entry->remote->status == kAdminHttpsRemoteNotRequested;
}

} // namespace

AdminHttpsView make_admin_https_view(const admin_https::Stored& state,
                                     const std::optional<AdminHttpsLinkHosts>& link,
                                     AdminHttpsServing serving, std::int64_t now) {
  AdminHttpsView view;
  view.enabled = state.enabled;
  view.serving = serving;
  if (state.last_result) {
    view.last_result = result_view(*state.last_result);
  }
  // Strictly later than now: a limit that equals now has run out and is left null.
  if (state.apply_not_before && *state.apply_not_before > now) {
    view.apply_not_before = time_text(*state.apply_not_before);
  }
  // A request sent 2591999 seconds ago still counts and one sent exactly 2592000 seconds ago does
  // not. The cast is lossless, since a count is never negative.
  view.quota.recent = static_cast<std::uint64_t>(
      std::count_if(state.requests.begin(), state.requests.end(), [now](std::int64_t sent) {
        return seconds_since(now, sent) < kAdminHttpsRequestWindowSecs;
      }));
  // Without a link the next check stays null even when the service is enabled, as it is filled
  // further down.
  if (!link) {
    return view;
  }
  view.linked = true;
  view.fqdn = link->primary;
  for (const std::string& host : link->hosts) {
    // The reference is good only for this pass, because the next emplace_back may move the
    // elements.
    admin_https::HostView& shown = view.hosts.emplace_back();
    shown.host = host;
    shown.primary = host == link->primary;
    const StoredHost* entry = stored_entry(state, host);
    // Counted before the null check below, since a host without a stored entry needs a request
    // too.
    if (needs_request(entry)) {
      ++view.quota.required;
    }
    if (entry == nullptr) {
      continue;
    }
    if (entry->certificate) {
      shown.certificate = admin_https_certificate_view(*entry->certificate);
    }
    if (entry->remote) {
      shown.remote = admin_https_remote_view(*entry->remote);
    }
    if (entry->last_result) {
      shown.last_result = result_view(*entry->last_result);
    }
  }
  // Runs after the loop, when the vector no longer grows. If the primary name is not among the
  // link's hosts, no row is marked and both top-level fields stay null, although fqdn is set.
  const auto primary = std::find_if(view.hosts.begin(), view.hosts.end(),
                                    [](const admin_https::HostView& host) { return host.primary; });
  if (primary != view.hosts.end()) {
    view.certificate = primary->certificate;
    view.remote = primary->remote;
  }
  if (const std::optional<std::int64_t> next = next_admin_https_check_at(state)) {
    // A due time already past is shown as now. With a check due at 87400 and now at 90000 the view
    // says 90000; a state never checked gives 0 and likewise shows now.
    view.next_check_at = time_text(std::max(*next, now));
  }
  return view;
}

} // namespace kestrum
