// The callables of the module, each defined in the file of its subsystem.
#pragma once

#include "function.hpp"

namespace vidarirev::callable {

// The screen and its state document.
extern FunctionSpec init;
extern FunctionSpec load_state;
extern FunctionSpec save_state;
extern FunctionSpec is_downloading;
extern FunctionSpec stop;

// Direct-stream recording; the worker is made by each accepted record() call.
extern FunctionSpec record;
extern FunctionSpec download_stream;

// HLS recording.
extern FunctionSpec is_hls_stream;
extern FunctionSpec download_hls_stream;
extern FunctionSpec hls_probe; // made by each is_hls_stream() call

} // namespace vidarirev::callable
