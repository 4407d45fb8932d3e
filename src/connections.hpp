// Connections that another thread can end. While a thread runs a request with its connections
// watched, an audit hook (socket.__new__, socket.connect) notes each socket that the thread makes.
// Ending the watch shuts those sockets down, which ends at once whatever the request waits for, and
// refuses the request any further socket: the request fails as on a lost connection, in its own
// thread. Nothing is thrown into that thread, since an exception thrown there could land in a
// finalizer and be printed.
#pragma once

#include "ref.hpp"

namespace vidarirev {

// A new watch: not ended, with no socket. The audit hook and the thread key are made
// first, once per process. Empty with an exception set on failure.
Ref new_connections();

// While it lives, the sockets that this thread makes are noted in `connections`, which the caller
// keeps alive meanwhile.
class Watching {
public:
  explicit Watching(PyObject *connections);
  ~Watching();
  Watching(const Watching &) = delete;
  Watching &operator=(const Watching &) = delete;

private:
  void *previous_; // the watch of an enclosing Watching on this thread, put back at the end
};

// Ends the watch: no further socket, and those noted are shut down. A socket that is closed already,
// or that has no descriptor to give, is passed over. Runs with an exception set, which it leaves
// alone.
void end_connections(PyObject *connections);

// Whether end_connections() has ended the watch.
bool connections_ended(PyObject *connections);

} // namespace vidarirev
