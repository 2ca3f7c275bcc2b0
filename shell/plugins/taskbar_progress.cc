/*
 * Holds a state and a fraction and broadcasts both as one D-Bus signal. SetValue and SetState
 * store their part and then call Emit, which asks supported() for the connection, so the first of
 * these calls opens the bus and later ones reuse it. Without a bus the values are still stored,
 * but nothing is sent.
 */
#include "shell/plugins/taskbar_progress.h"

#include "shell/plugins/desktop_bus.h"

namespace sarvo::shell {

namespace {
constexpr char kAppUri[] = "application://sarvo.desktop";
}  // namespace

CTaskbarProgress::~CTaskbarProgress() {
  if (m_bus) {
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
  }
}

bool CTaskbarProgress::supported() {
  // One attempt per object: a failure is remembered as a null m_bus, so a bus that appears later
  // is not picked up.
  if (m_tried) return m_bus != nullptr;
  m_tried = true;
  // Only a bus that is there: no bus is started for a progress bar.
  m_bus = OpenDesktopSessionBus("taskbar", true, m_runtime_root);
  return m_bus != nullptr;
}

bool CTaskbarProgress::ParseState(const std::string& word, State* state) {
  struct {
    const char* word;
    State state;
  } const table[] = {{"none", State::kNone},     {"cycle", State::kIndeterminate},
                     {"normal", State::kNormal}, {"error", State::kError},
                     {"pause", State::kPaused}};
  for (const auto& t : table) {
    if (g_ascii_strcasecmp(word.c_str(), t.word) == 0) {
      *state = t.state;
      return true;
    }
  }
  return false;
}

void CTaskbarProgress::SetValue(int64_t completed, int64_t total) {
  // A total of 0 would divide by zero, so the call changes nothing and sends nothing. Otherwise 50
  // of 200 gives 0.25, and 300 of 200 is clamped to 1.
  if (total == 0) return;
  double p = static_cast<double>(completed) / static_cast<double>(total);
  if (p < 0) p = 0;
  if (p > 1) p = 1;
  m_progress = p;
  if (m_state == State::kNone) m_state = State::kNormal;  // a value shows the bar
  Emit();
}

void CTaskbarProgress::SetState(State state) {
  m_state = state;
  Emit();
}

void CTaskbarProgress::Emit() {
  if (!supported()) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const bool visible = m_state != State::kNone;
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  // The launcher entry has no moving bar: "cycle" shows an empty one.
  g_variant_builder_add(&props, "{sv}", "progress",
                        g_variant_new_double(m_state == State::kIndeterminate ? 0.0 : m_progress));
  g_variant_builder_add(&props, "{sv}", "urgent",
                        g_variant_new_boolean(m_state == State::kError));
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(kAppUri));
  // The null destination makes it a broadcast, and g_variant_new consumes the props builder, so no
  // clear is needed.
  g_dbus_connection_emit_signal(m_bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", kAppUri, &props), nullptr);
  g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
}

}  // namespace sarvo::shell
