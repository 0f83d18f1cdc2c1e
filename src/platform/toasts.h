#pragma once
// Desktop notifications ("toasts") described by a small element tree.
//
// Threads: `show` may be called from any thread and several at once; it hands the notification
// to the notification service and returns without waiting for it. Its `done` callback and the
// activation callback arrive on a thread of the platform's choosing, never the main thread; a
// failure found before anything goes to the service may call `done` before `show` returns.
// Neither callback runs once the facility is destroyed.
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
  // The user clicked the notification (its default action). At most once.
  std::function<void()> on_activated;
};

// The outcome of one `show`: the notification is shown, or it failed and nothing is shown (no
// notification service, it refused the application or the document, or it did not answer in
// time).
using ToastDone = std::function<void(Result<void>)>;

class Toasts {
 public:
  virtual ~Toasts() = default;
  // True when the notification service takes the generic layout (the `binding` template
  // "ToastGeneric"); false when only the older four-line text layout is understood.
  virtual bool generic_layout() const = 0;
  // Starts showing one notification; `done` is called exactly once with the outcome, unless the
  // facility is destroyed first.
  virtual void show(ToastSpec spec, ToastDone done) = 0;
};

}  // namespace korvane::platform
