// HLS recording: is_hls_stream() and download_hls_stream() with the supervised downloader.
#include "callables.hpp"
#include "screen.hpp"

namespace vidarirev {
namespace {

PyObject *not_built_yet(Function &function, PyObject *const * /*args*/) {
  PyErr_Format(PyExc_NotImplementedError, "%s() is not available yet", function.spec->name);
  return nullptr;
}

constexpr const char *url_parameter[] = {"url"};
constexpr const char *download_hls_stream_parameters[] = {"self", "download_url", "destination_path", "download_id",
                                                          "recording_duration"};

} // namespace

namespace callable {
FunctionSpec is_hls_stream{"is_hls_stream", "is_hls_stream", url_parameter, not_built_yet};
FunctionSpec download_hls_stream{"download_hls_stream", "QRBTunecastRecord.download_hls_stream",
                                 download_hls_stream_parameters, not_built_yet};
} // namespace callable

} // namespace vidarirev
