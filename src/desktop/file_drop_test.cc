// The window's drop target fed a synthesized GDK file list, as a file manager's
// drop delivers it, wired to the in-process engine's Include.
#include "desktop/file_drop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/in_process_server.h"
#include "task/image_state.h"
#include "testing/temp_dir.h"

namespace core::desktop {
namespace {

using core::testing::TempDir;

// A GValue holding a GdkFileList of these files (the value a drop of files
// from a file manager carries).
struct FileListValue {
  // Builds a list in the given order and lets the GValue own the new file list. The list nodes and
  // the references created by g_file_new_for_* are then released here, so callers pass freshly
  // created files.
  explicit FileListValue(const std::vector<GFile*>& files) {
    GSList* list = nullptr;
    for (GFile* f : files) list = g_slist_append(list, f);
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    g_value_take_boxed(&value, gdk_file_list_new_from_list(list));
    g_slist_free(list);
    for (GFile* f : files) g_object_unref(f);
  }
  // Unsetting frees the boxed file list.
  ~FileListValue() { g_value_unset(&value); }
  GValue value = G_VALUE_INIT;
};

// Emits drop at an arbitrary position and returns the handler's result, which tells whether the
// drop was taken.
gboolean EmitDrop(GtkDropTarget* target, const GValue* value) {
  gboolean taken = FALSE;
  g_signal_emit_by_name(target, "drop", value, 10.0, 10.0, &taken);
  return taken;
}

TEST(FileDropTest, LocalPathsKeepOrderAndSkipFilesWithoutAPath) {
  // The middle file comes from an http URI and has no local path. It is skipped, while the other
  // two keep their order and the space in the folder name is kept.
  FileListValue list({g_file_new_for_path("/tmp/b.jpg"),
                      g_file_new_for_uri("http://127.0.0.1/remote.jpg"),
                      g_file_new_for_path("/tmp/a folder")});
  EXPECT_EQ(LocalPaths(&list.value), (std::vector<std::string>{"/tmp/b.jpg", "/tmp/a folder"}));

  // A string value holding a path is still refused, because only GDK_TYPE_FILE_LIST values are
  // read.
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, "/tmp/b.jpg");
  EXPECT_TRUE(LocalPaths(&text).empty()) << "only a file list is taken";
  g_value_unset(&text);
}

TEST(FileDropTest, DropOfFilesAndFoldersReachesInclude) {
  // Widgets need a display; the test fails here when none can be opened.
  ASSERT_TRUE(gtk_init_check()) << "no display";
  TempDir files;
  const std::string loose = files.WriteFile("loose.gif", "GIF89a\1\0\1\0\0\0\0;");
  // The album holds one image directly, one in a nested folder and a text file. The expected
  // registrations show that Include descends into folders and leaves the text file out.
  files.WriteFile("album/x.png", "\x89PNG\r\n\x1a\n");
  files.WriteFile("album/deeper/y.jpg", "\xff\xd8\xff\xd9");
  files.WriteFile("album/readme.txt", "not an image");

  Error err;
  std::unique_ptr<InProcessServer> server = InProcessServer::Start({}, &err);
  ASSERT_NE(server, nullptr) << err.text();
  GtkWidget* window = gtk_window_new();
  GtkWidget* hint = gtk_label_new("hint");
  gtk_widget_set_visible(hint, FALSE);
  gtk_window_set_child(GTK_WINDOW(window), hint);
  std::vector<std::vector<std::string>> drops;
  // Records each drop and passes it to the server, as the window's handler would.
  GtkDropTarget* target = AttachFileDrop(window, hint, [&](std::vector<std::string> paths) {
    drops.push_back(paths);
    server->Include(paths);
  });

  // Dragging over the window shows the hint; dropping hides it again.
  GdkDragAction action = GdkDragAction(0);
  // Emitting enter directly must show the hint and return the copy action.
  g_signal_emit_by_name(target, "enter", 5.0, 5.0, &action);
  EXPECT_EQ(action, GDK_ACTION_COPY);
  EXPECT_TRUE(gtk_widget_get_visible(hint));

  FileListValue list(
      {g_file_new_for_path(loose.c_str()), g_file_new_for_path(files.Join("album").c_str())});
  EXPECT_TRUE(EmitDrop(target, &list.value));
  EXPECT_FALSE(gtk_widget_get_visible(hint));
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], (std::vector<std::string>{loose, files.Join("album")}));

  std::vector<std::string> registered;
  // Snapshot order is not relied on, so the paths are sorted. The album paths sort before loose.
  for (const task::ImageStatus& s : server->States().Snapshot()) registered.push_back(s.path);
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, (std::vector<std::string>{files.Join("album/deeper/y.jpg"),
                                                  files.Join("album/x.png"), loose}));

  // A drop with no local file is refused and reaches nothing.
  FileListValue remote({g_file_new_for_uri("http://127.0.0.1/remote.jpg")});
  // With no local path the drop returns FALSE and the handler is not called, so drops stays at
  // one.
  EXPECT_FALSE(EmitDrop(target, &remote.value));
  EXPECT_EQ(drops.size(), 1u);
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
}  // namespace core::desktop
