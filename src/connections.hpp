// Connections that another thread can end. While a thread runs a request with its connections
// watched, an audit hook (socket.__new__, socket.connect) notes each socket that the thread makes.
// Ending the watch shuts those sockets down, which ends at once whatever the request waits for, and
// refuses the request any further socket: the request fails as on a lost connection, in its own
// thread. Nothing is thrown into that thread, since an exception thrown there could land in a
// finalizer and be printed.
//
// A watch can be named by a recording's identifier, so that stop() finds and ends the watch of a
// direct recording whose station has not answered yet.
#pragma once

#include "ref.hpp"

namespace vidarirev {

// A new watch: not ended, with no socket and no name. The audit hook and the thread key are made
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
// or that has no descriptor to give, is passed over. An exception being raised goes on.
void end_connections(PyObject *connections);

// Whether end_connections() has ended the watch.
bool connections_ended(PyObject *connections);

// Names the watch by `download_id` (a str) until forget_connections(). 0, or -1 with an exception
// set.
int name_connections(PyObject *connections, PyObject *download_id);

// Drops the watch's name, if it has one; an exception being raised goes on.
void forget_connections(PyObject *connections);

// Drops the watch's name when it goes, as forget_connections() does.
class Named {
public:
  explicit Named(PyObject *connections) : connections_(connections) {}
  ~Named() { forget_connections(connections_); }
  Named(const Named &) = delete;
  Named &operator=(const Named &) = delete;

private:
  PyObject *connections_;
};

// Ends the watch named `download_id`, if there is one: 0, or -1 with an exception set. Only a str
// names a watch; anything else finds none.
int end_named_connections(PyObject *download_id);

} // namespace vidarirev
