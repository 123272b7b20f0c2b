/*
 * Runs the desktop window around an in-process server. On startup the server and a BatchWatch are
 * started; each finished batch is queued to the main loop with g_idle_add and becomes a desktop
 * notification when the window is not focused. Activate and open show a single window holding a
 * web view of the server's page with a drop hint over it, and paths from the command line, from
 * drops and from the folder chooser reach the server through IncludeInBackground on detached
 * threads. Closing while images are busy asks first, and stop-and-quit sets quitConfirmed so the
 * close goes through. App lives on RunApplication's stack and is handed to every callback; after
 * g_application_run returns, the watch is released and then the engine is stopped.
 */
#include "desktop/application.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "desktop/batch_summary.h"
#include "desktop/file_drop.h"
#include "desktop/in_process_server.h"

namespace core::desktop {
namespace {

constexpr const char* kTitle = "Image Compressor";

// The hint over the page while files are dragged over the window.
constexpr const char* kCss =
    ".drop-hint { background: alpha(@theme_selected_bg_color, 0.85); color: white;"
    " font-size: 20px; font-weight: bold; border-radius: 12px; padding: 24px 36px; }";

// Shared by every callback through its gpointer; window is null until the first Present and again
// after the window is destroyed, and status becomes 1 when startup fails.
struct App {
  GtkApplication* gtk = nullptr;
  ServerConfig config;
  std::unique_ptr<InProcessServer> server;
  std::unique_ptr<BatchWatch> watch;
  GtkWindow* window = nullptr;
  bool quitConfirmed = false;
  int status = 0;
};

// Adds paths on a thread of its own: walking a large folder takes a while, and
// the window keeps drawing meanwhile. The page hears of the new images through
// its own watch of the registry.
void IncludeInBackground(App* app, std::vector<std::string> paths) {
  // Lists that are empty, or arrive when no server started, are dropped.
  if (paths.empty() || app->server == nullptr) return;
  // The thread holds the raw server pointer and its own copy of the paths; paths is non-empty
  // here, so paths[0] exists for the log.
  std::thread([server = app->server.get(), paths = std::move(paths)] {
    const std::size_t added = server->Include(paths);
    log::Infof("added %v new images from %v paths (first: %v)", added, paths.size(), paths[0]);
  }).detach();
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) log::Infof("page shown in the window");
}

// Only an accepted answer yields paths, and any other answer gives an empty list, which
// IncludeInBackground ignores; each item from g_list_model_get_item is a new reference, hence the
// unref per file.
void OnChooserResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      GFile* file = G_FILE(g_list_model_get_item(files, i));
      char* path = g_file_get_path(file);
      // Chosen folders without a local path are left out.
      if (path != nullptr) paths.emplace_back(path);
      g_free(path);
      g_object_unref(file);
    }
    g_object_unref(files);
  }
  // Drops the reference from gtk_file_chooser_native_new once the answer has arrived.
  g_object_unref(dialog);
  IncludeInBackground(app, std::move(paths));
}

// The page's Browse in the window: the desktop's own chooser (through the
// portal where there is one) for folders, whose images are added.
void OnBrowseMessage(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* app = static_cast<App*>(data);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Add Folders", app->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Add", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(OnChooserResponse), app);
  log::Infof("browse: the desktop's folder chooser");
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The question dialog is destroyed first; Stop and Quit activates the application's stop-and-quit
// action, while any other answer keeps the window open.
void OnResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* app = static_cast<App*>(data);
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    g_action_group_activate_action(G_ACTION_GROUP(app->gtk), "stop-and-quit", nullptr);
  }
}

// Returning FALSE lets the window close and TRUE keeps it open. The window closes at once when
// quitting was confirmed, when no server runs, or when nothing is busy; otherwise the question is
// shown with Keep Compressing as the default answer.
gboolean OnCloseRequest(GtkWindow* window, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->quitConfirmed || app->server == nullptr) return FALSE;
  const int busy = app->server->BusyCount();
  if (busy == 0) return FALSE;
  const std::string question = QuitQuestion(busy);
  log::Infof("asking: %v", question);
  GtkWidget* dialog = gtk_message_dialog_new(
      window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep Compressing", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Stop and Quit", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), app);
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

// Clearing the pointer makes Present build a new window, and keeps NotifyFinished and ActionQuit
// away from the destroyed one.
void OnWindowDestroyed(GtkWidget*, gpointer data) { static_cast<App*>(data)->window = nullptr; }

GtkWindow* MakeWindow(App* app) {
  GtkWidget* window = gtk_application_window_new(app->gtk);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(window),
                                             GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds the provider once it is added, so the local reference is dropped.
  g_object_unref(css);

  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), view);
  GtkWidget* hint = gtk_label_new("Drop images or folders to add them");
  gtk_widget_add_css_class(hint, "drop-hint");
  gtk_widget_set_halign(hint, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(hint, GTK_ALIGN_CENTER);
  // The hint never catches the pointer, so the page below keeps getting clicks.
  gtk_widget_set_can_target(hint, FALSE);
  gtk_widget_set_visible(hint, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hint);
  gtk_window_set_child(GTK_WINDOW(window), overlay);

  AttachFileDrop(window, hint,
                 [app](std::vector<std::string> paths) { IncludeInBackground(app, paths); });
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  WebKitUserContentManager* scripts =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  // Lets the page post messages to the "browse" handler, which the detailed signal below routes to
  // OnBrowseMessage.
  webkit_user_content_manager_register_script_message_handler(scripts, "browse", nullptr);
  g_signal_connect(scripts, "script-message-received::browse", G_CALLBACK(OnBrowseMessage), app);
  g_signal_connect(window, "close-request", G_CALLBACK(OnCloseRequest), app);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroyed), app);
  // MakeWindow is reached only through Present, which returns early without a server, so server is
  // set here.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), app->server->PageAddress().c_str());
  return GTK_WINDOW(window);
}

// Builds the window on the first call or after it was destroyed, then raises it.
void Present(App* app) {
  if (app->server == nullptr) return;
  if (app->window == nullptr) app->window = MakeWindow(app);
  gtk_window_present(app->window);
}

// Called on the main thread with a finished batch.
struct Finished {
  App* app;
  BatchSummary summary;
};

gboolean NotifyFinished(gpointer data) {
  // The unique_ptr frees the Finished on every return, and G_SOURCE_REMOVE makes the idle source
  // run once.
  std::unique_ptr<Finished> done(static_cast<Finished*>(data));
  App* app = done->app;
  const std::string text = SummaryText(done->summary);
  log::Infof("batch ended: %v", text);
  // An active window needs no notification; the summary is only logged.
  if (app->window != nullptr && gtk_window_is_active(app->window)) return G_SOURCE_REMOVE;
  GNotification* note = g_notification_new("Compression finished");
  g_notification_set_body(note, text.c_str());
  // Clicking the notification runs app.raise, which brings the window back.
  g_notification_set_default_action(note, "app.raise");
  g_application_send_notification(G_APPLICATION(app->gtk), "batch-ended", note);
  g_object_unref(note);
  log::Infof("notified: %v", text);
  return G_SOURCE_REMOVE;
}

// On failure server stays null and status becomes 1, and OnActivate then quits. The watch callback
// only queues NotifyFinished with g_idle_add, so the notification is built on the main loop.
void OnStartup(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  Error err;
  app->server = InProcessServer::Start(app->config, &err);
  if (app->server == nullptr) {
    log::Errorf("cannot start the server: %v", err);
    app->status = 1;
    return;
  }
  log::Infof("page at %v", app->server->PageAddress());
  app->watch = std::make_unique<BatchWatch>(app->server->States(), [app](const BatchSummary& s) {
    g_idle_add(NotifyFinished, new Finished{app, s});
  });
}

void OnActivate(GApplication* gapp, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->server == nullptr) {
    g_application_quit(gapp);
    return;
  }
  Present(app);
}

// Non-local files are logged and skipped; the window is presented before the local paths are
// added.
void OnOpen(GApplication* gapp, GFile** files, int count, const char*, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char* path = g_file_get_path(files[i]);
    if (path != nullptr) {
      paths.emplace_back(path);
    } else {
      char* uri = g_file_get_uri(files[i]);
      log::Warnf("not a local file, not added: %v", uri);
      g_free(uri);
    }
    g_free(path);
  }
  OnActivate(gapp, data);
  IncludeInBackground(app, std::move(paths));
}

// Runs before startup, so the server starts with these settings; "^&ay" reads each folder name as
// raw bytes, and the string is copied into config.
gint OnLocalOptions(GApplication*, GVariantDict* options, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* dir = nullptr;
  if (g_variant_dict_lookup(options, "tool-dir", "^&ay", &dir)) app->config.toolDir = dir;
  if (g_variant_dict_lookup(options, "cache-dir", "^&ay", &dir)) app->config.cacheDir = dir;
  gint32 port = 0;
  if (g_variant_dict_lookup(options, "port", "i", &port)) app->config.port = port;
  return -1;  // go on: register, then activate or open
}

void ActionRaise(GSimpleAction*, GVariant*, gpointer data) { Present(static_cast<App*>(data)); }

// With a window open, quitting goes through close-request, so busy images still trigger the
// question; without one the application quits directly.
void ActionQuit(GSimpleAction*, GVariant*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->window != nullptr) {
    gtk_window_close(app->window);
  } else {
    g_application_quit(G_APPLICATION(app->gtk));
  }
}

void ActionStopAndQuit(GSimpleAction*, GVariant*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Set first, so any further close request passes without asking.
  app->quitConfirmed = true;
  if (app->window != nullptr) gtk_window_destroy(app->window);
  g_application_quit(G_APPLICATION(app->gtk));
}

std::string DefaultCacheDir() {
  // The folder ./run gives core, so that the window, core and shrink share
  // one journal of replacements.
  return std::string(g_get_user_cache_dir()) + "/core";
}

}  // namespace

// Singular for one image, e.g. 3 gives "3 images are still being compressed — stop them and
// quit?".
std::string QuitQuestion(int busy) {
  if (busy == 1) return "1 image is still being compressed — stop it and quit?";
  return std::to_string(busy) + " images are still being compressed — stop them and quit?";
}

int RunApplication(int argc, char** argv) {
  App app;
  // The default cache folder, which --cache-dir can replace in OnLocalOptions.
  app.config.cacheDir = DefaultCacheDir();
  // HANDLES_OPEN routes file arguments to OnOpen instead of activate.
  app.gtk = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
  GApplication* gapp = G_APPLICATION(app.gtk);
  g_application_add_main_option(gapp, "tool-dir", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME,
                                "Folder of the encoder tools (default: tools beside core)", "DIR");
  g_application_add_main_option(gapp, "cache-dir", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME,
                                "Cache folder with the journal and backups", "DIR");
  g_application_add_main_option(gapp, "port", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT,
                                "Port of the page on 127.0.0.1 (default: any free one)", "N");
  const GActionEntry actions[] = {
      {.name = "raise", .activate = ActionRaise},
      {.name = "quit", .activate = ActionQuit},
      {.name = "stop-and-quit", .activate = ActionStopAndQuit},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app.gtk), actions, G_N_ELEMENTS(actions), &app);
  g_signal_connect(gapp, "handle-local-options", G_CALLBACK(OnLocalOptions), &app);
  g_signal_connect(gapp, "startup", G_CALLBACK(OnStartup), &app);
  g_signal_connect(gapp, "activate", G_CALLBACK(OnActivate), &app);
  g_signal_connect(gapp, "open", G_CALLBACK(OnOpen), &app);

  // Blocks until the application quits.
  int status = g_application_run(gapp, argc, argv);
  // Only when startup succeeded: the watch is released first, then the engine is stopped.
  if (app.server != nullptr) {
    log::Infof("window closed: stopping the server");
    app.watch.reset();
    StopEngine();
  }
  // A startup failure's 1 replaces the status returned by the run.
  if (app.status != 0) status = app.status;
  return status;
}

}  // namespace core::desktop
