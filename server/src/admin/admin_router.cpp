#include "admin/admin_router.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/field.hpp>

#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return segments;
    }
    path.remove_prefix(slash + 1);
  }
}

bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// %XX as a byte; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = encoding::hex_digit_value(text[i + 1]);
      const int low = encoding::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string pattern_text(const std::vector<std::string>& segments) {
  std::string text;
  for (const std::string& segment : segments) {
    text += '/';
    text += segment;
  }
  return text;
}

std::string allow_list(const std::map<std::string, AdminHandler, std::less<>>& methods) {
  std::vector<std::string_view> names;
  for (const auto& [name, handler] : methods) {
    names.push_back(name);
    if (name == "GET" && !methods.contains("HEAD")) {
      names.emplace_back("HEAD");
    }
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) {
      text += ',';
    }
    text += name;
  }
  return text;
}

// The method dispatch of one route: the handler, GET for HEAD, or 405.
asio::awaitable<AdminResponse>
dispatch_method(const std::map<std::string, AdminHandler, std::less<>>* methods,
                AdminRequest request) {
  auto found = methods->find(request.method);
  if (found == methods->end() && request.method == "HEAD") {
    found = methods->find("GET");
  }
  if (found == methods->end()) {
    AdminResponse refused;
    refused.status = 405;
    refused.headers.emplace_back("allow", allow_list(*methods));
    co_return refused;
  }
  const AdminHandler handler = found->second;
  co_return co_await handler(std::move(request));
}

// `innermost` wrapped by `layers` (innermost first).
AdminHandler wrap(AdminHandler innermost, const std::vector<AdminLayer>& layers) {
  AdminHandler handler = std::move(innermost);
  for (const AdminLayer& layer : layers) {
    handler = [layer, next = std::move(handler)](AdminRequest request) {
      return layer(std::move(request), next);
    };
  }
  return handler;
}

asio::awaitable<AdminResponse> not_found(AdminRequest) {
  co_return AdminResponse::error(404, "not_found");
}

// A response of `status` carrying `body` under its one content-type header.
AdminResponse typed_body(unsigned status, std::string_view content_type, std::string body) {
  AdminResponse response;
  response.status = status;
  response.headers.emplace_back("content-type", content_type);
  response.body = std::move(body);
  return response;
}

} // namespace

std::optional<std::string_view> AdminRequest::header(std::string_view name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return std::string_view(found->value().data(), found->value().size());
}

admin_api::RequestBody AdminRequest::request_body() const {
  admin_api::RequestBody read;
  read.content_type = header("content-type");
  read.bytes = body;
  read.limit = body_limit;
  read.limit_exceeded = body_limit_exceeded;
  return read;
}

std::optional<std::string_view> AdminResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (encoding::ascii_iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

AdminResponse AdminResponse::json(unsigned status, std::string body) {
  return typed_body(status, "application/json", std::move(body));
}

AdminResponse AdminResponse::error(unsigned status, std::string_view code) {
  // Error codes are snake_case words: nothing to escape.
  std::string body = "{\"error\":\"";
  body += code;
  body += "\"}";
  return json(status, std::move(body));
}

AdminResponse AdminResponse::text(unsigned status, std::string body) {
  return typed_body(status, "text/plain; charset=utf-8", std::move(body));
}

AdminResponse AdminResponse::missing_service(std::string_view name) {
  return text(500, "Missing request extension: " + std::string(name) +
                       " was not found. Perhaps you forgot to add it?");
}

AdminResponse AdminResponse::refusal(const admin_api::RequestRefusal& refused) {
  return text(refused.status, refused.text);
}

AdminResponse AdminResponse::empty(unsigned status) {
  AdminResponse response;
  response.status = status;
  return response;
}

std::optional<AuthenticatedAdmin> authenticated_admin_from_request(const AdminRequest& request) {
  return request.admin;
}

AdminResponse admin_missing_administrator() { return AdminResponse::empty(401); }

AdminRouter& AdminRouter::route(std::string_view method, std::string_view pattern,
                                AdminHandler handler, AdminRouteOptions options) {
  std::vector<std::string> segments = split_path(pattern);
  auto same = std::find_if(routes_.begin(), routes_.end(),
                           [&](const auto& route) { return route->segments == segments; });
  if (same == routes_.end()) {
    auto route = std::make_shared<Route>();
    route->literal = std::none_of(segments.begin(), segments.end(),
                                  [](const std::string& s) { return is_capture(s); });
    route->segments = std::move(segments);
    routes_.push_back(std::move(route));
    same = routes_.end() - 1;
  }
  Route& route = **same;
  if (!route.methods.emplace(std::string(method), std::move(handler)).second) {
    throw std::logic_error("administration route registered twice: " + std::string(method) +
                           " " + std::string(pattern));
  }
  if (options.body_limit) {
    route.body_limit = options.body_limit;
  }
  route.streamed_body = route.streamed_body || options.streamed_body;
  return *this;
}

AdminRouter& AdminRouter::fallback(AdminHandler handler) {
  if (fallback_) {
    throw std::logic_error("administration router has two fallbacks");
  }
  fallback_ = Fallback{std::move(handler), {}};
  return *this;
}

AdminRouter& AdminRouter::merge(AdminRouter other) {
  for (auto& theirs : other.routes_) {
    auto same = std::find_if(routes_.begin(), routes_.end(), [&](const auto& route) {
      return route->segments == theirs->segments;
    });
    if (same == routes_.end()) {
      routes_.push_back(std::move(theirs));
      continue;
    }
    // Methods of one path from two groups join; each keeps its own layers.
    Route& ours = **same;
    for (auto& [method, handler] : theirs->methods) {
      if (ours.methods.contains(method)) {
        throw std::logic_error("administration route registered twice: " + method + " " +
                               pattern_text(ours.segments));
      }
      ours.methods.emplace(method, wrap(std::move(handler), theirs->layers));
    }
    if (theirs->body_limit) {
      ours.body_limit = theirs->body_limit;
    }
    ours.streamed_body = ours.streamed_body || theirs->streamed_body;
  }
  if (other.fallback_) {
    if (fallback_) {
      throw std::logic_error("administration router has two fallbacks");
    }
    fallback_ = std::move(other.fallback_);
  }
  if (!services_) {
    services_ = std::move(other.services_);
  }
  return *this;
}

AdminRouter& AdminRouter::layer(AdminLayer layer) {
  for (auto& route : routes_) {
    route->layers.push_back(layer);
  }
  if (fallback_) {
    fallback_->layers.push_back(layer);
  }
  return *this;
}

AdminRouter& AdminRouter::services(std::shared_ptr<const AdminServices> services) {
  services_ = std::move(services);
  return *this;
}

const AdminRouter::Route* AdminRouter::select(std::string_view path, AdminRequest* request) const {
  const std::vector<std::string> segments = split_path(path);
  for (const auto& route : routes_) {
    if (route->literal && route->segments == segments) {
      return route.get();
    }
  }
  for (const auto& route : routes_) {
    if (route->literal || route->segments.size() != segments.size()) {
      continue;
    }
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& wanted = route->segments[i];
      matches = is_capture(wanted) ? !segments[i].empty() : wanted == segments[i];
    }
    if (!matches) {
      continue;
    }
    if (request != nullptr) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& wanted = route->segments[i];
        if (is_capture(wanted)) {
          request->captures.insert_or_assign(wanted.substr(1, wanted.size() - 2),
                                             percent_decode(segments[i]));
        }
      }
    }
    return route.get();
  }
  return nullptr;
}

AdminRouter& AdminRouter::set_body_limit(std::string_view pattern, std::size_t limit) {
  const std::vector<std::string> segments = split_path(pattern);
  for (auto& route : routes_) {
    if (route->segments == segments) {
      route->body_limit = limit;
    }
  }
  return *this;
}

std::size_t AdminRouter::body_limit(std::string_view path) const {
  const Route* route = select(path, nullptr);
  if (route != nullptr && route->body_limit) {
    return *route->body_limit;
  }
  return admin_api::kRequestBodyLimit;
}

bool AdminRouter::streams_body(std::string_view path) const {
  const Route* route = select(path, nullptr);
  return route != nullptr && route->streamed_body;
}

std::vector<AdminRouter::RouteEntry> AdminRouter::route_table() const {
  std::vector<RouteEntry> table;
  for (const auto& route : routes_) {
    for (const auto& [method, handler] : route->methods) {
      table.push_back(RouteEntry{pattern_text(route->segments), method});
    }
  }
  std::sort(table.begin(), table.end());
  return table;
}

asio::awaitable<AdminResponse> AdminRouter::handle(AdminRequest request) const {
  if (!request.services) {
    request.services = services_;
  }
  const Route* route = select(request.path, &request);
  if (route == nullptr) {
    if (!fallback_) {
      co_return co_await not_found(std::move(request));
    }
    const AdminHandler handler = wrap(fallback_->handler, fallback_->layers);
    co_return co_await handler(std::move(request));
  }
  // The router outlives every request it handles (the server holds it).
  const auto* methods = &route->methods;
  AdminHandler dispatch = [methods](AdminRequest inner) {
    return dispatch_method(methods, std::move(inner));
  };
  const AdminHandler handler = wrap(std::move(dispatch), route->layers);
  co_return co_await handler(std::move(request));
}

} // namespace kestrum
