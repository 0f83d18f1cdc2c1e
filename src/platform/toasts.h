#pragma once
// Desktop notifications ("toasts") described by a small element tree.
//
// Threads: `show` may be called from any thread and several at once; it blocks for as long as
// the notification service takes, so call it from a blocking-pool thread, never the main thread.
// The activation callback arrives on a thread of the platform's choosing (not the main thread),
// at most once per toast, possibly after the caller of `show` has returned.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

// One element of the notification document. Text is plain: the platform escapes it.
struct ToastElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in the order they were set
  std::string text;
  std::vector<ToastElement> children;  // in the order they were appended
  bool operator==(const ToastElement&) const = default;
};

struct ToastSpec {
  std::string app_id;     // the application the notification is attributed to
  ToastElement document;  // the root element, `toast`
  // The user clicked the notification (its default action).
  std::function<void()> on_activated;
};

class Toasts {
 public:
  virtual ~Toasts() = default;
  // True when the notification service takes the generic layout (the `binding` template
  // "ToastGeneric"); false when only the older four-line text layout is understood.
  virtual bool generic_layout() const = 0;
  // Builds and shows one notification; fails when there is no notification service, it refuses
  // the application or the document, or showing fails. Nothing is shown on failure.
  virtual Result<void> show(ToastSpec spec) = 0;
};

}  // namespace korvane::platform
