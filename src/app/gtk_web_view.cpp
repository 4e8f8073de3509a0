/*
 * Embeds a WebKitGTK view and links it to the web host controller in both directions. The
 * constructor prepares a content manager with the startup script and message handler, then builds
 * the view on it. Page messages, finished loads and web process failures arrive as signals whose
 * static handlers get the object back from the user-data pointer. Scripts, loads and editing
 * commands go the other way, straight to the view. The factory at the end creates such a view
 * inside a given container.
 */
#include "app/gtk_web_view.h"

#include "platform/log.h"

namespace tamboril::app {

// Missing or malformed JSON becomes a JSON null instead of an exception, which must not unwind
// through the C signal code that calls onScriptMessage().
nlohmann::json scriptMessageBody(const char* json_text) {
  if (!json_text) return nullptr;
  nlohmann::json body = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  return body.is_discarded() ? nlohmann::json(nullptr) : body;
}

GtkWebView::GtkWebView(VerdelWebHostController& host, const std::string& startup_script) : host_(host) {
  content_manager_ = webkit_user_content_manager_new();
  // Injected at document start, so it runs before the page's own scripts, and in the top frame
  // only.
  WebKitUserScript* script = webkit_user_script_new(startup_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
  // Connected before registering, so that no message can slip in between.
  const std::string signal = std::string("script-message-received::") + VerdelWebHostController::kMessageHandlerName;
  // The signal holds a bare `this`, so the id is kept for the destructor to disconnect.
  message_handler_id_ = g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_,
                                                              VerdelWebHostController::kMessageHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);

  // The content manager can only be given at construction, hence g_object_new(). The view keeps
  // its own reference to the settings, so the local one is dropped next.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_manager_, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget's reference is floating; sinking it gives this object its own, so the view
  // outlives removal from a container until the destructor releases it.
  g_object_ref_sink(view_);
  // Transparent until the page paints: the root view's colour shows.
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  load_handler_id_ = g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  terminated_handler_id_ = g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

// Handlers are disconnected first, so that nothing emitted while the view is torn down reaches a
// half-destroyed object.
GtkWebView::~GtkWebView() {
  g_signal_handler_disconnect(view_, load_handler_id_);
  g_signal_handler_disconnect(view_, terminated_handler_id_);
  g_signal_handler_disconnect(content_manager_, message_handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(content_manager_,
                                                                VerdelWebHostController::kMessageHandlerName);
  gtk_widget_destroy(GTK_WIDGET(view_));  // leaves its parent
  g_object_unref(view_);
  g_object_unref(content_manager_);
}

// Does not wait for the script. With no callback given, its result and any script error are
// dropped.
void GtkWebView::evaluateJavaScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWebView::loadURL(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void GtkWebView::loadFileURL(const std::string& path, const std::string&) {
  // File pages may read other files (the preference above); WebKitGTK has
  // no narrower per-load grant.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // The conversion needs an absolute path; for a relative one it gives null and the current page
  // stays.
  if (!uri) return;
  webkit_web_view_load_uri(view_, uri);
  g_free(uri);
}

void GtkWebView::executeEditingCommand(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

void GtkWebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* web_view = static_cast<GtkWebView*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The value crosses as JSON text: WebKit serialises it and scriptMessageBody() parses it into
  // the host's JSON type.
  gchar* text = jsc_value_to_json(value, 0);
  const nlohmann::json body = scriptMessageBody(text);
  g_free(text);
  web_view->host_.didReceiveScriptMessage(VerdelWebHostController::kMessageHandlerName, body);
}

// Earlier load stages are ignored. The reload after a web process failure also ends here, so the
// host hears of a finished navigation again.
void GtkWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkWebView*>(self)->host_.didFinishNavigation();
}

void GtkWebView::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* web_view = static_cast<GtkWebView*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  platform::system_log("%s: the page's web process %s; reloading the page", web_view->host_.appKeyPrefix().c_str(),
                       why);
  // The content manager still holds the startup script and message handler, so the reloaded page
  // gets both without new setup.
  webkit_web_view_reload(view);
}

// `parent` is captured as a bare pointer and must still exist when the factory is called. The
// container takes its own reference to the widget, while the returned object destroys it.
WebViewFactory gtkWebViewFactory(GtkContainer* parent) {
  return [parent](VerdelWebHostController& host, const std::string& startup_script) -> std::unique_ptr<WebView> {
    auto view = std::make_unique<GtkWebView>(host, startup_script);
    gtk_container_add(parent, view->widget());
    gtk_widget_show(view->widget());
    gtk_widget_grab_focus(view->widget());
    return view;
  };
}

}  // namespace tamboril::app
