// How linkhost's commands write what they print: a report goes out whole or
// the run says it did not, and a standard stream that was closed when
// linkhost started does not become the next file it opens.
#ifndef ZELM_HOST_SYSTEM_STANDARD_STREAMS_H
#define ZELM_HOST_SYSTEM_STANDARD_STREAMS_H

#include <string>

// A closed standard stream would be the number the next open() returns, and
// whatever linkhost prints would land in that file (or a child's pipe
// would become its standard output). Holding it with a read-only
// descriptor makes every write to it fail instead, as it should.
void holdClosedStandardStreams();

// Writes `text` to `descriptor` (standard output or standard error); 0 once
// it is all out. A reader that went away ends the run as SIGPIPE would,
// silently (128 + SIGPIPE); any other failure is one line on standard
// error and status 1. `written` names what the run already did, which stays
// done. An ending signal during the write ends the run as that signal does.
int writeReport(int descriptor, const std::string& text, const std::string& written);

#endif
