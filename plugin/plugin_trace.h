// The disk plug-in's trace logger: one per process, mask 0 and no file at
// load (lines are dropped until script switches `trace` on).
#ifndef SARVO_PLUGIN_PLUGIN_TRACE_H_
#define SARVO_PLUGIN_PLUGIN_TRACE_H_

#include "nwk/trace_logger.h"

namespace sarvo {

inline constexpr uint32_t kTraceInfo = 0x0001;
inline constexpr uint32_t kTraceError = 0x0010;

nwk::CTraceLogger& PluginTrace();

}  // namespace sarvo

// PTRACE(level, "Class::Method", "format", args...): one line with the
// source line number. Never pass a password or key.
#define PTRACE(level, fn, ...) ::sarvo::PluginTrace().Trace((level), __LINE__, (fn), __VA_ARGS__)
#define PTRACE_ERROR(fn, hr) \
  ::sarvo::PluginTrace().Trace(::sarvo::kTraceError, __LINE__, (fn), "Error: %08X", \
                               static_cast<unsigned>(hr))

#endif  // SARVO_PLUGIN_PLUGIN_TRACE_H_
