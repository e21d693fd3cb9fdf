// GStreamer (webrtcbin) and GObject, loaded when the first peer is made rather than with the
// program: the window links this library, and their twenty-one libraries cost every start of it
// several milliseconds while only a WebWormhole tunnel uses them. gst_calls.cpp defines the
// functions peer.cpp calls; each forwards to the loaded libraries.
#pragma once

#include "base/error.hpp"

namespace zorv::wormhole::webwormhole {

// Loads the libraries and finds every function peer.cpp calls, once; later calls give the first
// one's result. The error names the library or function that is missing.
Result<> LoadGStreamer();

}  // namespace zorv::wormhole::webwormhole
