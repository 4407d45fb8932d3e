// The callables of the module, each defined in the file of its subsystem beside its body.
#pragma once

#include "function.hpp"

namespace vidarirev::callable {

// The screen and its state document (screen.cpp, state_document.cpp).
extern FunctionSpec init;
extern FunctionSpec load_state;
extern FunctionSpec save_state;
extern FunctionSpec is_downloading;
extern FunctionSpec stop;

// Direct-stream recording (direct_stream.cpp); the worker is made by each accepted record() call.
extern FunctionSpec record;
extern FunctionSpec download_stream;

// HLS recording (hls.cpp); the probe is made by each is_hls_stream() call.
extern FunctionSpec is_hls_stream;
extern FunctionSpec hls_probe;
extern FunctionSpec download_hls_stream;

} // namespace vidarirev::callable
