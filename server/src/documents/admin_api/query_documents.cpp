#include "documents/admin_api/query_documents.hpp"

namespace kestrum::admin_api {

const QueryDocumentType<ListPageQuery>& ListPageQuery::query_type() {
  using Q = ListPageQuery;
  static const QueryDocumentType<Q> type({
      query_field<&Q::cursor>("cursor"),
      query_field<&Q::limit>("limit"),
      query_field<&Q::filter>("filter"),
      query_field<&Q::sort>("sort"),
      query_field<&Q::direction>("direction"),
      query_field<&Q::local>("local"),
      query_field<&Q::remote>("remote"),
  });
  return type;
}

const QueryDocumentType<HistoryPageQuery>& HistoryPageQuery::query_type() {
  using Q = HistoryPageQuery;
  static const QueryDocumentType<Q> type({
      query_field<&Q::before>("before"),
      query_field<&Q::limit>("limit"),
  });
  return type;
}

const QueryDocumentType<DomainAvailabilityQuery>& DomainAvailabilityQuery::query_type() {
  using Q = DomainAvailabilityQuery;
  static const QueryDocumentType<Q> type({
      query_field<&Q::name>("name"),
      query_field<&Q::domain>("domain"),
  });
  return type;
}

} // namespace kestrum::admin_api
