#pragma once

// The query-string documents of the administration API (read by read_query_string,
// query_string.hpp). Every key is optional unless marked required; unlisted keys are
// skipped and a listed key given twice refuses the request.
//
//   ListPageQuery            cursor, filter, sort, direction text; limit u16; local,
//                            remote bool (the list routes of users, linked servers,
//                            bans and channels)
//   HistoryPageQuery         before text, limit u16 (the log history; also named
//                            LogHistoryQuery)
//   ChannelMembersQuery      the console's MembershipBody (console_documents.hpp),
//                            read from the member list's query string
//   DomainAvailabilityQuery  name and domain text, both required (the dynamic DNS
//                            availability check; also named AvailabilityQuery)
// What a route makes of the values (cursor, filter and sort vocabularies) is the
// route's. Pure.

#include <cstdint>
#include <optional>
#include <string>

#include "documents/admin_api/console_documents.hpp"
#include "documents/admin_api/query_string.hpp"

namespace kestrum::admin_api {

struct ListPageQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint16_t> limit;
  std::optional<std::string> filter;
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<bool> local;
  std::optional<bool> remote;

  friend bool operator==(const ListPageQuery&, const ListPageQuery&) = default;
  static const QueryDocumentType<ListPageQuery>& query_type();
};

struct HistoryPageQuery {
  std::optional<std::string> before;
  std::optional<std::uint16_t> limit;

  friend bool operator==(const HistoryPageQuery&, const HistoryPageQuery&) = default;
  static const QueryDocumentType<HistoryPageQuery>& query_type();
};

using LogHistoryQuery = HistoryPageQuery;

using ChannelMembersQuery = MembershipBody;

struct DomainAvailabilityQuery {
  std::string name;
  std::string domain;

  friend bool operator==(const DomainAvailabilityQuery&, const DomainAvailabilityQuery&) = default;
  static const QueryDocumentType<DomainAvailabilityQuery>& query_type();
};

using AvailabilityQuery = DomainAvailabilityQuery;

} // namespace kestrum::admin_api
