#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "env.h"
#include "runtime.h"
#include "shell.h"
#include "store.h"

namespace dravelle::app {

GdkPixbuf* make_icon();  // shell_icon.cpp

namespace {

struct Shell {
  Shell(const AppConfig& c, Shared& s) : config(c), shared(s) {}
  const AppConfig& config;
  Shared& shared;
  ShellEvents events;
  Runtime* runtime = nullptr;  // left running at the end: the process ends without waiting for jobs
  std::unique_ptr<Context> ctx;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string page;  // the page's address
  int exit_code = 0;
};

bool is_page_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// The page stays on its own origin: no navigation elsewhere, no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The mark on the page's address that has it say it was loaded again.
constexpr const char* kReloadedMark = "?reloaded";

// A page whose process ended unexpectedly (a crash, or the system reclaiming its
// memory) is loaded again, so the window never sits frozen: the state that
// matters lives on this side and in the stored files. Answers still owed to
// the old page go nowhere. The load waits for the next turn of the loop, out of
// WebKit's own handling of the ended process.
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  struct Reload {
    WebKitWebView* view;
    std::string uri;
  };
  auto* reload = new Reload{WEBKIT_WEB_VIEW(g_object_ref(view)), static_cast<Shell*>(data)->page + kReloadedMark};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* r = static_cast<Reload*>(d);
        webkit_web_view_load_uri(r->view, r->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      reload,
      [](gpointer d) {
        auto* r = static_cast<Reload*>(d);
        g_object_unref(r->view);
        delete r;
      });
}

void add_item(GtkWidget* menu, const char* label, GCallback cb, gpointer data, GtkAccelGroup* accel = nullptr,
              guint key = 0) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  g_signal_connect_swapped(item, "activate", cb, data);
  if (accel && key) gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

GtkWidget* add_menu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// The page's background colours (--bg in style.css), light and dark.
constexpr const char* kLightBackground = "#f6f7fb";
constexpr const char* kDarkBackground = "#0f1220";

// Whether GTK is asked for dark colours: the same signal WebKit turns into the
// page's prefers-color-scheme.
bool system_prefers_dark() {
  GtkSettings* gs = gtk_settings_get_default();
  if (!gs) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gs, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark_name = theme_name && std::string_view(theme_name).ends_with("-dark");
  g_free(theme_name);
  return prefer_dark || dark_name;
}

// The saved theme is known before the page loads: the view's background and the
// document's theme attribute take it at once, so a dark window never flashes
// light while the page asks for its settings. Only the two fixed names ever go
// into the script.
void apply_saved_theme(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* content) {
  const std::string theme = store::load_settings(data_dir()).theme;
  const bool dark = theme == "dark" || (theme != "light" && system_prefers_dark());
  const char* colour = dark ? kDarkBackground : kLightBackground;
  GdkRGBA bg{};
  gdk_rgba_parse(&bg, colour);
  webkit_web_view_set_background_color(view, &bg);
  // The window itself shows before the view has drawn anything.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (theme != "dark" && theme != "light") return;
  const char* source = theme == "dark" ? "document.documentElement.setAttribute('data-theme', 'dark');"
                                       : "document.documentElement.setAttribute('data-theme', 'light');";
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void editing(WebKitWebView* view, const char* command) { webkit_web_view_execute_editing_command(view, command); }

// The default application menu: window, editing and view commands.
GtkWidget* default_menu(GtkWindow* window, WebKitWebView* view, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = add_menu(bar, "_File");
  add_item(file, "_Close Window", G_CALLBACK(gtk_window_close), window, accel, GDK_KEY_w);
  add_item(file, "_Quit", G_CALLBACK(gtk_window_close), window, accel, GDK_KEY_q);
  GtkWidget* edit = add_menu(bar, "_Edit");
  add_item(edit, "_Undo", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_UNDO); }), view);
  add_item(edit, "_Redo", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_REDO); }), view);
  gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
  add_item(edit, "Cu_t", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_CUT); }), view);
  add_item(edit, "_Copy", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_COPY); }), view);
  add_item(edit, "_Paste", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_PASTE); }), view);
  add_item(edit, "Select _All", G_CALLBACK(+[](WebKitWebView* v) { editing(v, WEBKIT_EDITING_COMMAND_SELECT_ALL); }),
           view);
  GtkWidget* viewm = add_menu(bar, "_View");
  add_item(viewm, "Toggle _Full Screen", G_CALLBACK(+[](GtkWindow* w) {
             GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
             if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
             else gtk_window_fullscreen(w);
           }),
           window);
  GtkWidget* win = add_menu(bar, "_Window");
  add_item(win, "_Minimize", G_CALLBACK(gtk_window_iconify), window);
  add_item(win, "_Zoom", G_CALLBACK(+[](GtkWindow* w) {
             if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
             else gtk_window_maximize(w);
           }),
           window);
  return bar;
}

gboolean create_window(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const WindowConfig& wc = shell.config.window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
  gtk_widget_set_name(window, wc.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);  // the last window closed

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web, "user-content-manager",
                                            shell.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is drawn by the CPU, without accelerated compositing. Where the
  // only GL is Mesa's software rasterizer (a virtual machine, a remote
  // desktop, a headless display) compositing through it crashed the page
  // process in that rasterizer's threads, and spent more CPU than drawing
  // directly; the long lists scroll as smoothly either way, so one road
  // everywhere is simpler than telling the kinds of GL apart.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), &shell);
  shell.events.add_view(view);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), default_menu(GTK_WINDOW(window), view, accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  apply_saved_theme(window, view, shell.content);
  shell.page = std::string(kPageOrigin) + "/" + wc.page;
  webkit_web_view_load_uri(view, shell.page.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_shell(const AppConfig& config, Shared& shared) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "error while running " << config.product_name << ": failed to initialize GTK (no display?)\n";
    return 101;
  }
  g_set_prgname(config.package_name.c_str());
  g_set_application_name(config.product_name.c_str());
  if (GdkPixbuf* icon = make_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  Shell shell(config, shared);
  shell.runtime = new Runtime();
  shell.ctx = std::make_unique<Context>(Context{shared, shell.events, *shell.runtime, [&shell](int code) {
                                                  on_main_thread([&shell, code] {
                                                    shell.exit_code = code;
                                                    gtk_main_quit();
                                                  });
                                                }});
  shell.web = webkit_web_context_get_default();
  register_page_scheme(shell.web, config);
  shell.content = webkit_user_content_manager_new();
  install_bridge(shell.content, *shell.ctx);

  // The window comes once the loop runs.
  g_idle_add(create_window, &shell);
  gtk_main();
  std::fflush(nullptr);
  // Jobs still running are not waited for: the process ends with the loop.
  std::_Exit(shell.exit_code);
}

}  // namespace dravelle::app
