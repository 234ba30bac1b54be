/*
 * Answers requests on the shell's own URI scheme from the embedded files. Once
 * register_embedded_pages has tied the handler to a web context, each request's path is looked up,
 * decoded and returned as a memory stream with its content type. A path that is not found or a
 * decode that fails finishes the request with an error instead.
 */
#include "gtk_embedded_pages.hpp"

#include <string>

#include "embedded_files.hpp"

namespace gtk_shell {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const embedded_files::EmbeddedFile* file = embedded_files::find(path);
    if (file == nullptr) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        // The request keeps its own copy of the error, so this one is freed here.
        g_error_free(error);
        return;
    }
    auto plain = embedded_files::decode(*file);
    if (!plain) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", plain.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // WebKit reads the stream after this function returns, so the text moves to a heap string that
    // lives until the last reference to the bytes is dropped.
    auto* bytes = new std::string(std::move(*plain));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    std::string type(embedded_files::content_type(path));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)), type.c_str());
    // Only the local references end here; the request holds the stream, and the stream holds the
    // bytes.
    g_object_unref(stream);
    g_bytes_unref(data);
}

}  // namespace

void register_embedded_pages(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kEmbeddedScheme, serve, nullptr, nullptr);
}

}  // namespace gtk_shell
