// Every name that the module's code looks up, and every text and number that the plugin, the
// screen, the state document or the log relies on, each with its value. The Python objects are
// made once per process when the module first executes and live as long as the process (the
// module belongs to one interpreter).
#pragma once

#include "ref.hpp"

#include <cstdint>

// The module's name: its definition, its entry in sys.modules, the __module__ of what it makes, and
// the texts that name it.
#define VIDARIREV_MODULE_NAME "vidarirev"

// Names of attributes, methods, parameters, modules and globals: identifier, then the text.
#define VIDARIREV_NAMES(X)                                                                                             \
  X(import_, "__import__")                                                                                             \
  X(builtins_, "__builtins__")                                                                                         \
  X(enter_, "__enter__")                                                                                               \
  X(exit_, "__exit__")                                                                                                 \
  X(init_, "__init__")                                                                                                 \
  X(module_, "__module__")                                                                                             \
  X(name_, "__name__")                                                                                                 \
  X(prepare_, "__prepare__")                                                                                           \
  X(qualname_, "__qualname__")                                                                                         \
  X(file_, "__file__")                                                                                                 \
  X(loader_, "__loader__")                                                                                             \
  X(package_, "__package__")                                                                                           \
  X(path_, "__path__")                                                                                                 \
  X(translate, "_")                                                                                                    \
  X(plugin_name, "_PLUGIN_NAME")                                                                                       \
  X(plugin_path, "_PLUGIN_PATH")                                                                                       \
  X(state_file, "RECORDING_STATE_FILE")                                                                                \
  X(open, "open")                                                                                                      \
  X(print, "print")                                                                                                    \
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
  X(variable, "variable")                                                                                              \
  X(builtins, "builtins")                                                                                              \
  X(spec_name, "name")                                                                                                 \
  X(loader, "loader")                                                                                                  \
  X(origin, "origin")                                                                                                  \
  X(parent, "parent")                                                                                                  \
  X(submodule_search_locations, "submodule_search_locations")                                                          \
  X(QRBTunecastRecord, "QRBTunecastRecord")                                                                            \
  X(load_state, "load_state")                                                                                          \
  X(save_state, "save_state")                                                                                          \
  X(is_downloading, "is_downloading")                                                                                  \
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
  X(cwd, "cwd")                                                                                                        \
  X(dirname, "dirname")                                                                                                \
  X(basename, "basename")                                                                                              \
  X(poll, "poll")                                                                                                      \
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

// Texts written to the state document, shown on the screen, printed or given to the downloader as
// its arguments.
#define VIDARIREV_TEXTS(X)                                                                                             \
  X(module_name, VIDARIREV_MODULE_NAME)                                                                                \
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
  X(standard_output_name, "-") /* the downloader writes to its standard output when -o names this */                   \
  X(file_named_dash, "./-")    /* ... so a file of that name goes as this */                                           \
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

// Numbers and tuples: identifier, then the expression that makes the object.
#define VIDARIREV_NUMBERS(X)                                                                                           \
  X(none, Ref::borrow(Py_None))                              /* the default of stop's expected_id */                   \
  X(zero, Ref::steal(PyLong_FromLong(0)))                    /* no time limit; the default recording duration */       \
  X(chunk_size, Ref::steal(PyLong_FromLong(8192)))           /* bytes per body chunk */                                \
  X(progress_spacing, Ref::steal(PyFloat_FromDouble(0.5)))   /* s between two progress texts of a direct recording */  \
  X(hls_progress_spacing, Ref::steal(PyLong_FromLong(1)))    /* s between two elapsed-time texts of an HLS one */      \
  X(state_read_spacing, Ref::steal(PyFloat_FromDouble(0.1))) /* s between two state document reads */                  \
  X(seconds_per_hour, Ref::steal(PyLong_FromLong(3600)))                                                               \
  X(seconds_per_minute, Ref::steal(PyLong_FromLong(60)))                                                               \
  X(status_ok, Ref::steal(PyLong_FromLong(200)))                                                                       \
  X(probe_timeout, Ref::steal(PyLong_FromLong(5))) /* s for the whole answer to the HLS probe */

// Keyword names of calls: identifier, then the keywords (names above).
#define VIDARIREV_KEYWORDS(X)                                                                                          \
  X(kw_stream_timeout, name::stream, name::timeout)                                                                    \
  X(kw_chunk_size, name::chunk_size)                                                                                   \
  X(kw_target_daemon, name::target, name::daemon)                                                                      \
  X(kw_head_options, name::allow_redirects, name::timeout)                                                             \
  X(kw_child_options, name::cwd, name::stdin, name::stdout, name::stderr, name::process_group)

namespace vidarirev {

// Each entry of the lists below becomes one inline variable of type Kept, named by its identifier.
// The trailing arguments are swallowed by the ellipsis, whether they are a literal, an expression
// or keyword names, so this one macro declares all four lists. Being inline variables, each has a
// single definition shared by every translation unit that includes this header. create_constants
// treats a slot that tests false as not yet made and fills it, so nothing here holds a Python
// object before that call.
#define VIDARIREV_DECLARE(id, ...) inline Kept id;
namespace name {
// For example X(import_, "__import__") expands to a declaration of name::import_. The C++
// identifier does not have to match its Python text, so name::translate holds "_", name::raw_
// holds "raw" and name::spec_name holds "name". Code must therefore look an object up by
// identifier and read its text in the list, never infer one from the other.
VIDARIREV_NAMES(VIDARIREV_DECLARE)
} // namespace name
namespace text {
// text::module_name is built from VIDARIREV_MODULE_NAME, as is the reinitialisation message, so
// the Python text and the C strings naming the module cannot drift apart. Some HLS lines contain
// non-ASCII letters. PyUnicode_InternFromString decodes its argument as UTF-8, so this header has
// to stay UTF-8 encoded for those lines to print as written.
VIDARIREV_TEXTS(VIDARIREV_DECLARE)
} // namespace text
namespace constant {
// Numbers and keyword tuples sit in their own namespace, apart from name. That is why
// constant::chunk_size, the integer 8192, and name::chunk_size, the keyword text "chunk_size", can
// both exist, and code must qualify which one it means. constant::none is made with
// Ref::borrow(Py_None) rather than from a new object.
VIDARIREV_NUMBERS(VIDARIREV_DECLARE)
VIDARIREV_KEYWORDS(VIDARIREV_DECLARE)
} // namespace constant
#undef VIDARIREV_DECLARE

// How each object above is made: a name or text interned from its literal, a number or a tuple by
// its expression.
struct TextMaker {
  // The slot to fill, in name or text. It is never null, because every entry is built from the
  // address of a declared inline variable.
  Kept *object;
  // A string literal with static storage, so the pointer stays valid for the whole process. It is
  // read only when the slot is empty.
  const char *literal;
};
// An entry for an object that needs an expression rather than a literal. The expression is wrapped
// in a function so that no Python API call runs while C++ initialises this array at load time. It
// runs only when create_constants calls it, after the interpreter is running.
struct ObjectMaker {
  // The slot in the constant namespace that receives what make returns.
  Kept *object;
  // A plain function pointer. The captureless lambdas made by the maker macros convert to it
  // implicitly, so the table is an array of constant aggregates and needs no std::function.
  Ref (*make)();
};
// Each maker macro turns one list entry into an array element followed by a comma, so expanding a
// whole list yields the body of a braced initialiser. Name and text entries take the same
// TextMaker shape and differ only in the namespace of their slot.
#define VIDARIREV_NAME_MAKER(id, literal) TextMaker{&name::id, literal},
#define VIDARIREV_TEXT_MAKER(id, literal) TextMaker{&text::id, literal},
// For X(zero, Ref::steal(PyLong_FromLong(0))) this yields ObjectMaker{&constant::zero, [] { return
// Ref::steal(PyLong_FromLong(0)); }}. PyLong_FromLong therefore runs only when the maker is
// called. The slot check that follows in create_constants is what turns a failed creation into its
// -1 return.
#define VIDARIREV_NUMBER_MAKER(id, make) ObjectMaker{&constant::id, [] { return make; }},
// The keyword entries list objects from the name namespace. X(kw_stream_timeout, name::stream,
// name::timeout) makes a lambda returning tuple(name::stream, name::timeout). Those name slots
// must already hold their strings when the lambda runs, and the order of the two loops in
// create_constants ensures this.
#define VIDARIREV_KEYWORDS_MAKER(id, ...) ObjectMaker{&constant::id, [] { return tuple(__VA_ARGS__); }},
// Names come first, then texts, each in its list's order. create_constants walks this array from
// the start and stops at the first failure, so a failure leaves every later entry unmade.
inline const TextMaker text_makers[] = {VIDARIREV_NAMES(VIDARIREV_NAME_MAKER) VIDARIREV_TEXTS(VIDARIREV_TEXT_MAKER)};
// Numbers come first, then keyword tuples. This array is walked only after every entry of
// text_makers has been filled.
inline const ObjectMaker object_makers[] = {VIDARIREV_NUMBERS(VIDARIREV_NUMBER_MAKER)
                                                VIDARIREV_KEYWORDS(VIDARIREV_KEYWORDS_MAKER)};
#undef VIDARIREV_KEYWORDS_MAKER
#undef VIDARIREV_NUMBER_MAKER
#undef VIDARIREV_TEXT_MAKER
#undef VIDARIREV_NAME_MAKER

// Makes every object above, once per process; safe to call again after a failed or repeated load.
// Returns -1 with an exception set on failure.
inline int create_constants() {
  // Structured bindings unpack each TextMaker into its slot and literal. A slot that already holds
  // an object is skipped. A second call therefore keeps what the first made, and a call after a
  // failure resumes at the first empty slot.
  for (const auto &[object, literal] : text_makers) {
    if (!*object) {
      // PyUnicode_InternFromString returns a new reference, which Ref::steal takes over. Interning
      // makes every equal text share one object, so a dictionary or attribute lookup with these
      // names can match by identity before comparing characters.
      object->keep(Ref::steal(PyUnicode_InternFromString(literal)));
    }
    // This test sits outside the first branch, so it covers both a slot made just now and one made
    // by an earlier call. Only a failed creation leaves the slot empty, and the exception set by
    // the failing call stays set for the caller.
    if (!*object) {
      // Any later slot is still empty here, so after a -1 no constant may be relied on until a
      // call returns 0.
      return -1;
    }
  }
  // This loop runs second because the keyword makers read name objects. With the two loops
  // swapped, the first call would build those tuples from slots not yet filled.
  for (const auto &[object, make] : object_makers) {
    if (!*object) {
      // make() evaluates the listed expression now, for example PyFloat_FromDouble(0.5) for
      // progress_spacing, or the tuple of allow_redirects and timeout for kw_head_options. Each
      // one runs at most once per process, as long as it succeeds.
      object->keep(make());
    }
    if (!*object) {
      // This is the same early exit as for texts. Objects made before the failure stay in their
      // slots, and the next call skips every filled slot and retries from this one.
      return -1;
    }
  }
  // This is reached only when every slot of both arrays tests true, so a 0 means all names, texts,
  // numbers and keyword tuples are usable.
  return 0;
}

// Numbers that C++ code uses as they are.
namespace limit {
// A count of milliseconds, so 100 is a tenth of a second and a pass that finds no output returns
// within that time.
inline constexpr int supervision_wait_ms = 100; // longest wait of one pass for the child's output
// At 5 ms this wait is one twentieth of supervision_wait_ms, so a child that was told to end is
// checked twenty times as often.
inline constexpr int ending_wait_ms = 5;        // the same while a child that was told to end is waited for
// 3'000'000'000 ns is 3 s. int64_t is needed because the value exceeds 2'147'483'647, the largest
// value of a 32-bit int. The digit separators are C++14 syntax and do not change the value.
inline constexpr int64_t termination_grace_ns = 3'000'000'000; // a terminated child's time to end before SIGKILL
// 65536 bytes is 64 KiB. A Py_ssize_t is used, the size type of the Python C API.
inline constexpr Py_ssize_t pipe_read_size = 65536;            // bytes taken from a pipe by one read
// Also 65536 bytes. It bounds the memory held for one downloader's error text, however much the
// downloader writes.
inline constexpr Py_ssize_t error_text_size = 65536;           // the most of a downloader's standard error kept
// 16 reads of pipe_read_size bytes take 16 × 65536 = 1,048,576 bytes, which is 1 MiB. The count
// depends on pipe_read_size: halving that size would need 32 reads to cover the same 1 MiB.
inline constexpr int final_reads = 16; // reads that empty the largest pipe the system makes by default (1 MiB)
} // namespace limit

// The texts of the errors and the warning that the module raises, those with a % being formats of
// PyErr_Format. What a format inserts (a type's name, "at least" or "exactly") is chosen where the
// error is raised.
#define VIDARIREV_MESSAGES(X)                                                                                          \
  /* Loading. */                                                                                                       \
  X(interpreter_change,                                                                                                \
    "Interpreter change detected - this module can only be loaded into one interpreter per process.")                  \
  X(reinitialisation,                                                                                                  \
    "Module '" VIDARIREV_MODULE_NAME "' has already been imported. Re-initialisation is not supported.")               \
  X(version_mismatch, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d")                 \
  X(cannot_import_name, "cannot import name %S")                                                                       \
  /* Argument binding and the attributes of the function objects, worded as the interpreter words them. */             \
  X(argument_count, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)")                                     \
  X(unexpected_keyword, "%s() got an unexpected keyword argument '%U'")                                                \
  X(duplicate_keyword, "%s() got multiple values for keyword argument '%U'")                                           \
  X(keywords_not_strings, "%.200s() keywords must be strings")                                                         \
  X(attribute_type, "%s must be set to a %s object")                                                                   \
  /* The interpreter's own errors, for the operations that python.hpp spells as it runs them. */                       \
  X(name_not_defined, "name '%U' is not defined")                                                                      \
  X(not_a_context_manager, "'%.200s' object does not support the context manager protocol%s")                          \
  X(catching_non_exception, "catching classes that do not inherit from BaseException is not allowed")                  \
  X(cannot_unpack, "cannot unpack non-iterable %.200s object")                                                         \
  X(too_few_to_unpack, "not enough values to unpack (expected 2, got %d)")                                             \
  X(too_many_to_unpack, "too many values to unpack (expected 2)")                                                      \
  /* The module's own work. */                                                                                         \
  X(connections_ended, "the request's connections were ended")                                                         \
  X(no_watch_key, "cannot make the thread key of the watched connections")                                             \
  X(no_exit_handler, "cannot register the end of the HLS downloaders at exit")                                         \
  X(downloader_without_pid, "the downloader's process has no pid")

namespace message {
// Unlike the objects above, these are plain C strings. They are usable with PyErr_SetString or
// PyErr_Format before create_constants has run or after it failed. Adjacent literals join at
// compile time, so reinitialisation reads "Module 'vidarirev' has already been imported.
// Re-initialisation is not supported."
#define VIDARIREV_DECLARE(id, literal) inline constexpr const char *id = literal;
// The formats follow PyErr_Format: %U takes a str object, %S inserts the str() of any object, and
// %.200s cuts a C string at 200 bytes. Filling argument_count with "f", "exactly", 1, "" and 2
// gives "f() takes exactly 1 positional argument (2 given)". An "s" in the %.1s place makes
// "arguments", and %.8s is just wide enough for "at least".
VIDARIREV_MESSAGES(VIDARIREV_DECLARE)
#undef VIDARIREV_DECLARE
} // namespace message

} // namespace vidarirev
