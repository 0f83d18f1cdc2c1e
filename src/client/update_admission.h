#pragma once
// The client's update admission: the file desktop-update-admission.json that the client writes
// when it admits an update, and the request that makes it forget that admission.
namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::client {

// With Shared locked: deletes desktop-update-admission.json and tells the client (up to 8 s).
void invalidate_update_admission(app::App& app, app::SharedState& s);

}  // namespace korvane::client
