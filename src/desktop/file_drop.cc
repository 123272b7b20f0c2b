/*
 * Attaches a GTK drop target to a widget and passes files dropped on it to a handler as local
 * paths. AttachFileDrop allocates one DropState and shares it with the enter, leave and drop
 * handlers. Enter shows the hint and leave hides it. Drop hides it, converts the value through
 * LocalPaths and calls the handler. The state is freed with the drop connection.
 */
#include "desktop/file_drop.h"

#include <utility>

namespace core::desktop {
namespace {

// hint may be null, in which case nothing is shown or hidden.
struct DropState {
  GtkWidget* hint;
  PathsHandler onDrop;
};

GdkDragAction OnEnter(GtkDropTarget*, double, double, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (state->hint != nullptr) gtk_widget_set_visible(state->hint, TRUE);
  return GDK_ACTION_COPY;
}

void OnLeave(GtkDropTarget*, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (state->hint != nullptr) gtk_widget_set_visible(state->hint, FALSE);
}

// Returns TRUE only when at least one local path was handed to onDrop; otherwise the drop is
// refused and onDrop is not called. The hint is hidden either way.
gboolean OnDrop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (state->hint != nullptr) gtk_widget_set_visible(state->hint, FALSE);
  std::vector<std::string> paths = LocalPaths(value);
  if (paths.empty()) return FALSE;
  state->onDrop(std::move(paths));
  return TRUE;
}

// Only the drop connection carries this destroy notify, so this one delete frees the state that
// all three handlers share.
void FreeState(gpointer data, GClosure*) { delete static_cast<DropState*>(data); }

}  // namespace

std::vector<std::string> LocalPaths(const GValue* fileList) {
  std::vector<std::string> paths;
  // A null value or any type other than a file list gives an empty vector.
  if (fileList == nullptr || !G_VALUE_HOLDS(fileList, GDK_TYPE_FILE_LIST)) return paths;
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(fileList));
  if (list == nullptr) return paths;
  GSList* files = gdk_file_list_get_files(list);
  for (GSList* l = files; l != nullptr; l = l->next) {
    // A file with no local path yields null and is skipped; g_free accepts null.
    char* path = g_file_get_path(G_FILE(l->data));
    if (path != nullptr) paths.emplace_back(path);
    g_free(path);
  }
  g_slist_free(files);
  return paths;
}

GtkDropTarget* AttachFileDrop(GtkWidget* widget, GtkWidget* hint, PathsHandler onDrop) {
  GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  // The capture phase gives this controller the drop before any controller on the widget's
  // descendants.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  auto* state = new DropState{hint, std::move(onDrop)};
  g_signal_connect(target, "enter", G_CALLBACK(OnEnter), state);
  g_signal_connect(target, "leave", G_CALLBACK(OnLeave), state);
  g_signal_connect_data(target, "drop", G_CALLBACK(OnDrop), state, FreeState, GConnectFlags{});
  gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(target));
  return target;
}

}  // namespace core::desktop
