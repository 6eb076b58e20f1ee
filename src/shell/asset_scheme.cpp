// The asset scheme: the page's files, compiled into the program, served under velkor:
// to the page origin alone.
#include <cstdio>
#include <string>
#include <utility>

#include "shell/parts.h"

namespace velkor::shell {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    auto asset = serve(*shell.assets, webkit_uri_scheme_request_get_uri(request), origin, stderr);
    if (!asset) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* bytes = new std::string(std::move(asset->bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    if (!shell.foreign_pages_for_tests) soup_message_headers_append(headers, "Content-Security-Policy", page_policy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace velkor::shell
