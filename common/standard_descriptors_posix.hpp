// The standard descriptors of a POSIX program, made safe before it opens
// anything of its own.
#pragma once

namespace marquo {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// program started with one of them closed would otherwise hand its number
// to the next file or pipe it opens: the bridge's signal pipe would become
// its standard error, and an error message written there would be read as a
// stop request. Ends the program with status 127, as a shell does for a
// command it cannot start, when /dev/null cannot be opened, since there is
// then no safe descriptor and nowhere to say so. Call it first in main.
void OpenClosedStandardDescriptors();

} // namespace marquo
