// The platform half of kiv-dragdrop: drag sessions out of the shell, pastes into the frontmost
// application, focus clicks and window activation policy. Every entry point does its work on
// the process's main thread, hopping there synchronously when called from another thread.
// Used by the Node-API surface in dragdrop.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::dragdrop {

struct DragRequest {
  std::vector<std::uint8_t> windowHandle;  // copied from the caller; the drag does not use it
  std::string plainText;
  std::string html;  // offered only beside files
  std::vector<std::string> files;
  std::string previewText;
  std::vector<std::uint8_t> previewImagePng;
  bool gestureOnly = false;
};

struct DragResult {
  bool dropped = false;
  bool hasDropPoint = false;
  double x = 0;  // drop point, top-left origin on the main display
  double y = 0;
  std::string error;  // empty on success
};

// Thrown by every entry point when its work cannot be handed to the main thread (no run loop
// serves the main queue); the work has then not been done.
class MainThreadUnreachable : public std::runtime_error {
 public:
  MainThreadUnreachable();
};

DragResult StartPlatformDrag(const DragRequest& request);
bool PastePlatformText(const std::string& plain_text, const std::string& html, bool restore_clipboard,
                       int post_paste_delay_ms);
bool PastePlatformFiles(const std::vector<std::string>& paths);
bool FocusPlatformPoint(double x, double y);
bool SetPlatformWindowPreventsActivation(const std::vector<std::uint8_t>& handle, bool prevents_activation);

}  // namespace kiv::dragdrop
