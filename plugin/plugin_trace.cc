#include "plugin/plugin_trace.h"

namespace sarvo {

nwk::CTraceLogger& PluginTrace() {
  static nwk::CTraceLogger* logger = new nwk::CTraceLogger();  // lives to exit
  return *logger;
}

}  // namespace sarvo
