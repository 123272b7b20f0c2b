// The desktop application: one GtkApplication instance per user session, one
// window with the page of the in-process server.
//
//   - The first launch starts the server and opens the window; a later launch
//     hands its files to the first over the session bus (HANDLES_OPEN) and
//     exits, and the first adds them and raises its window.
//   - Files and folders dropped on the window, given on the command line or
//     through "Open with" are added as the page's Include adds them.
//   - Closing the window while images are waiting or being compressed asks
//     first; quitting stops the encoders and leaves every original in place.
//   - When a batch ends and the window is not focused, a notification says
//     how it went; clicking it raises the window.
//
// Actions: app.raise, app.quit (closes the window, asking when busy),
// app.stop-and-quit (what the question's "Stop and quit" does).
#ifndef CORE_DESKTOP_APPLICATION_H_
#define CORE_DESKTOP_APPLICATION_H_

#include <string>

namespace core::desktop {

// The application's id on the session bus and the name of its .desktop file.
inline constexpr const char* kApplicationId = "org.imagecompressor.ImageCompressor";

// Runs the application; returns the process's exit status. Once the window
// has closed, the engine has been stopped (StopEngine) before this returns.
int RunApplication(int argc, char** argv);

// The question asked when the window is closed while `busy` images are
// waiting or being compressed: "12 images are still being compressed — stop
// them and quit?".
std::string QuitQuestion(int busy);

}  // namespace core::desktop

#endif  // CORE_DESKTOP_APPLICATION_H_
