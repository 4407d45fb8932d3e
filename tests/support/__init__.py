"""What the tests, the child interpreters they start and the benchmarks share.

paths          where the project's parts are, and what a process puts on sys.path to load the module
waiting        wait_for and the deadline of every wait
processes      child processes and the environment of programs that are not ours
children       child interpreters: how to start one and the start of its program
plugin         the plugin package under test, and copies of it for one test
emulation      what the emulated AArch64 run cannot run faithfully
documents      the state document's shapes and its stored form
failure_texts  the failure texts of a direct-stream recording
logs           the log lines that the module prints
workers        the worker threads of direct-stream recordings
screens        what a recording screen showed
hls            HLS recordings: the downloaders, what tools/hlsdl.py says, a recording on its own thread
no_downloader  the fixed downloader path made absent for a loaded module
faulty_hlsdl   a stand-in downloader (a program) with the faults of /usr/bin/hlsdl
servers        real HTTP servers on 127.0.0.1 and the answers they give
cli            the command-line front end run as a user runs it, and its one-line errors
random_inputs  the random-inputs runs, executed in a child interpreter

The modules that the benchmarks and the child interpreters import (paths, waiting, workers,
servers, no_downloader, random_inputs) do not import pytest.
"""
