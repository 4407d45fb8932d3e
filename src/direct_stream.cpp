// Direct-stream recording: record() and the worker that downloads the stream into a file.
#include "callables.hpp"
#include "screen.hpp"

namespace vidarirev {
namespace {

PyObject *not_built_yet(Function &function, PyObject *const * /*args*/) {
  PyErr_Format(PyExc_NotImplementedError, "%s() is not available yet", function.spec->name);
  return nullptr;
}

constexpr const char *record_parameters[] = {"self", "download_url", "destination_path", "recording_duration",
                                             "station_name"};

} // namespace

namespace callable {
FunctionSpec record{"record", "QRBTunecastRecord.record", record_parameters, not_built_yet};
FunctionSpec download_stream{
    "_download_stream", "QRBTunecastRecord.record.<locals>._download_stream", {}, not_built_yet};
} // namespace callable

} // namespace vidarirev
