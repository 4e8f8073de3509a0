#pragma once
// The page's web view on WebKitGTK: the "auHost" script-message handler, the
// start-up script, the preferences the page needs, and a transparent
// background so that the root view's colour shows until the page paints. A
// web content process that dies is logged and the page reloaded.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/verdel_web_host_controller.h"
#include "app/web_view.h"

namespace tamboril::app {

class GtkWebView final : public WebView {
 public:
  // Registers "auHost" (messages go to host.didReceiveScriptMessage), adds
  // `startup_script` at document start in the main frame, and reports
  // finished loads to host.didFinishNavigation.
  GtkWebView(VerdelWebHostController& host, const std::string& startup_script);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* webKitView() const { return view_; }

  void evaluateJavaScript(const std::string& script) override;
  void loadURL(const std::string& url) override;
  void loadFileURL(const std::string& path, const std::string& read_access_folder) override;

  // A WebKit editing command (WEBKIT_EDITING_COMMAND_COPY, ...) on the
  // page's current selection or focused field.
  void executeEditingCommand(const char* command);

 private:
  static void onScriptMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  VerdelWebHostController& host_;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gulong message_handler_id_ = 0;
  gulong load_handler_id_ = 0;
  gulong terminated_handler_id_ = 0;
};

// The application's factory: each web view fills `parent` and takes the
// keyboard focus.
WebViewFactory gtkWebViewFactory(GtkContainer* parent);

// The page's message body from its JSON text; null when the text is missing
// or is not JSON.
nlohmann::json scriptMessageBody(const char* json_text);

}  // namespace tamboril::app
