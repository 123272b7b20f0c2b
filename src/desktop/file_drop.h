// Files and folders dropped on the window from a file manager: a drop target
// for GDK file lists that hands the local paths on, and shows a hint while
// something that can be dropped is over the window.
#ifndef CORE_DESKTOP_FILE_DROP_H_
#define CORE_DESKTOP_FILE_DROP_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace core::desktop {

using PathsHandler = std::function<void(std::vector<std::string>)>;

// The local paths of a GdkFileList value, in its order; files without a local
// path (e.g. on a remote share that is not mounted) are left out.
std::vector<std::string> LocalPaths(const GValue* fileList);

// Attaches a drop target for GDK_TYPE_FILE_LIST to `widget`, running in the
// capture phase so that it takes drops before the web view inside. A drop
// calls onDrop with its local paths (on the main thread); `hint` is shown
// while a drag is over the widget and hidden when it leaves or drops. Returns
// the target, owned by the widget.
GtkDropTarget* AttachFileDrop(GtkWidget* widget, GtkWidget* hint, PathsHandler onDrop);

}  // namespace core::desktop

#endif  // CORE_DESKTOP_FILE_DROP_H_
