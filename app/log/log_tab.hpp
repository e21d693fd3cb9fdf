// The Log tab: a level switch ("debug" on, "error" off), a wrap switch, the export of the full
// log, and the sink's coloured view. The tab registers itself through logTabItem (core/tabs.hpp);
// what other folders need of the log (the level, the export file's name) is in log_sink.hpp.
#pragma once

#include "log/log_sink.hpp"
