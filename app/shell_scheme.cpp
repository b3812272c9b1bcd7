/*
 * Serves the compiled-in page files for the custom page scheme. serve accepts only addresses under
 * the page origin, looks the path up among the packed assets and unpacks it. finish turns any
 * body, whether a found file or an error text, into a response that carries the content security
 * policy and nosniff headers.
 */
#include <libsoup/soup.h>

#include <string>

#include "assets.h"
#include "shell.h"

namespace dravelle::app {

namespace {

void finish(WebKitURISchemeRequest* request, const AppConfig& config, int status, const char* reason,
            std::string body, std::string_view type) {
  // The body moves onto the heap so the GBytes can use its bytes without copying; the free
  // function deletes it when the last reference goes.
  auto* bytes = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", config.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& config = *static_cast<const AppConfig*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  // Any other host under the scheme gets no lookup and ends as a 404, like an unknown path.
  const PackedAsset* asset = uri.starts_with(std::string(kPageOrigin) + "/") ? find_asset(path) : nullptr;
  if (!asset) return finish(request, config, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
  auto bytes = unpack(*asset);
  // An unpack failure sends its error text as the body of the 500 response.
  if (!bytes) return finish(request, config, 500, "Internal Server Error", bytes.error(), "text/plain; charset=utf-8");
  finish(request, config, 200, "OK", std::move(*bytes), mime_type(asset->path));
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const AppConfig& config) {
  // The config is passed as user data with no destroy function, so it must outlive the web
  // context.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, const_cast<AppConfig*>(&config), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
}

}  // namespace dravelle::app
