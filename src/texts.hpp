// Every name, text and number that the plugin, the screen, the state document or the log relies
// on. The Python objects are made once per process when the module first executes and live as
// long as the process (the module belongs to one interpreter).
#pragma once

#include "ref.hpp"

// Names of attributes, methods, parameters, modules and globals: identifier, then the text.
#define VIDARIREV_NAMES(X)                                                                                             \
  X(builtins_, "__builtins__")                                                                                         \
  X(enter_, "__enter__")                                                                                               \
  X(exit_, "__exit__")                                                                                                 \
  X(import_, "__import__")                                                                                             \
  X(init_, "__init__")                                                                                                 \
  X(module_, "__module__")                                                                                             \
  X(name_, "__name__")                                                                                                 \
  X(prepare_, "__prepare__")                                                                                           \
  X(qualname_, "__qualname__")                                                                                         \
  X(translate, "_")                                                                                                    \
  X(plugin_name, "_PLUGIN_NAME")                                                                                       \
  X(plugin_path, "_PLUGIN_PATH")                                                                                       \
  X(state_file, "RECORDING_STATE_FILE")                                                                                \
  X(os, "os")                                                                                                          \
  X(time, "time")                                                                                                      \
  X(json, "json")                                                                                                      \
  X(uuid, "uuid")                                                                                                      \
  X(requests, "requests")                                                                                              \
  X(threading, "threading")                                                                                            \
  X(subprocess, "subprocess")                                                                                          \
  X(enigma, "enigma")                                                                                                  \
  X(eTimer, "eTimer")                                                                                                  \
  X(components_label, "Components.Label")                                                                              \
  X(Label, "Label")                                                                                                    \
  X(screens_screen, "Screens.Screen")                                                                                  \
  X(Screen, "Screen")                                                                                                  \
  X(components_pixmap, "Components.Pixmap")                                                                            \
  X(Pixmap, "Pixmap")                                                                                                  \
  X(components_config, "Components.config")                                                                            \
  X(config, "config")                                                                                                  \
  X(package_init, "__init__")                                                                                          \
  X(variable, "variable")                                                                                              \
  X(QRBTunecastRecord, "QRBTunecastRecord")                                                                            \
  X(is_hls_stream, "is_hls_stream")                                                                                    \
  X(load_state, "load_state")                                                                                          \
  X(save_state, "save_state")                                                                                          \
  X(is_downloading, "is_downloading")                                                                                  \
  X(download_hls_stream, "download_hls_stream")                                                                        \
  X(record, "record")                                                                                                  \
  X(stop, "stop")                                                                                                      \
  X(skin, "skin")                                                                                                      \
  X(skinfile, "skinfile")                                                                                              \
  X(skinName, "skinName")                                                                                              \
  X(Shown, "Shown")                                                                                                    \
  X(save_path, "save_path")                                                                                            \
  X(setText, "setText")                                                                                                \
  X(show, "show")                                                                                                      \
  X(hide, "hide")                                                                                                      \
  X(state, "state")                                                                                                    \
  X(download_id, "download_id")                                                                                        \
  X(url, "url")                                                                                                        \
  X(filename, "filename")                                                                                              \
  X(error_message, "error_message")                                                                                    \
  X(open, "open")                                                                                                      \
  X(print, "print")                                                                                                    \
  X(read, "read")                                                                                                      \
  X(load, "load")                                                                                                      \
  X(dump, "dump")                                                                                                      \
  X(flush, "flush")                                                                                                    \
  X(fileno, "fileno")                                                                                                  \
  X(close, "close")                                                                                                    \
  X(write, "write")                                                                                                    \
  X(get, "get")                                                                                                        \
  X(format, "format")                                                                                                  \
  X(uuid4, "uuid4")                                                                                                    \
  X(Thread, "Thread")                                                                                                  \
  X(start, "start")                                                                                                    \
  X(join, "join")                                                                                                      \
  X(ident, "ident")                                                                                                    \
  X(target, "target")                                                                                                  \
  X(daemon, "daemon")                                                                                                  \
  X(plugins, "plugins")                                                                                                \
  X(tunecastqrb, "tunecastqrb")                                                                                        \
  X(SmallTimeout, "SmallTimeout")                                                                                      \
  X(value, "value")                                                                                                    \
  X(stream, "stream")                                                                                                  \
  X(timeout, "timeout")                                                                                                \
  X(raise_for_status, "raise_for_status")                                                                              \
  X(iter_content, "iter_content")                                                                                      \
  X(chunk_size, "chunk_size")                                                                                          \
  X(raw_, "raw")                                                                                                       \
  X(closed, "closed")                                                                                                  \
  X(status_code, "status_code")                                                                                        \
  X(length_remaining, "length_remaining")                                                                              \
  X(exceptions, "exceptions")                                                                                          \
  X(RequestException, "RequestException")                                                                              \
  X(head, "head")                                                                                                      \
  X(allow_redirects, "allow_redirects")                                                                                \
  X(headers, "headers")                                                                                                \
  X(path, "path")                                                                                                      \
  X(exists, "exists")                                                                                                  \
  X(Popen, "Popen")                                                                                                    \
  X(PIPE, "PIPE")                                                                                                      \
  X(DEVNULL, "DEVNULL")                                                                                                \
  X(stdin, "stdin")                                                                                                    \
  X(stdout, "stdout")                                                                                                  \
  X(stderr, "stderr")                                                                                                  \
  X(process_group, "process_group")                                                                                    \
  X(poll, "poll")                                                                                                      \
  X(terminate, "terminate")                                                                                            \
  X(pid, "pid")                                                                                                        \
  X(returncode, "returncode")                                                                                          \
  X(decode, "decode")                                                                                                  \
  X(strip, "strip")                                                                                                    \
  X(replace, "replace")                                                                                                \
  X(co_argcount, "co_argcount")                                                                                        \
  X(co_varnames, "co_varnames")                                                                                        \
  X(co_nlocals, "co_nlocals")                                                                                          \
  X(co_flags, "co_flags")                                                                                              \
  X(co_qualname, "co_qualname")

// Texts written to the state document, shown on the screen, printed or passed to a peer.
#define VIDARIREV_TEXTS(X)                                                                                             \
  X(module_name, "vidarirev")                                                                                          \
  X(empty, "")                                                                                                         \
  X(dot, ".")                                                                                                          \
  X(blank, " ")                                                                                                        \
  X(line_feed, "\n")                                                                                                   \
  X(mode_read, "r")                                                                                                    \
  X(mode_write, "w")                                                                                                   \
  X(mode_write_binary, "wb")                                                                                           \
  X(skin_file_name, "skin/QRBTunecastRecord.xml")                                                                      \
  X(default_station_name, "Tunecast-QRB")                                                                              \
  X(stopped, "stopped")                                                                                                \
  X(initializing, "initializing")                                                                                      \
  X(started, "started")                                                                                                \
  X(error, "error")                                                                                                    \
  X(elapsed_format, "{:02}:{:02}:{:02}")                                                                               \
  X(not_a_regular_file, "Not a regular file")                                                                          \
  X(content_type, "Content-Type")                                                                                      \
  X(hls_type_apple, "application/vnd.apple.mpegurl")                                                                   \
  X(hls_type_x, "application/x-mpegurl")                                                                               \
  X(downloader_path, "/usr/bin/hlsdl")                                                                                 \
  X(option_force, "-f")                                                                                                \
  X(option_best, "-b")                                                                                                 \
  X(option_output, "-o")                                                                                               \
  X(end_of_options, "--")                                                                                              \
  /* Phrases passed through the plugin's translation function before they are shown. */                                \
  X(ui_in_progress, "In progress")                                                                                     \
  X(ui_starting, "Starting")                                                                                           \
  X(ui_stopped, "Stopped")                                                                                             \
  X(ui_mismatch, "No active recording to stop or ID mismatch.")                                                        \
  X(ui_error, "Error")                                                                                                 \
  X(ui_success, "Success")                                                                                             \
  X(ui_saved, "Saved")                                                                                                 \
  X(ui_status, "Status")                                                                                               \
  X(ui_server_response, "Server response")                                                                             \
  X(ui_connection_lost, "Connection to server lost.")                                                                  \
  X(ui_write_failed, "Error writing chunk.")                                                                           \
  X(ui_bad_status, "Error status code.")                                                                               \
  X(ui_request_failed, "Error while recording.")                                                                       \
  X(ui_unexpected, "An unexpected error occurred.")                                                                    \
  X(ui_hlsdl_not_found, "hlsdl not found")                                                                             \
  /* The pieces of a direct-stream failure text around its value: "<first>\n<second>:\n\n{<repr>}". */                 \
  X(failure_value_open, ":\n\n{")                                                                                      \
  X(failure_value_close, "}")                                                                                          \
  /* Log literals of the direct-stream worker, each printed after the plugin's name. */                                \
  X(log_recording_url, " - _download_stream - Recording url: ")                                                        \
  X(log_failure, " - _download_stream - ")                                                                             \
  X(log_stream_over, " - _download_stream: Recording successfully finished (stream is over). No more data to "         \
                     "download.")                                                                                      \
  X(log_stopped, " - _download_stream: Recording stopped - user stopped it or another process interrupted it.")        \
  X(log_time_limit, " - _download_stream: Recording successfully completed (time limit reached).")                     \
  X(log_finished_with_error, " - _download_stream - Download FINISHED WITH ERROR: ")                                   \
  X(log_finished, " - _download_stream - Recording SUCCESSFULLY finished.")                                            \
  X(log_recorded_to, " - _download_stream - Stream recorded to: ")                                                     \
  /* Lines of the HLS recorder, printed as they stand. */                                                              \
  X(hls_not_found, "hlsdl nije pronađen.")                                                                             \
  X(hls_time_limit, "Automatsko preuzimanje je uspješno završeno i status je ažuriran.")                               \
  X(hls_interrupted, "Preuzimanje prekinuto - korisnik je zaustavio preuzimanje ili je došlo do promjene stanja "      \
                     "(npr. promjena download_id).")                                                                   \
  X(hls_failed, "Greška pri HLS preuzimanju: ")                                                                        \
  X(hls_succeeded, "HLS preuzimanje završeno uspješno: ")                                                              \
  X(hls_exception, "Greška tijekom preuzimanja: ")

namespace vidarirev {

namespace name {
#define VIDARIREV_DECLARE(id, literal) inline PyObject *id;
VIDARIREV_NAMES(VIDARIREV_DECLARE)
} // namespace name

namespace text {
VIDARIREV_TEXTS(VIDARIREV_DECLARE)
#undef VIDARIREV_DECLARE
} // namespace text

// Numbers and tuples, made together with the texts.
namespace constant {
inline PyObject *zero;               // 0: no time limit; the default recording duration
inline PyObject *chunk_size;         // 8192: bytes per body chunk
inline PyObject *progress_spacing;   // 0.5 s between two progress texts of a direct recording
inline PyObject *state_read_spacing; // 0.1 s between two state document reads of a direct recording
inline PyObject *hls_spacing;        // 1 s between two elapsed-time texts of an HLS recording
inline PyObject *seconds_per_hour;   // 3600
inline PyObject *seconds_per_minute; // 60
inline PyObject *status_ok;          // 200
inline PyObject *record_defaults;    // (0, "Tunecast-QRB")
inline PyObject *stop_defaults;      // (None,)
inline PyObject *kw_stream_timeout;  // ("stream", "timeout")
inline PyObject *kw_chunk_size;      // ("chunk_size",)
inline PyObject *kw_target_daemon;   // ("target", "daemon")
inline PyObject *kw_head_options;    // ("allow_redirects", "timeout")
inline PyObject *probe_timeout;      // 5 s for the answer to the HLS probe's HEAD request
inline PyObject *kw_child_streams;   // ("stdin", "stdout", "stderr", "process_group")
} // namespace constant

// Numbers that C++ code uses as they are.
namespace limit {
inline constexpr int supervision_wait_ms = 100; // longest wait of one pass for the child's output
inline constexpr int ending_wait_ms = 5;        // the same while a child that was told to end is waited for
inline constexpr PyTime_t termination_grace_ns = 3'000'000'000; // a terminated child's time to end before SIGKILL
inline constexpr Py_ssize_t pipe_read_size = 65536;             // bytes taken from a pipe by one read
inline constexpr Py_ssize_t error_text_size = 65536;            // the most of a downloader's standard error kept
inline constexpr int final_reads = 16; // reads that empty the largest pipe the system makes by default (1 MiB)
} // namespace limit

// Fatal texts of loading and of argument binding; these go to PyErr_Format.
namespace message {
inline constexpr const char *interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char *reinitialisation =
    "Module 'vidarirev' has already been imported. Re-initialisation is not supported.";
inline constexpr const char *version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char *cannot_import_name = "cannot import name %S";
inline constexpr const char *name_not_defined = "name '%U' is not defined";
inline constexpr const char *argument_count = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char *unexpected_keyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char *duplicate_keyword = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char *keywords_not_strings = "%.200s() keywords must be strings";
inline constexpr const char *cannot_catch = "catching classes that do not inherit from BaseException is not allowed";
} // namespace message

// Makes every object above; safe to call again after a failed or repeated load. Returns -1 with an
// exception set on failure.
int create_constants();

} // namespace vidarirev
